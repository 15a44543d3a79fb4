// The closing sweeps of the first descent: where the tour changed, over the nearest neighbours,
// and under the plain costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using namespace circuva::engine::test_fixtures;

// The penalties can also end a chain that the plain costs leave open: here the 2-opt move to
// the edges (0, 3) and (1, 4) (only (0, 3) on the lists) gains 8 at its first exchange, but
// loses 2 under penalty 10 on nodes 0 and 3, from either end. The sweep under the plain costs
// makes it; without penalties the descent makes it itself.
TEST(Solve, SweepUnderThePlainCostsMakesMovesThePenaltiesEnd) {
  const Problem p = two_opt_hexagon(8);
  const detail::Instance inst = symmetric_instance(p);
  detail::Candidates cand = single_candidate_edge(0, 3, 2);
  SearchParams sp;
  sp.nonsequential_moves = false;
  // A time limit, so that the descent follows the lists alone without its closing sweeps.
  const detail::Clock clock{std::chrono::steady_clock::now() + std::chrono::hours(1)};
  // penalties, tour cost after the descent, after the sweep
  const std::tuple<std::vector<double>, int64_t, int64_t> cases[] = {{{}, 14, 14}, {{10, 0, 0, 10, 0, 0}, 24, 14}};
  for (const auto& [pi, descended, swept] : cases) {
    SCOPED_TRACE(pi.empty() ? "no penalties" : "penalties on 0 and 3");
    cand.pi = pi;
    detail::Rng rng(1);
    detail::LocalSearch ls(inst, cand, sp, rng, clock);
    ls.set_tour({0, 1, 2, 3, 4, 5});
    ls.optimize_all();
    EXPECT_EQ(ls.cost(), descended);
    ls.unpenalised_sweep();
    expect_valid(p, TourResult{ls.order(), ls.cost()});
    EXPECT_EQ(ls.cost(), swept);
  }
}

// A node is searched again only when a move changes one of its tour edges, yet a k-opt move
// from it reaches far along the tour, so a descent can stop where a fresh search still
// improves. Without a time limit the descent ends with a sweep from the nodes whose surroundings
// changed since their last failed search; under a time limit it does not. On these random
// instances (found by search) the sweep finds improving moves that the descent left behind.
TEST(Solve, DescentEndsWithASweepWhereTheTourChanged) {
  for (uint64_t seed : {14, 23, 32}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Problem p = random_points(200, seed);
    PlannerSearch ps(p);
    const std::vector<int> start = detail::construct_tour(ps.inst, ps.cand, ps.rng, 0.0);
    auto descent = [&](const detail::Clock& clock) {
      detail::Rng rng(3);
      detail::LocalSearch ls(ps.inst, ps.cand, ps.sp, rng, clock);
      ls.set_tour(start);
      ls.optimize_all();
      expect_valid(p, TourResult{ls.order(), ls.cost()});
      return ls.cost();
    };
    const detail::Clock far_limit{std::chrono::steady_clock::now() + std::chrono::hours(1)};
    EXPECT_LT(descent(ps.clock), descent(far_limit));
  }
}

// The chains follow the candidate lists, so a move whose edges are not on them is never made.
// Without a time limit the descent also sweeps once over every node's ten nearest neighbours
// (moves of up to three cuts). With lists of two Delaunay neighbours per node the chains miss
// most of the tour's faults, and the sweep mends them: here no improving 2-opt move that joins a
// node to one of its ten nearest neighbours is left.
TEST(Solve, DescentSweepsOverTheNearestNeighboursBeyondTheLists) {
  for (uint64_t seed : {3, 4}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Problem p = random_points(300, seed);
    const detail::Instance inst = symmetric_instance(p);
    SearchParams sp = PlannerSearch::settings();
    sp.candidate_type = CandidateType::DELAUNAY_PURE;
    sp.max_candidates = 2;
    detail::Rng rng(1);
    const detail::Clock no_limit;
    const detail::Candidates cand = detail::make_candidates(inst, sp, rng, no_limit, nullptr);
    const std::vector<int> start = detail::construct_tour(inst, cand, rng, 0.0);
    auto descent = [&](const detail::Clock& clock) {
      detail::LocalSearch ls(inst, cand, sp, rng, clock);
      ls.set_tour(start);
      ls.optimize_all();
      expect_valid(p, TourResult{ls.order(), ls.cost()});
      return ls.order();
    };
    // Improving 2-opt moves (a, next a) (b, next b) -> (a, b) (next a, next b) with b among the
    // ten nearest neighbours of a.
    auto near_two_opt_moves = [&](const std::vector<int>& tour) {
      const int n = p.n;
      std::vector<int> pos(n);
      for (int i = 0; i < n; ++i) pos[tour[i]] = i;
      int moves = 0;
      for (int i = 0; i < n; ++i) {
        const int a = tour[i], an = tour[(i + 1) % n];
        std::vector<int> near(n);
        std::iota(near.begin(), near.end(), 0);
        std::partial_sort(near.begin(), near.begin() + 11, near.end(), [&](int x, int y) {
          return std::pair{p.cost(a, x), x} < std::pair{p.cost(a, y), y};
        });
        for (int q = 1; q <= 10; ++q) {
          const int b = near[q], bn = tour[(pos[b] + 1) % n];
          if (b == an || bn == a) continue;
          if (p.cost(a, an) + p.cost(b, bn) > p.cost(a, b) + p.cost(an, bn)) ++moves;
        }
      }
      return moves;
    };
    const detail::Clock far_limit{std::chrono::steady_clock::now() + std::chrono::hours(1)};
    const std::vector<int> chains_only = descent(far_limit), swept = descent(no_limit);
    EXPECT_LT(p.tour_cost(swept), p.tour_cost(chains_only));
    EXPECT_GT(near_two_opt_moves(chains_only), 20);
    EXPECT_EQ(near_two_opt_moves(swept), 0);
  }
}
