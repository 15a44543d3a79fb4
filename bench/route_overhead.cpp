// /calculate_route end to end against the solver's own reported time.
//
// Starts the real planner (build/circuva) as a child process on a free loopback port, posts
// air TSPs of 10, 100 and 1,000 random points with the default parameters, and splits each
// request's wall time as seen by the client:
//   solver    LKH-3's own total time (route_details.timing.solver_time_seconds)
//   runner    the rest of the LKH run: process start and end, problem/parameter/tour files,
//             output parsing (runner_time_seconds - solver_time_seconds)
//   path      the route path around the run and the envelope
//             (backend_end_to_end_seconds - runner_time_seconds)
//   front     HTTP, request and answer JSON, settings file, point parsing, duplicate removal,
//             parameter validation (client wall - backend_end_to_end_seconds)
//   overhead  everything but the solver (client wall - solver), median and mean
//   cpu       CPU time of the planner process itself per request (user + system, from
//             /proc/<pid>/stat; the LKH child not included), which the machine's load does
//             not inflate
// LKH-3 reports its time to 10 ms (two decimals), so single overhead figures carry up to
// +-5 ms of rounding; the mean over the repetitions evens it out. The planner's overhead
// target is < 20 ms per request at 1,000 points (checked on the mean).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/route_check.hpp"
#include "tests/support/test_support.hpp"

namespace {

using json = nlohmann::json;

struct Sample {
  double wall = 0, backend = 0, runner = 0, solver = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

json random_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coordinate(0.0, 1000.0);
  json points = json::array();
  for (int i = 0; i < n; ++i) points.push_back({{"x", coordinate(rng)}, {"y", coordinate(rng)}});
  return points;
}

// CPU seconds (user + system) that the process `pid` has used so far, its ended threads
// included; the kernel counts in clock ticks, so per-request figures are averages.
double cpu_seconds_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 15;
  std::vector<int> sizes = {10, 100, 1000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repetitions" && i + 1 < argc) {
      repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) sizes.push_back(std::atoi(list.substr(start, comma - start).c_str()));
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: route_overhead [--repetitions N] [--sizes 10,100,1000]\n");
      return 2;
    }
  }

  circuva::test::PlannerProcess planner;
  if (!planner.started() || !planner.wait_until_serving(20.0)) {
    std::fprintf(stderr, "the planner did not start: %s\n", planner.start_error().c_str());
    return 1;
  }
  httplib::Client client(planner.url());
  client.set_read_timeout(600, 0);
  client.set_keep_alive(false);  // one connection per request, as the page's fetch may do

  std::printf("route_overhead: %d timed requests per size (after 1 warm-up), medians in ms\n", repetitions);
  std::printf("%6s %9s %9s %9s %9s %9s %10s %10s %9s %s\n", "n", "wall", "solver", "runner", "path", "front",
              "overhead", "(mean)", "cpu", "check");
  const int pid = planner.child().pid();
  bool failed = false;
  for (int n : sizes) {
    std::vector<Sample> samples;
    double cpu_start = 0;
    for (int rep = 0; rep <= repetitions; ++rep) {
      if (rep == 1) cpu_start = cpu_seconds_of(pid);
      const json body = {{"method", "LKH-3.0.10"}, {"points", random_points(n, 1000u + rep)}};
      const std::string text = body.dump();
      const auto start = std::chrono::steady_clock::now();
      auto res = client.Post("/calculate_route", text, "application/json");
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!res || res->status != 200) {
        std::fprintf(
            stderr, "n=%d: request failed: %s\n", n,
            res ? (std::to_string(res->status) + " " + res->body).c_str() : httplib::to_string(res.error()).c_str());
        failed = true;
        break;
      }
      const json answer = json::parse(res->body, nullptr, false);
      std::vector<circuva::bench::Point> posted;
      for (const json& p : body["points"]) posted.push_back(circuva::bench::point_of(p));
      const std::string fault =
          answer.is_discarded() ? "answer is not JSON" : circuva::bench::check_route(answer, posted).fault;
      if (!fault.empty()) {
        std::fprintf(stderr, "n=%d: wrong answer: %s\n", n, fault.c_str());
        failed = true;
        break;
      }
      const json& timing = answer["route_details"]["timing"];
      if (rep == 0) continue;  // warm-up: page cache, first process start
      Sample s;
      s.wall = wall;
      s.backend = timing.value("backend_end_to_end_seconds", 0.0);
      s.runner = timing.value("runner_time_seconds", s.backend);
      s.solver = timing.value("solver_time_seconds", 0.0);
      samples.push_back(s);
    }
    if (samples.empty()) continue;
    const double cpu = 1000.0 * (cpu_seconds_of(pid) - cpu_start) / samples.size();
    auto column = [&](auto pick) {
      std::vector<double> v;
      for (const auto& s : samples) v.push_back(1000.0 * pick(s));
      return median(v);
    };
    const double wall = column([](const Sample& s) { return s.wall; });
    const double solver = column([](const Sample& s) { return s.solver; });
    const double runner = column([](const Sample& s) { return s.runner - s.solver; });
    const double path = column([](const Sample& s) { return s.backend - s.runner; });
    const double front = column([](const Sample& s) { return s.wall - s.backend; });
    const double overhead = column([](const Sample& s) { return s.wall - s.solver; });
    double overhead_mean = 0;
    for (const auto& s : samples) overhead_mean += 1000.0 * (s.wall - s.solver) / samples.size();
    const bool target = n != 1000 || overhead_mean < 20.0;
    if (!target) failed = true;
    std::printf("%6d %9.2f %9.2f %9.2f %9.2f %9.2f %10.2f %10.2f %9.2f %s\n", n, wall, solver, runner, path, front,
                overhead, overhead_mean, cpu,
                n == 1000 ? (target ? "target met (< 20 ms)" : "TARGET MISSED (< 20 ms)") : "");
  }
  return failed ? 1 : 0;
}
