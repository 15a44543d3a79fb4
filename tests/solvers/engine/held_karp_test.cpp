// Held and Karp's programme for very small problems: the same optimum as trying every tour, a
// valid tour whose length is the one returned, and refusal of sizes it does not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/engine/held_karp.hpp"

using circuva::engine::HELD_KARP_MAX_NODES;
using circuva::engine::held_karp_tour;

namespace {

struct Point {
  double x, y;
};

std::vector<double> distances(const std::vector<Point>& pts) {
  const size_t n = pts.size();
  std::vector<double> d(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) d[i * n + j] = std::hypot(pts[i].x - pts[j].x, pts[i].y - pts[j].y);
  return d;
}

double tour_length(const std::vector<double>& d, const std::vector<int>& tour) {
  const size_t n = tour.size();
  double total = 0;
  for (size_t k = 0; k < n; ++k) total += d[tour[k] * n + tour[(k + 1) % n]];
  return total;
}

// Every tour with node 0 first.
double brute_force_optimum(const std::vector<double>& d, int n) {
  std::vector<int> tour(n);
  std::iota(tour.begin(), tour.end(), 0);
  double best = tour_length(d, tour);
  while (std::next_permutation(tour.begin() + 1, tour.end())) best = std::min(best, tour_length(d, tour));
  return best;
}

std::vector<Point> random_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> c(-500, 500);
  std::vector<Point> pts(n);
  for (Point& p : pts) p = {c(rng), c(rng)};
  return pts;
}

// On one line, in shuffled order: the optimum runs out and back, twice the span.
std::vector<Point> collinear_points(int n, unsigned seed) {
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) pts.push_back({3.0 * i + 1, 1.5 * i - 2});
  std::shuffle(pts.begin(), pts.end(), std::mt19937(seed));
  return pts;
}

// Tight clusters far apart: many near-ties inside each cluster.
std::vector<Point> clustered_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(0, 1);
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) pts.push_back({1000.0 * (i % 3) + jitter(rng), 700.0 * (i % 2) + jitter(rng)});
  return pts;
}

TEST(HeldKarp, MatchesTryingEveryTour) {
  struct Case {
    const char* shape;
    std::vector<Point> (*make)(int, unsigned);
  };
  const Case shapes[] = {{"random", random_points}, {"collinear", collinear_points}, {"clustered", clustered_points}};
  for (const Case& shape : shapes)
    for (int n = 3; n <= 9; ++n)
      for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(std::string(shape.shape) + " n=" + std::to_string(n) + " seed=" + std::to_string(seed));
        const std::vector<double> d = distances(shape.make(n, seed * 31 + static_cast<unsigned>(n)));
        const auto r = held_karp_tour(n, d);
        ASSERT_EQ(static_cast<int>(r.tour.size()), n);
        std::vector<int> sorted = r.tour;
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
        EXPECT_EQ(r.tour[0], 0);
        EXPECT_NEAR(r.length, tour_length(d, r.tour), 1e-9 * r.length);
        EXPECT_NEAR(r.length, brute_force_optimum(d, n), 1e-9 * r.length);
      }
}

TEST(HeldKarp, KnownOptimaAtTheLargestSize) {
  // The regular 12-gon, its corners listed out of order: the optimum is its perimeter. The
  // collinear points: twice the distance between the ends.
  const int n = HELD_KARP_MAX_NODES;
  std::vector<Point> polygon;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * ((i * 5) % n) / n;
    polygon.push_back({100 * std::cos(a), 100 * std::sin(a)});
  }
  EXPECT_NEAR(held_karp_tour(n, distances(polygon)).length, 2 * n * 100 * std::sin(std::numbers::pi / n), 1e-9);
  const std::vector<Point> line = collinear_points(n, 5);
  EXPECT_NEAR(held_karp_tour(n, distances(line)).length, 2 * std::hypot(3.0 * (n - 1), 1.5 * (n - 1)), 1e-9);
}

TEST(HeldKarp, RefusesOtherSizes) {
  EXPECT_THROW(held_karp_tour(0, {}), std::invalid_argument);
  const int n = HELD_KARP_MAX_NODES + 1;
  EXPECT_THROW(held_karp_tour(n, std::vector<double>(n * n, 1.0)), std::invalid_argument);
  EXPECT_THROW(held_karp_tour(4, std::vector<double>(15, 1.0)), std::invalid_argument);
}

}  // namespace
