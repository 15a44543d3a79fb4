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

#include "solvers/refined/settings.hpp"
#include "solvers/refined/solve.hpp"
#include "tsplib_io.hpp"

namespace fs = std::filesystem;
namespace engine = circuva::engine;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Entry {
  std::string name;
  int n = 0;
  int64_t optimum = 0;  // 0: unknown (random points)
  fs::path file;
  int random_points = 0;
};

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
};

[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "refined_bench: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: refined_bench [--profile fast|balanced|heavy] [--min-n N] [--max-n N] [--seconds S]\n"
               "                     [--time-target S] [--random N] [--seed K] [--overrides JSON]\n"
               "                     [--tsplib DIR] [instance names...]\n");
  std::exit(2);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Entry> library(const Options& o) {
  std::vector<Entry> out;
  std::ifstream in(o.tsplib / "optima.tsv");
  if (!in) usage("cannot read " + (o.tsplib / "optima.tsv").string());
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Entry e;
    std::string type, ewt, ewf, opt;
    ls >> e.name >> type >> e.n >> ewt >> ewf >> opt;
    if (e.name.empty() || type != "TSP") continue;
    e.optimum = std::stoll(opt);
    e.file = o.tsplib / (e.name + ".tsp");
    const bool named = std::find(o.names.begin(), o.names.end(), e.name) != o.names.end();
    const bool in_band = o.names.empty() && e.n >= o.min_n && e.n <= o.max_n;
    if ((named || in_band) && fs::exists(e.file)) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.n != b.n ? a.n < b.n : a.name < b.name; });
  return out;
}

engine::Problem random_problem(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> c(0, 1e6);
  engine::Problem p;
  p.n = n;
  p.metric = engine::Metric::Exact2D;
  for (int i = 0; i < n; ++i) p.x.push_back(c(rng)), p.y.push_back(c(rng));
  return p;
}

// The tour's length, recomputed here; nothing when the tour is not a permutation of 0..n-1.
std::optional<int64_t> verified_length(const engine::Problem& p, const std::vector<int>& tour) {
  if (static_cast<int>(tour.size()) != p.n) return std::nullopt;
  std::vector<char> seen(p.n, 0);
  for (int v : tour) {
    if (v < 0 || v >= p.n || seen[v]) return std::nullopt;
    seen[v] = 1;
  }
  int64_t total = 0;
  for (int k = 0; k < p.n; ++k) total += p.cost(tour[k], tour[(k + 1) % p.n]);
  return total;
}

// CPU seconds of this process so far (all threads): what the runs cost on a busy machine.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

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
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--profile") o.profile = value();
    else if (a == "--min-n") o.min_n = std::stoi(value());
    else if (a == "--max-n") o.max_n = std::stoi(value());
    else if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--time-target") o.time_target = std::stod(value());
    else if (a == "--random") o.random_points = std::stoi(value());
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--overrides") o.overrides = value();
    else if (a == "--tsplib") o.tsplib = value();
    else if (a.rfind("--", 0) == 0) usage("unknown option " + a);
    else o.names.push_back(a);
  }
  nlohmann::json request = {{"profile", o.profile}, {"runtime", {{"seed", o.seed}}}};
  try {
    request["overrides"] = nlohmann::json::parse(o.overrides);
  } catch (const std::exception& e) {
    usage(std::string("--overrides: ") + e.what());
  }
  if (o.seconds) request["runtime"]["max_seconds"] = *o.seconds;
  circuva::refined::Settings settings;
  try {
    settings = circuva::refined::resolve_settings(request);
  } catch (const circuva::refined::ProtocolError& e) {
    usage(e.field + ": " + e.what());
  }

  std::vector<Entry> entries;
  if (o.random_points > 0) entries.push_back({"random" + std::to_string(o.random_points), o.random_points, 0, {}, o.random_points});
  else entries = library(o);
  if (entries.empty()) usage("no instances selected");

  std::printf("profile %s%s\n", o.profile.c_str(), o.seconds ? (", max_seconds " + std::to_string(*o.seconds)).c_str() : "");
  std::printf("%-10s %7s %12s %12s %8s %8s %8s %8s %6s %s\n", "instance", "n", "optimum", "length", "gap%", "wall s",
              "cpu s", "best s", "gens", "note");
  int failures = 0, with_optimum = 0, at_optimum = 0, over_time = 0;
  double gap_sum = 0, wall_max = 0;
  for (const Entry& e : entries) {
    engine::Problem p;
    try {
      p = e.random_points > 0 ? random_problem(e.random_points, o.seed) : circuva::lkh3::parse_problem(slurp(e.file)).problem;
    } catch (const std::exception& ex) {
      std::printf("%-10s %7d  FAILED to read: %s\n", e.name.c_str(), e.n, ex.what());
      ++failures;
      continue;
    }
    engine::PopulationParams pp = circuva::refined::population_params(settings);
    const double budget = settings.budget_seconds(p.n);
    const double cpu0 = cpu_seconds();
    const auto t0 = SteadyClock::now();
    pp.deadline = t0 + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(budget));
    engine::PopulationResult r = engine::solve_population(p, pp);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    wall_max = std::max(wall_max, wall);
    const std::optional<int64_t> length = verified_length(p, r.tour);
    std::string note;
    if (!length) note = "FAILED: not a permutation";
    else if (*length != r.cost) note = "FAILED: reported cost " + std::to_string(r.cost) + " differs";
    if (!note.empty()) ++failures;
    if (o.time_target && wall > *o.time_target) note += note.empty() ? "SLOW" : " SLOW", ++over_time;
    double gap = 0;
    if (length && e.optimum > 0) {
      gap = 100.0 * static_cast<double>(*length - e.optimum) / static_cast<double>(e.optimum);
      ++with_optimum;
      gap_sum += gap;
      if (*length <= e.optimum) ++at_optimum;
    }
    std::printf("%-10s %7d %12lld %12lld %8.4f %8.2f %8.2f %8.2f %6d %s\n", e.name.c_str(), p.n,
                static_cast<long long>(e.optimum), static_cast<long long>(length.value_or(-1)), gap, wall, cpu,
                r.stats.time_to_best_seconds, r.stats.generations, note.c_str());
    std::fflush(stdout);
  }
  std::printf("instances %zu, failed %d", entries.size(), failures);
  if (with_optimum > 0)
    std::printf(", mean gap %.4f%%, at optimum %d/%d (%.0f%%)", gap_sum / with_optimum, at_optimum, with_optimum,
                100.0 * at_optimum / with_optimum);
  std::printf(", slowest %.2f s", wall_max);
  if (o.time_target) std::printf(", over %.2f s: %d", *o.time_target, over_time);
  std::printf(", peak memory %ld MiB\n", peak_rss_mib());
  return failures == 0 ? 0 : 1;
}
