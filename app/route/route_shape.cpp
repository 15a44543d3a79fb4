/*
 * Reads a route's shape from the request body and helps solve open paths over a closed-tour
 * solver. The shape is either a closed tour or an open path, with an optional fixed start and end.
 * read_route_shape maps each posted index to its unique point through posted_unique and refuses
 * contradictory input with RouteShapeError. A caller adds a dummy node with matrix_with_dummy,
 * solves a tour over n+1 nodes, and then uses path_from_dummy_tour to cut that tour at the dummy
 * and orient it. keeps_shape is the last check of the result.
 */
#include "app/route/route_shape.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/lenient_json.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;

// The member, or nothing when it is absent or null.
const json* given(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// A posted point's index: a whole number (or the text of one) naming one of the posted points.
std::size_t posted_index(const json& value, const char* key, std::size_t posted) {
  std::optional<int64_t> index;
  if (value.is_number_integer()) {
    index = read_integer_of_number(value);
  } else if (value.is_number_float() && std::isfinite(value.get<double>()) &&
             value.get<double>() == std::floor(value.get<double>())) {
    index = read_integer(value);
  } else if (value.is_string()) {
    index = read_integer(value);
  }
  // Whole-valued floats and numeric text pass, so 2.0 and "2" both give 2; 2.5, negatives and
  // values of at least posted are refused.
  if (!index || *index < 0 || static_cast<std::size_t>(*index) >= posted) {
    throw RouteShapeError(std::string(key) + " must be the index of one of the points, from 0 to " +
                          std::to_string(posted - 1) + ", got " + value.dump() + ".");
  }
  return static_cast<std::size_t>(*index);
}

// Only finite off-diagonal entries count, in absolute value; an empty matrix gives 0.
double longest_edge(const lkh::DistanceMatrix& m) {
  double longest = 0;
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j < m[i].size(); ++j)
      if (i != j && std::isfinite(m[i][j])) longest = std::max(longest, std::abs(m[i][j]));
  return longest;
}

}  // namespace

RouteShape read_route_shape(const json& body, const std::vector<std::size_t>& posted_unique, bool several_vehicles) {
  RouteShape shape;
  const json* back = given(body, "return_to_start");
  const json* start = given(body, "start_index");
  const json* end = given(body, "end_index");
  // contains() also sees null members, so a key sent as null marks the shape as sent even though
  // given() ignores it.
  shape.sent = body.is_object() &&
               (body.contains("return_to_start") || body.contains("start_index") || body.contains("end_index"));
  if (back) {
    if (!back->is_boolean()) throw RouteShapeError("return_to_start must be true or false, got " + back->dump() + ".");
    shape.return_to_start = back->get<bool>();
  }
  if ((start || end) && several_vehicles) {
    throw RouteShapeError(
        "start_index and end_index are not used with several vehicles: every vehicle starts at the depot.");
  }
  const std::size_t posted = posted_unique.size();
  // The index is mapped to its unique point, so two posted duplicates name the same point below.
  if (start) shape.start = posted_unique.at(posted_index(*start, "start_index", posted));
  if (end) shape.end = posted_unique.at(posted_index(*end, "end_index", posted));
  // With a closed tour and an end but no start, start is empty and differs from end, so the
  // request is refused.
  if (shape.return_to_start && shape.end) {
    // A closed tour ends where it begins: an end is only that.
    if (shape.start != shape.end) {
      throw RouteShapeError(
          "end_index needs an open route (return_to_start false): a closed tour ends where it starts.");
    }
    shape.end.reset();
  }
  // Compared after mapping, so two different posted indices of one duplicated point are refused as
  // well.
  if (shape.is_open() && shape.start && shape.start == shape.end) {
    throw RouteShapeError(
        "start_index and end_index name the same point: an open route ends elsewhere (for a round trip leave "
        "return_to_start true).");
  }
  return shape;
}

// A tour without start is returned unchanged.
std::vector<int> rotated_to(std::vector<int> tour, int start) {
  const auto at = std::find(tour.begin(), tour.end(), start);
  if (at != tour.end()) std::rotate(tour.begin(), at, tour.end());
  return tour;
}

lkh::DistanceMatrix matrix_with_dummy(const lkh::DistanceMatrix& base, const RouteShape& shape, bool symmetric) {
  const std::size_t n = base.size();
  // With a longest edge of 10 the penalty is 21, which exceeds any two real edges.
  const double prohibitive = 2 * longest_edge(base) + 1;
  lkh::DistanceMatrix m(n + 1, std::vector<double>(n + 1, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m[i][j] = i == j ? 0.0 : base[i][j];
  const auto free_or = [](const std::optional<std::size_t>& fixed, std::size_t i) { return !fixed || *fixed == i; };
  for (std::size_t i = 0; i < n; ++i) {
    if (symmetric) {
      // Both the start and the end are neighbours of the dummy; with only one of them fixed,
      // the dummy's other neighbour is any point at the same extra cost.
      const bool neighbour =
          (!shape.start && !shape.end) || (shape.start && *shape.start == i) || (shape.end && *shape.end == i);
      m[i][n] = m[n][i] = neighbour ? 0.0 : prohibitive;
    } else {
      // Asymmetric: m[i][n] is the edge from i into the dummy and m[n][i] the edge from the dummy
      // out to i.
      m[i][n] = free_or(shape.end, i) ? 0.0 : prohibitive;    // i is the path's last point
      m[n][i] = free_or(shape.start, i) ? 0.0 : prohibitive;  // i is the path's first point
    }
  }
  return m;
}

std::vector<int> path_from_dummy_tour(const std::vector<int>& tour, std::size_t n, const RouteShape& shape,
                                      bool symmetric) {
  // The tour must be a permutation of 0..n, the dummy included.
  if (tour.size() != n + 1) throw std::invalid_argument("the tour does not visit every point once");
  std::vector<bool> seen(n + 1, false);
  for (int node : tour) {
    if (node < 0 || static_cast<std::size_t>(node) > n || seen[static_cast<std::size_t>(node)]) {
      throw std::invalid_argument("the tour does not visit every point once");
    }
    seen[static_cast<std::size_t>(node)] = true;
  }
  // Rotating the dummy to the front and dropping it leaves the path between its two neighbours.
  std::vector<int> path = rotated_to(tour, static_cast<int>(n));
  path.erase(path.begin());
  // A symmetric tour may run either way, so it is reversed when the fixed start is last, or when
  // only an end is fixed and it comes first.
  if (symmetric) {
    const bool turn = (shape.start && path.back() == static_cast<int>(*shape.start)) ||
                      (!shape.start && shape.end && path.front() == static_cast<int>(*shape.end));
    if (turn) std::reverse(path.begin(), path.end());
  }
  if (!keeps_shape(path, shape)) throw std::invalid_argument("the path does not keep its fixed ends");
  return path;
}

bool keeps_shape(const std::vector<int>& route, const RouteShape& shape) {
  if (route.empty()) return false;
  if (shape.start && route.front() != static_cast<int>(*shape.start)) return false;
  // The end is checked only for open routes, because read_route_shape drops it for closed ones.
  if (shape.is_open() && shape.end && route.back() != static_cast<int>(*shape.end)) return false;
  return true;
}

}  // namespace circuva::app
