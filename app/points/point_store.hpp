#pragma once
// The in-memory list of points placed in the browser page, and the two duplicate
// filters that the route calculation applies to a request's points.

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace circuva::app {

struct Config;

using StoredPoint = std::array<double, 3>;  // (x, y, z)

// A coordinate of /add_point and /bulk_add_points: a JSON number, or a string that
// holds a finite decimal number. Throws std::invalid_argument otherwise.
double read_coordinate(const nlohmann::json& value);

// Index of the point nearest to (x, y) in the x-y plane whose distance is strictly
// below `tolerance`; the first stored wins a tie. nullopt when none qualifies.
std::optional<std::size_t> find_nearest_point(const std::vector<StoredPoint>& points, double x, double y,
                                              double tolerance);

// Each operation runs wholly under the store's lock, the copy it answers with included.
class PointStore {
 public:
  struct DeleteResult {
    std::optional<StoredPoint> removed;  // nullopt: nothing within the tolerance
    std::vector<StoredPoint> points;     // the store afterwards
  };

  // Appends and returns the whole store.
  std::vector<StoredPoint> add(const StoredPoint& point);

  // Appends the entries of a `points` array in order, stopping at the first entry
  // without `x` or `y` (returns false then). Entries appended before a failure stay.
  // Throws std::invalid_argument for a non-array, a non-object entry or a value that
  // is not a number.
  bool add_bulk(const nlohmann::json& points);

  // Removes the point nearest to (x, y) within the tolerance. A missing value (not a
  // JSON number) is only an error when there is a point to compare it with: then it
  // throws std::invalid_argument and the store is unchanged.
  DeleteResult delete_nearest(std::optional<double> x, std::optional<double> y, std::optional<double> tolerance);

  void clear();
  std::vector<StoredPoint> points() const;

 private:
  mutable std::mutex mutex_;
  std::vector<StoredPoint> points_;
};

nlohmann::json points_to_json(const std::vector<StoredPoint>& points);

// Each distinct entry once, at the place of its first occurrence. Entries are pairs
// or triples; equal means same length and numerically equal components.
std::vector<std::vector<double>> check_double_points(const std::vector<std::vector<double>>& points);

// Road points without those whose (lat, lon), read as numbers, already occurred.
// Entries without a readable position are all kept.
nlohmann::json check_double_road_points(const nlohmann::json& points);
std::vector<nlohmann::json> check_double_road_points(const std::vector<nlohmann::json>& points);

// The operations behind the routes, on a parsed body: the answer's status and JSON.
// add_point and delete_point throw std::invalid_argument for a body that is not an object
// or a value that cannot be read (the framework's generic 500); bulk_add_points throws
// for the failures that its route answers 500 itself.
struct PointAnswer {
  int status = 200;
  nlohmann::json body;
};
PointAnswer add_point(PointStore& store, const nlohmann::json& body);
PointAnswer bulk_add_points(PointStore& store, const nlohmann::json& body);
PointAnswer delete_point(PointStore& store, const nlohmann::json& body);

// POST /add_point, /bulk_add_points, /delete_point, /clear_all on the process's point store;
// `config` gives the limit on the points of one request.
void register_point_routes(httplib::Server& server, const Config& config, PointStore& store);

}  // namespace circuva::app
