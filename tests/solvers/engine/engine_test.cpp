#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "solvers/engine/detail/internal.hpp"
#include "solvers/engine/detail/search.hpp"
#include "solvers/engine/problem.hpp"
#include "solvers/engine/solver.hpp"

using namespace circuva::engine;

namespace {

uint64_t lcg(uint64_t& s) {
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  return s >> 33;
}

Problem random_points(int n, uint64_t seed, Metric m = Metric::Euc2D, int range = 1000) {
  Problem p;
  p.n = n;
  p.metric = m;
  for (int i = 0; i < n; ++i) {
    p.x.push_back(static_cast<double>(lcg(seed) % range));
    p.y.push_back(static_cast<double>(lcg(seed) % range));
    if (m == Metric::Euc3D || m == Metric::Exact3D) p.z.push_back(static_cast<double>(lcg(seed) % range));
  }
  return p;
}

Problem random_matrix(int n, uint64_t seed, bool symmetric) {
  Problem p;
  p.n = n;
  p.metric = Metric::Explicit;
  p.matrix.assign(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      if (symmetric && j < i)
        p.matrix[i * n + j] = p.matrix[j * n + i];
      else
        p.matrix[i * n + j] = 1 + static_cast<int64_t>(lcg(seed) % 100);
    }
  return p;
}

// Held-Karp dynamic programme: the optimal closed tour length, directions respected.
int64_t optimum(const Problem& p) {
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

void expect_valid(const Problem& p, const TourResult& r) {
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

const CandidateType ALL_TYPES[] = {CandidateType::Alpha,           CandidateType::Delaunay, CandidateType::DelaunayPure,
                                   CandidateType::NearestNeighbor, CandidateType::Quadrant, CandidateType::Popmusic};

// The search's view of a symmetric problem.
detail::Instance symmetric_instance(const Problem& p) {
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
    sp.candidate_type = CandidateType::Delaunay;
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
detail::Instance transformed(const Problem& p, int64_t max_cost) {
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
detail::Candidates no_candidates(const detail::Instance& inst) {
  detail::Candidates none;
  none.off.assign(inst.N + 1, 0);
  return none;
}

// n points on a 100 x 100 grid and a random order of them, both drawn from the seed s.
std::pair<Problem, std::vector<int>> points_and_order(int n, uint64_t s) {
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
detail::Candidates complete_candidates(const Problem& p) {
  detail::Candidates all;
  all.off.assign(p.n + 1, 0);
  for (int i = 0; i < p.n; ++i) {
    for (int j = 0; j < p.n; ++j)
      if (j != i) all.node.push_back(j), all.cost.push_back(p.cost(i, j)), all.value.push_back(0);
    all.off[i + 1] = static_cast<int>(all.node.size());
  }
  return all;
}

}  // namespace

TEST(Problem, DistanceFunctionsFollowTsplibRounding) {
  struct Case {
    Metric m;
    double x1, y1, z1, x2, y2, z2;
    int64_t expected;
  };
  const Case cases[] = {
      {Metric::Euc2D, 0, 0, 0, 3, 4, 0, 5},      {Metric::Euc2D, 0, 0, 0, 1, 1, 0, 1},  // 1.414 rounds down
      {Metric::Euc2D, 0, 0, 0, 1.5, 2, 0, 3},                                           // 2.5 rounds up
      {Metric::Ceil2D, 0, 0, 0, 1, 1, 0, 2},     {Metric::Ceil2D, 0, 0, 0, 3, 4, 0, 5},
      {Metric::Att, 0, 0, 0, 10, 0, 0, 4},     // sqrt(10) = 3.16 -> 4
      {Metric::Att, 0, 0, 0, 30, 40, 0, 16},   // sqrt(250) = 15.8 -> 16
      {Metric::Geo, 0, 0, 0, 0, 1, 0, 112},    // one degree of longitude on the equator
      {Metric::Geo, 0, 0, 0, 0, 0.30, 0, 56},  // DDD.MM: 0.30 is 30 minutes
      {Metric::Euc3D, 0, 0, 0, 1, 2, 2, 3},      {Metric::Exact2D, 0, 0, 0, 1, 1, 0, 1414},  // three decimals kept
      {Metric::Exact3D, 0, 0, 0, 1, 2, 2, 3000},
  };
  for (const Case& c : cases) {
    Problem p;
    p.n = 2;
    p.metric = c.m;
    p.x = {c.x1, c.x2};
    p.y = {c.y1, c.y2};
    p.z = {c.z1, c.z2};
    EXPECT_EQ(p.cost(0, 1), c.expected) << "metric " << static_cast<int>(c.m);
    EXPECT_EQ(p.cost(1, 0), c.expected);
  }
}

TEST(Problem, ExplicitMatrixIsDirectional) {
  Problem p;
  p.n = 3;
  p.metric = Metric::Explicit;
  p.matrix = {0, 1, 2, 3, 0, 4, 5, 6, 0};
  EXPECT_EQ(p.cost(0, 1), 1);
  EXPECT_EQ(p.cost(1, 0), 3);
  EXPECT_FALSE(p.is_symmetric());
  EXPECT_EQ(p.tour_cost({0, 1, 2}), 1 + 4 + 5);
  p.matrix = {0, 1, 2, 1, 0, 4, 2, 4, 0};
  EXPECT_TRUE(p.is_symmetric());
}

TEST(Solve, SmallInstancesReachTheOptimum) {
  // Sizes below and above the exact-programme limit, so both the subset DP and the local
  // search with kicks are checked against Held-Karp.
  for (int n : {5, 7, 8, 9, 10, 11}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      std::vector<Problem> problems = {random_points(n, seed),
                                       random_points(n, seed, Metric::Ceil2D, 50),
                                       random_points(n, seed, Metric::Att),
                                       random_points(n, seed, Metric::Euc3D),
                                       random_matrix(n, seed, true),
                                       random_matrix(n, seed, false)};
      // The last one must really take the asymmetric path.
      ASSERT_FALSE(problems.back().is_symmetric());
      for (const Problem& p : problems) {
        SearchParams params;
        params.seed = seed;
        TourResult r = solve_tsp(p, params);
        expect_valid(p, r);
        EXPECT_EQ(r.cost, optimum(p)) << "n=" << n << " seed=" << seed << " metric=" << static_cast<int>(p.metric)
                                      << " symmetric=" << p.is_symmetric();
      }
    }
  }
}

TEST(Solve, AsymmetricDirectionIsRespected) {
  // Going "forward" around the ring costs 1 per step, every other arc 1000: the only optimum is
  // the ring in its own direction, which the reverse traversal would turn into 1000 per step.
  const int n = 60;
  Problem p;
  p.n = n;
  p.metric = Metric::Explicit;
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
  p.metric = Metric::Explicit;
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

TEST(Solve, ValidToursOnAwkwardInputsForEveryCandidateType) {
  std::vector<std::pair<std::string, Problem>> inputs;
  inputs.push_back({"uniform", random_points(300, 7)});
  {
    Problem p = random_points(200, 9, Metric::Euc2D, 10);  // many duplicates on a 10x10 lattice
    inputs.push_back({"duplicates", p});
  }
  {
    Problem p;
    p.n = 50;
    for (int i = 0; i < 50; ++i) p.x.push_back(i * 3 % 50), p.y.push_back(i * 3 % 50);  // collinear
    inputs.push_back({"collinear", p});
  }
  {
    Problem p;
    p.n = 20;
    p.x.assign(20, 5.0);
    p.y.assign(20, 5.0);  // all in one place
    inputs.push_back({"identical", p});
  }
  inputs.push_back({"3d", random_points(150, 3, Metric::Euc3D)});
  inputs.push_back({"geo", random_points(120, 4, Metric::Geo, 90)});
  inputs.push_back({"matrix", random_matrix(80, 5, true)});
  inputs.push_back({"asymmetric", random_matrix(80, 6, false)});
  for (auto& [name, p] : inputs) {
    for (CandidateType t : ALL_TYPES) {
      SearchParams params;
      params.candidate_type = t;
      params.max_trials = 20;
      params.popmusic_solutions = 5;
      TourResult r = solve_tsp(p, params);
      SCOPED_TRACE(name + " type " + std::to_string(static_cast<int>(t)));
      expect_valid(p, r);
    }
  }
}

TEST(Solve, LocalSearchIsNotWorseThanItsStartAndImprovesWithTrials) {
  Problem p = random_points(400, 21);
  SearchParams one;
  one.max_trials = 1;
  SearchParams many = one;
  many.max_trials = 400;
  TourResult a = solve_tsp(p, one), b = solve_tsp(p, many);
  expect_valid(p, a);
  expect_valid(p, b);
  EXPECT_LE(b.cost, a.cost);
  // A random 400-point instance: the optimum is about 0.7124 * sqrt(n * area); an LK-quality
  // tour is within a few percent of that.
  EXPECT_LT(static_cast<double>(b.cost), 1.05 * 0.7124 * std::sqrt(400.0 * 1000 * 1000));
}

// Neighbouring seeds must give unrelated streams: a stream that is another seed's stream shifted
// by a few draws repeats that seed's kicks, so runs with SEED 1, 2, ... would be near copies.
TEST(Rng, NeighbouringSeedsGiveUnrelatedStreams) {
  for (uint64_t seed : {0, 1, 2, 7, 1000}) {
    detail::Rng a(seed), b(seed + 1);
    std::set<uint64_t> first;
    for (int k = 0; k < 256; ++k) first.insert(a.next());
    int shared = 0;
    for (int k = 0; k < 256; ++k) shared += static_cast<int>(first.count(b.next()));
    EXPECT_EQ(shared, 0) << "seeds " << seed << " and " << seed + 1;
  }
}

TEST(Solve, DeterministicForASeed) {
  for (bool asym : {false, true}) {
    Problem p = asym ? random_matrix(60, 11, false) : random_points(500, 11);
    SearchParams params;
    params.max_trials = 100;
    params.seed = 42;
    TourResult a = solve_tsp(p, params), b = solve_tsp(p, params);
    EXPECT_EQ(a.tour, b.tour);
    EXPECT_EQ(a.cost, b.cost);
  }
}

TEST(Solve, StopFlagAndPastDeadlineStillGiveAValidTour) {
  Problem p = random_points(3000, 13);
  std::atomic<bool> stop{true};
  SearchParams params;
  params.stop = &stop;
  params.max_trials = 1000000;
  TourResult r = solve_tsp(p, params);
  expect_valid(p, r);

  SearchParams late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  late.max_trials = 1000000;
  late.runs = 1000;
  TourResult q = solve_tsp(p, late);
  expect_valid(p, q);
}

TEST(Solve, TimeLimitedLargeInputDescendsWithThreeOptThenKoptThenRunsItsTrials) {
  // The 3-opt descent hands its tour to a k-opt descent without backtracking, that one to a
  // k-opt descent of breadth 2, that one to a sweep over the nearest neighbours and that one to
  // the k-opt trials; each only makes it better. The limit is far away, so all trials run.
  Problem p = random_points(2500, 23, Metric::Euc2D, 100000);
  SearchParams params;
  params.candidate_type = CandidateType::Delaunay;
  params.initial_period = 30;
  params.max_trials = 100;
  params.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::vector<std::string> lines;
  params.log = [&](const std::string& s) { lines.push_back(s); };
  TourResult r = solve_tsp(p, params);
  expect_valid(p, r);
  auto line = [&](const std::string& start) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    return it == lines.end() ? std::string() : *it;
  };
  const std::string initial = line("Initial tour: cost = ");
  ASSERT_FALSE(initial.empty());
  int64_t before = std::stoll(initial.substr(initial.find('=') + 2));
  for (const char* stage : {"Descent with 3-opt chains: cost = ", "Descent with k-opt chains of breadth 1: cost = ",
                            "Descent with k-opt chains of breadth 2: cost = "}) {
    SCOPED_TRACE(stage);
    const std::string found = line(stage);
    ASSERT_FALSE(found.empty());
    const int64_t after = std::stoll(found.substr(found.find('=') + 2));
    EXPECT_LT(after, before);
    before = after;
  }
  const std::string near = line("Descent over the nearest neighbours: cost = ");
  ASSERT_FALSE(near.empty());
  EXPECT_LE(std::stoll(near.substr(near.find('=') + 2)), before);
  EXPECT_LT(r.cost, before);
  EXPECT_NE(line("Run 1: ").find("Trials = 100,"), std::string::npos) << line("Run 1: ");
  // A bounded number of trials starts once.
  EXPECT_EQ(line("Start "), "");
}

// A time-limited run that searches until the limit starts three times when it has the time:
// the greedy tours on penalised costs, on plain costs and on half the penalties (each a different
// tour) descend and get their trials, and the best one goes on, so the answer is no longer than
// any of them. With little time per node, and with a bounded number of trials, it starts once.
TEST(Solve, TimeLimitedRunUntilTheLimitRacesSeveralStarts) {
  Problem p = random_points(2500, 29, Metric::Euc2D, 100000);
  auto run = [&](double seconds, int max_trials, std::vector<std::string>& lines) {
    SearchParams params;
    params.candidate_type = CandidateType::Delaunay;
    params.initial_period = 30;
    params.max_trials = max_trials;
    params.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    params.log = [&](const std::string& s) { lines.push_back(s); };
    TourResult r = solve_tsp(p, params);
    expect_valid(p, r);
    return r;
  };
  auto costs_of = [](const std::vector<std::string>& lines, const std::string& start, const std::string& key) {
    std::vector<int64_t> costs;
    for (const std::string& l : lines)
      if (l.rfind(start, 0) == 0 && l.find(key) != std::string::npos)
        costs.push_back(std::stoll(l.substr(l.find(key) + key.size())));
    return costs;
  };
  std::vector<std::string> lines;
  const TourResult r = run(3.0, std::numeric_limits<int>::max(), lines);
  std::vector<int64_t> starts = costs_of(lines, "Initial tour", "cost = ");
  for (int64_t c : costs_of(lines, "Start ", "from another greedy tour: cost = ")) starts.push_back(c);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(std::set<int64_t>(starts.begin(), starts.end()).size(), 3u);
  const std::vector<int64_t> after = costs_of(lines, "Start ", "after its trials: cost = ");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_LE(r.cost, *std::min_element(after.begin(), after.end()));
  for (auto [seconds, max_trials] : {std::pair{0.3, std::numeric_limits<int>::max()}, std::pair{2.0, 200}}) {
    std::vector<std::string> once;
    run(seconds, max_trials, once);
    EXPECT_TRUE(costs_of(once, "Start ", "cost = ").empty()) << seconds << " s, " << max_trials << " trials";
  }
}

// A run starts from the greedy tour on the search's penalised costs, except when its trials
// drift (no time limit, 1,000 nodes or more, more than one trial): then from the greedy tour on
// plain costs.
TEST(Solve, FirstTourIsTheGreedyTourOnPenalisedCostsUnlessTheTrialsDrift) {
  const Problem p = random_points(1000, 41, Metric::Euc2D, 100000);
  PlannerSearch ps(p);
  auto greedy = [&](double penalty) {
    return p.tour_cost(detail::construct_tour(ps.inst, ps.cand, ps.rng, 0.0, penalty));
  };
  const int64_t plain = greedy(0.0), penalised = greedy(1.0);
  ASSERT_NE(plain, penalised);
  for (auto [max_trials, start] : {std::pair{1, penalised}, std::pair{2, plain}}) {
    SCOPED_TRACE(std::to_string(max_trials) + " trials");
    SearchParams sp = PlannerSearch::settings();
    sp.max_trials = max_trials;
    std::vector<std::string> lines;
    sp.log = [&](const std::string& s) { lines.push_back(s); };
    expect_valid(p, solve_tsp(p, sp));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Initial tour: cost = " + std::to_string(start)), lines.end());
  }
}

TEST(Solve, StopFlagRaisedDuringTheSearchEndsIt) {
  Problem p = random_points(1000, 17);
  std::atomic<bool> stop{false};
  SearchParams params;
  params.candidate_type = CandidateType::Delaunay;
  params.stop = &stop;
  params.max_trials = std::numeric_limits<int>::max();
  params.runs = 1000;
  int improvements = 0;
  params.on_improvement = [&](const std::vector<int>&, int64_t) {
    if (++improvements == 3) stop = true;
  };
  TourResult r = solve_tsp(p, params);  // would run for hours without the flag
  expect_valid(p, r);
  EXPECT_GE(improvements, 3);
}

TEST(Solve, ImprovementCallbackReportsEachNewBest) {
  Problem p = random_points(300, 19);
  SearchParams params;
  params.max_trials = 300;
  params.runs = 2;
  std::vector<int64_t> costs;
  params.on_improvement = [&](const std::vector<int>& tour, int64_t cost) {
    EXPECT_EQ(p.tour_cost(tour), cost);
    costs.push_back(cost);
  };
  TourResult r = solve_tsp(p, params);
  ASSERT_FALSE(costs.empty());
  for (size_t k = 1; k < costs.size(); ++k) EXPECT_LT(costs[k], costs[k - 1]);
  EXPECT_EQ(costs.back(), r.cost);
}

TEST(Solve, TrivialSizesAndInvalidInput) {
  for (int n : {0, 1, 2, 3}) {
    Problem p = random_points(n, 3);
    TourResult r = solve_tsp(p, SearchParams{});
    expect_valid(p, r);
  }
  Problem bad;
  bad.n = 3;
  bad.metric = Metric::Explicit;
  bad.matrix = {0, 1};
  EXPECT_THROW(solve_tsp(bad, SearchParams{}), std::invalid_argument);
  bad.matrix = {0, 1, 2, 3, 0, int64_t{1} << 41, 5, 6, 0};  // would defeat the asymmetric transform
  EXPECT_THROW(solve_tsp(bad, SearchParams{}), std::invalid_argument);
  Problem nan_point = random_points(20, 5);
  nan_point.y[7] = std::nan("");
  EXPECT_THROW(solve_tsp(nan_point, SearchParams{}), std::invalid_argument);
  EXPECT_THROW(build_candidates(nan_point, SearchParams{}), std::invalid_argument);
}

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
  Problem p = random_points(300, 29, Metric::Euc2D, 100000);
  SearchParams params;
  params.candidate_type = CandidateType::NearestNeighbor;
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
  for (CandidateType t : {CandidateType::Delaunay, CandidateType::DelaunayPure, CandidateType::Quadrant}) {
    SearchParams params;
    params.candidate_type = t;
    std::vector<std::string> lines;
    params.log = [&](const std::string& s) { lines.push_back(s); };
    auto lists = build_candidates(p, params);
    SearchParams alpha;
    alpha.candidate_type = CandidateType::Alpha;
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
    Problem p = random_points(size, 37, Metric::Euc2D, 100000);
    SearchParams params;
    params.candidate_type = CandidateType::Alpha;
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
  for (auto [type, penalised] : {std::pair{CandidateType::Alpha, true},
                                 {CandidateType::Delaunay, true},
                                 {CandidateType::DelaunayPure, false},
                                 {CandidateType::NearestNeighbor, false}}) {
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

// The search settings that parameter files may set: each still gives a valid tour of sensible
// quality (a kick or chain bound that corrupted the tour, or a disabled part that left the
// search stuck at its start, would show here).
TEST(Solve, SearchSettingsKeepToursValid) {
  Problem p = random_points(300, 91);
  SearchParams base;
  base.max_trials = 60;
  base.candidate_type = CandidateType::Delaunay;
  const int64_t reference = solve_tsp(p, base).cost;
  struct Case {
    const char* name;
    std::function<void(SearchParams&)> set;
  };
  const std::vector<Case> cases = {
      {"kick type 7, two kicks", [](SearchParams& s) { s.kick_type = 7, s.kicks = 2; }},
      {"kick type 5", [](SearchParams& s) { s.kick_type = 5; }},
      {"max swaps 3", [](SearchParams& s) { s.max_swaps = 3; }},
      {"max breadth 1", [](SearchParams& s) { s.max_breadth = 1; }},
      {"backtracking", [](SearchParams& s) { s.backtracking = true; }},
      {"2-opt after the first step", [](SearchParams& s) { s.subsequent_move_type = 2; }},
      {"no non-sequential moves", [](SearchParams& s) { s.nonsequential_moves = false; }},
      {"walk start", [](SearchParams& s) { s.initial_tour_algorithm = InitialTourAlgorithm::Walk; }},
      {"nearest-neighbour start",
       [](SearchParams& s) { s.initial_tour_algorithm = InitialTourAlgorithm::NearestNeighbor; }},
      {"curve start", [](SearchParams& s) { s.initial_tour_algorithm = InitialTourAlgorithm::SpaceFillingCurve; }},
      {"alpha without ascent", [](SearchParams& s) { s.candidate_type = CandidateType::Alpha, s.subgradient = false; }},
      {"alpha, excess and ascent width",
       [](SearchParams& s) { s.candidate_type = CandidateType::Alpha, s.excess = 0.01, s.ascent_candidates = 12; }},
      {"popmusic start",
       [](SearchParams& s) {
         s.candidate_type = CandidateType::Popmusic, s.popmusic_solutions = 3, s.popmusic_trials = 5;
         s.popmusic_initial_tour = true, s.popmusic_max_neighbors = 6;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchParams sp = base;
    c.set(sp);
    TourResult r = solve_tsp(p, sp);
    expect_valid(p, r);
    EXPECT_LT(r.cost, reference * 21 / 20);
  }
}

// MAX_BREADTH and BACKTRACKING reach the k-opt search: the same trials from the same start take
// another course than with the default breadths (BACKTRACKING widens the repairs after a kick,
// so the check needs kicked trials).
TEST(Solve, BreadthSettingsReachTheKoptSearch) {
  Problem p = random_points(1000, 23);
  SearchParams base;
  base.max_trials = 50;
  base.candidate_type = CandidateType::Delaunay;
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

TEST(Solve, InitialTourAndOptimum) {
  Problem p = random_points(150, 17);
  SearchParams sp;
  sp.max_trials = 1;
  for (int i = 0; i < p.n; ++i) sp.initial_tour.push_back((i * 11) % p.n);
  std::vector<std::string> lines;
  sp.log = [&](const std::string& l) { lines.push_back(l); };
  TourResult r = solve_tsp(p, sp);
  expect_valid(p, r);
  const std::string start = "Initial tour: cost = " + std::to_string(p.tour_cost(sp.initial_tour));
  EXPECT_NE(std::find(lines.begin(), lines.end(), start), lines.end());
  // A known optimum ends the trials as soon as it is reached: here the first local optimum.
  sp.initial_tour.clear();
  sp.max_trials = 1'000'000'000;
  sp.optimum = r.cost * 2;
  int improvements = 0;
  sp.on_improvement = [&](const std::vector<int>&, int64_t) { ++improvements; };
  expect_valid(p, solve_tsp(p, sp));
  EXPECT_LE(improvements, 2);
  sp.initial_tour = {0, 1, 2};
  EXPECT_THROW(solve_tsp(p, sp), std::invalid_argument);
}

TEST(Solve, LargePlaneInputsAnswerInTheCallersNumbering) {
  // From 10,000 nodes the search works on nodes renumbered by position; tours going in and out
  // must still be in the caller's numbering.
  for (Metric m : {Metric::Euc2D, Metric::Euc3D}) {
    Problem p = random_points(12'000, 23, m, 50'000);
    SearchParams sp;
    sp.candidate_type = CandidateType::NearestNeighbor;
    sp.move_type = 3;
    sp.max_trials = 1;
    for (int i = 0; i < p.n; ++i) sp.initial_tour.push_back(static_cast<int>((i * 7919LL) % p.n));
    std::vector<std::vector<int>> reported;
    sp.on_improvement = [&](const std::vector<int>& tour, int64_t cost) {
      EXPECT_EQ(p.tour_cost(tour), cost);
      reported.push_back(tour);
    };
    TourResult r = solve_tsp(p, sp);
    expect_valid(p, r);
    ASSERT_GE(reported.size(), 2u);
    EXPECT_EQ(reported.front(), sp.initial_tour);
    EXPECT_EQ(reported.back(), r.tour);
    EXPECT_LT(r.cost, p.tour_cost(sp.initial_tour) / 2);
    sp.initial_tour[1] = sp.initial_tour[0];
    EXPECT_THROW(solve_tsp(p, sp), std::invalid_argument);
  }
}

TEST(Candidates, ExcessAndPrecisionShapeAlphaLists) {
  Problem p = random_points(300, 5);
  SearchParams sp;
  sp.candidate_type = CandidateType::Alpha;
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

namespace {

// Six nodes on the tour 0-1-2-3-4-5 (cost 24), improved by exchanging (0,1), (3,4) for (0,3)
// (cost 2) and (1,4) (cost c14); every other edge costs 100.
Problem two_opt_hexagon(int64_t c14) {
  Problem p;
  p.n = 6;
  p.metric = Metric::Explicit;
  p.matrix.assign(36, 100);
  auto set = [&](int a, int b, int64_t c) { p.matrix[a * 6 + b] = p.matrix[b * 6 + a] = c; };
  for (int i = 0; i < 6; ++i) set(i, i, 0);
  for (auto [a, b, c] :
       {std::tuple{0, 1, 10}, {1, 2, 1}, {2, 3, 1}, {3, 4, 10}, {4, 5, 1}, {5, 0, 1}, {0, 3, 2}, {1, 4, c14}})
    set(a, b, c);
  return p;
}

// Candidate lists of six nodes holding the one edge (a, b), a < b, of value 0.
detail::Candidates single_candidate_edge(int a, int b, int64_t cost) {
  detail::Candidates cand;
  for (int v = 0; v <= 6; ++v) cand.off.push_back((v > a) + (v > b));
  cand.node = {b, a};
  cand.cost = {cost, cost};
  cand.value = {0, 0};
  return cand;
}

}  // namespace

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
    sp.candidate_type = CandidateType::DelaunayPure;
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
