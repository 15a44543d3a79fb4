// Asymmetric problems: direction kept through the 2n-node transform, and the city-tour passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using namespace circuva::engine::test_fixtures;

TEST(Solve, AsymmetricDirectionIsRespected) {
  // Going "forward" around the ring costs 1 per step, every other arc 1000: the only optimum is
  // the ring in its own direction, which the reverse traversal would turn into 1000 per step.
  const int n = 60;
  Problem p;
  p.n = n;
  p.metric = Metric::EXPLICIT;
  p.matrix.assign(n * n, 1000);
  for (int i = 0; i < n; ++i) p.matrix[i * n + (i + 1) % n] = 1;
  SearchParams params;
  params.max_trials = 50;
  TourResult r = solve_tsp(p, params);
  expect_valid(p, r);
  EXPECT_EQ(r.cost, n);
  for (int k = 0; k < n; ++k) EXPECT_EQ(r.tour[(k + 1) % n], (r.tour[k] + 1) % n);
}

TEST(Solve, AsymmetricSegmentMovesWithoutCandidates) {
  // Cheap arcs only along the directed ring 0 -> 1 -> ... -> n-1. Each start tour is the ring
  // with one move undone: a path moved elsewhere in its own direction, moved and turned, or run
  // backwards in place. With empty candidate lists the chains and double bridges find nothing,
  // so only the city-tour pass can reach the ring (the Held-Karp optimum).
  const int n = 11;
  Problem p;
  p.n = n;
  p.metric = Metric::EXPLICIT;
  p.matrix.assign(n * n, 0);
  uint64_t seed = 5;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j)
        p.matrix[i * n + j] =
            j == (i + 1) % n ? 1 + static_cast<int64_t>(lcg(seed) % 3) : 40 + static_cast<int64_t>(lcg(seed) % 20);
  const int64_t opt = optimum(p);
  const detail::Instance inst = transformed(p, 60);
  const detail::Candidates none = no_candidates(inst);
  const std::vector<std::vector<int>> starts = {
      {0, 1, 2, 5, 6, 7, 3, 4, 8, 9, 10},  // segment 3-4 moved forward
      {0, 1, 2, 3, 8, 4, 5, 6, 7, 9, 10},  // single city moved back
      {0, 1, 2, 6, 5, 4, 3, 7, 8, 9, 10},  // path 3..6 run backwards
      {0, 1, 7, 3, 2, 4, 5, 6, 8, 9, 10},  // ring broken twice
  };
  for (const auto& cities : starts) {
    std::vector<int> order;
    for (int c : cities) order.push_back(c), order.push_back(c + n);
    SearchParams params;
    detail::Rng rng(1);
    detail::Clock clock;
    detail::LocalSearch ls(inst, none, params, rng, clock);
    ls.set_tour(order);
    ls.optimize_all();
    std::vector<int> got = ls.order();
    int64_t recomputed = 0;
    for (int k = 0; k < inst.N; ++k) recomputed += inst.d(got[k], got[(k + 1) % inst.N]);
    EXPECT_EQ(ls.cost(), recomputed);
    EXPECT_EQ(recomputed + n * inst.fixed, opt) << "start " << cities[3] << cities[4];
  }
}

TEST(Solve, AsymmetricDescentEndsInExactCityNeighbourhoodOptima) {
  // Without candidates only the city-tour pass moves. On small problems it tries every segment
  // insertion (any length, kept direction) and every double bridge, so the tour it ends with
  // must be optimal for both neighbourhoods, checked here by brute force, and its cost must be
  // what the tour really costs.
  const int n = 20;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Problem p = random_matrix(n, seed, false);
    const detail::Instance inst = transformed(p, 100);
    const detail::Candidates none = no_candidates(inst);
    std::vector<int> cities(n);
    for (int i = 0; i < n; ++i) cities[i] = i;
    uint64_t s = seed;
    for (int i = n - 1; i > 0; --i) std::swap(cities[i], cities[lcg(s) % (i + 1)]);
    std::vector<int> order;
    for (int c : cities) order.push_back(c), order.push_back(c + n);
    SearchParams params;
    detail::Rng rng(seed);
    detail::Clock clock;
    detail::LocalSearch ls(inst, none, params, rng, clock);
    ls.set_tour(order);
    ls.optimize_all();
    // Back to cities in the tour's direction.
    std::vector<int> got = ls.order(), t;
    const int start = static_cast<int>(std::find(got.begin(), got.end(), 0) - got.begin());
    const bool fwd = got[(start + 1) % inst.N] == n;
    for (int k = 0; k < inst.N; ++k) {
      const int v = got[(start + (fwd ? k : inst.N - k)) % inst.N];
      if (v < n) t.push_back(v);
    }
    ASSERT_EQ(static_cast<int>(t.size()), n);
    EXPECT_EQ(ls.cost() + n * inst.fixed, p.tour_cost(t)) << "seed " << seed;
    auto c = [&](int i, int j) { return p.cost(t[i % n], t[j % n]); };
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j)
        for (int k = j + 1; k < n; ++k) {
          // Path i+1..j moved between k and k+1: A B C becomes A C B (a pure 3-exchange).
          EXPECT_GE(c(i, j + 1) + c(k, i + 1) + c(j, k + 1) - c(i, i + 1) - c(j, j + 1) - c(k, k + 1), 0)
              << "seed " << seed << " insertion " << i << " " << j << " " << k;
          for (int l = k + 1; l < n; ++l)  // A B C D becomes A D C B
            EXPECT_GE(c(i, k + 1) + c(l, j + 1) + c(k, i + 1) + c(j, l + 1) - c(i, i + 1) - c(j, j + 1) - c(k, k + 1) -
                          c(l, l + 1),
                      0)
                << "seed " << seed << " double bridge " << i << " " << j << " " << k << " " << l;
        }
  }
}
