// One point of a problem as the driver carries it from the request to the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace circuva::lkh {

// One value of a point. A value the caller wrote as a JSON integer goes back out as one, so
// that [1, 2] is answered as [1, 2]; points built in code hold reals.
struct Coordinate {
  double value = 0.0;
  bool integral = false;

  bool operator==(const Coordinate&) const = default;
};

// Air coordinates (two or three of them) that the problem file is written from, or a
// geographic point of a road problem, which the driver never reads and only hands back. A
// road point may lack lat or lon: it is the caller's label, the matrix holds the distances.
class Point {
 public:
  Point() = default;
  static Point air(double x, double y) { return air({Coordinate{x}, Coordinate{y}}); }
  static Point air(double x, double y, double z) { return air({Coordinate{x}, Coordinate{y}, Coordinate{z}}); }
  static Point geo(double lat, double lon) { return geo(Coordinate{lat}, Coordinate{lon}); }
  // Two or three coordinates; any others are dropped.
  static Point air(const std::vector<Coordinate>& coordinates);
  static Point geo(std::optional<Coordinate> lat, std::optional<Coordinate> lon);

  bool is_air() const { return kind_ == Kind::AIR; }
  bool is_geo() const { return kind_ == Kind::GEO; }
  // 2 or 3 for an air point, 0 for a geographic one.
  std::size_t dimension() const { return is_air() ? count_ : 0; }
  // Coordinate k of an air point; a planar point is 0 beyond its two.
  double coordinate(std::size_t k) const { return is_air() && k < count_ ? values_[k].value : 0.0; }
  bool has_lat() const { return is_geo() && (present_ & 1u); }
  bool has_lon() const { return is_geo() && (present_ & 2u); }
  double lat() const { return has_lat() ? values_[0].value : 0.0; }
  double lon() const { return has_lon() ? values_[1].value : 0.0; }

  bool operator==(const Point&) const = default;

  // The answer's form: an array of the coordinates for an air point, an object with lat and
  // lon (those it has) for a geographic one; integers as the caller wrote them.
  nlohmann::ordered_json to_json() const;

 private:
  enum class Kind : uint8_t { AIR, GEO };
  Kind kind_ = Kind::AIR;
  uint8_t count_ = 2;                   // air: 2 or 3
  uint8_t present_ = 0;                 // geographic: bit 0 lat, bit 1 lon
  std::array<Coordinate, 3> values_{};  // air x, y, z; geographic lat, lon
};

using PointList = std::vector<Point>;

// The answer's form of a list of points.
nlohmann::ordered_json points_json(const PointList& points);

}  // namespace circuva::lkh
