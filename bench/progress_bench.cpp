// A long solve watched and stopped through the real planner, as the page does it.
//
// Starts the real planner (build/circuva) as a child process, posts 20,000 uniform points with a
// request_id for each method (LKH with many runs, the refined solver with a long budget), polls
// GET /api/solve/<id> every 0.5 s for 10 s, then stops the solve and waits for its answer. Per
// method it reports:
//   first     seconds from the post until the first progress with a best length
//   updates   progress answers with a new best length, per second of polling after the first
//   bound     seconds until a lower bound was reported, and whether it is proven
//   stop      seconds from the stop request to the answer
//   gap       the answer's gap_percent (its proven bound), and the reported best at the stop
// The answer is checked before any figure counts: a closed route through every point once whose
// recomputed length is its total_distance, no longer than the last progress, and stopped_early.
// Targets: first progress within 1 s of the solver starting, at least one update a second while
// the tour improves, the answer within 1 s of the stop. Exit status 1 on any failed check.
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/route_check.hpp"
#include "desktop_app/settings/method_settings_store.hpp"
#include "tests/support/test_support.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

json uniform_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coordinate(0.0, 10000.0);
  json points = json::array();
  for (int i = 0; i < n; ++i) points.push_back({{"x", coordinate(rng)}, {"y", coordinate(rng)}});
  return points;
}

struct Method {
  const char* name;
  json body;
};

struct Outcome {
  std::string fault;
  std::optional<double> first_progress, first_bound;
  bool bound_proven = false;
  int updates = 0;
  double polled_seconds = 0;
  double stop_to_answer = 0;
  std::optional<double> gap;
  double last_best = 0;
};

Outcome run(const std::string& url, const Method& method, const json& points, double watch_seconds) {
  Outcome outcome;
  const std::string id = std::string("bench-") + (method.name[0] == 'L' ? "lkh" : "refined");
  json body = method.body;
  body["points"] = points;
  body["request_id"] = id;
  std::optional<httplib::Result> answer;
  Clock::time_point answered;
  const auto posted = Clock::now();
  std::thread poster([&] {
    httplib::Client client(url);
    client.set_read_timeout(600, 0);
    answer = client.Post("/calculate_route", body.dump(), "application/json");
    answered = Clock::now();
  });

  httplib::Client client(url);
  std::optional<double> best;
  Clock::time_point first_at;
  while (seconds_since(posted) < watch_seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto res = client.Get("/api/solve/" + id);
    if (!res || res->status != 200) continue;
    const json progress = json::parse(res->body, nullptr, false);
    if (!progress.is_object()) continue;
    if (progress["best_length"].is_number()) {
      const double length = progress["best_length"].get<double>();
      if (!outcome.first_progress) {
        outcome.first_progress = seconds_since(posted);
        first_at = Clock::now();
      } else if (!best || length < *best) {
        ++outcome.updates;
      }
      best = length;
    }
    if (progress["lower_bound"].is_number() && !outcome.first_bound) outcome.first_bound = seconds_since(posted);
    if (progress.value("lower_bound_proven", false)) outcome.bound_proven = true;
  }
  if (outcome.first_progress) outcome.polled_seconds = seconds_since(first_at);
  outcome.last_best = best.value_or(0);

  const auto stop_at = Clock::now();
  auto stopped = client.Post("/api/solve/" + id + "/stop", "{}", "application/json");
  poster.join();
  outcome.stop_to_answer = std::chrono::duration<double>(answered - stop_at).count();
  if (!stopped || stopped->status != 200) outcome.fault = "the stop was not accepted";
  if (!answer || !*answer || (*answer)->status != 200) {
    outcome.fault = "no answer: " + (answer && *answer ? (*answer)->body.substr(0, 200) : std::string("none"));
    return outcome;
  }
  const json result = json::parse((*answer)->body, nullptr, false);
  std::vector<circuva::bench::Point> posted_points;
  for (const json& p : points) posted_points.push_back(circuva::bench::point_of(p));
  const auto checked = circuva::bench::check_route(result, posted_points);
  if (!checked.fault.empty()) {
    outcome.fault = checked.fault;
  } else if (result.value("stopped_early", false) != true) {
    outcome.fault = "the answer does not say it was stopped early";
  } else if (best && checked.length > *best * (1 + 1e-3)) {
    outcome.fault = "the answer is longer than the last progress";
  }
  if (result.contains("gap_percent")) outcome.gap = result["gap_percent"].get<double>();
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 20000;
  double watch = 10.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--points" && i + 1 < argc) {
      n = std::stoi(argv[++i]);
    } else if (arg == "--watch" && i + 1 < argc) {
      watch = std::stod(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: progress_bench [--points N] [--watch SECONDS]\n");
      return 2;
    }
  }
  circuva::test::PlannerProcess planner;
  if (!planner.started() || !planner.wait_until_serving(20.0)) {
    std::fprintf(stderr, "the planner did not start: %s\n", planner.start_error().c_str());
    return 1;
  }
  json refined_settings = circuva::settings::DEFAULT_SETTINGS();
  refined_settings["veranto_refined"]["runtime"]["max_seconds"] = 600;
  const std::vector<Method> methods = {
      {"LKH-3.0.10", {{"method", "LKH-3.0.10"}, {"runs", 20}, {"maxTrials", 1000000}}},
      {"Veranto Refined", {{"method", "Veranto Refined"}, {"versioned_method_settings", refined_settings}}},
  };
  const json points = uniform_points(n, 11);
  std::printf("progress_bench: %d uniform points, polled every 0.5 s for %.0f s, then stopped\n", n, watch);
  std::printf("%-16s %8s %9s %8s %7s %8s %10s %12s  %s\n", "method", "first s", "updates/s", "bound s", "proven",
              "stop s", "gap %", "best", "check");
  int failures = 0;
  for (const Method& method : methods) {
    const Outcome o = run(planner.url(), method, points, watch);
    const double rate = o.polled_seconds > 0 ? o.updates / o.polled_seconds : 0;
    std::printf("%-16s %8s %9.2f %8s %7s %8.2f %10s %12.1f  %s\n", method.name,
                o.first_progress ? std::to_string(*o.first_progress).substr(0, 5).c_str() : "never", rate,
                o.first_bound ? std::to_string(*o.first_bound).substr(0, 5).c_str() : "never",
                o.bound_proven ? "yes" : "no", o.stop_to_answer,
                o.gap ? std::to_string(*o.gap).substr(0, 6).c_str() : "none", o.last_best,
                o.fault.empty() ? "ok" : ("FAILED: " + o.fault).c_str());
    if (!o.fault.empty()) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
