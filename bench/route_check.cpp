/*
 * Checks a route answer against the points posted for it. The answer must report success, and its
 * route must list every distinct posted point exactly once and then return to its first point. Its
 * total_distance must match the route's length recomputed here. Posted points may be arrays or
 * objects and are read with point_of; route entries must pass is_point, so an array inside the
 * route fails the check.
 */
#include "bench/route_check.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace circuva::bench {

using json = nlohmann::json;

Point point_of(const json& j) {
  // j.at throws on a missing coordinate or key, so a malformed posted point raises an exception
  // rather than producing a fault.
  if (j.is_array()) return {j.at(0).get<double>(), j.at(1).get<double>(), j.size() > 2 ? j.at(2).get<double>() : 0.0};
  return {j.at("x").get<double>(), j.at("y").get<double>(), j.value("z", 0.0)};
}

namespace {

bool is_point(const json& j) {
  const auto number = [&](const char* key) { return j.contains(key) && j[key].is_number(); };
  return j.is_object() && number("x") && number("y") && (!j.contains("z") || j["z"].is_number());
}

}  // namespace

CheckedRoute check_route(const json& answer, const std::vector<Point>& points) {
  CheckedRoute out;
  // Clearing order makes a failed check return no partial tour; length may still hold a partial
  // sum.
  auto fail = [&](std::string why) {
    out.fault = std::move(why);
    out.order.clear();
    return out;
  };
  if (!answer.is_object() || answer.value("status", json()) != "success") return fail("status is not success");
  // std::array compares lexicographically, and emplace keeps the first index of exact duplicates.
  // For points A, B, A the map is {A: 0, B: 1}, and the route must have 3 entries.
  std::map<Point, int> index;  // each distinct point to its first position
  for (size_t i = 0; i < points.size(); ++i) index.emplace(points[i], static_cast<int>(i));
  if (index.empty()) return fail("no points were posted");
  const json& route = answer.contains("route") ? answer["route"] : json();
  if (!route.is_array() || route.size() != index.size() + 1)
    return fail("route does not hold the " + std::to_string(index.size()) + " distinct points and the return");
  std::vector<char> seen(points.size(), 0);
  for (size_t k = 0; k < route.size(); ++k) {
    if (!is_point(route[k])) return fail("route entry " + std::to_string(k) + " is not a point");
    const Point at = point_of(route[k]);
    // Each leg, including the final one back to the start, is measured in three dimensions.
    if (k > 0) {
      const Point prev = point_of(route[k - 1]);
      out.length += std::hypot(at[0] - prev[0], at[1] - prev[1], at[2] - prev[2]);
    }
    const auto it = index.find(at);
    if (it == index.end()) return fail("route entry " + std::to_string(k) + " is no posted point");
    if (k + 1 == route.size()) {
      // order is not empty here, because a non-empty index forces at least two route entries.
      if (it->second != out.order.front()) return fail("route is not closed");
    } else {
      if (seen[it->second]++) return fail("point " + std::to_string(it->second) + " visited twice");
      out.order.push_back(it->second);
    }
  }
  const json& total = answer.contains("total_distance") ? answer["total_distance"] : json();
  const json details = answer.value("route_details", json::object());
  const json scale = details.is_object() ? details.value("scale", json()) : json();
  // With scale 1000 and a length of 5000, the tolerance is 0.005 + 0.001 = 0.006; without a
  // positive scale the unit term is 0.
  const double unit = scale.is_number() && scale.get<double>() > 0 ? 1.0 / scale.get<double>() : 0.0;
  if (!total.is_number() || std::abs(total.get<double>() - out.length) > 1e-6 * std::max(1.0, out.length) + unit)
    return fail("total_distance " + total.dump() + " is not the route's length " + std::to_string(out.length));
  return out;
}

}  // namespace circuva::bench
