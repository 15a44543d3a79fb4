// The whole solve: optimal and valid tours, seeds, stopping, time limits, starting tours and the
// settings a parameter file may give.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using namespace circuva::engine::test_fixtures;

TEST(Solve, SmallInstancesReachTheOptimum) {
  // Sizes below and above the exact-programme limit, so both the subset DP and the local
  // search with kicks are checked against Held-Karp.
  for (int n : {5, 7, 8, 9, 10, 11}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      std::vector<Problem> problems = {random_points(n, seed),
                                       random_points(n, seed, Metric::CEIL_2D, 50),
                                       random_points(n, seed, Metric::ATT),
                                       random_points(n, seed, Metric::EUC_3D),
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

TEST(Solve, ValidToursOnAwkwardInputsForEveryCandidateType) {
  std::vector<std::pair<std::string, Problem>> inputs;
  inputs.push_back({"uniform", random_points(300, 7)});
  {
    Problem p = random_points(200, 9, Metric::EUC_2D, 10);  // many duplicates on a 10x10 lattice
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
  inputs.push_back({"3d", random_points(150, 3, Metric::EUC_3D)});
  inputs.push_back({"geo", random_points(120, 4, Metric::GEO, 90)});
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
  Problem p = random_points(2500, 23, Metric::EUC_2D, 100000);
  SearchParams params;
  params.candidate_type = CandidateType::DELAUNAY;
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
  Problem p = random_points(2500, 29, Metric::EUC_2D, 100000);
  auto run = [&](double seconds, int max_trials, std::vector<std::string>& lines) {
    SearchParams params;
    params.candidate_type = CandidateType::DELAUNAY;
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
  const Problem p = random_points(1000, 41, Metric::EUC_2D, 100000);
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
  params.candidate_type = CandidateType::DELAUNAY;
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
  bad.metric = Metric::EXPLICIT;
  bad.matrix = {0, 1};
  EXPECT_THROW(solve_tsp(bad, SearchParams{}), std::invalid_argument);
  bad.matrix = {0, 1, 2, 3, 0, int64_t{1} << 41, 5, 6, 0};  // would defeat the asymmetric transform
  EXPECT_THROW(solve_tsp(bad, SearchParams{}), std::invalid_argument);
  Problem nan_point = random_points(20, 5);
  nan_point.y[7] = std::nan("");
  EXPECT_THROW(solve_tsp(nan_point, SearchParams{}), std::invalid_argument);
  EXPECT_THROW(build_candidates(nan_point, SearchParams{}), std::invalid_argument);
}

// The search settings that parameter files may set: each still gives a valid tour of sensible
// quality (a kick or chain bound that corrupted the tour, or a disabled part that left the
// search stuck at its start, would show here).
TEST(Solve, SearchSettingsKeepToursValid) {
  Problem p = random_points(300, 91);
  SearchParams base;
  base.max_trials = 60;
  base.candidate_type = CandidateType::DELAUNAY;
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
      {"walk start", [](SearchParams& s) { s.initial_tour_algorithm = InitialTourAlgorithm::WALK; }},
      {"nearest-neighbour start",
       [](SearchParams& s) { s.initial_tour_algorithm = InitialTourAlgorithm::NEAREST_NEIGHBOR; }},
      {"curve start", [](SearchParams& s) { s.initial_tour_algorithm = InitialTourAlgorithm::SPACE_FILLING_CURVE; }},
      {"alpha without ascent", [](SearchParams& s) { s.candidate_type = CandidateType::ALPHA, s.subgradient = false; }},
      {"alpha, excess and ascent width",
       [](SearchParams& s) { s.candidate_type = CandidateType::ALPHA, s.excess = 0.01, s.ascent_candidates = 12; }},
      {"popmusic start",
       [](SearchParams& s) {
         s.candidate_type = CandidateType::POPMUSIC, s.popmusic_solutions = 3, s.popmusic_trials = 5;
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
  for (Metric m : {Metric::EUC_2D, Metric::EUC_3D}) {
    Problem p = random_points(12'000, 23, m, 50'000);
    SearchParams sp;
    sp.candidate_type = CandidateType::NEAREST_NEIGHBOR;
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
