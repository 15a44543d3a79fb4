// Kicked trials: tour and running cost in step after every kick shape, slack, restricted,
// narrow and deep trials.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using namespace circuva::engine::test_fixtures;

// After every descent and every trial the tour is a permutation and the search's running cost
// is the recomputed cost of that tour, for every kick shape and move type (a kick or k-opt move
// whose cost change or segment moves were wrong would break one of the two).
TEST(Solve, EveryKickKeepsTourAndCostInStep) {
  Problem p = random_points(200, 77);
  const detail::Instance inst = symmetric_instance(p);
  detail::Clock clock;
  // kick type, kicks, move type, cycles patched simply and by alternating patches
  const int settings[][5] = {{0, 1, 5, 0, 0}, {5, 1, 4, 1, 0}, {8, 3, 5, 3, 0}, {0, 1, 5, 1, 0},
                             {0, 3, 3, 0, 0}, {7, 1, 2, 0, 0}, {0, 1, 5, 1, 1}, {5, 1, 5, 0, 3}};
  for (const auto& [kick_type, kicks, move_type, patching, alternating] : settings) {
    {
      SCOPED_TRACE("kick type " + std::to_string(kick_type) + ", kicks " + std::to_string(kicks) + ", move type " +
                   std::to_string(move_type) + ", PATCHING_C " + std::to_string(patching) + ", PATCHING_A " +
                   std::to_string(alternating));
      SearchParams sp;
      sp.patching_c = patching;
      sp.patching_a = alternating;
      sp.kick_type = kick_type;
      sp.kicks = kicks;
      sp.move_type = move_type;
      detail::Rng rng(kick_type * 10 + kicks);
      detail::Candidates cand = detail::make_candidates(inst, sp, rng, clock, nullptr);
      detail::LocalSearch ls(inst, cand, sp, rng, clock);
      ls.set_tour(detail::construct_tour(inst, cand, rng, 0.0));
      ls.optimize_all();
      for (int t = 0; t < 40; ++t) {
        const std::vector<int> order = ls.order();
        TourResult r{order, ls.cost()};
        expect_valid(p, r);
        if (HasFailure()) return;
        ls.trial();
      }
    }
  }
}

// A trial keeps a tour at most its slack longer than the one before and restores the previous
// one otherwise, keeping tour and running cost in step. The candidates here are complete with
// value 0, so every tour edge counts as settled and the kicks (no time limit) lengthen their
// segments as far as the room allows: on tours of a handful of nodes they must still fit.
TEST(Solve, TrialsKeepToursWithinTheirSlack) {
  for (int n : {8, 9, 12, 40}) {
    for (int64_t slack : {int64_t{0}, int64_t{20}, int64_t{1} << 40}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", slack " + std::to_string(slack));
      auto [p, order] = points_and_order(n, 17 + n);
      const detail::Instance inst = symmetric_instance(p);
      const detail::Candidates cand = complete_candidates(p);
      detail::Clock clock;
      detail::Rng rng(3);
      SearchParams sp;
      detail::LocalSearch ls(inst, cand, sp, rng, clock);
      ls.set_tour(order);
      ls.optimize_all();
      int longer = 0;
      for (int t = 0; t < 60; ++t) {
        const int64_t before = ls.cost();
        const bool improved = ls.trial(slack);
        const TourResult r{ls.order(), ls.cost()};
        expect_valid(p, r);
        if (HasFailure()) return;
        EXPECT_LE(r.cost, before + slack);
        EXPECT_EQ(improved, r.cost < before);
        longer += r.cost > before;
      }
      // Every kick is kept with an unbounded slack, and some kicked tours repair to longer ones.
      if (slack == 0) {
        EXPECT_EQ(longer, 0);
      } else if (slack > 1000 && n > 8) {
        EXPECT_GT(longer, 0);
      }
    }
  }
}

// Trials from a local optimum, timed by the search's own work count: restricted ones (moves
// start only on edges the kept tour lacks) and narrow ones (no backtracking) search markedly
// less than full ones, narrow trials turned wide again search exactly like wide ones, and every
// kind keeps the tour and its running cost in step.
TEST(Solve, RestrictedAndNarrowTrialsSearchLess) {
  Problem p = random_points(400, 31);
  const detail::Instance inst = symmetric_instance(p);
  detail::Clock clock;
  auto trials_work = [&](bool restricted, bool narrow, bool widened) {
    SearchParams sp;
    sp.restricted_search = restricted;
    detail::Rng rng(5);
    detail::Candidates cand = detail::make_candidates(inst, sp, rng, clock, nullptr);
    detail::LocalSearch ls(inst, cand, sp, rng, clock);
    ls.set_tour(detail::construct_tour(inst, cand, rng, 0.0));
    ls.optimize_all();
    ls.set_narrow_trials(narrow || widened);
    if (widened) ls.set_narrow_trials(false);
    const uint64_t start = ls.work();
    for (int t = 0; t < 60; ++t) {
      ls.trial();
      expect_valid(p, TourResult{ls.order(), ls.cost()});
    }
    return ls.work() - start;
  };
  const uint64_t full = trials_work(false, false, false);
  const uint64_t restricted = trials_work(true, false, false);
  const uint64_t narrow = trials_work(false, true, false);
  EXPECT_LT(restricted, full * 2 / 3);
  EXPECT_LT(narrow, full / 2);
  EXPECT_EQ(trials_work(false, false, true), full);
}

// Deep trials repair kicks with wider k-opt chains: they search markedly more than the usual
// ones and keep tour and running cost in step; where the repairs are already as deep (2- and
// 3-opt chains, BACKTRACKING) or a caller bounds the breadth, they search exactly the same.
TEST(Solve, DeepTrialsSearchWiderWhereTheRepairsAreNarrow) {
  Problem p = random_points(400, 43);
  const detail::Instance inst = symmetric_instance(p);
  detail::Clock clock;
  struct Case {
    const char* name;
    int move_type, max_breadth;
    bool backtracking, deeper;
  };
  const Case cases[] = {{"k-opt chains", 5, 0, false, true},
                        {"breadth bounded to 1", 5, 1, false, false},
                        {"3-opt chains", 3, 0, false, false},
                        {"backtracking", 5, 0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trials_work = [&](bool deep) {
      SearchParams sp;
      sp.move_type = c.move_type;
      sp.max_breadth = c.max_breadth;
      sp.backtracking = c.backtracking;
      detail::Rng rng(9);
      detail::Candidates cand = detail::make_candidates(inst, sp, rng, clock, nullptr);
      detail::LocalSearch ls(inst, cand, sp, rng, clock);
      ls.set_tour(detail::construct_tour(inst, cand, rng, 0.0));
      ls.optimize_all();
      if (deep) ls.set_deep_trials();
      const uint64_t start = ls.work();
      for (int t = 0; t < 60; ++t) {
        ls.trial();
        expect_valid(p, TourResult{ls.order(), ls.cost()});
      }
      return ls.work() - start;
    };
    const uint64_t usual = trials_work(false), deep = trials_work(true);
    if (c.deeper) {
      EXPECT_GT(deep, usual * 5 / 4);
    } else {
      EXPECT_EQ(deep, usual);
    }
  }
}
