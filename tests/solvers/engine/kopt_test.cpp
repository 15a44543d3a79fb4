// The k-opt chains: moves beyond 3-opt, the gain criterion under penalties, patching, the work
// bound, breadth settings and the tabu edge lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using namespace circuva::engine::test_fixtures;

namespace {

// One full 3-opt exchange (cuts after positions i < j < k, the middle segments each turned or
// not and swapped or not) that shortens the tour, made on `t`; false when there is none.
bool improve_by_3opt(const Problem& p, std::vector<int>& t) {
  const int n = static_cast<int>(t.size());
  const int64_t base = p.tour_cost(t);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      for (int k = j + 1; k < n; ++k)
        for (int m = 0; m < 8; ++m) {
          std::vector<int> b(t.begin() + i + 1, t.begin() + j + 1), c(t.begin() + j + 1, t.begin() + k + 1);
          if (m & 1) std::reverse(b.begin(), b.end());
          if (m & 2) std::reverse(c.begin(), c.end());
          if (m & 4) std::swap(b, c);
          std::vector<int> nt(t.begin(), t.begin() + i + 1);
          nt.insert(nt.end(), b.begin(), b.end());
          nt.insert(nt.end(), c.begin(), c.end());
          nt.insert(nt.end(), t.begin() + k + 1, t.end());
          if (p.tour_cost(nt) < base) {
            t = nt;
            return true;
          }
        }
  return false;
}

}  // namespace

// MAX_BREADTH and BACKTRACKING reach the k-opt search: the same trials from the same start take
// another course than with the default breadths (BACKTRACKING widens the repairs after a kick,
// so the check needs kicked trials).
TEST(Solve, BreadthSettingsReachTheKoptSearch) {
  Problem p = random_points(1000, 23);
  SearchParams base;
  base.max_trials = 50;
  base.candidate_type = CandidateType::DELAUNAY;
  const TourResult reference = solve_tsp(p, base);
  struct Case {
    const char* name;
    std::function<void(SearchParams&)> set;
  };
  const std::vector<Case> cases = {
      {"max breadth 1", [](SearchParams& s) { s.max_breadth = 1; }},
      {"backtracking", [](SearchParams& s) { s.backtracking = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchParams sp = base;
    c.set(sp);
    const TourResult r = solve_tsp(p, sp);
    expect_valid(p, r);
    EXPECT_NE(r.tour, reference.tour);
  }
}

// A tour that no 2-opt or 3-opt exchange improves (checked exhaustively here) is improved by
// one sequential k-opt step of MOVE_TYPE 5, which replaces more than three edges at once; one
// step of MOVE_TYPE 3 finds nothing there.
TEST(Solve, FiveOptStepImprovesAThreeOptOptimalTour) {
  auto [p, t] = points_and_order(25, 4);  // a random instance where such a tour exists
  while (improve_by_3opt(p, t)) {
  }
  const detail::Instance inst = symmetric_instance(p);
  const detail::Candidates all = complete_candidates(p);
  for (int move_type : {3, 5}) {
    SCOPED_TRACE("MOVE_TYPE " + std::to_string(move_type));
    SearchParams sp;
    sp.move_type = move_type;
    sp.nonsequential_moves = false;
    sp.max_swaps = 1;  // single steps, no chains of them
    detail::Rng rng(1);
    detail::Clock clock;
    detail::LocalSearch ls(inst, all, sp, rng, clock);
    ls.set_tour(t);
    ls.optimize_all();
    const std::vector<int> after = ls.order();
    expect_valid(p, TourResult{after, ls.cost()});
    if (move_type == 3) {
      EXPECT_EQ(ls.cost(), p.tour_cost(t));
    } else {
      EXPECT_LT(ls.cost(), p.tour_cost(t));
    }
  }
}

// Tour 0-1-2-3-4-5 (cost 24) improves to 0-3-2-1-4-5 (cost 18) by exchanging (0,1), (3,4) for
// (0,3), (1,4). The only candidate edge is (1,4), and it costs more than either edge it would
// follow, so under plain costs every start of the move loses on its first added edge. A
// penalty on node 0 makes the move's partial gain from t1 = 0 positive, and the search finds it.
TEST(Solve, GainCriterionJudgesPartialMovesUnderTheNodePenalties) {
  const Problem p = two_opt_hexagon(12);
  const detail::Instance inst = symmetric_instance(p);
  detail::Candidates cand = single_candidate_edge(1, 4, 12);
  for (const std::vector<double>& pi : {std::vector<double>{}, std::vector<double>{5, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(pi.empty() ? "no penalties" : "penalty 5 on node 0");
    cand.pi = pi;
    SearchParams sp;
    sp.nonsequential_moves = false;
    detail::Rng rng(1);
    // A time limit, so that the descent follows the lists alone (no sweep over the nearest
    // neighbours).
    const detail::Clock clock{std::chrono::steady_clock::now() + std::chrono::hours(1)};
    detail::LocalSearch ls(inst, cand, sp, rng, clock);
    ls.set_tour({0, 1, 2, 3, 4, 5});
    ls.optimize_all();
    expect_valid(p, TourResult{ls.order(), ls.cost()});
    EXPECT_EQ(ls.cost(), pi.empty() ? 24 : 18);
  }
}

// The tabu lists answer from two slots per node while a node has at most two listed edges, and
// by a scan beyond; edges leave in the reverse order of their coming.
TEST(EdgeList, MatchesANaiveListThroughPushesAndRewinds) {
  detail::EdgeList list;
  list.init(6);
  std::vector<std::pair<int, int>> naive;
  uint64_t s = 5;
  for (int step = 0; step < 2000; ++step) {
    if (lcg(s) % 3 == 0 && !naive.empty()) {
      const size_t keep = lcg(s) % naive.size();
      list.resize(keep);
      naive.resize(keep);
    } else {
      const int a = static_cast<int>(lcg(s) % 6), b = (a + 1 + static_cast<int>(lcg(s) % 5)) % 6;
      list.push(a, b);
      naive.push_back({a, b});
    }
    ASSERT_EQ(list.size(), naive.size());
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) {
        const bool listed = std::any_of(naive.begin(), naive.end(), [&](const auto& e) {
          return e == std::pair{a, b} || e == std::pair{b, a};
        });
        ASSERT_EQ(list.contains(a, b), listed) << "step " << step << ", edge " << a << "-" << b;
      }
  }
}

// A tour that the sequential k-opt chains cannot improve any further (every other node a
// candidate, no double-bridge pass) is improved by a single step once PATCHING_C or PATCHING_A
// allows one patch: the step's improving exchange leaves two cycles, and a simple resp.
// alternating patch joins them into one valid tour whose cost is the search's running cost.
// On the instances of seeds 3 and 1766 the only joining patch breaks an edge of the small cycle
// away from the ends of its segments (found by search; patches that break only the edges at
// the segment ends improve neither).
TEST(Solve, PatchingJoinsTheTwoCyclesOfAnImprovingMove) {
  struct Case {
    uint64_t seed;  // a random instance where such a tour exists
    int simple, alternating;
  };
  for (const Case& c : {Case{148, 0, 0}, Case{148, 1, 0}, Case{148, 0, 1}, Case{3, 1, 0}, Case{1766, 0, 1}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", PATCHING_C " + std::to_string(c.simple) + ", PATCHING_A " +
                 std::to_string(c.alternating));
    auto [p, start] = points_and_order(60, c.seed);
    const detail::Instance inst = symmetric_instance(p);
    const detail::Candidates all = complete_candidates(p);
    detail::Clock clock;
    SearchParams sp;
    sp.move_type = 5;
    sp.nonsequential_moves = false;
    detail::Rng rng(1);
    detail::LocalSearch chains(inst, all, sp, rng, clock);
    chains.set_tour(start);
    chains.optimize_all();
    sp.max_swaps = 1;
    sp.patching_c = c.simple;
    sp.patching_a = c.alternating;
    detail::LocalSearch ls(inst, all, sp, rng, clock);
    ls.set_tour(chains.order());
    ls.optimize_all();
    expect_valid(p, TourResult{ls.order(), ls.cost()});
    if (c.simple + c.alternating == 0) {
      EXPECT_EQ(ls.cost(), chains.cost());
    } else {
      EXPECT_LT(ls.cost(), chains.cost());
    }
  }
}

// Tight clusters far apart keep the gain criterion open through the long edges between them,
// so the backtracking breadth of the k-opt chains would explore thousands of chains from every
// node (about 27 million work units here, the closing sweeps included; 3.7 million with the
// bound); the chains from one node go on with the best move only once they have done a bounded
// amount of work.
TEST(Solve, ChainWorkPerNodeIsBoundedOnClusteredInputs) {
  uint64_t s = 5;
  Problem p;
  p.n = 400;
  for (int c = 0; c < 20; ++c) {
    const double cx = static_cast<double>(lcg(s) % 100000), cy = static_cast<double>(lcg(s) % 100000);
    for (int i = 0; i < 20; ++i)
      p.x.push_back(cx + static_cast<double>(lcg(s) % 50)), p.y.push_back(cy + static_cast<double>(lcg(s) % 50));
  }
  PlannerSearch ps(p);
  detail::LocalSearch ls = ps.search();
  const std::vector<int> start = detail::construct_tour(ps.inst, ps.cand, ps.rng, 0.0);
  ls.set_tour(start);
  ls.optimize_all();
  expect_valid(p, TourResult{ls.order(), ls.cost()});
  EXPECT_LT(ls.cost(), p.tour_cost(start));
  EXPECT_LT(ls.work(), 5'000'000u);
}
