// Public entry points of the TSP engine: search parameters, solve_tsp and candidate sets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solvers/engine/problem.hpp"

namespace circuva::engine {

enum class CandidateType { Alpha, Delaunay, DelaunayPure, NearestNeighbor, Quadrant, Popmusic };

struct SearchParams {
  // Strength of one local-search chain: 2 = 2-opt steps only, 3 = 2-opt and 3-opt steps,
  // 4 and 5 (and above) add backtracking over the first 2 resp. 6 chain levels.
  int move_type = 5;
  int max_trials = 0;           // kicked trials per run (the first is the descent); 0: n
  int runs = 1;                 // independent runs; the best tour is kept
  CandidateType candidate_type = CandidateType::Alpha;
  int max_candidates = 5;
  int initial_period = 0;       // subgradient period for alpha candidates; 0: n/2
  int popmusic_solutions = 50;  // quick tours whose edges form POPMUSIC candidates
  // Accepted for compatibility; the search always looks for segment-limited double bridges
  // (the non-sequential moves that patching would otherwise provide).
  int patching_c = 0, patching_a = 0;
  uint64_t seed = 1;
  // Small asymmetric problems get a bounded number of extra kicks after the first descent (not
  // counted as trials). Callers that run many small solves, like the mTSP route searches, turn
  // it off.
  bool deep_asymmetric_descent = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // hard stop (time limit)
  const std::atomic<bool>* stop = nullptr;                          // set on SIGTERM
  // Called whenever the best tour so far improves (tour: 0-based permutation of all n nodes).
  std::function<void(const std::vector<int>& tour, int64_t cost)> on_improvement;
  std::function<void(const std::string& line)> log;                // progress lines
};

struct TourResult {
  std::vector<int> tour;  // 0-based permutation of all n nodes
  int64_t cost = 0;
};

// Solves the (symmetric or asymmetric) TSP. Always returns a valid tour, also when the deadline
// has already passed or the stop flag is set (then the construction tour, or the best so far).
TourResult solve_tsp(const Problem&, const SearchParams&);

// Candidate sets as the search uses them, for CANDIDATE_FILE output: per node, a list of
// (neighbour, value) with value the alpha-nearness times 100 (Alpha and Delaunay) or the rank in
// the list (other types). For an asymmetric problem, the list of city i holds its successors.
std::vector<std::vector<std::pair<int, int64_t>>> build_candidates(const Problem&, const SearchParams&);

}  // namespace circuva::engine
