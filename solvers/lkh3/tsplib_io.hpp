// TSPLIB problem files, LKH parameter files, and the files the solver writes back
// (tour, mTSP solution, candidate set). Parsing and formatting work on strings; only the
// read_*/write_* helpers touch the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solvers/engine/mtsp.hpp"
#include "solvers/engine/problem.hpp"
#include "solvers/engine/solver.hpp"

namespace circuva::lkh3 {

// Any fault in an input file; the message names the fault (and the line, where there is one).
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Limits that keep every tour cost inside 64-bit integers.
inline constexpr double MAX_COORDINATE = 1e9;
inline constexpr int64_t MAX_WEIGHT = 1'000'000'000'000LL;  // |explicit edge weight|

struct ProblemFile {
  std::string name;
  std::string type;              // "TSP" or "ATSP"
  std::string edge_weight_type;  // upper case, as read
  std::string edge_weight_format;
  int vehicles = 0;         // VEHICLES / SALESMEN header; 0 when absent
  std::vector<int> depots;  // 0-based node indices of DEPOT_SECTION
  engine::Problem problem;
};

// Throws InputError.
ProblemFile parse_problem(std::string_view text);

struct Parameters {
  bool special = false;
  std::string problem_file;
  std::string output_tour_file;
  std::string candidate_file;
  std::string mtsp_solution_file;
  std::optional<engine::MtspObjective> mtsp_objective;
  std::optional<int> salesmen;
  std::optional<int> mtsp_min_size;
  std::optional<int> mtsp_max_size;
  int move_type = 5;
  std::optional<int> patching_c;  // absent: see patching_c_for_search
  std::optional<int> patching_a;  // absent: see patching_a_for_search
  int runs = 10;
  int popmusic_solutions = 50;
  std::optional<engine::CandidateType> candidate_set_type;
  std::optional<int> max_candidates;
  std::optional<int> initial_period;
  std::optional<int> max_trials;
  std::optional<double> time_limit;  // seconds
  int trace_level = 1;
  uint64_t seed = 1;

  // Further keywords of LKH-3 parameter files that the engine acts on (see README.md).
  std::optional<int> depot;  // 1-based node id; overrides the problem file's DEPOT_SECTION
  std::string tour_file;     // a second copy of the best tour
  std::string initial_tour_file;
  std::optional<engine::InitialTourAlgorithm> initial_tour_algorithm;
  std::optional<int> kicks;
  std::optional<int> kick_type;
  std::optional<int> max_swaps;
  std::optional<int> max_breadth;
  std::optional<int64_t> optimum;
  bool stop_at_optimum = true;
  std::optional<int> precision;
  std::optional<int> scale;
  std::optional<double> excess;
  std::optional<bool> gain23;
  std::optional<bool> backtracking;
  std::optional<bool> restricted_search;
  std::optional<bool> subgradient;
  std::optional<int> ascent_candidates;
  std::optional<int> subsequent_move_type;
  std::optional<int> nonsequential_move_type;
  std::optional<int> popmusic_max_neighbors;
  std::optional<int> popmusic_trials;
  std::optional<bool> popmusic_initial_tour;
  std::optional<double> total_time_limit;  // seconds; the smaller of the two limits applies
  // LKH-3 keywords that are read and not acted on, in file order (one note line each).
  std::vector<std::string> not_acted_on;
};

// Throws InputError (unknown keyword, bad value, missing PROBLEM_FILE).
Parameters parse_parameters(std::string_view text);

// PATCHING_C as the search uses it: the given value; without one, 1 for a single tour under a
// time limit (one simple patch per k-opt step pays for its time there) and 0 otherwise.
int patching_c_for_search(const Parameters& p, bool mtsp);

// PATCHING_A as the search uses it: the given value; without one, 0 for a single tour under a
// time limit (with the simple patch there, an alternating one costs more trials than it is
// worth) and 1 otherwise (one alternating patch pays for its time in trials).
int patching_a_for_search(const Parameters& p, bool mtsp);

// A TSPLIB tour file (INITIAL_TOUR_FILE): the 0-based nodes of its TOUR_SECTION, which must
// list each of the `dimension` nodes exactly once. Throws InputError.
std::vector<int> parse_tour(std::string_view text, int dimension);

const char* objective_name(engine::MtspObjective);
const char* candidate_type_name(engine::CandidateType);

// Tour file in TSPLIB format. `tour` holds 0-based ids; it is written 1-based and closed by -1.
// An mTSP tour (depot >= 0) visits the depot once per route. As LKH-3 numbers it, on
// n + m - 1 nodes for m routes, the first visit is written as the depot's id and each later
// one as the next copy of the depot, dimension + 1, dimension + 2, ...; the DIMENSION line
// counts the copies.
std::string format_tour(std::string_view name, const std::vector<int>& tour, int64_t cost, int dimension,
                        int depot = -1);

// One line per route: ids from the depot back to the depot, "(#k)", "Cost: c".
// Routes are 0-based, start at the depot and exclude the closing depot.
std::string format_mtsp_solution(std::string_view name, engine::MtspObjective objective,
                                 const std::vector<std::vector<int>>& routes, const std::vector<int64_t>& costs);

// Dimension line, then per node: id, 0, count, (candidate id, value)..., then -1 and EOF.
std::string format_candidates(const std::vector<std::vector<std::pair<int, int64_t>>>& candidates);

// Whole file into a string; throws InputError naming the path when it cannot be read.
std::string read_text_file(const std::string& path);
// Writes to a temporary file next to `path`, then renames it over `path`, so readers only ever
// see a complete file. Returns false and fills `error` on failure.
bool write_file_atomic(const std::string& path, std::string_view content, std::string* error);

}  // namespace circuva::lkh3
