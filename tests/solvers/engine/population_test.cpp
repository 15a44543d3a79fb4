// The population search: optimal on small instances (checked against an exact search),
// deterministic for a seed whatever the thread counts, and within its deadline. It runs on the
// refined solver's profiles, the settings it is tuned for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "solvers/engine/population.hpp"
#include "solvers/refined/settings.hpp"
#include "solvers/refined/solve.hpp"

namespace engine = circuva::engine;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Coordinates are reals in [0, 1000) on EXACT_2D.
engine::Problem random_problem(int n, unsigned seed, bool clustered = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> c(0, 1000), jitter(0, 20);
  engine::Problem p;
  p.n = n;
  p.metric = engine::Metric::EXACT_2D;
  for (int i = 0; i < n; ++i) {
    // When clustered, every fourth point is drawn uniformly and the three after it lie within 20
    // of it on each axis; point 6, for example, is placed near point 4.
    if (clustered && i % 4 != 0) {
      p.x.push_back(p.x[i - i % 4] + jitter(rng));
      p.y.push_back(p.y[i - i % 4] + jitter(rng));
    } else {
      p.x.push_back(c(rng));
      p.y.push_back(c(rng));
    }
  }
  return p;
}

// Held-Karp dynamic programme over subsets: the optimal tour length.
int64_t exact_optimum(const engine::Problem& p) {
  // Node 0 is the fixed start; node j is bit j - 1, so full = 2^(n - 1) subsets of the other
  // nodes.
  const int n = p.n, full = 1 << (n - 1);
  const int64_t inf = std::numeric_limits<int64_t>::max() / 4;
  // dp[s * n + j] is the cheapest path from node 0 through exactly the nodes of s, ending at j; 13
  // points need 4096 x 13 entries.
  std::vector<int64_t> dp(static_cast<size_t>(full) * n, inf);
  // Paths of one edge from node 0 start the table.
  for (int j = 1; j < n; ++j) dp[static_cast<size_t>(1 << (j - 1)) * n + j] = p.cost(0, j);
  for (int s = 1; s < full; ++s)
    for (int j = 1; j < n; ++j) {
      const int64_t cur = dp[static_cast<size_t>(s) * n + j];
      // Only states whose end node is in s and that have been reached are extended.
      if (!(s & (1 << (j - 1))) || cur >= inf) continue;
      for (int k = 1; k < n; ++k) {
        if (s & (1 << (k - 1))) continue;
        int64_t& next = dp[static_cast<size_t>(s | (1 << (k - 1))) * n + k];
        next = std::min(next, cur + p.cost(j, k));
      }
    }
  int64_t best = inf;
  // Closing the full-set paths back to node 0 gives the optimal tour length.
  for (int j = 1; j < n; ++j) best = std::min(best, dp[static_cast<size_t>(full - 1) * n + j] + p.cost(j, 0));
  return best;
}

// True only when the tour has n entries and each of 0..n-1 appears once.
bool is_permutation(const std::vector<int>& tour, int n) {
  if (static_cast<int>(tour.size()) != n) return false;
  std::vector<int> s = tour;
  std::sort(s.begin(), s.end());
  for (int i = 0; i < n; ++i)
    if (s[i] != i) return false;
  return true;
}

// Resolves the refined solver's named profile and turns it into population parameters, so these
// tests use the tuned settings.
engine::PopulationParams profile_params(const char* profile) {
  const auto settings = circuva::refined::resolve_settings({{"profile", profile}});
  return circuva::refined::population_params(settings);
}

TEST(Population, FindsTheOptimumOfSmallInstances) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const int n = 8 + static_cast<int>(seed % 6);  // 9 to 13 points
    // Every third seed uses clustered points.
    const engine::Problem p = random_problem(n, seed, seed % 3 == 0);
    engine::PopulationParams pp = profile_params("fast");
    pp.seed = seed;
    const engine::PopulationResult r = engine::solve_population(p, pp);
    ASSERT_TRUE(is_permutation(r.tour, n));
    // The reported cost must equal the tour's recomputed length.
    EXPECT_EQ(r.cost, p.tour_cost(r.tour));
    EXPECT_EQ(r.cost, exact_optimum(p)) << "seed " << seed << ", n " << n;
  }
}

TEST(Population, FindsTheOptimumOfSmallGeographicalInstances) {
  // Geographical distances come from a table the search fills first.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    // x is drawn as a latitude in [-60, 60] and y as a longitude in [-170, 170].
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> lat(-60, 60), lon(-170, 170);
    engine::Problem p;
    p.metric = engine::Metric::GEO;
    // 9 to 12 points keep the exact search cheap.
    p.n = 9 + static_cast<int>(seed % 4);
    for (int i = 0; i < p.n; ++i) p.x.push_back(lat(rng)), p.y.push_back(lon(rng));
    engine::PopulationParams pp = profile_params("fast");
    pp.seed = seed;
    const engine::PopulationResult r = engine::solve_population(p, pp);
    ASSERT_TRUE(is_permutation(r.tour, p.n));
    EXPECT_EQ(r.cost, p.tour_cost(r.tour));
    EXPECT_EQ(r.cost, exact_optimum(p)) << "seed " << seed << ", n " << p.n;
  }
}

TEST(Population, MatchesTheKnownOptimumOfAGrid) {
  // 12 x 12 grid of unit spacing: an even grid's optimal tour has length n.
  engine::Problem p;
  p.metric = engine::Metric::EXACT_2D;
  // p.n is set after the loop fills 144 points.
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) p.x.push_back(i), p.y.push_back(j);
  p.n = 144;
  const engine::PopulationResult r = engine::solve_population(p, profile_params("balanced"));
  ASSERT_TRUE(is_permutation(r.tour, p.n));
  // EXACT_2D keeps three decimals, so each unit edge costs 1000 and the 144-edge tour costs
  // 144000.
  EXPECT_EQ(r.cost, 144 * 1000);
}

TEST(Population, SameSeedSameTourWhateverTheThreads) {
  const engine::Problem p = random_problem(200, 42);
  engine::PopulationParams pp = profile_params("balanced");
  // Few generations and short initial searches keep the 200-point run brief; two runs give the run
  // workers something to split.
  pp.max_generations = 8;
  pp.initial_trials_per_node = 0.1;
  pp.runs = 2;
  pp.seed = 5;
  pp.run_workers = 1, pp.batch_workers = 1;
  const engine::PopulationResult a = engine::solve_population(p, pp);
  // Only thread counts change; tour, cost, generations and trials must all match.
  pp.run_workers = 2, pp.batch_workers = 2;
  const engine::PopulationResult b = engine::solve_population(p, pp);
  ASSERT_TRUE(is_permutation(a.tour, p.n));
  EXPECT_EQ(a.tour, b.tour);
  EXPECT_EQ(a.cost, b.cost);
  EXPECT_EQ(a.stats.generations, b.stats.generations);
  EXPECT_EQ(a.stats.trials, b.stats.trials);
}

// A run that comes back to its best tour after a restart ends there, before its restarts and the
// generations of a full run are spent; on these instances that loses nothing.
TEST(Population, ConvergedRunsAreNoLongerThanFullRuns) {
  struct Case {
    int n;
    bool clustered;
    uint64_t seed;
  };
  const Case cases[] = {{16, false, 1},  {30, true, 2},   {50, false, 3}, {80, true, 4},
                        {120, false, 5}, {200, false, 6}, {200, true, 7}, {450, false, 8}};
  int converged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + (c.clustered ? " clustered" : "") + ", seed " + std::to_string(c.seed));
    // The instance seed mixes the case seed and size: seed 1 with 16 points gives 23.
    const engine::Problem p = random_problem(c.n, static_cast<unsigned>(c.seed * 7 + c.n), c.clustered);
    engine::PopulationParams pp = profile_params("balanced");
    pp.seed = c.seed;
    // The first solve uses the profile's default stopping rule; the second turns off ending on
    // convergence, so only the no-improvement limit ends it.
    const engine::PopulationResult early = engine::solve_population(p, pp);
    pp.end_when_converged = false;
    const engine::PopulationResult full = engine::solve_population(p, pp);
    ASSERT_TRUE(is_permutation(early.tour, p.n));
    EXPECT_EQ(early.cost, p.tour_cost(early.tour));
    EXPECT_LE(early.cost, full.cost);
    EXPECT_LE(early.stats.generations, full.stats.generations);
    EXPECT_EQ(full.stats.stop_reason, "no_improvement_limit");
    if (early.stats.stop_reason == "converged") ++converged;
  }
  // At least 6 of the 8 cases must actually stop by convergence.
  EXPECT_GE(converged, 6) << "the rule should end most of these runs";
}

TEST(Population, ConvergedRunsAreTheSameWhateverTheThreads) {
  const engine::Problem p = random_problem(150, 23, true);
  engine::PopulationParams pp = profile_params("balanced");
  pp.seed = 9;
  pp.run_workers = 1, pp.batch_workers = 1;
  const engine::PopulationResult a = engine::solve_population(p, pp);
  pp.run_workers = 2, pp.batch_workers = 2;
  const engine::PopulationResult b = engine::solve_population(p, pp);
  // A second solve with the same thread counts also checks repeatability, not only independence
  // from threads.
  const engine::PopulationResult c = engine::solve_population(p, pp);
  ASSERT_TRUE(is_permutation(a.tour, p.n));
  // The check needs a run that ends by convergence, so the identical stop reasons below compare
  // that path.
  EXPECT_EQ(a.stats.stop_reason, "converged");
  for (const engine::PopulationResult* r : {&b, &c}) {
    EXPECT_EQ(r->tour, a.tour);
    EXPECT_EQ(r->stats.generations, a.stats.generations);
    EXPECT_EQ(r->stats.trials, a.stats.trials);
    EXPECT_EQ(r->stats.stop_reason, a.stats.stop_reason);
  }
}

TEST(Population, GenerationsImproveOnTheInitialPopulation) {
  const engine::Problem p = random_problem(600, 3);
  engine::PopulationParams pp = profile_params("balanced");
  pp.initial_trials_per_node = 0;  // plain descents: room for the crossovers to show
  pp.max_generations = 60;
  const engine::PopulationResult r = engine::solve_population(p, pp);
  ASSERT_TRUE(is_permutation(r.tour, p.n));
  EXPECT_EQ(r.cost, p.tour_cost(r.tour));
  EXPECT_GT(r.stats.crossovers, 0);
  EXPECT_GT(r.stats.assemblies, 0);
  EXPECT_GT(r.stats.improvements, 0);
  // The final tour must beat the best tour of the initial population.
  EXPECT_LT(r.cost, r.stats.initial_best_cost);
}

TEST(Population, ChildTrialsGrowWithTheTourAboveAThousandNodes) {
  struct Case {
    int n;
    int64_t trials_per_child;
  };
  // The expected trials per child are 3 at 700 nodes and 6 at 2000 nodes.
  for (const Case c : {Case{700, 3}, Case{2000, 6}}) {
    const engine::Problem p = random_problem(c.n, 11);
    engine::PopulationParams pp = profile_params("fast");
    pp.population = 2;
    pp.runs = 1;
    pp.trials_per_child = 3;
    pp.initial_trials_per_node = 0;
    pp.max_generations = 4;
    // With no stall limit, exactly the 4 allowed generations run.
    pp.stall_generations = 0;
    const engine::PopulationResult r = engine::solve_population(p, pp);
    ASSERT_EQ(r.stats.generations, 4) << c.n;
    // One child per generation gives 4 x 3 = 12 trials at 700 nodes and 4 x 6 = 24 at 2000.
    EXPECT_EQ(r.stats.trials, static_cast<uint64_t>(4 * c.trials_per_child)) << c.n;
  }
}

TEST(Population, HonoursTheDeadline) {
  const engine::Problem p = random_problem(10000, 8);
  // A budget of 0 places the deadline at the start, so even then a full valid tour must come back.
  for (double budget : {0.0, 0.5}) {
    engine::PopulationParams pp = profile_params("heavy");
    const auto t0 = SteadyClock::now();
    pp.deadline = t0 + std::chrono::milliseconds(static_cast<int>(budget * 1000));
    const engine::PopulationResult r = engine::solve_population(p, pp);
    const double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    ASSERT_TRUE(is_permutation(r.tour, p.n)) << budget;
    EXPECT_EQ(r.cost, p.tour_cost(r.tour));
    EXPECT_EQ(r.stats.stop_reason, "deadline");
    // Past the deadline only the construction of one tour and its bookkeeping remain (slack for
    // a busy machine).
    EXPECT_LT(took, budget + 2.0) << budget;
  }
}

TEST(Population, SeedTourEntersThePopulation) {
  const engine::Problem p = random_problem(200, 17);
  engine::PopulationParams pp = profile_params("fast");
  pp.max_generations = 1;
  pp.initial_trials_per_node = 0;
  pp.initial_tour.resize(p.n);
  // 7 and 200 share no factor, so (i * 7) % 200 visits every node once.
  for (int i = 0; i < p.n; ++i) pp.initial_tour[i] = (i * 7) % p.n;  // a poor but valid tour
  const engine::PopulationResult r = engine::solve_population(p, pp);
  ASSERT_TRUE(is_permutation(r.tour, p.n));
  // The result must improve on the seed tour.
  EXPECT_LT(r.cost, p.tour_cost(pp.initial_tour));
}

}  // namespace
