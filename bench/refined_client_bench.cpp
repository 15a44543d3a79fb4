// What the refined solver client adds around the solver: process start, the JSON lines both
// ways and the checks, per command, with the real refined_tsp_cli. Every solve is verified
// (a permutation of all points whose recomputed length matches cost_scaled / scale); the
// exit status is non-zero when any command failed or any tour was wrong.
//
//   refined_client_bench [--solver PATH] [--repeat N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "desktop_app/rust_solver/rust_solver_client.hpp"

namespace {

using circuva::rust_solver::OrderedJson;
using circuva::rust_solver::RustSolverClient;
using circuva::rust_solver::RustSolverError;
using circuva::rust_solver::SolverPoint;
using Clock = std::chrono::steady_clock;

// The timing includes everything action does, including thrown exceptions until they leave the
// function.
double seconds_of(const std::function<void()>& action) {
  const auto start = Clock::now();
  action();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The vector is taken by value, so sorting leaves the caller's samples in order. For an even count
// the upper middle is used.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<SolverPoint> random_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coordinate(0, 10000);
  std::vector<SolverPoint> points(static_cast<size_t>(n));
  for (auto& p : points) {
    p.x = coordinate(rng);
    p.y = coordinate(rng);
  }
  return points;
}

// Empty when the answer is a valid tour of the points with a matching cost, else the fault.
std::string tour_fault(const OrderedJson& answer, const std::vector<SolverPoint>& points) {
  // The answer must list each point index exactly once, and the order of route_indices is the
  // tour.
  const OrderedJson& indices = answer["route_indices"];
  if (!indices.is_array() || indices.size() != points.size()) return "route_indices is not a tour of every point";
  std::vector<bool> seen(points.size(), false);
  for (const OrderedJson& index : indices) {
    // The sign is checked as int64 before the size_t reads, so a negative index is rejected
    // instead of wrapping to a huge value.
    if (!index.is_number_integer() || index.get<int64_t>() < 0 || index.get<size_t>() >= points.size() ||
        seen[index.get<size_t>()]) {
      return "route_indices is not a permutation";
    }
    seen[index.get<size_t>()] = true;
  }
  double length = 0;
  // The tour is closed, since (k + 1) % size adds the edge back to the first index.
  for (size_t k = 0; k < indices.size(); ++k) {
    const SolverPoint& a = points[indices[k].get<size_t>()];
    const SolverPoint& b = points[indices[(k + 1) % indices.size()].get<size_t>()];
    length += std::hypot(a.x - b.x, a.y - b.y);
  }
  // scale must be a positive integer before it is used as a divisor, and both fields must be
  // integers.
  if (!answer["scale"].is_number_integer() || answer["scale"].get<int64_t>() <= 0 ||
      !answer["cost_scaled"].is_number_integer()) {
    return "cost_scaled or scale is not an integer";
  }
  const double scale = answer["scale"].get<double>();
  const double reported = answer["cost_scaled"].get<double>() / scale;
  // The tolerance is a relative 1e-9 plus (n + 1) / scale. For example, 100 points at scale 1000
  // allow 0.101 beyond the relative part.
  if (std::fabs(reported - length) > 1e-9 * length + (points.size() + 1) / scale) {
    return "cost " + std::to_string(reported) + " differs from the recomputed length " + std::to_string(length);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string solver = BENCH_REFINED_SOLVER;
  int repeat = 5;
  // Options are read in pairs. A single trailing argument without a value is ignored instead of
  // reported.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--solver") {
      solver = argv[i + 1];
    } else if (option == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: refined_client_bench [--solver PATH] [--repeat N]\n");
      return 2;
    }
  }
  RustSolverClient client("/nonexistent", solver);
  int failures = 0;
  try {
    std::vector<double> cold, resolve;
    for (int i = 0; i < repeat; ++i) {
      // Each repetition calls settings_schema(true) and resolve_settings once, and the two are
      // reported as separate medians.
      cold.push_back(seconds_of([&] { client.settings_schema(true); }));
      resolve.push_back(seconds_of([&] { client.resolve_settings(OrderedJson::object()); }));
    }
    const int cached_runs = 1000;
    // The schema calls without the argument are printed as the cached figure, averaged over 1000
    // calls.
    const double cached = seconds_of([&] {
      for (int i = 0; i < cached_runs; ++i) client.settings_schema();
    });
    std::printf("executable            %s\n", client.executable_path().c_str());
    std::printf("settings-json (run)   median %.1f ms over %d\n", 1e3 * median(cold), repeat);
    std::printf("settings-json (cache) mean %.3f ms over %d\n", 1e3 * cached / cached_runs, cached_runs);
    std::printf("resolve-settings-json median %.1f ms over %d\n", 1e3 * median(resolve), repeat);

    std::printf("\n%8s %8s %10s %10s %10s  %s\n", "n", "budget", "wall s", "solver s", "client ms", "check");
    for (int n : {100, 1000, 10000}) {
      // The seed is n itself, so each size gets the same points on every run.
      const auto points = random_points(n, static_cast<unsigned>(n));
      // The fast profile with a one-second limit, listed as 1 in the budget column.
      const OrderedJson refined = {{"profile", "fast"}, {"runtime", {{"max_seconds", 1}}}};
      OrderedJson answer;
      const double wall = seconds_of([&] {
        answer =
            client.solve("0123456789abcdef01234567", points, 2, refined, "refined", "DELAUNAY", OrderedJson::object());
      });
      const std::string fault = tour_fault(answer, points);
      if (!fault.empty()) ++failures;
      // elapsed_seconds defaults to 0 when absent, in which case the client column shows the whole
      // wall time.
      const double solver_seconds = answer.value("elapsed_seconds", 0.0);
      // The client overhead is the wall time minus the solver's own reported time.
      std::printf("%8d %8d %10.3f %10.3f %10.1f  %s\n", n, 1, wall, solver_seconds, 1e3 * (wall - solver_seconds),
                  fault.empty() ? "valid tour, cost matches" : fault.c_str());
    }
  } catch (const RustSolverError& error) {
    // A client error stops the whole bench with status 1, and any sizes not yet run are not
    // reported.
    std::fprintf(stderr, "refined solver failed: %s (%s)\n", error.message.c_str(), error.code.c_str());
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
