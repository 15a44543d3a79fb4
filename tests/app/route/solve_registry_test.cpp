// The registry of watched solves: one running solve per id, finished ones kept for a while,
// and the progress answer's keys.
#include <gtest/gtest.h>

#include "app/route/solve_registry.hpp"

namespace circuva::app {
namespace {

TEST(SolveRegistry, OneRunningSolveAnIdAndFinishedOnesForgottenAfterAWhile) {
  auto now = SolveRegistry::Clock::time_point{};
  SolveRegistry registry([&] { return now; });
  auto first = std::make_shared<SolveProgress>();
  ASSERT_TRUE(registry.start("solve-one", "LKH-3.0.10", first));
  EXPECT_FALSE(registry.start("solve-one", "LKH-3.0.10", std::make_shared<SolveProgress>())) << "still running";
  EXPECT_FALSE(registry.find("solve-two"));

  registry.finish("solve-one");
  EXPECT_EQ(first->snapshot(false).state, SolveProgress::State::DONE);
  now += SolveRegistry::KEEP_FINISHED;
  ASSERT_TRUE(registry.find("solve-one")) << "a finished solve stays readable";
  EXPECT_EQ(registry.find("solve-one")->progress, first);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(registry.find("solve-one"));
  EXPECT_TRUE(registry.start("solve-one", "Veranto Refined", std::make_shared<SolveProgress>())) << "free again";
}

TEST(SolveRegistry, TheProgressAnswerGivesNullsUntilTheSolverSpeaksAndTheGapOnceItHasBoth) {
  auto progress = std::make_shared<SolveProgress>();
  const SolveRegistry::Entry entry{"Veranto Refined", progress};
  progress->queued(2);
  auto queued = progress_answer("solve-one", entry, false);
  EXPECT_EQ(queued.dump(),
            R"({"request_id":"solve-one","state":"queued","method":"Veranto Refined","elapsed_seconds":0.0,)"
            R"("best_length":null,"lower_bound":null,"gap_percent":null,"improvements":0,"queue_place":2})");
  progress->running();
  progress->improved(110, std::vector<int>{1, 0});
  progress->bound(100, true);
  auto running = progress_answer("solve-one", entry, true);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["best_length"], 110.0);
  EXPECT_EQ(running["lower_bound"], 100.0);
  EXPECT_DOUBLE_EQ(running["gap_percent"].get<double>(), 10.0);
  EXPECT_EQ(running["lower_bound_proven"], true);
  EXPECT_EQ(running["best_tour"], nlohmann::ordered_json({1, 0}));
  EXPECT_FALSE(running.contains("queue_place"));
  EXPECT_FALSE(progress_answer("solve-one", entry, false).contains("best_tour"));
}

TEST(SolveRegistry, RequestIdsAreEightToSixtyFourSafeCharacters) {
  for (const char* id :
       {"abcdefgh", "A-Z_a-z_0-9", "0123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_TRUE(is_valid_request_id(id)) << id;
  }
  for (const char* id : {"", "abcdefg", "with space", "dot.dot.dot", "slash/slash", "ümlautümlaut",
                         "01234567890123456789012345678901234567890123456789012345678901234"}) {
    EXPECT_FALSE(is_valid_request_id(id)) << id;
  }
}

}  // namespace
}  // namespace circuva::app
