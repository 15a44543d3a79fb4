// The hybrid mode through the library's solve: its seed is the tour that the LKH executable's
// engine call makes for the same "lkh" parameters on the LKH path's problem, its answer is no
// longer than that tour, a seed running next to the population search joins it, and its budget
// holds when the seed cannot finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvers/engine/solver.hpp"
#include "solvers/refined/solve.hpp"

namespace engine = circuva::engine;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Whole-number coordinates, so that the LKH path's text form of a point keeps it exactly.
std::vector<std::vector<double>> make_points(int n, int dims, bool clustered, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> c(0, 99999), jitter(0, 900);
  std::vector<std::vector<double>> pts;
  for (int i = 0; i < n; ++i) {
    std::vector<double> p(dims);
    for (int k = 0; k < dims; ++k)
      p[k] = clustered && i % 5 != 0 ? pts[i - i % 5][k] + jitter(rng) : static_cast<double>(c(rng));
    pts.push_back(p);
  }
  return pts;
}

double exact_length(const std::vector<std::vector<double>>& pts, const std::vector<int>& tour) {
  double total = 0;
  for (size_t k = 0; k < tour.size(); ++k) {
    const auto& a = pts[tour[k]];
    const auto& b = pts[tour[(k + 1) % tour.size()]];
    double sq = 0;
    for (size_t d = 0; d < a.size(); ++d) sq += (a[d] - b[d]) * (a[d] - b[d]);
    total += std::sqrt(sq);
  }
  return total;
}

bool is_permutation(const std::vector<int>& tour, size_t n) {
  std::vector<int> s = tour;
  std::sort(s.begin(), s.end());
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != static_cast<int>(i)) return false;
  return s.size() == n;
}

json hybrid_request(const std::vector<std::vector<double>>& pts, const std::string& candidate_set_type, const json& lkh,
                    const json& runtime, const json& refined) {
  return {{"schema_version", 1},
          {"job_id", "0123456789abcdef01234567"},
          {"problem", {{"metric", pts[0].size() == 3 ? "EXACT_3D" : "EXACT_2D"}, {"points", pts}}},
          {"solver_mode", "hybrid_refined"},
          {"candidate_set_type", candidate_set_type},
          {"lkh", lkh},
          {"profile", "balanced"},
          {"overrides", {{"refined", refined}}},
          {"runtime", runtime}};
}

// The answer to the request, and the seconds the solve took.
std::pair<json, double> timed_solve(const json& request) {
  const auto t0 = SteadyClock::now();
  json answer = circuva::refined::solve(request, t0, nullptr);
  return {std::move(answer), std::chrono::duration<double>(SteadyClock::now() - t0).count()};
}

// What the LKH executable runs for the planner's parameter file on these points: rounded
// Euclidean distances, DELAUNAY read as ALPHA in space, SEED 1.
engine::TourResult lkh_path_tour(const std::vector<std::vector<double>>& pts, const std::string& candidate_set_type,
                                 const json& lkh) {
  engine::Problem p;
  p.n = static_cast<int>(pts.size());
  const bool space = pts[0].size() == 3;
  p.metric = space ? engine::Metric::EUC_3D : engine::Metric::EUC_2D;
  for (const auto& c : pts) {
    p.x.push_back(c[0]);
    p.y.push_back(c[1]);
    if (space) p.z.push_back(c[2]);
  }
  engine::SearchParams sp;
  sp.move_type = lkh.value("move_type", 5);
  sp.patching_c = lkh.value("patching_c", 1), sp.patching_a = lkh.value("patching_a", 1);
  sp.runs = lkh.value("runs", 1);
  sp.max_trials = lkh.value("max_trials", 1);
  sp.max_candidates = lkh.value("max_candidates", 5);
  sp.initial_period = lkh.value("initial_period", 100);
  sp.popmusic_solutions = lkh.value("popmusic_solutions", 50);
  const bool delaunay = candidate_set_type == "DELAUNAY" || candidate_set_type == "DELAUNAY PURE";
  sp.candidate_type = candidate_set_type == "ALPHA" || (space && delaunay) ? engine::CandidateType::ALPHA
                      : candidate_set_type == "POPMUSIC"                   ? engine::CandidateType::POPMUSIC
                                                                           : engine::CandidateType::DELAUNAY;
  sp.seed = 1;
  return engine::solve_tsp(p, sp);
}

TEST(RefinedHybrid, SeedIsTheLkhPathsTourAndTheAnswerIsNoLonger) {
  struct Case {
    const char* name;
    int n, dims;
    bool clustered;
    const char* candidate_set_type;
    json lkh;
    int lkh_workers;
  };
  const Case cases[] = {
      {"planner defaults, a worker to spare", 200, 2, false, "DELAUNAY", json::object(), 2},
      {"clustered, alpha, two runs of 20 trials", 240, 2, true, "ALPHA", {{"runs", 2}, {"max_trials", 20}}, 1},
      {"points in space, 3-opt", 150, 3, false, "DELAUNAY", {{"move_type", 3}}, 2},
      {"popmusic candidates", 220, 2, true, "POPMUSIC", {{"max_candidates", 6}, {"initial_period", 50}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pts = make_points(c.n, c.dims, c.clustered, static_cast<unsigned>(c.n));
    const double budget = 30;
    const json request = hybrid_request(pts, c.candidate_set_type, c.lkh,
                                        {{"seed", 1}, {"max_seconds", budget}, {"workers", {{"lkh", c.lkh_workers}}}},
                                        {{"iterations", 10}});
    const json answer = circuva::refined::solve(request, SteadyClock::now(), nullptr);
    const auto route = answer.at("route_indices").get<std::vector<int>>();
    ASSERT_TRUE(is_permutation(route, pts.size()));
    const auto scale = static_cast<double>(answer.at("scale").get<int64_t>());
    const json& diagnostics = answer.at("diagnostics");
    ASSERT_NE(diagnostics.at("stop_reason"), "deadline") << "the budget must leave the search to its own limits";

    const engine::TourResult reference = lkh_path_tour(pts, c.candidate_set_type, c.lkh);
    EXPECT_EQ(diagnostics.at("lkh_seed_cost_scaled").get<int64_t>(),
              std::llround(exact_length(pts, reference.tour) * scale));
    const int64_t cost = answer.at("cost_scaled").get<int64_t>();
    EXPECT_EQ(cost, std::llround(exact_length(pts, route) * scale));
    EXPECT_LE(cost, diagnostics.at("lkh_seed_cost_scaled").get<int64_t>());
    EXPECT_LT(answer.at("elapsed_seconds").get<double>(), budget);

    const json again = circuva::refined::solve(request, SteadyClock::now(), nullptr);
    EXPECT_EQ(again.at("route_indices"), answer.at("route_indices")) << "the same seed gives the same tour";
  }
}

TEST(RefinedHybrid, ASeedThatFinishesEarlyJoinsThePopulation) {
  // A population that converges after a generation without a new best, and a seed of many
  // trials that finishes long before the budget: with a worker for the seed, every run takes it
  // in before it ends; on one worker it is the first member instead.
  const auto pts = make_points(200, 2, true, 7);
  const double budget = 30;
  for (int lkh_workers : {1, 2}) {
    SCOPED_TRACE(lkh_workers);
    const json request =
        hybrid_request(pts, "DELAUNAY", {{"max_trials", 100}},
                       {{"seed", 3}, {"max_seconds", budget}, {"workers", {{"lkh", lkh_workers}, {"run", 2}}}},
                       {{"no_improvement_limit", 1}, {"restarts", 0}, {"beam_width", 2}});
    const auto [answer, took] = timed_solve(request);
    const auto route = answer.at("route_indices").get<std::vector<int>>();
    ASSERT_TRUE(is_permutation(route, pts.size()));
    const json& diagnostics = answer.at("diagnostics");
    ASSERT_EQ(diagnostics.at("stop_reason"), "no_improvement_limit");
    EXPECT_EQ(diagnostics.at("lkh_seed_joins").get<int>(), lkh_workers > 1 ? diagnostics.at("runs").get<int>() : 0);
    const auto scale = static_cast<double>(answer.at("scale").get<int64_t>());
    const int64_t cost = answer.at("cost_scaled").get<int64_t>();
    EXPECT_EQ(cost, std::llround(exact_length(pts, route) * scale));
    EXPECT_LE(cost, diagnostics.at("lkh_seed_cost_scaled").get<int64_t>());
    EXPECT_LT(took, budget);

    const json again = circuva::refined::solve(request, SteadyClock::now(), nullptr);
    EXPECT_EQ(again.at("route_indices"), answer.at("route_indices")) << "the same seed gives the same tour";
  }
}

TEST(RefinedHybrid, KeepsItsBudgetWhenTheSeedCannotFinish) {
  // Thousands of kicked trials on 3,000 points take far longer than the budget.
  const auto pts = make_points(3000, 2, false, 11);
  const double budget = 1.0;
  for (int lkh_workers : {1, 2}) {
    SCOPED_TRACE(lkh_workers);
    const json request = hybrid_request(pts, "DELAUNAY", {{"max_trials", 3000}},
                                        {{"max_seconds", budget}, {"workers", {{"lkh", lkh_workers}}}}, json::object());
    const auto [answer, took] = timed_solve(request);
    const auto route = answer.at("route_indices").get<std::vector<int>>();
    ASSERT_TRUE(is_permutation(route, pts.size()));
    const json& diagnostics = answer.at("diagnostics");
    EXPECT_LE(diagnostics.at("lkh_seed_seconds").get<double>(), budget);
    EXPECT_LE(answer.at("cost_scaled").get<int64_t>(), diagnostics.at("lkh_seed_cost_scaled").get<int64_t>());
    // Slack for a busy machine; a seed that ignored the budget would run for many seconds.
    EXPECT_LT(took, budget + 1.0);
  }
}

}  // namespace
