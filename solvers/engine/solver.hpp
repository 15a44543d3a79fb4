// Public entry points of the TSP engine: search parameters, solve_tsp and candidate sets.
#pragma once

#include <algorithm>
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

enum class CandidateType { ALPHA, DELAUNAY, DELAUNAY_PURE, NEAREST_NEIGHBOR, QUADRANT, POPMUSIC };

// How a run builds its first tour. GREEDY: greedy matching on the candidate edges, fragments
// joined along a space-filling curve. NEAREST_NEIGHBOR and WALK go from node to node along
// candidate edges (the nearest, resp. a random unvisited one; the nearest unvisited node when
// none is left). SPACE_FILLING_CURVE: the nodes in Hilbert-curve order.
enum class InitialTourAlgorithm { GREEDY, NEAREST_NEIGHBOR, WALK, SPACE_FILLING_CURVE };

struct SearchParams {
  // Strength of one local-search chain: 2 = 2-opt steps only, 3 = 2-opt and 3-opt steps,
  // 4 and 5 (and above): sequential 4- resp. 5-opt steps (see kopt_moves).
  int move_type = 5;
  int max_trials = 0;  // kicked trials per run (the first is the descent); 0: n
  int runs = 1;        // independent runs; the best tour is kept
  CandidateType candidate_type = CandidateType::ALPHA;
  int max_candidates = 5;
  int initial_period = 0;       // subgradient period for alpha candidates; 0: n/2
  int popmusic_solutions = 50;  // quick tours whose edges form POPMUSIC candidates
  // Symmetric k-opt steps (MOVE_TYPE 4 and 5): an improving move whose added edges leave
  // several cycles is joined into one tour by up to patching_c simple patches (two-edge
  // exchanges) and patching_a alternating ones (three-edge exchanges), at most 4 together; the
  // double-bridge search (nonsequential_moves) stays as well.
  int patching_c = 0, patching_a = 0;
  uint64_t seed = 1;
  // Fine control of the search (LKH-3's keywords of the same names).
  int kicks = 1;                    // double-bridge kicks per trial
  int kick_type = 0;                // k-swap kick: 0 or 4 a double bridge, k > 4 turns k - 1 segments
  int kick_segment = 0;             // longest segment of a kick, in nodes; 0: the engine's choice
  int max_swaps = 0;                // most steps of one chain; 0: the engine's own bound
  int max_breadth = 0;              // cap on the backtracking breadth of every level; 0: none
  bool backtracking = false;        // repairs after a kick search with the first descent's breadth
  bool restricted_search = false;   // a trial's moves start only on edges the kept tour lacks
  int subsequent_move_type = 0;     // move type of the chain steps after the first; 0: move_type
  bool nonsequential_moves = true;  // double-bridge search after the chains
  // Symmetric problems with MOVE_TYPE 4 or 5: every chain step is a sequential k-opt move
  // (k up to MOVE_TYPE) searched as a whole; false: 2- and 3-opt steps with deeper backtracking.
  bool kopt_moves = true;
  std::optional<InitialTourAlgorithm> initial_tour_algorithm;  // absent: the engine's choice
  std::vector<int> initial_tour;                               // 0-based permutation: the first run starts from it
  std::optional<int64_t> optimum;                              // the search stops as soon as a tour this good is found
  int precision = 100;                                         // reported alpha values are alpha times this
  bool subgradient = true;                                     // false: alpha-nearness without node penalties
  int ascent_candidates = 0;           // neighbours per node of the ascent's sparse graph; 0: default
  std::optional<double> excess;        // drop candidates whose alpha exceeds excess * |lower bound|
  int popmusic_max_neighbors = 8;      // base neighbours of the quick tours of POPMUSIC candidates
  int popmusic_trials = 0;             // kicked trials on each quick tour
  bool popmusic_initial_tour = false;  // the first run starts from the best quick tour
  // Small asymmetric problems get a bounded number of extra kicks after the first descent (not
  // counted as trials). Callers that run many small solves, like the mTSP route searches, turn
  // it off.
  bool deep_asymmetric_descent = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // hard stop (time limit)
  // A caller's budget: stops the search like `deadline`, but does not shape it as a time limit
  // does (shorter kicks, paced trials, a shorter ascent period); only when little time is left
  // does it take the same shortcuts (a quick start tour, a cut ascent, cheaper candidates).
  std::optional<std::chrono::steady_clock::time_point> cutoff;
  // The earlier of deadline and cutoff.
  std::optional<std::chrono::steady_clock::time_point> stop_time() const {
    if (deadline && cutoff) return std::min(*deadline, *cutoff);
    return deadline ? deadline : cutoff;
  }
  const std::atomic<bool>* stop = nullptr;  // set on SIGTERM
  // Called whenever the best tour so far improves (tour: 0-based permutation of all n nodes).
  std::function<void(const std::vector<int>& tour, int64_t cost)> on_improvement;
  // A single-tour search (solve_tsp above 7 nodes) also says, right after on_improvement, where
  // it found that tour: the run (1-based) and the run's trial (1-based, trial 1 being the run's
  // first descent; 0 for a tour before it, such as a space-filling-curve or the start tour).
  std::function<void(int run, int trial, int64_t cost)> on_run_improvement;
  // Called once the subgradient ascent of alpha candidates has ended (symmetric problems only),
  // with the penalties the search goes on with (per node, in cost units) and the ascent's best
  // bound W: the least penalised 1-tree on the graph the ascent worked on, less twice the
  // penalties. That graph is sparse on large inputs, where W is then no proven bound (see
  // bound.hpp for one).
  std::function<void(const std::vector<double>& penalties, double bound)> on_ascent;
  std::function<void(const std::string& line)> log;  // progress lines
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
