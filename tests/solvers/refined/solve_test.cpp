// The answer of a solve through the library: very small problems answered exactly (the optimum
// of every tour tried, proven by its own length as the lower bound), and the reason the search
// ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvers/refined/solve.hpp"

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

using Points = std::vector<std::vector<double>>;

double tour_length(const Points& pts, const std::vector<int>& tour) {
  double total = 0;
  for (size_t k = 0; k < tour.size(); ++k) {
    const auto& a = pts[tour[k]];
    const auto& b = pts[tour[(k + 1) % tour.size()]];
    double sq = 0;
    for (size_t d = 0; d < a.size(); ++d) sq += (a[d] - b[d]) * (a[d] - b[d]);
    total += std::sqrt(sq);
  }
  return total;
}

double brute_force_optimum(const Points& pts) {
  std::vector<int> tour(pts.size());
  std::iota(tour.begin(), tour.end(), 0);
  double best = tour_length(pts, tour);
  while (std::next_permutation(tour.begin() + 1, tour.end())) best = std::min(best, tour_length(pts, tour));
  return best;
}

Points random_points(int n, int dims, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> c(-1000, 1000);
  Points pts(n, std::vector<double>(dims));
  for (auto& p : pts)
    for (double& v : p) v = c(rng);
  return pts;
}

json request(const Points& pts, const char* mode, const json& runtime = json::object()) {
  return {{"schema_version", 1},
          {"job_id", "0123456789abcdef01234567"},
          {"problem", {{"metric", pts[0].size() == 3 ? "EXACT_3D" : "EXACT_2D"}, {"points", pts}}},
          {"solver_mode", mode},
          {"profile", "balanced"},
          {"runtime", runtime}};
}

std::vector<int> checked_route(const json& answer, size_t n) {
  std::vector<int> route = answer.at("route_indices").get<std::vector<int>>();
  std::vector<int> sorted = route;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(sorted, all);
  return route;
}

TEST(RefinedSolve, SmallProblemsAreAnsweredExactly) {
  Points line;
  for (int i = 0; i < 9; ++i) line.push_back({static_cast<double>((i * 4) % 9), 2.0 * ((i * 4) % 9)});
  struct Case {
    const char* name;
    Points pts;
  };
  const Case cases[] = {{"3 points", random_points(3, 2, 1)},          {"5 points", random_points(5, 2, 2)},
                        {"8 points", random_points(8, 2, 3)},          {"9 points", random_points(9, 2, 4)},
                        {"9 points in space", random_points(9, 3, 5)}, {"9 collinear points", line}};
  for (const Case& c : cases)
    for (const char* mode : {"refined", "hybrid_refined"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      const json answer = circuva::refined::solve(request(c.pts, mode), SteadyClock::now(), nullptr);
      const std::vector<int> route = checked_route(answer, c.pts.size());
      const double length = tour_length(c.pts, route);
      const double optimum = brute_force_optimum(c.pts);
      EXPECT_NEAR(length, optimum, 1e-9 * optimum);
      EXPECT_EQ(answer.at("diagnostics").at("end_reason"), "exact");
      EXPECT_NEAR(answer.at("lower_bound").get<double>(), optimum, 1e-9 * optimum);
      const auto scale = static_cast<double>(answer.at("scale").get<int64_t>());
      EXPECT_EQ(answer.at("cost_scaled").get<int64_t>(), std::llround(length * scale));
    }
}

TEST(RefinedSolve, TwelvePointsOnACircleGiveThePolygon) {
  constexpr int n = 12;
  Points pts;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * ((i * 7) % n) / n;
    pts.push_back({50 * std::cos(a), 50 * std::sin(a)});
  }
  const json answer = circuva::refined::solve(request(pts, "refined"), SteadyClock::now(), nullptr);
  EXPECT_EQ(answer.at("diagnostics").at("end_reason"), "exact");
  EXPECT_NEAR(tour_length(pts, checked_route(answer, n)), 2 * n * 50 * std::sin(std::numbers::pi / n), 1e-9);
}

TEST(RefinedSolve, TheAnswerSaysWhyTheSearchEnded) {
  struct Case {
    int n;
    json runtime;
    const char* end_reason;
  };
  const Case cases[] = {
      {13, json::object(), "converged"},
      {80, json::object(), "converged"},
      // Far too little time for 3,000 points: the search answers its best tour so far.
      {3000, {{"max_seconds", 0.5}}, "budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Points pts = random_points(c.n, 2, static_cast<unsigned>(c.n));
    const json answer = circuva::refined::solve(request(pts, "refined", c.runtime), SteadyClock::now(), nullptr);
    checked_route(answer, pts.size());
    EXPECT_EQ(answer.at("diagnostics").at("end_reason"), c.end_reason);
  }
}

TEST(RefinedSolve, SameSeedSameAnswerWhenTheSearchConverges) {
  const Points pts = random_points(120, 2, 77);
  const json runtime = {{"seed", 3}};
  const json a = circuva::refined::solve(request(pts, "refined", runtime), SteadyClock::now(), nullptr);
  const json b = circuva::refined::solve(request(pts, "refined", runtime), SteadyClock::now(), nullptr);
  ASSERT_EQ(a.at("diagnostics").at("end_reason"), "converged");
  EXPECT_EQ(a.at("route_indices"), b.at("route_indices"));
  EXPECT_EQ(a.at("diagnostics").at("generations"), b.at("diagnostics").at("generations"));
}

}  // namespace
