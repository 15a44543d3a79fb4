/*
 * Builds points and turns them back into the answer's JSON. Air points keep two or three
 * coordinates in values_. Geographic points keep lat and lon in slots 0 and 1, and present_ bits
 * record which of the two were given. to_json picks the array or object form by kind, and
 * coordinate_json writes each value back in the form the caller used.
 */
#include "lkh_multi_vehicle/point.hpp"

namespace circuva::lkh {

namespace {

nlohmann::ordered_json coordinate_json(const Coordinate& c) {
  // Integral values came from JSON integers within int64 range, so the cast gives back the
  // caller's digits: a value read from 3 goes out as 3, not 3.0.
  if (c.integral) return static_cast<int64_t>(c.value);
  return c.value;
}

}  // namespace

Point Point::air(const std::vector<Coordinate>& coordinates) {
  Point p;
  p.kind_ = Kind::AIR;
  // A list of one or zero coordinates still yields a planar point, and the loop leaves the missing
  // values at zero.
  p.count_ = coordinates.size() >= 3 ? 3 : 2;
  for (std::size_t k = 0; k < p.count_ && k < coordinates.size(); ++k) p.values_[k] = coordinates[k];
  return p;
}

Point Point::geo(std::optional<Coordinate> lat, std::optional<Coordinate> lon) {
  Point p;
  p.kind_ = Kind::GEO;
  p.count_ = 0;
  if (lat) {
    p.values_[0] = *lat;
    p.present_ |= 1u;
  }
  if (lon) {
    p.values_[1] = *lon;
    p.present_ |= 2u;
  }
  return p;
}

nlohmann::ordered_json Point::to_json() const {
  if (is_geo()) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (has_lat()) object["lat"] = coordinate_json(values_[0]);
    if (has_lon()) object["lon"] = coordinate_json(values_[1]);
    return object;
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (std::size_t k = 0; k < count_; ++k) array.push_back(coordinate_json(values_[k]));
  return array;
}

nlohmann::ordered_json points_json(const PointList& points) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& p : points) array.push_back(p.to_json());
  return array;
}

}  // namespace circuva::lkh
