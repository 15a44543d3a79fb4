// The proven lower bound the solvers report, measured on TSPLIB: for every EUC_2D instance in
// the size band, the subgradient ascent of the candidate set as a solver runs it at its default
// settings, then the 1-tree bound over the complete graph on exact distances with the ascent's
// penalties (one_tree_bound). Prints the bound, the optimum, the gap (optimum - bound) / optimum
// and the times; exits non-zero when a bound exceeds what it must stay below (see `limit`).
//
//   bound_bench [--config lkh|refined|both] [--min-n N] [--max-n N] [--tsplib DIR]
//               [--raise] [--cap SECONDS] [--target-slack PERCENT] [names...]
//
// --raise: then the subgradient ascent over the complete graph that the solvers run beside the
// search (raise_one_tree_bound), for the refined balanced profile's budget of the instance (1.8 s
// per 1,000 points within [1.5, 60]) or --cap seconds when smaller, aiming at the optimum plus
// --target-slack percent (default 1, as a search's best tour would be; negative: no target).
// Prints the first and the best bound, their gaps, the steps and the bound's reports.
//
// lkh: the LKH executable without a time limit (ALPHA candidates, period n/2, no ascent budget).
// refined: the refined solver's balanced profile (DELAUNAY candidates, its default time budget,
// of which the ascent may use a quarter, period min(n/2, 100)), on exact distances as it solves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/optima.hpp"
#include "solvers/engine/bound.hpp"
#include "solvers/engine/solver.hpp"
#include "solvers/lkh3/tsplib_io.hpp"

namespace fs = std::filesystem;
namespace engine = circuva::engine;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  std::vector<std::string> configs = {"lkh", "refined"};
  int min_n = 1000, max_n = 20000;
  fs::path tsplib = TSPLIB_DEFAULT_DIR;
  std::vector<std::string> names;
  bool raise = false;
  double cap = 1e9;
  double target_slack = 1.0;
};

[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "bound_bench: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: bound_bench [--config lkh|refined|both] [--min-n N] [--max-n N] [--tsplib DIR] [--raise] "
               "[--cap SECONDS] [--target-slack PERCENT] [names...]\n");
  std::exit(2);
}

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The refined solver's balanced budget for n points: 1.8 s per 1,000 points within [1.5, 60].
double refined_budget(int n) { return std::min(60.0, std::max(1.5, 1.8 * n / 1000.0)); }

struct Ascent {
  std::vector<double> penalties;  // in the problem's cost units
  double bound = 0;               // the ascent's own W, same units
  bool ran = false;
};

// The candidate set as the solver builds it, keeping what its ascent reports.
Ascent run_ascent(const engine::Problem& p, const std::string& config) {
  engine::SearchParams sp;
  if (config == "refined") {
    sp.candidate_type = engine::CandidateType::DELAUNAY;
    sp.deadline = SteadyClock::now() +
                  std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(refined_budget(p.n)));
  }
  Ascent a;
  sp.on_ascent = [&a](const std::vector<double>& pi, double bound) {
    a.penalties = pi;
    a.bound = bound;
    a.ran = true;
  };
  engine::build_candidates(p, sp);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--config") {
      const std::string c = value();
      if (c == "both")
        o.configs = {"lkh", "refined"};
      else if (c == "lkh" || c == "refined")
        o.configs = {c};
      else
        usage("unknown config " + c);
    } else if (a == "--min-n") {
      o.min_n = std::stoi(value());
    } else if (a == "--max-n") {
      o.max_n = std::stoi(value());
    } else if (a == "--raise") {
      o.raise = true;
    } else if (a == "--cap") {
      o.cap = std::stod(value());
    } else if (a == "--target-slack") {
      o.target_slack = std::stod(value());
    } else if (a == "--tsplib") {
      o.tsplib = value();
    } else if (!a.empty() && a[0] == '-') {
      usage("unknown option " + a);
    } else {
      o.names.push_back(a);
    }
  }
  std::vector<circuva::bench::KnownInstance> known;
  try {
    known = circuva::bench::read_known_instances(o.tsplib);
  } catch (const std::runtime_error& e) {
    usage(e.what());
  }
  std::vector<circuva::bench::KnownInstance> chosen;
  for (const auto& k : known) {
    if (k.type != "TSP" || k.edge_weight_type != "EUC_2D") continue;
    const bool named = std::find(o.names.begin(), o.names.end(), k.name) != o.names.end();
    if (named || (o.names.empty() && k.n >= o.min_n && k.n <= o.max_n)) chosen.push_back(k);
  }
  std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.n < b.n; });
  if (chosen.empty()) usage("no EUC_2D instance matches");

  int failures = 0;
  if (o.raise)
    std::printf("%-10s %-8s %6s %12s %14s %8s %14s %8s %7s %8s %8s %7s\n", "instance", "config", "n", "optimum",
                "first", "gap %", "raised", "gap %", "steps", "reports", "budget", "last s");
  else
    std::printf("%-10s %-8s %6s %12s %14s %9s %9s %9s %9s\n", "instance", "config", "n", "optimum", "bound", "gap %",
                "ascent %", "ascent s", "bound s");
  for (const std::string& config : o.configs) {
    double gap_sum = 0, worst = 0, first_sum = 0, first_worst = 0;
    int rows = 0, within = 0, first_within = 0;
    for (const auto& k : chosen) {
      engine::Problem p;
      try {
        p = circuva::lkh3::parse_problem(circuva::lkh3::read_text_file(k.file.string())).problem;
      } catch (const std::exception& e) {
        std::printf("%-10s %-8s cannot read: %s\n", k.name.c_str(), config.c_str(), e.what());
        ++failures;
        continue;
      }
      // The refined solver works on exact distances (three decimals kept: costs in 1/1000).
      double unit = 1.0;
      if (config == "refined") p.metric = engine::Metric::EXACT_2D, unit = engine::EXACT_SCALE;
      const auto t0 = SteadyClock::now();
      Ascent a = run_ascent(p, config);
      const double ascent_seconds = seconds_since(t0);
      if (!a.ran) {
        std::printf("%-10s %-8s %6d no ascent ran\n", k.name.c_str(), config.c_str(), k.n);
        ++failures;
        continue;
      }
      for (double& v : a.penalties) v /= unit;
      const auto opt = static_cast<double>(k.optimum);
      // The optimum is a length on distances rounded to integers; the bound is on exact ones.
      // The optimal tour's exact length is at most its rounded length plus 0.5 per edge, and
      // the bound is at most every tour's exact length: bound <= optimum + 0.5 n.
      const double limit = opt + 0.5 * k.n;
      auto gap_of = [opt](double b) { return 100.0 * (opt - b) / opt; };
      if (o.raise) {
        const double budget = std::min(o.cap, refined_budget(k.n));
        std::atomic<bool> cancel{false};
        std::atomic<double> target{o.target_slack >= 0 ? opt * (1 + o.target_slack / 100) : 0.0};
        std::vector<double> reports;
        double last_at = 0;
        bool bad = false;
        engine::BoundAscentParams bp;
        bp.cancel = &cancel;
        bp.target = &target;
        const auto t1 = SteadyClock::now();
        bp.on_bound = [&](double b, int) {
          reports.push_back(b);
          last_at = seconds_since(t1);
          bad = bad || !(b <= limit) || !std::isfinite(b);
        };
        std::jthread timer([&cancel, end = t1 + std::chrono::duration_cast<SteadyClock::duration>(
                                                    std::chrono::duration<double>(budget))](std::stop_token st) {
          while (!st.stop_requested() && SteadyClock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          cancel = true;
        });
        const engine::BoundAscentResult r = engine::raise_one_tree_bound(p.x, p.y, p.z, a.penalties, bp);
        timer.request_stop();
        timer.join();
        bad = bad || reports.empty();
        failures += bad;
        const double first = reports.empty() ? 0 : reports.front();
        const double gap = gap_of(r.bound), first_gap = gap_of(first);
        gap_sum += gap, worst = std::max(worst, gap), within += gap <= 1.5;
        first_sum += first_gap, first_worst = std::max(first_worst, first_gap), first_within += first_gap <= 1.5;
        ++rows;
        std::printf("%-10s %-8s %6d %12.0f %14.3f %8.3f %14.3f %8.3f %7d %8zu %8.1f %7.2f%s%s\n", k.name.c_str(),
                    config.c_str(), k.n, opt, first, first_gap, r.bound, gap, r.steps, reports.size(), budget, last_at,
                    r.converged ? "  converged" : "", bad ? "  FAIL: above the optimum + 0.5 n" : "");
        std::fflush(stdout);
        continue;
      }
      const auto t1 = SteadyClock::now();
      const double bound = engine::one_tree_bound(p.x, p.y, p.z, a.penalties);
      const double bound_seconds = seconds_since(t1);
      const double gap = gap_of(bound);
      const double ascent_gap = gap_of(a.bound / unit);
      const bool bad = !(bound <= limit) || !std::isfinite(bound);
      failures += bad;
      gap_sum += gap, worst = std::max(worst, gap), within += gap <= 1.5, ++rows;
      std::printf("%-10s %-8s %6d %12.0f %14.3f %9.3f %9.3f %9.2f %9.3f%s\n", k.name.c_str(), config.c_str(), k.n, opt,
                  bound, gap, ascent_gap, ascent_seconds, bound_seconds,
                  bad ? "  FAIL: above the optimum + 0.5 n" : "");
      std::fflush(stdout);
    }
    if (rows > 0 && o.raise)
      std::printf(
          "%-10s %-8s first: mean gap %.3f %%, worst %.3f %%, %d/%d within 1.5 %%; raised: mean gap %.3f %%, "
          "worst %.3f %%, %d/%d within 1.5 %%\n",
          "summary", config.c_str(), first_sum / rows, first_worst, first_within, rows, gap_sum / rows, worst, within,
          rows);
    else if (rows > 0)
      std::printf("%-10s %-8s mean gap %.3f %%, worst %.3f %%, %d/%d within 1.5 %%\n", "summary", config.c_str(),
                  gap_sum / rows, worst, within, rows);
  }
  if (failures > 0) std::printf("%d failure(s)\n", failures);
  return failures > 0 ? 1 : 0;
}
