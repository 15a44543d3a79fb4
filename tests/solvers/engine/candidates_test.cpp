// Candidate sets of every type, alpha-nearness under the ascent, and the Delaunay graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using namespace circuva::engine::test_fixtures;

TEST(Candidates, EveryTypeGivesValidNeighbourLists) {
  Problem p = random_points(400, 23);
  for (CandidateType t : ALL_TYPES) {
    for (int k : {3, 5, 8}) {
      SearchParams params;
      params.candidate_type = t;
      params.max_candidates = k;
      params.popmusic_solutions = 4;
      auto lists = build_candidates(p, params);
      ASSERT_EQ(static_cast<int>(lists.size()), p.n);
      for (int i = 0; i < p.n; ++i) {
        SCOPED_TRACE("type " + std::to_string(static_cast<int>(t)) + " k " + std::to_string(k));
        EXPECT_FALSE(lists[i].empty());
        EXPECT_LE(static_cast<int>(lists[i].size()), k);
        std::set<int> seen;
        for (auto [j, v] : lists[i]) {
          EXPECT_NE(j, i);
          EXPECT_GE(j, 0);
          EXPECT_LT(j, p.n);
          EXPECT_TRUE(seen.insert(j).second) << "duplicate neighbour";
        }
      }
    }
  }
}

TEST(Candidates, NearestNeighboursMatchBruteForce) {
  Problem p = random_points(300, 29, Metric::EUC_2D, 100000);
  SearchParams params;
  params.candidate_type = CandidateType::NEAREST_NEIGHBOR;
  params.max_candidates = 6;
  auto lists = build_candidates(p, params);
  for (int i = 0; i < p.n; ++i) {
    std::vector<std::pair<double, int>> all;
    for (int j = 0; j < p.n; ++j)
      if (j != i) all.push_back({std::hypot(p.x[i] - p.x[j], p.y[i] - p.y[j]), j});
    std::sort(all.begin(), all.end());
    std::set<int> expected, got;
    for (int k = 0; k < 6; ++k) expected.insert(all[k].second), got.insert(lists[i][k].first);
    EXPECT_EQ(got, expected) << "node " << i;
  }
}

TEST(Candidates, GeometricTypeWithoutCoordinatesFallsBackToAlphaWithANote) {
  Problem p = random_matrix(40, 31, true);
  for (CandidateType t : {CandidateType::DELAUNAY, CandidateType::DELAUNAY_PURE, CandidateType::QUADRANT}) {
    SearchParams params;
    params.candidate_type = t;
    std::vector<std::string> lines;
    params.log = [&](const std::string& s) { lines.push_back(s); };
    auto lists = build_candidates(p, params);
    SearchParams alpha;
    alpha.candidate_type = CandidateType::ALPHA;
    EXPECT_EQ(lists, build_candidates(p, alpha));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("ALPHA"), std::string::npos);
  }
}

TEST(Candidates, AlphaKeepsTheMinimumSpanningTreeEdges) {
  // Alpha-nearness is zero on the tree edges, so every tree edge is a candidate of one of its
  // ends (with penalties the tree changes, so check the plain ascent-free case: period 1).
  // The complete graph below 1,000 nodes, a sparse graph of many thousand edges above.
  for (int size : {200, 3000}) {
    SCOPED_TRACE(testing::Message() << size << " points");
    Problem p = random_points(size, 37, Metric::EUC_2D, 100000);
    SearchParams params;
    params.candidate_type = CandidateType::ALPHA;
    params.initial_period = 1;
    params.max_candidates = 5;
    auto lists = build_candidates(p, params);
    // Prim on the complete graph.
    const int n = p.n;
    std::vector<int64_t> key(n, std::numeric_limits<int64_t>::max());
    std::vector<int> from(n, -1);
    std::vector<char> in(n, 0);
    key[0] = 0;
    for (int it = 0; it < n; ++it) {
      int u = -1;
      for (int v = 0; v < n; ++v)
        if (!in[v] && (u < 0 || key[v] < key[u])) u = v;
      in[u] = 1;
      for (int v = 0; v < n; ++v)
        if (!in[v] && p.cost(u, v) < key[v]) key[v] = p.cost(u, v), from[v] = u;
    }
    int missing = 0;
    for (int v = 1; v < n; ++v) {
      auto has = [&](int a, int b) {
        return std::any_of(lists[a].begin(), lists[a].end(), [&](auto& e) { return e.first == b; });
      };
      if (!has(v, from[v]) && !has(from[v], v)) ++missing;
    }
    // Ties in rounded costs allow other spanning trees; nearly all tree edges must be present.
    EXPECT_LE(missing, 2);
  }
}

// The search judges its partial moves under the ascent's penalties, so the sets built from an
// ascent hand them on (one per node, not all zero); sets without an ascent have none.
TEST(Candidates, AlphaSetsCarryTheAscentPenalties) {
  const Problem p = random_points(300, 41);
  const detail::Instance inst = symmetric_instance(p);
  for (auto [type, penalised] : {std::pair{CandidateType::ALPHA, true},
                                 {CandidateType::DELAUNAY, true},
                                 {CandidateType::DELAUNAY_PURE, false},
                                 {CandidateType::NEAREST_NEIGHBOR, false}}) {
    SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)));
    SearchParams sp;
    sp.candidate_type = type;
    detail::Rng rng(1);
    detail::Clock clock;
    const detail::Candidates cand = detail::make_candidates(inst, sp, rng, clock, nullptr);
    ASSERT_EQ(cand.pi.size(), penalised ? static_cast<size_t>(p.n) : 0u);
    EXPECT_EQ(std::any_of(cand.pi.begin(), cand.pi.end(), [](double v) { return v != 0; }), penalised);
  }
}

TEST(Candidates, ExcessAndPrecisionShapeAlphaLists) {
  Problem p = random_points(300, 5);
  SearchParams sp;
  sp.candidate_type = CandidateType::ALPHA;
  sp.max_candidates = 8;
  auto plain = build_candidates(p, sp);
  sp.precision = 1000;
  auto fine = build_candidates(p, sp);
  sp.precision = 100;
  sp.excess = 0.0;
  auto tight = build_candidates(p, sp);
  size_t plain_count = 0, tight_count = 0;
  for (int i = 0; i < p.n; ++i) {
    plain_count += plain[i].size();
    tight_count += tight[i].size();
    ASSERT_EQ(fine[i].size(), plain[i].size());
    for (size_t k = 0; k < plain[i].size(); ++k) {
      EXPECT_EQ(fine[i][k].first, plain[i][k].first);
      EXPECT_NEAR(static_cast<double>(fine[i][k].second), 10.0 * static_cast<double>(plain[i][k].second), 10.0);
    }
    // EXCESS 0 keeps only edges of alpha 0 (those of the 1-tree) and the nearest neighbour.
    int64_t nearest = std::numeric_limits<int64_t>::max();
    for (int j = 0; j < p.n; ++j)
      if (j != i) nearest = std::min(nearest, p.cost(i, j));
    for (auto [j, v] : tight[i]) EXPECT_TRUE(v == 0 || p.cost(i, j) == nearest) << i << " " << j << " " << v;
  }
  EXPECT_LT(tight_count, plain_count);
  EXPECT_GE(tight_count, static_cast<size_t>(p.n));
}

TEST(Candidates, KeySortMatchesAStableSort) {
  // Negative and positive keys, infinities, signed zeros, many ties and neighbours that differ in
  // the last bits only; small sorts compare, large ones go through the radix passes.
  for (int size : {50, 9000, 40000}) {
    SCOPED_TRACE(testing::Message() << size << " keys");
    uint64_t seed = static_cast<uint64_t>(size);
    std::vector<double> key(size);
    const double specials[] = {-std::numeric_limits<double>::infinity(), -0.0, 0.0, 1e300, -1e-300, 1.0};
    for (double& k : key) {
      const uint64_t r = lcg(seed);
      if (r % 10 == 0)
        k = specials[lcg(seed) % 6];
      else if (r % 10 == 1)
        k = 1000.0 + static_cast<double>(lcg(seed) % 4) * 1.2e-13;  // steps of about one ulp
      else
        k = (static_cast<double>(lcg(seed) % 2001) - 1000.0) * 0.25;
    }
    std::vector<int> expected(size);
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return key[a] < key[b]; });
    EXPECT_EQ(detail::sorted_by_key(key), expected);
  }
}

TEST(Delaunay, EdgesAreDelaunayAndPlanarSized) {
  uint64_t seed = 99;
  const int n = 40;
  std::vector<double> x, y;
  for (int i = 0; i < n; ++i)
    x.push_back(static_cast<double>(lcg(seed) % 100000) / 7.0),
        y.push_back(static_cast<double>(lcg(seed) % 100000) / 3.0);
  auto edges = detail::delaunay_edges(x, y);
  EXPECT_LE(static_cast<int>(edges.size()), 3 * n - 6);
  // Brute force: an edge is Delaunay when some triangle through it has an empty circumcircle.
  std::set<std::pair<int, int>> truth;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      for (int c = b + 1; c < n; ++c) {
        double ax = x[a], ay = y[a], bx = x[b], by = y[b], cx = x[c], cy = y[c];
        double d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
        if (std::abs(d) < 1e-9) continue;
        double ux =
            ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / d;
        double uy =
            ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / d;
        double r2 = (ax - ux) * (ax - ux) + (ay - uy) * (ay - uy);
        bool empty = true;
        for (int e = 0; e < n && empty; ++e)
          if (e != a && e != b && e != c && (x[e] - ux) * (x[e] - ux) + (y[e] - uy) * (y[e] - uy) < r2 * (1 - 1e-9))
            empty = false;
        if (empty) truth.insert({a, b}), truth.insert({a, c}), truth.insert({b, c});
      }
  int found = 0;
  for (auto e : edges) {
    EXPECT_TRUE(truth.count(e)) << e.first << "-" << e.second << " is not a Delaunay edge";
    found += truth.count(e) ? 1 : 0;
  }
  EXPECT_GE(found, static_cast<int>(truth.size()) * 9 / 10);
}
