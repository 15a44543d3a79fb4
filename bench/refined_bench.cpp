// Benchmark of the refined search through the library: TSPLIB instances on their own metric
// (gaps against the published optima) or uniform random points, one profile at a time. Every
// tour is checked (a permutation, its length recomputed here) and the exit status is non-zero
// when any run fails. See bench/README.md.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/optima.hpp"
#include "solvers/engine/solver.hpp"
#include "solvers/lkh3/tsplib_io.hpp"
#include "solvers/refined/settings.hpp"
#include "solvers/refined/solve.hpp"

namespace fs = std::filesystem;
namespace engine = circuva::engine;
using SteadyClock = std::chrono::steady_clock;

namespace {

// random_points is positive only for a synthetic instance. In that case file is empty and the
// problem is generated from the seed.
struct Entry {
  std::string name;
  int n = 0;
  int64_t optimum = 0;  // 0: unknown (random points)
  fs::path file;
  int random_points = 0;
};

// The n band applies only when no instance names are given, and named instances are taken
// regardless of their size.
struct Options {
  std::string profile = "balanced";
  int min_n = 100, max_n = 1000;
  std::optional<double> seconds;  // runtime.max_seconds; else the profile's budget
  std::optional<double> time_target;
  int random_points = 0;
  uint64_t seed = 1;
  std::vector<std::string> names;
  fs::path tsplib = TSPLIB_DEFAULT_DIR;
  std::string overrides = "{}";
  std::vector<std::string> modes = {"refined"};  // of lkh, refined, hybrid
};

// The program exits with status 2 for bad arguments, for an unreadable optima table and for an
// empty selection, which keeps these apart from run failures, which exit with 1.
[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "refined_bench: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: refined_bench [--profile fast|balanced|heavy] [--min-n N] [--max-n N] [--seconds S]\n"
               "                     [--time-target S] [--random N] [--seed K] [--overrides JSON]\n"
               "                     [--modes lkh,refined,hybrid] [--tsplib DIR] [instance names...]\n");
  std::exit(2);
}

// Only TSP rows are kept, and ATSP rows are skipped. The result is sorted by n and then by name,
// so the output order does not depend on the table.
std::vector<Entry> library(const Options& o) {
  std::vector<Entry> out;
  std::vector<circuva::bench::KnownInstance> known;
  try {
    known = circuva::bench::read_known_instances(o.tsplib);
  } catch (const std::runtime_error& e) {
    usage(e.what());
  }
  for (const circuva::bench::KnownInstance& k : known) {
    if (k.type != "TSP") continue;
    const bool named = std::find(o.names.begin(), o.names.end(), k.name) != o.names.end();
    const bool in_band = o.names.empty() && k.n >= o.min_n && k.n <= o.max_n;
    if (named || in_band) out.push_back(Entry{k.name, k.n, k.optimum, k.file});
  }
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.n != b.n ? a.n < b.n : a.name < b.name; });
  return out;
}

// Coordinates are uniform in [0, 1e6) on the EXACT_2D metric. The same seed also drives the solver
// runtime, so one --seed reproduces a whole run.
engine::Problem random_problem(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> c(0, 1e6);
  engine::Problem p;
  p.n = n;
  p.metric = engine::Metric::EXACT_2D;
  for (int i = 0; i < n; ++i) p.x.push_back(c(rng)), p.y.push_back(c(rng));
  return p;
}

// The tour's length, recomputed here; nothing when the tour is not a permutation of 0..n-1.
std::optional<int64_t> verified_length(const engine::Problem& p, const std::vector<int>& tour) {
  // A tour of the wrong length or with a repeated or out-of-range vertex yields nothing, and main
  // reports that as a failure.
  if (static_cast<int>(tour.size()) != p.n) return std::nullopt;
  std::vector<char> seen(p.n, 0);
  for (int v : tour) {
    if (v < 0 || v >= p.n || seen[v]) return std::nullopt;
    seen[v] = 1;
  }
  int64_t total = 0;
  // (k + 1) % n wraps around, so the edge from the last vertex back to the first is included.
  for (int k = 0; k < p.n; ++k) total += p.cost(tour[k], tour[(k + 1) % p.n]);
  return total;
}

// CPU seconds of this process so far (all threads): what the runs cost on a busy machine.
double cpu_seconds() {
  // User and system time are added together, since both count as cost.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// On Linux ru_maxrss is in kibibytes, so dividing by 1024 gives MiB.
long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // value() consumes the next argument by advancing i, so the loop skips it. A flag given last
    // with no value goes to usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--profile")
      o.profile = value();
    else if (a == "--min-n")
      o.min_n = std::stoi(value());
    else if (a == "--max-n")
      o.max_n = std::stoi(value());
    else if (a == "--seconds")
      o.seconds = std::stod(value());
    else if (a == "--time-target")
      o.time_target = std::stod(value());
    else if (a == "--random")
      o.random_points = std::stoi(value());
    else if (a == "--seed")
      o.seed = std::stoull(value());
    else if (a == "--overrides")
      o.overrides = value();
    else if (a == "--tsplib")
      o.tsplib = value();
    else if (a == "--modes") {
      // Clearing first means --modes replaces the default list of refined only, rather than adding
      // to it.
      o.modes.clear();
      std::istringstream list(value());
      for (std::string m; std::getline(list, m, ',');) {
        if (m != "lkh" && m != "refined" && m != "hybrid") usage("unknown mode " + m);
        o.modes.push_back(m);
      }
      // The LKH path goes first so that the others can be compared with it.
      std::stable_partition(o.modes.begin(), o.modes.end(), [](const std::string& m) { return m == "lkh"; });
    } else if (a.rfind("--", 0) == 0)
      usage("unknown option " + a);
    else
      o.names.push_back(a);
  }
  // The seed and max_seconds go under "runtime". A malformed --overrides string ends in usage
  // before any instance is read.
  nlohmann::json request = {{"profile", o.profile}, {"runtime", {{"seed", o.seed}}}};
  try {
    request["overrides"] = nlohmann::json::parse(o.overrides);
  } catch (const std::exception& e) {
    usage(std::string("--overrides: ") + e.what());
  }
  if (o.seconds) request["runtime"]["max_seconds"] = *o.seconds;
  circuva::refined::Settings settings;
  try {
    // A settings error names its field, so the message shows which part of the profile or
    // overrides was rejected.
    settings = circuva::refined::resolve_settings(request);
  } catch (const circuva::refined::ProtocolError& e) {
    usage(e.field + ": " + e.what());
  }

  std::vector<Entry> entries;
  // --random replaces the library entirely, and the instance names and the n band are then
  // ignored.
  if (o.random_points > 0)
    entries.push_back({"random" + std::to_string(o.random_points), o.random_points, 0, {}, o.random_points});
  else
    entries = library(o);
  if (entries.empty()) usage("no instances selected");

  std::printf("profile %s%s\n", o.profile.c_str(),
              o.seconds ? (", max_seconds " + std::to_string(*o.seconds)).c_str() : "");
  std::printf("%-10s %-8s %7s %12s %12s %8s %8s %8s %8s %6s %s\n", "instance", "mode", "n", "optimum", "length", "gap%",
              "wall s", "cpu s", "best s", "gens", "note");
  struct Tally {
    int runs = 0, with_optimum = 0, at_optimum = 0, over_time = 0;
    double gap_sum = 0, wall_max = 0, cpu_max = 0, cpu_sum = 0;
  };
  // One tally per mode, indexed in the same order as o.modes after the LKH path is moved to the
  // front.
  std::vector<Tally> tally(o.modes.size());
  int failures = 0, no_longer_than_lkh = 0, compared = 0;
  for (const Entry& e : entries) {
    engine::Problem p;
    try {
      // A read or parse failure counts as a failure, but the remaining instances still run.
      p = e.random_points > 0 ? random_problem(e.random_points, o.seed)
                              : circuva::lkh3::parse_problem(circuva::lkh3::read_text_file(e.file.string())).problem;
    } catch (const std::exception& ex) {
      std::printf("%-10s FAILED to read: %s\n", e.name.c_str(), ex.what());
      ++failures;
      continue;
    }
    std::optional<int64_t> lkh_length, refined_length;
    for (size_t m = 0; m < o.modes.size(); ++m) {
      const std::string& mode = o.modes[m];
      // The budget depends on n through the resolved settings, and the deadline is that many
      // seconds after t0.
      const double budget = settings.budget_seconds(p.n);
      const double cpu0 = cpu_seconds();
      const auto t0 = SteadyClock::now();
      const auto deadline =
          t0 + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(budget));
      std::vector<int> tour;
      int64_t reported = 0;
      double best_seconds = 0;
      int generations = 0;
      if (mode == "lkh") {
        // The planner's LKH path: its default parameters, one run, one trial.
        engine::TourResult r =
            circuva::refined::lkh_style_run(p, circuva::refined::LkhParams{}, "DELAUNAY", settings, deadline, nullptr);
        tour = std::move(r.tour), reported = r.cost;
      } else {
        std::optional<circuva::refined::LkhSeed> seed;
        // Hybrid differs from refined only by this seed, which uses default LKH parameters and the
        // same candidate set name as the LKH path.
        if (mode == "hybrid") seed = circuva::refined::LkhSeed{{}, "DELAUNAY"};
        circuva::refined::SearchRun run = circuva::refined::run_search(p, settings, seed, t0, deadline, nullptr);
        tour = std::move(run.result.tour), reported = run.result.cost;
        best_seconds = run.time_to_best_seconds;
        generations = run.result.stats.generations;
      }
      const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      const double cpu = cpu_seconds() - cpu0;
      Tally& t = tally[m];
      ++t.runs;
      t.wall_max = std::max(t.wall_max, wall);
      t.cpu_max = std::max(t.cpu_max, cpu);
      t.cpu_sum += cpu;
      const std::optional<int64_t> length = verified_length(p, tour);
      std::string note;
      // A tour that is not a permutation, or one whose recomputed length differs from the reported
      // cost, counts as one failure.
      if (!length)
        note = "FAILED: not a permutation";
      else if (*length != reported)
        note = "FAILED: reported cost " + std::to_string(reported) + " differs";
      if (!note.empty()) ++failures;
      // SLOW is only a note and does not count as a failure. The LKH path is never judged against
      // the time target.
      if (o.time_target && wall > *o.time_target && mode != "lkh")
        note += note.empty() ? "SLOW" : " SLOW", ++t.over_time;
      double gap = 0;
      if (length && e.optimum > 0) {
        // The gap is a percentage above the optimum. For example, a length of 7600 against an
        // optimum of 7542 gives 100 × 58 / 7542 ≈ 0.769.
        gap = 100.0 * static_cast<double>(*length - e.optimum) / static_cast<double>(e.optimum);
        ++t.with_optimum;
        t.gap_sum += gap;
        // A tour at or below the known optimum counts as at optimum.
        if (*length <= e.optimum) ++t.at_optimum;
      }
      // lkh_length is reset for each instance and set before the other modes run, because LKH was
      // moved first. Comparisons happen only when LKH produced a valid tour.
      if (mode == "lkh")
        lkh_length = length;
      else if (length && lkh_length) {
        ++compared;
        if (*length <= *lkh_length) ++no_longer_than_lkh;
      }
      std::printf("%-10s %-8s %7d %12lld %12lld %8.4f %8.2f %8.2f %8.2f %6d %s\n", e.name.c_str(), mode.c_str(), p.n,
                  static_cast<long long>(e.optimum), static_cast<long long>(length.value_or(-1)), gap, wall, cpu,
                  best_seconds, generations, note.c_str());
      // Flushing after each row lets progress be watched while long runs continue.
      std::fflush(stdout);
    }
  }
  for (size_t m = 0; m < o.modes.size(); ++m) {
    const Tally& t = tally[m];
    std::printf("%-8s runs %d", o.modes[m].c_str(), t.runs);
    if (t.with_optimum > 0)
      std::printf(", mean gap %.4f%%, at optimum %d/%d (%.0f%%)", t.gap_sum / t.with_optimum, t.at_optimum,
                  t.with_optimum, 100.0 * t.at_optimum / t.with_optimum);
    std::printf(", slowest %.2f s, CPU %.2f s at most, %.2f s in all", t.wall_max, t.cpu_max, t.cpu_sum);
    if (o.time_target && o.modes[m] != "lkh") std::printf(", over %.2f s: %d", *o.time_target, t.over_time);
    std::printf("\n");
  }
  // Only non-LKH runs with a valid LKH tour of the same instance are counted here.
  if (compared > 0) std::printf("no longer than the LKH path: %d of %d\n", no_longer_than_lkh, compared);
  std::printf("failed %d, peak memory %ld MiB\n", failures, peak_rss_mib());
  return failures == 0 ? 0 : 1;
}
