// Population search for symmetric problems: a small set of locally optimal tours improved by
// partition crossover (a child keeps the edges its parents share and takes, region by region,
// the cheaper parent's edges where they differ), Lin-Kernighan descent from the nodes the
// crossover changed, kicked trials on every child, kicks of the whole population when it stalls,
// and restarts around the best tour when a run has converged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "solvers/engine/problem.hpp"
#include "solvers/engine/solver.hpp"

namespace circuva::engine {

// A tour that another thread finishes while the search runs (the hybrid mode's LKH-style seed).
// Each run takes it as a member where it would otherwise end by its own limits: a fixed point
// of its course, so that the search stays deterministic for a seed.
class LateMember {
 public:
  // Hands the tour over (empty: there will be none). Called once.
  void deliver(std::vector<int> tour);
  // The delivered tour, waiting for it until the deadline or the stop flag; empty if none came.
  std::vector<int> wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                        const std::atomic<bool>* stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ready_;
  bool delivered_ = false;
  std::vector<int> tour_;
};

// The convergence rule of PopulationParams::end_when_converged.
inline constexpr int CONVERGENCE_MAX_NODES = 500;
inline constexpr int CONVERGENCE_ONE_ROUND_NODES = 400;
inline constexpr int CONVERGENCE_MIN_SPAN = 10;

struct PopulationParams {
  int population = 8;             // tours kept per run (at least 2)
  int runs = 1;                   // independent runs (seeds seed, seed+1, ...); best kept
  int max_generations = 0;        // per run; 0: no limit
  int no_improvement_limit = 40;  // a run ends after this many generations without a new best
  int stall_generations = 10;     // generations without a new best before the population is kicked
  int restarts = 0;               // times a run that reached no_improvement_limit starts again around its best
  int children_per_generation = 1;
  int trials_per_child = 50;             // kicked trials on each child (per 1,000 nodes above 1,000)
  double initial_trials_per_node = 1.0;  // kicked trials for each initial tour, per node
  // > 0: every initial tour but the first is the first one kicked (this many kicks per node)
  // and descended again; 0: each is constructed and descends on its own.
  double initial_kicks_per_node = 0.1;
  double acceptance_tolerance = 0.0;  // a child within this fraction of the worst tour may replace it
  // A run ends once it has evidently converged, before its restarts are spent: below
  // CONVERGENCE_MAX_NODES nodes, when its last restarts (one below CONVERGENCE_ONE_ROUND_NODES,
  // else two in a row) found no new best. Small tours also end a round sooner: after
  // max(CONVERGENCE_MIN_SPAN, n / 3) generations without a new best when that is below
  // no_improvement_limit. false: every run spends its restarts and no_improvement_limit as set.
  bool end_when_converged = true;
  // Local search and candidate set (the fields of SearchParams that the search reads).
  int move_type = 5;
  CandidateType candidate_type = CandidateType::ALPHA;
  int max_candidates = 5;
  int initial_period = 0;
  int popmusic_solutions = 50;
  uint64_t seed = 1;
  int run_workers = 1;                      // threads for independent runs
  int batch_workers = 1;                    // threads for building a run's initial tours
  std::vector<int> initial_tour;            // when set (a permutation), the first member of every run
  const LateMember* late_member = nullptr;  // when set, joins every run before it ends
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* stop = nullptr;
  // Called with a tour (0-based permutation) shorter than every one reported before: initial
  // tours as they are built, new bests of the generations, a late member that is one. Runs and
  // the threads that build initial tours call it concurrently, so it must be thread-safe; two
  // calls that overlap may arrive out of order, so a caller keeps the shortest.
  std::function<void(const std::vector<int>& tour, int64_t cost)> on_improvement;
  // As SearchParams::on_ascent, for the candidate set the runs share.
  std::function<void(const std::vector<double>& penalties, double bound)> on_ascent;
};

struct PopulationStats {
  int runs = 0;
  int generations = 0;   // over all runs
  int improvements = 0;  // new best tours found by the generations
  int crossovers = 0;    // children that took at least one region from the second parent
  int regions_taken = 0;
  int assemblies = 0;  // children of edge-assembly crossover (when partition crossover took nothing)
  int population_kicks = 0;
  int restarts = 0;
  int late_members = 0;  // runs that took the late member in
  uint64_t trials = 0;
  int64_t initial_best_cost = 0;  // best tour of the initial populations
  double candidates_seconds = 0;
  double initial_seconds = 0;  // until the first run's population was complete
  double time_to_best_seconds = 0;
  // "deadline", "no_improvement_limit" (restarts spent), "converged" (end_when_converged),
  // "max_generations"
  std::string stop_reason;
};

struct PopulationResult {
  std::vector<int> tour;  // 0-based permutation of all n nodes
  int64_t cost = 0;
  PopulationStats stats;
};

// Solves a symmetric problem (asymmetric ones and problems of up to 7 nodes go to solve_tsp).
// Always returns a valid tour, also when the deadline has passed before the search began.
// Deterministic for a seed when neither the deadline nor the stop flag ends the search (and a
// late member, if any, brings the same tour).
PopulationResult solve_population(const Problem&, const PopulationParams&);

}  // namespace circuva::engine
