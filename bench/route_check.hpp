// The check every bench applies to a /calculate_route answer before it times or counts it:
// the benches talk to the real planner, so nothing the answer claims is taken on trust.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace circuva::bench {

using Point = std::array<double, 3>;

// A point of a request or an answer: {x, y[, z]} or [x, y[, z]]; z is 0 when absent.
Point point_of(const nlohmann::json& j);

struct CheckedRoute {
  std::string fault;       // empty when the answer passed
  std::vector<int> order;  // the tour as indices into the posted points (the first of equal points)
  double length = 0;       // the Euclidean length of the closed route, recomputed here
};

// Passes when the answer has status "success" and a closed route that visits every distinct
// posted point exactly once, and its total_distance is the recomputed length. The planner
// removes duplicate points, so a repeated point is expected once. Refined answers give their
// total in whole units of 1/route_details.scale, which the tolerance allows for.
CheckedRoute check_route(const nlohmann::json& answer, const std::vector<Point>& points);

}  // namespace circuva::bench
