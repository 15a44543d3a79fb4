// Problems, reference answers and search set-ups shared by the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "solvers/engine/detail/internal.hpp"
#include "solvers/engine/detail/search.hpp"
#include "solvers/engine/problem.hpp"
#include "solvers/engine/solver.hpp"

namespace circuva::engine::test_fixtures {

inline uint64_t lcg(uint64_t& s) {
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  return s >> 33;
}

// n points whose coordinates come from `draw` in the order x, y (and z in 3D) per point.
template <class Draw>
Problem points_from(int n, Metric m, Draw draw) {
  Problem p;
  p.n = n;
  p.metric = m;
  for (int i = 0; i < n; ++i) {
    p.x.push_back(static_cast<double>(draw()));
    p.y.push_back(static_cast<double>(draw()));
    if (m == Metric::EUC_3D || m == Metric::EXACT_3D) p.z.push_back(static_cast<double>(draw()));
  }
  return p;
}

// An explicit matrix whose off-diagonal costs come from `draw` row by row (the upper triangle
// only, mirrored, when symmetric).
template <class Draw>
Problem matrix_from(int n, bool symmetric, Draw draw) {
  Problem p;
  p.n = n;
  p.metric = Metric::EXPLICIT;
  p.matrix.assign(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      if (symmetric && j < i)
        p.matrix[i * n + j] = p.matrix[j * n + i];
      else
        p.matrix[i * n + j] = draw();
    }
  return p;
}

inline Problem random_points(int n, uint64_t seed, Metric m = Metric::EUC_2D, int range = 1000) {
  return points_from(n, m, [&] { return lcg(seed) % range; });
}

inline Problem random_matrix(int n, uint64_t seed, bool symmetric) {
  return matrix_from(n, symmetric, [&] { return 1 + static_cast<int64_t>(lcg(seed) % 100); });
}

// Held-Karp dynamic programme: the optimal closed tour length, directions respected.
inline int64_t optimum(const Problem& p) {
  const int n = p.n, full = 1 << (n - 1);
  const int64_t INF = std::numeric_limits<int64_t>::max() / 4;
  std::vector<int64_t> dp(static_cast<size_t>(full) * n, INF);
  for (int j = 1; j < n; ++j) dp[(1 << (j - 1)) * n + j] = p.cost(0, j);
  for (int s = 1; s < full; ++s)
    for (int j = 1; j < n; ++j) {
      int64_t cur = dp[s * n + j];
      if (cur >= INF || !(s & (1 << (j - 1)))) continue;
      for (int k = 1; k < n; ++k)
        if (!(s & (1 << (k - 1))))
          dp[(s | (1 << (k - 1))) * n + k] = std::min(dp[(s | (1 << (k - 1))) * n + k], cur + p.cost(j, k));
    }
  int64_t best = INF;
  for (int j = 1; j < n; ++j) best = std::min(best, dp[(full - 1) * n + j] + p.cost(j, 0));
  return best;
}

inline void expect_valid(const Problem& p, const TourResult& r) {
  ASSERT_EQ(static_cast<int>(r.tour.size()), p.n);
  std::vector<char> seen(p.n, 0);
  for (int v : r.tour) {
    ASSERT_GE(v, 0);
    ASSERT_LT(v, p.n);
    ASSERT_FALSE(seen[v]) << "node " << v << " visited twice";
    seen[v] = 1;
  }
  EXPECT_EQ(r.cost, p.tour_cost(r.tour));
}

inline constexpr CandidateType ALL_TYPES[] = {CandidateType::ALPHA,         CandidateType::DELAUNAY,
                                              CandidateType::DELAUNAY_PURE, CandidateType::NEAREST_NEIGHBOR,
                                              CandidateType::QUADRANT,      CandidateType::POPMUSIC};

// The search's view of a symmetric problem.
inline detail::Instance symmetric_instance(const Problem& p) {
  detail::Instance inst;
  inst.p = &p;
  inst.n = inst.N = p.n;
  return inst;
}

// The planner's search on a symmetric problem: Delaunay candidates under an ascent of period
// 100, one simple and one alternating patch.
struct PlannerSearch {
  static SearchParams settings() {
    SearchParams sp;
    sp.candidate_type = CandidateType::DELAUNAY;
    sp.initial_period = 100;
    sp.patching_c = sp.patching_a = 1;
    return sp;
  }
  explicit PlannerSearch(const Problem& p)
      : inst(symmetric_instance(p)), cand(detail::make_candidates(inst, sp, rng, clock, nullptr)) {}
  detail::LocalSearch search() { return detail::LocalSearch(inst, cand, sp, rng, clock); }
  detail::Instance inst;
  detail::Clock clock;
  SearchParams sp = settings();
  detail::Rng rng{1};
  detail::Candidates cand;
};

// The 2n-node symmetric form of an asymmetric problem, as the search builds it, with `fixed`
// above any tour of costs up to max_cost.
inline detail::Instance transformed(const Problem& p, int64_t max_cost) {
  detail::Instance inst;
  inst.p = &p;
  inst.n = p.n;
  inst.N = 2 * p.n;
  inst.atsp = true;
  inst.fixed = max_cost * (p.n + 1) + 1;
  inst.forbidden = 4 * inst.fixed;
  return inst;
}

// Empty candidate lists: only the city-tour pass can move.
inline detail::Candidates no_candidates(const detail::Instance& inst) {
  detail::Candidates none;
  none.off.assign(inst.N + 1, 0);
  return none;
}

// n points on a 100 x 100 grid and a random order of them, both drawn from the seed s.
inline std::pair<Problem, std::vector<int>> points_and_order(int n, uint64_t s) {
  Problem p;
  p.n = n;
  for (int i = 0; i < p.n; ++i)
    p.x.push_back(static_cast<double>(lcg(s) % 100)), p.y.push_back(static_cast<double>(lcg(s) % 100));
  std::vector<int> t(p.n);
  for (int i = 0; i < p.n; ++i) t[i] = i;
  for (int i = p.n - 1; i > 0; --i) std::swap(t[i], t[lcg(s) % (i + 1)]);
  return {p, t};
}

// Every other node is a candidate of every node.
inline detail::Candidates complete_candidates(const Problem& p) {
  detail::Candidates all;
  all.off.assign(p.n + 1, 0);
  for (int i = 0; i < p.n; ++i) {
    for (int j = 0; j < p.n; ++j)
      if (j != i) all.node.push_back(j), all.cost.push_back(p.cost(i, j)), all.value.push_back(0);
    all.off[i + 1] = static_cast<int>(all.node.size());
  }
  return all;
}

// Six nodes on the tour 0-1-2-3-4-5 (cost 24), improved by exchanging (0,1), (3,4) for (0,3)
// (cost 2) and (1,4) (cost c14); every other edge costs 100.
inline Problem two_opt_hexagon(int64_t c14) {
  Problem p;
  p.n = 6;
  p.metric = Metric::EXPLICIT;
  p.matrix.assign(36, 100);
  auto set = [&](int a, int b, int64_t c) { p.matrix[a * 6 + b] = p.matrix[b * 6 + a] = c; };
  for (int i = 0; i < 6; ++i) set(i, i, 0);
  for (auto [a, b, c] :
       {std::tuple{0, 1, 10}, {1, 2, 1}, {2, 3, 1}, {3, 4, 10}, {4, 5, 1}, {5, 0, 1}, {0, 3, 2}, {1, 4, c14}})
    set(a, b, c);
  return p;
}

// Candidate lists of six nodes holding the one edge (a, b), a < b, of value 0.
inline detail::Candidates single_candidate_edge(int a, int b, int64_t cost) {
  detail::Candidates cand;
  for (int v = 0; v <= 6; ++v) cand.off.push_back((v > a) + (v > b));
  cand.node = {b, a};
  cand.cost = {cost, cost};
  cand.value = {0, 0};
  return cand;
}

}  // namespace circuva::engine::test_fixtures
