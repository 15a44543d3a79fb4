// The real planner stopping while a long LKH run is under way: however it stops, no solver
// process outlives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;

// 3,000 points with 20 runs of up to a million trials: minutes of work for the solver.
std::string long_solve_body() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coordinate(0.0, 10000.0);
  json points = json::array();
  for (int i = 0; i < 3000; ++i) points.push_back({{"x", coordinate(rng)}, {"y", coordinate(rng)}});
  return json{{"method", "LKH-3.0.10"}, {"points", points}, {"runs", 20}, {"maxTrials", 1000000}}.dump();
}

std::vector<int> wait_for_children(int pid, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto children = live_children_of(pid);
    if (!children.empty()) return children;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// The watchdog sets the same shutdown event as the route, so the main flow's stop step is
// the same; it never fires while a solve is in flight, so it is not a case here.
enum class StopBy { SHUTDOWN_ROUTE, INTERRUPT };

class SolverStop : public ::testing::TestWithParam<StopBy> {};

TEST_P(SolverStop, NoSolverOutlivesThePlanner) {
  PlannerProcess planner;
  ASSERT_TRUE(planner.wait_until_serving(20)) << planner.take_stderr();
  const std::string body = long_solve_body();
  std::thread solve([&] {
    httplib::Client client("127.0.0.1", planner.port());
    client.set_read_timeout(std::chrono::seconds(120));
    client.Post("/calculate_route", body, "application/json");  // cut off by the stop
  });
  const auto solvers = wait_for_children(planner.child().pid(), 30);
  ASSERT_FALSE(solvers.empty()) << "no solver started";

  httplib::Client client("127.0.0.1", planner.port());
  client.set_read_timeout(std::chrono::seconds(10));
  switch (GetParam()) {
    case StopBy::SHUTDOWN_ROUTE:
      EXPECT_EQ(client.Post("/shutdown")->status, 200);
      break;
    case StopBy::INTERRUPT:
      planner.send_signal(SIGINT);
      break;
  }
  EXPECT_EQ(planner.wait_exit(20), std::optional<int>(0));
  solve.join();
  for (int pid : solvers) EXPECT_FALSE(process_alive(pid)) << "solver " << pid << " outlived the planner";
}

INSTANTIATE_TEST_SUITE_P(Ways, SolverStop, ::testing::Values(StopBy::SHUTDOWN_ROUTE, StopBy::INTERRUPT),
                         [](const ::testing::TestParamInfo<StopBy>& info) {
                           return info.param == StopBy::SHUTDOWN_ROUTE ? std::string("ShutdownRoute")
                                                                       : std::string("Interrupt");
                         });

}  // namespace
}  // namespace circuva::test
