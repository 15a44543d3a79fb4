// The real planner stopping while a long solve is under way, on the LKH path and on the
// refined path: however it stops (the /shutdown route, SIGINT, or the SIGTERM and SIGHUP a
// desktop session sends when it ends), it exits with status 0 and no solver process
// outlives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/long_solves.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;

struct Solver {
  const char* name;
  nlohmann::json (*body)();
  const char* executable;  // file name of the solver program
  const char* command;     // its first argument, or null when any
};

const Solver SOLVERS[] = {
    {"Lkh", long_lkh_body, "LKH", nullptr},
    {"Refined", long_refined_body, "refined_tsp_cli", "solve-json"},
};

// The arguments of a running process, or nothing once it is gone.
std::vector<std::string> arguments_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::istringstream fields(text);
  for (std::string argument; std::getline(fields, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// The planner's children that are the solve itself (not a short settings command).
std::vector<int> wait_for_solver(int planner_pid, const Solver& solver, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<int> found;
    for (int pid : live_children_of(planner_pid)) {
      const auto arguments = arguments_of(pid);
      if (arguments.empty() || std::filesystem::path(arguments[0]).filename() != solver.executable) continue;
      if (solver.command && (arguments.size() < 2 || arguments[1] != solver.command)) continue;
      found.push_back(pid);
    }
    if (!found.empty()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Live processes of the process group `group`; a solver leads a group of its own, so this
// also finds anything it started.
std::vector<int> live_members_of_group(int group) {
  std::vector<int> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    int parent = 0, process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z') {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// How the planner is told to stop: the /shutdown route (signal 0) or a signal. The watchdog
// sets the same shutdown event as the route, so the main flow's stop step is the same; it
// never fires while a solve is in flight, so it is not a case here.
struct Stop {
  const char* name;
  int signal_number;
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.name; }

const Stop STOPS[] = {{"ShutdownRoute", 0}, {"Sigint", SIGINT}, {"Sigterm", SIGTERM}, {"Sighup", SIGHUP}};

class SolverStop : public ::testing::TestWithParam<std::tuple<Stop, Solver>> {};

TEST_P(SolverStop, PlannerExitsWithZeroAndNoSolverOutlivesIt) {
  const auto& [stop, solver] = GetParam();
  PlannerProcess planner;
  ASSERT_TRUE(planner.wait_until_serving(20)) << planner.take_stderr();
  const std::string body = solver.body().dump();
  std::thread solve([&] {
    httplib::Client client("127.0.0.1", planner.port());
    client.set_read_timeout(std::chrono::seconds(120));
    client.Post("/calculate_route", body, "application/json");  // cut off by the stop
  });
  const std::vector<int> solvers = wait_for_solver(planner.child().pid(), solver, 30);
  if (solvers.empty()) {
    planner.send_signal(SIGKILL);
    solve.join();
    FAIL() << "no " << solver.executable << " solve started";
  }

  if (stop.signal_number == 0) {
    httplib::Client client("127.0.0.1", planner.port());
    client.set_read_timeout(std::chrono::seconds(10));
    auto res = client.Post("/shutdown");
    EXPECT_TRUE(res && res->status == 200);
  } else {
    planner.send_signal(stop.signal_number);
  }
  EXPECT_EQ(planner.wait_exit(20), std::optional<int>(0));
  solve.join();
  for (int pid : solvers) {
    EXPECT_FALSE(process_alive(pid)) << "solver " << pid << " outlived the planner";
    const std::vector<int> left = live_members_of_group(pid);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of solver group " << pid << " outlived the planner";
    // Not left to run for minutes when this fails.
    if (!left.empty()) ::kill(-pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SolverStop, ::testing::Combine(::testing::ValuesIn(STOPS), ::testing::ValuesIn(SOLVERS)),
                         [](const ::testing::TestParamInfo<std::tuple<Stop, Solver>>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace circuva::test
