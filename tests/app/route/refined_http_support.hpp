// Small helpers of the refined route tests over HTTP: answers as status and parsed body, and
// air points in the request's form.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace circuva::test {

struct JsonAnswer {
  int status = 0;
  nlohmann::json body;  // discarded (not JSON) when the body does not parse
};

inline JsonAnswer json_answer(const httplib::Result& res) {
  if (!res) return {};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

// {"x", "y"} objects, with "z" where a point has a third coordinate.
inline nlohmann::json air_points(const std::vector<std::vector<double>>& coordinates) {
  nlohmann::json points = nlohmann::json::array();
  for (const auto& c : coordinates) {
    nlohmann::json p = {{"x", c[0]}, {"y", c[1]}};
    if (c.size() > 2) p["z"] = c[2];
    points.push_back(p);
  }
  return points;
}

}  // namespace circuva::test
