// Routes other than a closed tour on the closed-tour engine: an open path through every node,
// with free or fixed ends. One extra node (number n, "outside the route") joins the path's
// ends; edges to it cost nothing where the node may end the path and `blocked` elsewhere, so
// that the shortest tour through the n + 1 nodes, cut at the extra node, is the shortest path
// of the shape.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "solvers/engine/problem.hpp"

namespace circuva::engine {

struct RouteShape {
  bool return_to_start = true;  // a closed tour; `start` only says where it is listed from
  std::optional<int> start;     // 0-based node the route begins at
  std::optional<int> end;       // 0-based node an open route ends at
  bool open() const { return !return_to_start; }
};

// The closed tour through the nodes of an open route plus the extra node.
struct ShapedProblem {
  Problem problem;         // n + 1 nodes, an explicit matrix; node n is the extra node
  int64_t blocked = 0;     // cost of an edge to the extra node where none may be taken
  int64_t fixed_cost = 0;  // the extra node's edges in every tour of the shape (blocked or 0)
  bool symmetric = true;   // the route may be read in either direction
};

// For a symmetric problem the edges node–extra cost 0 at the nodes that may end the path (both
// fixed ends, the one fixed end, or every node when none is fixed) and `blocked` = twice the
// largest edge plus one at the others: a tour with more blocked edges than it must have is never
// the shortest, so the shortest tour is the shortest path plus fixed_cost. For an asymmetric
// matrix the arc x -> extra is 0 where x may end the path, extra -> x is 0 where x may start it,
// the others `blocked`. The costs are p.cost(i, j) as the engine computes them. Throws
// std::invalid_argument for a closed shape, fewer than 2 nodes, an end out of range or
// start == end.
ShapedProblem open_route_problem(const Problem& p, const RouteShape& shape);

// The same on floating-point distances d (an n x n row-major matrix, read as symmetric: only
// d[i][j] with i < j), for the programme of held_karp.hpp: an (n + 1) x (n + 1) matrix.
std::vector<double> open_route_distances(int n, const std::vector<double>& d, const RouteShape& shape);

// The open route of a tour through the n + 1 nodes: the nodes after the extra one, in tour order,
// turned round (when `symmetric`) so that a fixed start comes first or else a fixed end last. A
// tour that takes more blocked edges than it must (one cut short) gets its fixed ends moved into
// place: the route always has the shape.
std::vector<int> open_route_from_tour(const std::vector<int>& tour, const RouteShape& shape, bool symmetric = true);

// A closed tour listed from `start` (the same cyclic order).
std::vector<int> tour_from(const std::vector<int>& tour, int start);

// Whether `route` visits each of the n nodes once and honours the shape's fixed ends.
bool follows_shape(const std::vector<int>& route, int n, const RouteShape& shape);

// The route's cost: its edges, and the closing one when the shape returns to the start.
int64_t route_cost(const Problem& p, const std::vector<int>& route, const RouteShape& shape);

}  // namespace circuva::engine
