// The three air methods side by side through /calculate_route of the real planner, at equal
// wall time: per TSPLIB instance the LKH path at the planner's defaults sets the time T, and
// "Veranto Refined" and "LKH + Veranto Refined" get a runtime.max_seconds that makes their
// whole request take about T as well. Every answer is checked and its length recomputed, in
// exact floats (the planner's air distance, used for the comparison) and on the instance's
// TSPLIB metric (for the gap against the published optimum). See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/optima.hpp"
#include "bench/route_check.hpp"
#include "desktop_app/settings/method_settings_store.hpp"
#include "solvers/lkh3/tsplib_io.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using circuva::bench::Point;

namespace {

constexpr const char* LKH_METHOD = "LKH-3.0.10";
constexpr const char* REFINED_METHOD = "Veranto Refined";
constexpr const char* HYBRID_METHOD = "LKH + Veranto Refined";
// The budget of the request that measures what a refined request costs beyond the solver's
// own time (process start, the JSON both ways, HTTP).
constexpr double CALIBRATION_SECONDS = 0.01;
// Requests per measured time: the LKH path's wall time and the refined overhead are medians.
constexpr int SAMPLES = 3;
// Lengths this close count as equal: one tour summed from another start differs in the last bits.
constexpr double RELATIVE_TOLERANCE = 1e-9;

struct Options {
  int min_n = 100, max_n = 1000;
  double floor_seconds = 0.01;
  fs::path tsplib = TSPLIB_DEFAULT_DIR;
  std::vector<std::string> names;
};

struct Instance {
  std::string name;
  int n = 0;
  int64_t optimum = 0;
  fs::path file;
};

// One answered request, checked.
struct Run {
  std::string fault;   // empty when the answer passed every check
  double wall = 0;     // the client's wall time of the request, seconds
  double solver = 0;   // the solver's own time as the answer reports it
  double exact = 0;    // Euclidean length of the tour, recomputed
  int64_t tsplib = 0;  // the tour's length on the instance's TSPLIB metric (EUC_2D), recomputed
  bool ok() const { return fault.empty(); }
};

[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "side_by_side: %s\n", why.c_str());
  std::fprintf(stderr, "usage: side_by_side [--min-n N] [--max-n N] [--floor S] [--tsplib DIR] [instance names...]\n");
  std::exit(2);
}

// The symmetric EUC_2D instances of optima.tsv: the named ones, or those of min_n..max_n nodes.
std::vector<Instance> select_instances(const Options& o) {
  std::vector<circuva::bench::KnownInstance> known;
  try {
    known = circuva::bench::read_known_instances(o.tsplib);
  } catch (const std::runtime_error& e) {
    usage(e.what());
  }
  std::vector<Instance> out;
  std::vector<std::string> found;
  for (const circuva::bench::KnownInstance& k : known) {
    const bool named = std::find(o.names.begin(), o.names.end(), k.name) != o.names.end();
    if (named) found.push_back(k.name);
    if (k.type != "TSP" || k.edge_weight_type != "EUC_2D") {
      if (named) usage(k.name + " is not a symmetric EUC_2D instance");
      continue;
    }
    if (named || (o.names.empty() && k.n >= o.min_n && k.n <= o.max_n)) out.push_back({k.name, k.n, k.optimum, k.file});
  }
  for (const auto& name : o.names)
    if (std::find(found.begin(), found.end(), name) == found.end()) usage("no instance named " + name);
  std::sort(out.begin(), out.end(),
            [](const Instance& a, const Instance& b) { return a.n != b.n ? a.n < b.n : a.name < b.name; });
  return out;
}

// TSPLIB's EUC_2D: the Euclidean distance rounded to the nearest integer.
int64_t euc_2d(const Point& a, const Point& b) {
  return static_cast<int64_t>(std::hypot(a[0] - b[0], a[1] - b[1]) + 0.5);
}

// The request's settings: the defaults with the refined budget set, for this request only.
json settings_with_budget(double seconds) {
  json document = json::parse(circuva::settings::DEFAULT_SETTINGS().dump());
  document["veranto_refined"]["runtime"]["max_seconds"] = seconds;
  return document;
}

Run post(httplib::Client& client, const json& body, const std::vector<Point>& points) {
  Run run;
  const std::string text = body.dump();
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Post("/calculate_route", text, "application/json");
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!res) {
    run.fault = "no answer: " + httplib::to_string(res.error());
    return run;
  }
  if (res->status != 200) {
    run.fault = "status " + std::to_string(res->status) + ": " + res->body.substr(0, 200);
    return run;
  }
  const json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded()) {
    run.fault = "the answer is not JSON";
    return run;
  }
  const circuva::bench::CheckedRoute checked = circuva::bench::check_route(answer, points);
  if (!checked.fault.empty()) {
    run.fault = checked.fault;
    return run;
  }
  run.exact = checked.length;
  for (size_t k = 0; k < checked.order.size(); ++k)
    run.tsplib += euc_2d(points[checked.order[k]], points[checked.order[(k + 1) % checked.order.size()]]);
  const json solver = answer["route_details"]["timing"].value("solver_time_seconds", json());
  run.solver = solver.is_number() ? solver.get<double>() : 0.0;
  return run;
}

// Of SAMPLES requests, the run whose `key` (a time) is the median, so that a single slow start
// (the first run reads the executable from disk) or a busy moment sets no budget; the first
// failed run instead, when one fails.
template <typename Request, typename Key>
Run median_run(Request request, Key key) {
  std::vector<Run> runs;
  for (int k = 0; k < SAMPLES; ++k) {
    runs.push_back(request());
    if (!runs.back().ok()) return runs.back();
  }
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return key(a) < key(b); });
  return runs[SAMPLES / 2];
}

double gap_percent(int64_t length, int64_t optimum) {
  return 100.0 * static_cast<double>(length - optimum) / static_cast<double>(optimum);
}

bool no_longer(const Run& candidate, const Run& lkh) { return candidate.exact <= lkh.exact * (1 + RELATIVE_TOLERANCE); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Tally {
  int runs = 0, no_longer_than_lkh = 0;
  double gap_sum = 0;
  std::vector<double> wall_ratio;  // wall time over the LKH path's
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--min-n")
        o.min_n = std::stoi(value());
      else if (a == "--max-n")
        o.max_n = std::stoi(value());
      else if (a == "--floor")
        o.floor_seconds = std::stod(value());
      else if (a == "--tsplib")
        o.tsplib = value();
      else if (a.rfind("--", 0) == 0)
        usage("unknown option " + a);
      else
        o.names.push_back(a);
    } catch (const std::logic_error&) {
      usage("bad value for " + a);
    }
  }
  if (!(o.floor_seconds > 0)) usage("--floor must be above 0");
  const std::vector<Instance> instances = select_instances(o);
  if (instances.empty()) usage("no instances selected");

  circuva::test::PlannerProcess planner(
      std::map<std::string, std::string>{{"VERANTO_REFINED_TSP_PATH", BENCH_REFINED_SOLVER}});
  if (!planner.started() || !planner.wait_until_serving(20.0)) {
    std::fprintf(stderr, "the planner did not start: %s\n", planner.start_error().c_str());
    return 1;
  }
  httplib::Client client(planner.url());
  client.set_read_timeout(600, 0);

  std::printf("side_by_side: %zu instances, refined budget = LKH wall - refined overhead, at least %.2f s\n",
              instances.size(), o.floor_seconds);
  std::printf("%-9s %5s %8s | %8s %7s | %8s %7s %8s | %8s %7s %8s | %6s %6s %6s %6s %6s  %s\n", "instance", "n",
              "optimum", "LKH", "gap%", "refined", "gap%", "vs LKH%", "hybrid", "gap%", "vs LKH%", "LKH s", "ref s",
              "hyb s", "ovh s", "budget", "note");
  Tally lkh_tally, refined_tally, hybrid_tally;
  std::vector<std::string> failures;
  int floored = 0;
  for (const Instance& e : instances) {
    std::vector<Point> points;
    json posted = json::array();
    try {
      const auto problem = circuva::lkh3::parse_problem(circuva::lkh3::read_text_file(e.file.string())).problem;
      for (int i = 0; i < problem.n; ++i) {
        points.push_back({problem.x[i], problem.y[i], 0.0});
        posted.push_back({{"x", problem.x[i]}, {"y", problem.y[i]}});
      }
    } catch (const std::exception& ex) {
      failures.push_back(e.name + ": cannot read the instance: " + ex.what());
      std::printf("%-9s FAILED: cannot read the instance\n", e.name.c_str());
      continue;
    }
    const json lkh_body = {{"method", LKH_METHOD}, {"points", posted}};
    auto refined_body = [&](const char* method, double seconds) {
      return json{{"method", method}, {"points", posted}, {"versioned_method_settings", settings_with_budget(seconds)}};
    };
    const Run lkh = median_run([&] { return post(client, lkh_body, points); }, [](const Run& r) { return r.wall; });
    const Run calibration =
        median_run([&] { return post(client, refined_body(REFINED_METHOD, CALIBRATION_SECONDS), points); },
                   [](const Run& r) { return r.wall - r.solver; });
    std::string note;
    auto fail = [&](const char* what, const Run& run) {
      failures.push_back(e.name + " " + what + ": " + run.fault);
      note += std::string(note.empty() ? "" : "; ") + what + " FAILED: " + run.fault;
    };
    if (!lkh.ok()) fail("LKH", lkh);
    if (!calibration.ok()) fail("calibration", calibration);
    if (!lkh.ok() || !calibration.ok()) {
      std::printf("%-9s %5d %8lld   %s\n", e.name.c_str(), e.n, static_cast<long long>(e.optimum), note.c_str());
      continue;
    }
    const double overhead = std::max(0.0, calibration.wall - calibration.solver);
    double budget = lkh.wall - overhead;
    if (budget < o.floor_seconds) budget = o.floor_seconds, ++floored, note = "floor";
    const Run refined = post(client, refined_body(REFINED_METHOD, budget), points);
    const Run hybrid = post(client, refined_body(HYBRID_METHOD, budget), points);
    if (!refined.ok()) fail("refined", refined);
    if (!hybrid.ok()) fail("hybrid", hybrid);

    auto count = [&](Tally& t, const Run& run) {
      ++t.runs;
      t.gap_sum += gap_percent(run.tsplib, e.optimum);
      t.wall_ratio.push_back(run.wall / lkh.wall);
      if (no_longer(run, lkh)) ++t.no_longer_than_lkh;
    };
    count(lkh_tally, lkh);
    auto columns = [&](const Run& run) {
      char text[64];
      if (!run.ok()) return std::string("        FAILED             ");
      std::snprintf(text, sizeof text, "%8lld %7.3f %8.3f", static_cast<long long>(run.tsplib),
                    gap_percent(run.tsplib, e.optimum), 100.0 * (run.exact - lkh.exact) / lkh.exact);
      return std::string(text);
    };
    if (refined.ok()) count(refined_tally, refined);
    if (hybrid.ok()) count(hybrid_tally, hybrid);
    std::printf("%-9s %5d %8lld | %8lld %7.3f | %s | %s | %6.3f %6.3f %6.3f %6.3f %6.3f  %s\n", e.name.c_str(), e.n,
                static_cast<long long>(e.optimum), static_cast<long long>(lkh.tsplib),
                gap_percent(lkh.tsplib, e.optimum), columns(refined).c_str(), columns(hybrid).c_str(), lkh.wall,
                refined.wall, hybrid.wall, overhead, budget, note.c_str());
    std::fflush(stdout);
  }

  std::printf("\n");
  auto summary = [&](const char* label, const Tally& t, bool compared) {
    if (t.runs == 0) return;
    std::printf("%-22s mean gap %.3f%%", label, t.gap_sum / t.runs);
    if (compared)
      std::printf(", no longer than LKH on %d of %d (%.0f%%, target 90%%: %s), median wall / LKH wall %.2f",
                  t.no_longer_than_lkh, t.runs, 100.0 * t.no_longer_than_lkh / t.runs,
                  10 * t.no_longer_than_lkh >= 9 * t.runs ? "met" : "MISSED", median(t.wall_ratio));
    std::printf("\n");
  };
  summary(LKH_METHOD, lkh_tally, false);
  summary(REFINED_METHOD, refined_tally, true);
  summary(HYBRID_METHOD, hybrid_tally, true);
  std::printf("budget raised to the floor (%.2f s) on %d instances\n", o.floor_seconds, floored);
  std::printf("failed runs: %zu\n", failures.size());
  for (const auto& f : failures) std::printf("  %s\n", f.c_str());
  return failures.empty() ? 0 : 1;
}
