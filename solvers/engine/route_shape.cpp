/*
 * Turns an open-route request into a closed-tour problem by adding one extra node n whose edges
 * are free where the path may end and blocked elsewhere, then turns a tour of that problem back
 * into a route. open_route_problem (integer costs) and open_route_distances (floating distances)
 * build the (n + 1)-node matrix once check_shape has rejected bad shapes, and open_route_from_tour
 * cuts the solved tour at the extra node. tour_from, follows_shape and route_cost list, check and
 * price routes of either shape.
 */
#include "solvers/engine/route_shape.hpp"

#include <algorithm>
#include <stdexcept>

namespace circuva::engine {

namespace {

// Both matrix builders call this first, so the code after it can rely on an open shape, n >= 2 and
// distinct in-range ends.
void check_shape(int n, const RouteShape& shape) {
  if (!shape.open()) throw std::invalid_argument("route shape: a closed tour needs no extra node");
  if (n < 2) throw std::invalid_argument("route shape: an open route needs at least 2 nodes");
  auto in_range = [n](const std::optional<int>& v) { return !v || (*v >= 0 && *v < n); };
  if (!in_range(shape.start) || !in_range(shape.end)) throw std::invalid_argument("route shape: end out of range");
  if (shape.start && shape.end && *shape.start == *shape.end)
    throw std::invalid_argument("route shape: an open route cannot start where it ends");
}

// Whether node x may be next to the extra node: as the path's first node (`first`) or its last.
bool may_end(int x, const RouteShape& shape, bool first) {
  const std::optional<int>& fixed = first ? shape.start : shape.end;
  return !fixed || *fixed == x;
}

// Symmetric problems: node x may take either of the path's ends.
bool may_end_either(int x, const RouteShape& shape) {
  if (!shape.start && !shape.end) return true;
  return (shape.start && *shape.start == x) || (shape.end && *shape.end == x);
}

}  // namespace

ShapedProblem open_route_problem(const Problem& p, const RouteShape& shape) {
  const int n = p.n;
  check_shape(n, shape);
  const int m = n + 1;
  ShapedProblem out;
  out.symmetric = p.is_symmetric();
  Problem& q = out.problem;
  q.n = m;
  q.metric = Metric::EXPLICIT;
  q.matrix.assign(static_cast<size_t>(m) * m, 0);
  int64_t largest = 0;
  for (int i = 0; i < n; ++i) {
    int64_t* row = q.matrix.data() + static_cast<size_t>(i) * m;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      // For a symmetric problem row j < i was already filled, so the lower triangle copies it
      // instead of calling cost again.
      row[j] = out.symmetric && j < i ? q.matrix[static_cast<size_t>(j) * m + i] : p.cost(i, j);
      largest = std::max(largest, row[j]);
    }
  }
  // With a largest edge of 10, blocked is 21, more than any two matrix edges together.
  out.blocked = 2 * largest + 1;
  for (int x = 0; x < n; ++x) {
    int64_t to_extra, from_extra;
    if (out.symmetric) {
      // One cost serves both directions: in the symmetric case a node beside the extra node may
      // become either end of the path.
      to_extra = from_extra = may_end_either(x, shape) ? 0 : out.blocked;
    } else {
      // The arc x -> extra leaves the path, so it is free only where x may be the last node; extra
      // -> x is free only where x may be the first.
      to_extra = may_end(x, shape, false) ? 0 : out.blocked;
      from_extra = may_end(x, shape, true) ? 0 : out.blocked;
    }
    q.matrix[static_cast<size_t>(x) * m + n] = to_extra;
    q.matrix[static_cast<size_t>(n) * m + x] = from_extra;
  }
  // With one fixed end of a symmetric problem the other end's edge is always a blocked one.
  if (out.symmetric && (shape.start.has_value() != shape.end.has_value())) out.fixed_cost = out.blocked;
  return out;
}

std::vector<double> open_route_distances(int n, const std::vector<double>& d, const RouteShape& shape) {
  check_shape(n, shape);
  if (d.size() != static_cast<size_t>(n) * static_cast<size_t>(n))
    throw std::invalid_argument("route shape: the distance matrix must have n * n entries");
  const int m = n + 1;
  std::vector<double> out(static_cast<size_t>(m) * m, 0.0);
  double largest = 0;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const double v = d[static_cast<size_t>(i) * n + j];
      // Only d[i][j] with i < j is read and written to both cells, so the result is symmetric even
      // when d is not.
      out[static_cast<size_t>(i) * m + j] = out[static_cast<size_t>(j) * m + i] = v;
      largest = std::max(largest, v);
    }
  const double blocked = 2 * largest + 1;
  // Both directions share one cost from may_end_either, since this matrix is always symmetric.
  for (int x = 0; x < n; ++x)
    out[static_cast<size_t>(x) * m + n] = out[static_cast<size_t>(n) * m + x] =
        may_end_either(x, shape) ? 0.0 : blocked;
  return out;
}

std::vector<int> open_route_from_tour(const std::vector<int>& tour, const RouteShape& shape, bool symmetric) {
  const int extra = static_cast<int>(tour.size()) - 1;
  // The extra node is numbered size - 1; an empty tour (extra = -1) or one without that node is
  // rejected.
  const auto at = std::find(tour.begin(), tour.end(), extra);
  if (extra < 0 || at == tour.end()) throw std::invalid_argument("route shape: the tour lacks the extra node");
  // The nodes after the extra one, then those before it, give the path in tour order without the
  // extra node: tour [2, 3, 0, 1] with extra 3 yields [0, 1, 2].
  std::vector<int> route(at + 1, tour.end());
  route.insert(route.end(), tour.begin(), at);
  if (symmetric && !route.empty()) {
    // The second test in each condition keeps a route already in place from being reversed.
    const bool start_last = shape.start && route.back() == *shape.start && route.front() != *shape.start;
    const bool end_first = !shape.start && shape.end && route.front() == *shape.end && route.back() != *shape.end;
    if (start_last || end_first) std::reverse(route.begin(), route.end());
  }
  // A tour with more blocked edges than the shape needs (a search cut short): the fixed ends are
  // moved into place, so that the route is always one of the shape.
  auto move_to = [&route](int node, bool first) {
    route.erase(std::find(route.begin(), route.end(), node));
    route.insert(first ? route.begin() : route.end(), node);
  };
  // The start is placed first and the end after it; when the two differ, moving the end to the
  // back leaves the front node where it is.
  if (shape.start && route.front() != *shape.start) move_to(*shape.start, true);
  if (shape.end && route.back() != *shape.end) move_to(*shape.end, false);
  return route;
}

std::vector<int> tour_from(const std::vector<int>& tour, int start) {
  std::vector<int> out(tour);
  const auto at = std::find(out.begin(), out.end(), start);
  // A start not found in the tour leaves the copy unchanged.
  if (at != out.end()) std::rotate(out.begin(), at, out.end());
  return out;
}

bool follows_shape(const std::vector<int>& route, int n, const RouteShape& shape) {
  // An empty route never passes, so the reads of front and back below always find a node.
  if (static_cast<int>(route.size()) != n || n == 0) return false;
  std::vector<char> seen(n, 0);
  for (int v : route) {
    if (v < 0 || v >= n || seen[v]) return false;
    seen[v] = 1;
  }
  if (shape.start && route.front() != *shape.start) return false;
  // A closed shape ignores end; only its start is checked.
  if (shape.open() && shape.end && route.back() != *shape.end) return false;
  return true;
}

int64_t route_cost(const Problem& p, const std::vector<int>& route, const RouteShape& shape) {
  int64_t total = 0;
  for (size_t k = 0; k + 1 < route.size(); ++k) total += p.cost(route[k], route[k + 1]);
  // The closing edge is added only for a closed shape, and a one-node route costs 0.
  if (!shape.open() && route.size() > 1) total += p.cost(route.back(), route.front());
  return total;
}

}  // namespace circuva::engine
