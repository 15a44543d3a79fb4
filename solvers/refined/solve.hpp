// The "solve-json" command: reads the solve request, runs the refined search and builds the
// success answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvers/engine/population.hpp"
#include "solvers/engine/solver.hpp"
#include "solvers/refined/settings.hpp"

namespace circuva::refined {

// The population search's parameters from resolved settings (no deadline or initial tour).
engine::PopulationParams population_params(const Settings& s);

// The request's "lkh" parameters (defaults where the request lacks one).
struct LkhParams {
  int move_type = 5, patching_c = 1, patching_a = 1, runs = 1, max_trials = 1, max_candidates = 5, initial_period = 100,
      popmusic_solutions = 50;
};

// An LKH-style run of the engine as the LKH executable makes it for the same parameters:
// `l.runs` runs shared among runtime.workers.lkh threads (seeds seed, seed+1, ...), the best tour
// kept. The first thread's solve is the executable's and ends only at `deadline`; the others
// also end at `helpers_deadline`.
// `hooks` (may be null): its on_improvement and on_ascent are given to every thread's solve.
engine::TourResult lkh_style_run(const engine::Problem& p, const LkhParams& l, const std::string& candidate_set_type,
                                 const Settings& s, std::chrono::steady_clock::time_point deadline,
                                 const std::atomic<bool>* stop,
                                 std::optional<std::chrono::steady_clock::time_point> helpers_deadline = std::nullopt,
                                 const engine::SearchParams* hooks = nullptr);

struct LkhSeed {
  LkhParams params;
  std::string candidate_set_type;
  // The problem the LKH path would solve (same nodes, its own distances); absent: the search's.
  std::optional<engine::Problem> problem = std::nullopt;
};

struct SearchRun {
  engine::PopulationResult result;
  std::optional<engine::TourResult> lkh_seed;  // hybrid mode: the seeding run's tour
  double lkh_seconds = 0;
  double time_to_best_seconds = 0;  // from `started` until the answer's tour was found
};

// The search of a solve: the population search, in hybrid mode (`hybrid` set) with an LKH-style
// run that goes on to its end while the time to `deadline` allows (its extra threads until
// lkh_cooperation.seed_time_share of the time from `started`). With more than one runtime.workers.lkh
// the seed runs on its own thread next to the population search, which takes it in as a member
// where a run would end by its limits; with one, the seed runs first and is the population's first
// member. The answer is no worse than the seed.
// What a search tells while it runs (from its threads, concurrently; either may be empty).
struct SearchReports {
  // A new best tour and its cost on the search's problem p (also for the seed's tours).
  std::function<void(const std::vector<int>& tour, int64_t cost)> improvement;
  // An ascent's node penalties, in units of the points' coordinates.
  std::function<void(const std::vector<double>& penalties)> ascent;
  double units = 1;  // p's cost units per unit of the points' coordinates
};

SearchRun run_search(const engine::Problem& p, const Settings& s, const std::optional<LkhSeed>& hybrid,
                     std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point deadline,
                     const std::atomic<bool>* stop, const SearchReports* reports = nullptr);

// Throws ProtocolError for a refused request. The time budget counts from `started` (when the
// request had arrived). `stop` (may be null) ends the search early with its best tour (the answer
// then says "stopped_early"). Beside the search, the 1-tree bound on the exact distances with the
// ascent's penalties is computed (up to engine::ONE_TREE_BOUND_MAX_NODES points) and answered as
// "lower_bound" when it is ready within EXACT_BOUND_WAIT seconds of the search's end. With
// `progress`, new best tours and the bound are written there as JSON lines (ProgressReporter).
// Up to engine::HELD_KARP_MAX_NODES points no search runs: the answer is the optimum on the exact
// distances, its length the lower bound, and diagnostics.end_reason "exact".
inline constexpr double EXACT_BOUND_WAIT = 1.0;
nlohmann::json solve(const nlohmann::json& request, std::chrono::steady_clock::time_point started,
                     const std::atomic<bool>* stop, std::FILE* progress = nullptr);

// Solves a fixed small instance and checks the tour; the "--self-check" answer's "checks".
nlohmann::json self_check();

}  // namespace circuva::refined
