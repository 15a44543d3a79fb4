// The 1-tree lower bound on exact distances: never above the optimal tour, for any penalties
// (random ones and the ascent's), and the same value as a 1-tree built another way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "solvers/engine/bound.hpp"
#include "solvers/engine/solver.hpp"

using namespace circuva::engine;

namespace {

struct Points {
  std::vector<double> x, y, z;
  int n() const { return static_cast<int>(x.size()); }
  double d(int i, int j) const {
    const double dz = z.empty() ? 0.0 : z[i] - z[j];
    return std::sqrt((x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]) + dz * dz);
  }
};

Points random_points(int n, unsigned seed, bool space) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> c(0, 100);
  Points p;
  for (int i = 0; i < n; ++i) {
    p.x.push_back(c(rng)), p.y.push_back(c(rng));
    if (space) p.z.push_back(c(rng));
  }
  return p;
}

// Points in a few tight clusters far apart, where the plain 1-tree is far from a tour.
Points clustered_points(int n, unsigned seed, double radius = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> centre(0, 1000), spread(-radius, radius);
  const int clusters = 3;
  std::vector<double> cx(clusters), cy(clusters);
  for (int c = 0; c < clusters; ++c) cx[c] = centre(rng), cy[c] = centre(rng);
  Points p;
  for (int i = 0; i < n; ++i)
    p.x.push_back(cx[i % clusters] + spread(rng)), p.y.push_back(cy[i % clusters] + spread(rng));
  return p;
}

std::vector<double> random_penalties(int n, unsigned seed, double spread) {
  std::mt19937 rng(seed + 1000);
  std::uniform_real_distribution<double> c(-spread, spread);
  std::vector<double> pi(n);
  for (double& v : pi) v = c(rng);
  return pi;
}

// The shortest tour by dynamic programming over subsets.
double optimal_tour(const Points& p) {
  const int n = p.n();
  if (n == 2) return 2 * p.d(0, 1);
  const int full = 1 << (n - 1);
  const double INF = std::numeric_limits<double>::infinity();
  std::vector<double> dp(static_cast<size_t>(full) * n, INF);
  for (int j = 1; j < n; ++j) dp[(1 << (j - 1)) * n + j] = p.d(0, j);
  for (int s = 1; s < full; ++s)
    for (int j = 1; j < n; ++j) {
      const double cur = dp[static_cast<size_t>(s) * n + j];
      if (!(s & (1 << (j - 1))) || cur == INF) continue;
      for (int k = 1; k < n; ++k)
        if (!(s & (1 << (k - 1)))) {
          double& next = dp[static_cast<size_t>(s | (1 << (k - 1))) * n + k];
          next = std::min(next, cur + p.d(j, k));
        }
    }
  double best = INF;
  for (int j = 1; j < n; ++j) best = std::min(best, dp[static_cast<size_t>(full - 1) * n + j] + p.d(j, 0));
  return best;
}

// The same 1-tree by Kruskal's algorithm on the sorted penalised edges: the spanning tree, then
// at every leaf its cheapest edge besides the tree edge, the largest of those taken.
double kruskal_one_tree(const Points& p, const std::vector<double>& pi) {
  const int n = p.n();
  auto c = [&](int i, int j) { return p.d(i, j) + pi[i] + pi[j]; };
  std::vector<std::tuple<double, int, int>> edges;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) edges.emplace_back(c(i, j), i, j);
  std::sort(edges.begin(), edges.end());
  std::vector<int> root(n), degree(n, 0), partner(n, -1);
  std::iota(root.begin(), root.end(), 0);
  auto find = [&](int a) {
    while (root[a] != a) a = root[a];
    return a;
  };
  double tree = 0;
  for (auto [w, i, j] : edges)
    if (find(i) != find(j)) {
      root[find(i)] = find(j);
      tree += w;
      ++degree[i], ++degree[j], partner[i] = j, partner[j] = i;
    }
  double second = -std::numeric_limits<double>::infinity();
  for (int v = 0; v < n; ++v) {
    if (degree[v] != 1) continue;
    double s = std::numeric_limits<double>::infinity();
    for (int j = 0; j < n; ++j)
      if (j != v && j != partner[v]) s = std::min(s, c(v, j));
    second = std::max(second, s);
  }
  return tree + second - 2 * std::accumulate(pi.begin(), pi.end(), 0.0);
}

}  // namespace

TEST(OneTreeBound, NeverAboveTheOptimalTourForAnyPenalties) {
  struct Case {
    int n;
    bool space;
    double spread;  // penalties drawn from [-spread, spread]; 0: none
  };
  const Case cases[] = {{3, false, 0},  {4, false, 5}, {5, false, 0}, {6, true, 20},  {7, false, 50},
                        {8, false, 10}, {9, true, 0},  {9, false, 3}, {10, false, 0}, {10, true, 30}};
  for (const Case& k : cases)
    for (unsigned seed = 1; seed <= 4; ++seed) {
      const Points p = random_points(k.n, seed, k.space);
      const std::vector<double> pi = random_penalties(k.n, seed, k.spread);
      std::vector<int> degrees;
      const double bound = one_tree_bound(p.x, p.y, p.z, pi, nullptr, &degrees);
      const double opt = optimal_tour(p);
      EXPECT_LE(bound, opt + 1e-9 * opt) << "n=" << k.n << " seed=" << seed;
      EXPECT_NEAR(bound, kruskal_one_tree(p, pi), 1e-9 * opt) << "n=" << k.n << " seed=" << seed;
      // A 1-tree has n edges and touches every node.
      ASSERT_EQ(static_cast<int>(degrees.size()), k.n);
      EXPECT_EQ(std::accumulate(degrees.begin(), degrees.end(), 0), 2 * k.n);
      EXPECT_GE(*std::min_element(degrees.begin(), degrees.end()), 1);
    }
}

TEST(OneTreeBound, MatchesKruskalsOneTreeWithoutPenaltiesOnLargerInputs) {
  for (int n : {40, 150, 400})
    for (bool space : {false, true}) {
      const Points p = random_points(n, static_cast<unsigned>(n), space);
      const double kruskal = kruskal_one_tree(p, std::vector<double>(n, 0.0));
      EXPECT_NEAR(one_tree_bound(p.x, p.y, p.z, {}), kruskal, 1e-9 * kruskal) << "n=" << n;
    }
}

TEST(OneTreeBound, IsTheTourItselfOnAConvexPolygon) {
  // The spanning tree is the polygon less one side, and the leaf's next edge is that side.
  const int n = 25;
  Points p;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * std::numbers::pi * i / n;
    p.x.push_back(100 * std::cos(a)), p.y.push_back(100 * std::sin(a));
  }
  const double perimeter = 2 * n * 100 * std::sin(std::numbers::pi / n);
  EXPECT_NEAR(one_tree_bound(p.x, p.y, {}, {}), perimeter, 1e-9 * perimeter);
}

TEST(OneTreeBound, WithTheAscentsPenaltiesStaysBelowTheOptimum) {
  // EXACT_2D keeps three decimals: the engine's costs and penalties are in units of 1/1000.
  for (int n : {8, 9, 10})
    for (unsigned seed = 1; seed <= 5; ++seed) {
      const Points p = random_points(n, seed + 50, false);
      Problem q;
      q.n = n;
      q.metric = Metric::EXACT_2D;
      q.x = p.x, q.y = p.y;
      SearchParams sp;
      sp.seed = seed;
      int calls = 0;
      std::vector<double> pi;
      double ascent_bound = 0;
      sp.on_ascent = [&](const std::vector<double>& penalties, double bound) {
        ++calls;
        pi = penalties;
        ascent_bound = bound;
      };
      const TourResult r = solve_tsp(q, sp);
      ASSERT_EQ(calls, 1) << "n=" << n << " seed=" << seed;
      ASSERT_EQ(static_cast<int>(pi.size()), n);
      for (double& v : pi) v /= EXACT_SCALE;
      const double opt = optimal_tour(p);
      const double bound = one_tree_bound(p.x, p.y, {}, pi);
      EXPECT_LE(bound, opt + 1e-9 * opt) << "n=" << n << " seed=" << seed;
      // The ascent worked on the complete graph here, so its own W is a bound on the integer costs.
      EXPECT_LE(ascent_bound, static_cast<double>(r.cost) + 1e-6);
      EXPECT_GT(bound, 0.9 * opt) << "the penalties should tighten the bound";
    }
}

TEST(OneTreeBound, StopsWhenCancelled) {
  const Points p = random_points(2000, 7, false);
  std::atomic<bool> cancel{true};
  EXPECT_TRUE(std::isnan(one_tree_bound(p.x, p.y, {}, {}, &cancel)));
  cancel = false;
  EXPECT_FALSE(std::isnan(one_tree_bound(p.x, p.y, {}, {}, &cancel)));
}

TEST(OneTreeBound, TrivialSizesAndMismatchedInput) {
  EXPECT_EQ(one_tree_bound({}, {}, {}, {}), 0.0);
  EXPECT_EQ(one_tree_bound({1}, {2}, {}, {}), 0.0);
  EXPECT_DOUBLE_EQ(one_tree_bound({0, 3}, {0, 4}, {}, {}), 10.0);
  EXPECT_THROW(one_tree_bound({0, 1, 2}, {0, 1}, {}, {}), std::invalid_argument);
  EXPECT_THROW(one_tree_bound({0, 1, 2}, {0, 1, 2}, {}, {1.0}), std::invalid_argument);
}

// The ascent on the complete graph: every bound it reports is proven (below the optimal tour),
// each above the one before, the first the given penalties' own, and the result the last.
TEST(RaiseOneTreeBound, ReportsRisingBoundsBelowTheOptimum) {
  struct Case {
    int n;
    bool clustered, space, with_target;
    double spread;  // starting penalties drawn from [-spread, spread]; 0: none
  };
  const Case cases[] = {{3, false, false, false, 0}, {5, false, false, true, 0},  {6, true, false, false, 0},
                        {7, false, true, true, 10},  {8, true, false, true, 5},   {9, false, false, false, 0},
                        {10, true, false, true, 0},  {10, false, false, true, 0}, {10, false, true, false, 20}};
  int rose = 0, runs = 0;
  for (const Case& k : cases)
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE("n=" + std::to_string(k.n) + " seed=" + std::to_string(seed));
      const Points p = k.clustered ? clustered_points(k.n, seed) : random_points(k.n, seed, k.space);
      const std::vector<double> pi = random_penalties(k.n, seed, k.spread);
      const double opt = optimal_tour(p);
      std::atomic<double> target{k.with_target ? opt * 1.001 : 0.0};
      std::vector<double> reported;
      std::vector<int> report_steps;
      BoundAscentParams params;
      params.target = &target;
      params.report_seconds = 0;  // every new best is checked and reported
      params.max_steps = 300;
      params.on_bound = [&](double b, int steps) { reported.push_back(b), report_steps.push_back(steps); };
      const BoundAscentResult r = raise_one_tree_bound(p.x, p.y, p.z, pi, params);
      ASSERT_FALSE(reported.empty());
      EXPECT_EQ(reported.front(), one_tree_bound(p.x, p.y, p.z, pi));
      EXPECT_EQ(report_steps.front(), 0);
      for (size_t i = 1; i < reported.size(); ++i) {
        EXPECT_GT(reported[i], reported[i - 1]);
        EXPECT_GE(report_steps[i], report_steps[i - 1]);
      }
      for (double b : reported) EXPECT_LE(b, opt + 1e-9 * opt);
      EXPECT_EQ(r.bound, reported.back());
      EXPECT_GE(r.bound, reported.front());
      EXPECT_LE(r.steps, 300);
      ++runs;
      rose += r.bound > reported.front() + 1e-6 * opt;
    }
  // Most starting 1-trees are not tours, and the ascent closes much of their gap.
  EXPECT_GE(rose, runs / 2);
}

// On a larger clustered input, with a good tour's length as the target, the ascent from zero
// penalties closes more than half of the gap between the plain 1-tree and that tour, in a fixed
// number of steps.
TEST(RaiseOneTreeBound, ClosesHalfTheGapOnClusteredPoints) {
  const Points p = clustered_points(60, 3, 30);
  const double plain = one_tree_bound(p.x, p.y, {}, {});
  Problem q;
  q.n = p.n();
  q.metric = Metric::EXACT_2D;
  q.x = p.x, q.y = p.y;
  const TourResult best = solve_tsp(q, SearchParams{});
  double tour = 0;
  for (int i = 0; i < p.n(); ++i) tour += p.d(best.tour[i], best.tour[(i + 1) % p.n()]);
  std::atomic<double> target{tour};
  BoundAscentParams params;
  params.target = &target;
  params.max_steps = 400;
  params.report_seconds = 0;
  const BoundAscentResult r = raise_one_tree_bound(p.x, p.y, {}, {}, params);
  EXPECT_LE(r.bound, tour);
  EXPECT_GT(r.bound - plain, 0.5 * (tour - plain)) << "plain " << plain << " tour " << tour << " raised " << r.bound;
}

TEST(RaiseOneTreeBound, StopsAtTheStepWhereItIsCancelled) {
  const Points p = random_points(300, 11, false);
  {
    std::atomic<bool> cancel{true};
    BoundAscentParams params;
    params.cancel = &cancel;
    int reports = 0;
    params.on_bound = [&](double, int) { ++reports; };
    const BoundAscentResult r = raise_one_tree_bound(p.x, p.y, {}, {}, params);
    EXPECT_TRUE(std::isnan(r.bound));
    EXPECT_EQ(r.steps, 0);
    EXPECT_EQ(reports, 0);
  }
  for (int stop_at : {1, 3}) {
    std::atomic<bool> cancel{false};
    BoundAscentParams params;
    params.cancel = &cancel;
    params.report_seconds = 0;
    int reports = 0, steps_then = -1;
    params.on_bound = [&](double, int steps) {
      if (++reports == stop_at) cancel = true, steps_then = steps;
    };
    const BoundAscentResult r = raise_one_tree_bound(p.x, p.y, {}, {}, params);
    EXPECT_EQ(reports, stop_at);
    EXPECT_EQ(r.steps, steps_then) << "no step after the cancel";
    EXPECT_FALSE(r.converged);
  }
}
