// Multiple travelling salesmen with one depot: every point besides the depot is served by
// exactly one vehicle, and every vehicle's route starts and ends at the depot.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/engine/problem.hpp"
#include "solvers/engine/solver.hpp"

namespace circuva::engine {

enum class MtspObjective {
  MINSUM,       // total cost of all routes
  MINMAX,       // cost of the longest route, then the total
  MINMAX_SIZE,  // number of stops of the largest route, then the total
};

struct MtspResult {
  // One route per vehicle; each starts at the depot and excludes the closing return to it.
  std::vector<std::vector<int>> routes;
  std::vector<int64_t> route_costs;  // closed cost of each route, depot to depot
};

// Thrown before any search when the limits cannot be met (e.g. more vehicles than points).
struct MtspInfeasible : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Sizes count the points a vehicle serves besides the depot. min_size < 0 means the default 1,
// max_size < 0 means no upper limit. Uses the engine's solve_tsp for the order within a route.
//
// Search effort: params.runs independent runs, each of a fixed number of improvement rounds that
// grows with params.max_trials (so the result is deterministic for a seed); params.deadline and
// params.stop end it early. params.on_improvement, when set, receives every new best solution as
// one tour (the routes concatenated, each beginning with the depot) and its total cost.
MtspResult solve_mtsp(const Problem&, int depot, int salesmen, MtspObjective, int min_size, int max_size,
                      const SearchParams&);

// Effective limits after defaults, and the check behind MtspInfeasible (empty when feasible).
struct MtspLimits {
  int min_size = 1, max_size = 0;
};
MtspLimits mtsp_limits(int n, int salesmen, int min_size, int max_size);
std::string mtsp_infeasibility(int n, int depot, int salesmen, int min_size, int max_size);

// Objective value of a set of routes, compared lexicographically (primary, then total cost).
struct MtspScore {
  int64_t primary = 0;
  int64_t total = 0;
  friend bool operator<(const MtspScore& a, const MtspScore& b) {
    return a.primary != b.primary ? a.primary < b.primary : a.total < b.total;
  }
  friend bool operator==(const MtspScore&, const MtspScore&) = default;
};
MtspScore mtsp_score(const Problem&, const MtspResult&, MtspObjective);

}  // namespace circuva::engine
