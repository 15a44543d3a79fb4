// Limits on solving through the real server: a solve whose client has gone is stopped at
// once, solves beyond TSP_DESKTOP_MAX_SOLVES wait in arrival order (and leave the queue when
// their client does), and a request with more points than TSP_DESKTOP_MAX_POINTS is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/long_solves.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t solver_processes() { return live_children_of(current_process_id()).size(); }

struct LongSolve {
  const char* name;
  json (*body)();
};

void PrintTo(const LongSolve& solve, std::ostream* out) { *out << solve.name; }

// Windows: the server cannot see a client leave (app/server/client_connection.cpp), so a solve
// there runs on until its own end or an explicit stop.
#ifdef _WIN32
#define SKIP_WITHOUT_CLIENT_GONE() GTEST_SKIP() << "the Windows server does not notice a client that has gone"
#else
#define SKIP_WITHOUT_CLIENT_GONE() (void)0
#endif

class ClientGone : public ::testing::TestWithParam<LongSolve> {};

TEST_P(ClientGone, TheSolverStopsWithinASecondOfTheClientLeaving) {
  SKIP_WITHOUT_CLIENT_GONE();
  TestServer server;
  Poster poster(server, GetParam().body(), 3.0);
  ASSERT_TRUE(eventually([] { return solver_processes() == 1; }, 3s)) << "the solver never started";
  poster.join();
  ASSERT_EQ(poster.status(), 0) << "the solve ended before the client gave up";
  const auto left = Clock::now();
  EXPECT_TRUE(eventually([] { return solver_processes() == 0; }, 3s)) << "the solver runs on for nobody";
  EXPECT_LT(Clock::now() - left, 1500ms);
  EXPECT_TRUE(eventually([&] { return server.ctx().solver_slots->running() == 0; }, 1s)) << "the slot was kept";
}

INSTANTIATE_TEST_SUITE_P(BothSolvers, ClientGone,
                         ::testing::Values(LongSolve{"Lkh", long_lkh_body}, LongSolve{"Refined", long_refined_body}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SolveQueue, SolvesBeyondTheLimitWaitInTurnAndLeaveWithTheirClient) {
  SKIP_WITHOUT_CLIENT_GONE();
  TestServer::Options options;
  options.env = {{"TSP_DESKTOP_MAX_SOLVES", "1"}};
  TestServer server(options);
  SolverSlots& slots = *server.ctx().solver_slots;
  std::atomic<size_t> most_at_once{0};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      most_at_once = std::max(most_at_once.load(), solver_processes());
      std::this_thread::sleep_for(10ms);
    }
  });

  Poster running(server, long_lkh_body(), 5.0);
  ASSERT_TRUE(eventually([&] { return slots.running() == 1 && solver_processes() == 1; }, 3s));
  Poster next(server, {{"method", "LKH-3.0.10"}, {"points", random_plane_points(12)}}, 30.0);
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }, 3s));
  Poster impatient(server, long_lkh_body(), 1.0);
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 2; }, 3s));

  impatient.join();
  EXPECT_EQ(impatient.status(), 0);
  EXPECT_TRUE(eventually([&] { return slots.waiting() == 1; }, 1s)) << "a queued solve outlived its client";
  EXPECT_FALSE(next.done());

  // The first client gives up; its solver stops and the next in line is served.
  running.join();
  next.join();
  EXPECT_EQ(next.status(), 200);
  EXPECT_TRUE(eventually([&] { return slots.running() == 0 && slots.waiting() == 0; }, 2s));
  watching = false;
  watcher.join();
  EXPECT_EQ(most_at_once.load(), 1u);
}

TEST(PointLimit, RequestsWithMorePointsThanTheLimitAreRefused) {
  TestServer::Options options;
  options.env = {{"TSP_DESKTOP_MAX_POINTS", "5"}};
  TestServer server(options);
  const json six = random_plane_points(6);
  for (const char* path : {"/calculate_route", "/bulk_add_points"}) {
    SCOPED_TRACE(path);
    auto res = server.post_json(path, {{"method", "LKH-3.0.10"}, {"points", six}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(json_body(res),
              (json{{"status", "error"},
                    {"message", "Payload Too Large: the request has 6 points, more than the limit of 5"}}));
  }
  const json five = random_plane_points(5);
  auto solved = server.post_json("/calculate_route", {{"method", "LKH-3.0.10"}, {"points", five}});
  ASSERT_TRUE(solved);
  EXPECT_EQ(solved->status, 200);
  auto added = server.post_json("/bulk_add_points", {{"points", five}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  EXPECT_EQ(json_body(added)["message"], "Added 5 points");  // nothing of the refused six
}

}  // namespace
}  // namespace circuva::test
