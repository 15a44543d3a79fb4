// Wall time of a refined solve on uniform random points as the planner asks for it: a whole
// "solve-json" request through the library call solve() (scaling, the bound thread and its wait
// included; the process start of refined_tsp_cli is not), several seeds per size, the median and
// the slowest per size. Every answer is checked: a permutation of all points, its length
// recomputed here from the points and compared with cost_scaled / scale. Exit status non-zero
// when an answer fails the check. Each line: size, seed, length, wall seconds, generations and
// diagnostics.end_reason; then per size the median and the slowest.
//
//     cmake --build build --target refined_timing_bench
//     build/bench/refined_timing_bench                          # balanced, 20/50/100/200 points, seeds 1-5
//     build/bench/refined_timing_bench --sizes 12,400 --seeds 9 --profile fast
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvers/refined/solve.hpp"

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string profile = "balanced";
  std::vector<int> sizes = {20, 50, 100, 200};
  int seeds = 5;
  std::string mode = "refined";
};

[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "refined_timing_bench: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: refined_timing_bench [--profile fast|balanced|heavy] [--sizes 20,50,100,200] [--seeds K]\n"
               "                            [--mode refined|hybrid_refined]\n");
  std::exit(2);
}

// Uniform random points in a 1,000 x 1,000 square; the same for a size and seed on every run.
std::vector<std::array<double, 2>> random_points(int n, int seed) {
  std::mt19937_64 rng(static_cast<uint64_t>(seed) * 1000003ULL + static_cast<uint64_t>(n));
  std::uniform_real_distribution<double> c(0, 1000);
  std::vector<std::array<double, 2>> pts(n);
  for (auto& p : pts) p = {c(rng), c(rng)};
  return pts;
}

// The tour's length on the points; negative when the tour is not a permutation of them.
double verified_length(const std::vector<std::array<double, 2>>& pts, const json& route) {
  const size_t n = pts.size();
  if (!route.is_array() || route.size() != n) return -1;
  std::vector<char> seen(n, 0);
  std::vector<size_t> tour;
  for (const json& v : route) {
    if (!v.is_number_integer()) return -1;
    const auto i = v.get<long long>();
    if (i < 0 || static_cast<size_t>(i) >= n || seen[i]) return -1;
    seen[i] = 1;
    tour.push_back(static_cast<size_t>(i));
  }
  double total = 0;
  for (size_t k = 0; k < n; ++k) {
    const auto& a = pts[tour[k]];
    const auto& b = pts[tour[(k + 1) % n]];
    total += std::hypot(a[0] - b[0], a[1] - b[1]);
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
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
    if (a == "--profile")
      o.profile = value();
    else if (a == "--seeds")
      o.seeds = std::stoi(value());
    else if (a == "--mode")
      o.mode = value();
    else if (a == "--sizes") {
      o.sizes.clear();
      std::istringstream list(value());
      for (std::string s; std::getline(list, s, ',');) o.sizes.push_back(std::stoi(s));
    } else
      usage("unknown option " + a);
  }
  if (o.seeds < 1 || o.sizes.empty()) usage("nothing to run");

  std::printf("profile %s, mode %s, wall time of the library call solve()\n", o.profile.c_str(), o.mode.c_str());
  std::printf("%6s %5s %16s %9s %6s %s\n", "n", "seed", "length", "wall s", "gens", "end");
  int failures = 0;
  struct Row {
    int n;
    double median, max;
  };
  std::vector<Row> rows;
  for (const int n : o.sizes) {
    std::vector<double> walls;
    for (int seed = 1; seed <= o.seeds; ++seed) {
      const auto pts = random_points(n, seed);
      json points = json::array();
      for (const auto& p : pts) points.push_back({p[0], p[1]});
      const json request = {{"schema_version", 1},
                            {"job_id", "000000000000000000000000"},
                            {"problem", {{"metric", "EXACT_2D"}, {"points", points}}},
                            {"solver_mode", o.mode},
                            {"profile", o.profile},
                            {"runtime", {{"seed", seed}}}};
      json answer;
      std::string note;
      const auto t0 = SteadyClock::now();
      try {
        answer = circuva::refined::solve(request, t0, nullptr);
      } catch (const std::exception& e) {
        note = std::string("FAILED: ") + e.what();
      }
      const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      walls.push_back(wall);
      double length = -1;
      std::string end;
      long long gens = 0;
      if (note.empty()) {
        length = verified_length(pts, answer.value("route_indices", json()));
        const double reported = answer.value("cost_scaled", 0.0) / std::max(1.0, answer.value("scale", 1.0));
        if (length < 0)
          note = "FAILED: not a permutation";
        else if (std::abs(length - reported) > 1e-6 * std::max(1.0, length))
          note = "FAILED: reported length " + std::to_string(reported) + " differs";
        const json& d = answer.value("diagnostics", json::object());
        end = d.value("end_reason", d.value("stop_reason", std::string("?")));
        gens = d.value("generations", 0LL);
      }
      if (!note.empty()) ++failures;
      std::printf("%6d %5d %16.6f %9.3f %6lld %s %s\n", n, seed, length, wall, gens, end.c_str(), note.c_str());
      std::fflush(stdout);
    }
    rows.push_back({n, median(walls), *std::max_element(walls.begin(), walls.end())});
  }
  std::printf("\n%6s %9s %9s   (%d seeds each)\n", "n", "median s", "max s", o.seeds);
  for (const Row& r : rows) std::printf("%6d %9.3f %9.3f\n", r.n, r.median, r.max);
  std::printf("failed %d\n", failures);
  return failures == 0 ? 0 : 1;
}
