// Where a route begins and ends: today's closed tour, a closed tour that begins at a chosen
// point, or an open route (a path through every point once) with a free or fixed start and end.
//
// A solver that knows only closed tours solves an open route as a closed tour through one more
// node: the dummy, whose edges cost nothing to the points that may end the path and a prohibitive
// amount to the others. Cutting the tour at the dummy gives the path.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::app {

// An open route is solved on a full table of distances; beyond this many points it takes too much
// memory.
inline constexpr std::size_t OPEN_ROUTE_MAX_POINTS = 5000;

struct RouteShape {
  bool return_to_start = true;
  std::optional<std::size_t> start;  // unique point index
  std::optional<std::size_t> end;    // unique point index; open routes only
  bool sent = false;                 // the request named the shape: the answer echoes it

  bool is_open() const { return !return_to_start; }
  // Nothing to do beyond today's closed tour from wherever the solver began.
  bool is_plain() const { return return_to_start && !start; }
};

// A shape key that cannot be used; its message is the answer's.
class RouteShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "return_to_start", "start_index" and "end_index" of a request (null counts as absent).
// Indices are posted ones; `posted_unique` maps each to its unique point, so a duplicate of a
// fixed point is the fixed point. Throws RouteShapeError for a value that is no boolean or no
// index of a posted point, an end without an open route (unless it is the start), an open
// route that would end where it starts, and fixed ends with several vehicles.
RouteShape read_route_shape(const nlohmann::json& body, const std::vector<std::size_t>& posted_unique,
                            bool several_vehicles);

// A closed tour (each point once) turned to begin at `start`.
std::vector<int> rotated_to(std::vector<int> tour, int start);

// `base` (n x n) with the dummy node n appended for an open route. A symmetric matrix stays
// symmetric: the dummy's edges cost 0 to the points that may end the path and M to the others.
// An asymmetric one: the arc into the dummy costs 0 from the points that may be last, the arc
// out of it 0 to the points that may be first, M otherwise. M exceeds twice the longest edge.
lkh::DistanceMatrix matrix_with_dummy(const lkh::DistanceMatrix& base, const RouteShape& shape, bool symmetric);

// The path of an open route from a tour over n + 1 nodes in which n is the dummy: the tour cut
// at the dummy, turned so that a fixed start comes first and a fixed end last (a symmetric tour
// may run either way). Throws std::invalid_argument when the tour is no such tour or breaks the
// shape.
std::vector<int> path_from_dummy_tour(const std::vector<int>& tour, std::size_t n, const RouteShape& shape,
                                      bool symmetric);

// Whether `route` (a permutation of the unique points) keeps the shape's fixed ends.
bool keeps_shape(const std::vector<int>& route, const RouteShape& shape);

}  // namespace circuva::app
