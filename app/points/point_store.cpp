/*
 * Keeps the points placed in the page in a locked in-memory store and turns the JSON bodies of the
 * point routes into store calls and status-plus-JSON answers. Coordinates pass through
 * read_coordinate, so a number or a decimal string is accepted wherever a coordinate is read.
 * Deletion picks the nearest stored point in the x-y plane through find_nearest_point. The two
 * duplicate filters compare numerically equal values as equal, with -0.0 and 0.0 treated as the
 * same.
 */
#include "app/points/point_store.hpp"

#include <httplib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "app/server/config.hpp"
#include "app/server/json_http.hpp"
#include "common/text.hpp"

namespace circuva::app {
using nlohmann::json;

namespace {

// Accepts the whole trimmed text as one finite decimal: " 12.5 " gives 12.5 and "1e3" gives 1000,
// while "12abc" (trailing text), "inf" or "nan" (not finite) and "0x10" (any x or X, which strtod
// would otherwise read as hexadecimal) give nullopt.
std::optional<double> decimal_from_text(const std::string& text) {
  std::string trimmed(trim(text));
  if (trimmed.empty() || trimmed.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A JSON number only (true and false are not numbers here).
std::optional<double> json_number(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Pointer to the member's value, or nullptr when the key is absent, so callers can tell a missing
// key from a present null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Reads (x, y, z) of an entry that has both `x` and `y`; z is 0 when absent.
StoredPoint read_point(const json& entry) {
  const json* z = member(entry, "z");
  // A present but null or boolean z throws like a bad x or y; only an absent z defaults to 0.
  return {read_coordinate(entry.at("x")), read_coordinate(entry.at("y")), z ? read_coordinate(*z) : 0.0};
}

}  // namespace

double read_coordinate(const json& value) {
  // A number that is not finite falls through to the final throw, as does any other JSON type such
  // as a boolean or null.
  if (value.is_number()) {
    double number = value.get<double>();
    if (std::isfinite(number)) return number;
  } else if (value.is_string()) {
    if (auto number = decimal_from_text(value.get<std::string>())) return *number;
    throw std::invalid_argument("could not convert string to float: '" + value.get<std::string>() + "'");
  }
  throw std::invalid_argument("a coordinate must be a number or a string holding one, got " + value.dump());
}

std::optional<std::size_t> find_nearest_point(const std::vector<StoredPoint>& points, double x, double y,
                                              double tolerance) {
  std::optional<std::size_t> best;
  double best_distance = INFINITY;
  for (std::size_t i = 0; i < points.size(); ++i) {
    double distance = std::hypot(points[i][0] - x, points[i][1] - y);
    if (distance < best_distance && distance < tolerance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<StoredPoint> PointStore::add(const StoredPoint& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  points_.push_back(point);
  // The copy is made before the lock is released, so it is the store exactly as this call left it.
  return points_;
}

bool PointStore::add_bulk(const json& points) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!points.is_array())
    throw std::invalid_argument("'points' must be an array, got " + std::string(points.type_name()));
  for (const json& entry : points) {
    if (!entry.is_object()) throw std::invalid_argument("each point must be an object, got " + entry.dump());
    // Earlier entries have already been appended and stay in the store when this returns false.
    if (!entry.contains("x") || !entry.contains("y")) return false;
    points_.push_back(read_point(entry));
  }
  return true;
}

PointStore::DeleteResult PointStore::delete_nearest(std::optional<double> x, std::optional<double> y,
                                                    std::optional<double> tolerance) {
  std::lock_guard<std::mutex> lock(mutex_);
  DeleteResult result;
  if (!points_.empty()) {
    // With an empty store none of the values is checked, so a request with bad values still gets
    // an answer with nothing removed.
    if (!x || !y || !tolerance) throw std::invalid_argument("x, y and tolerance must be numbers");
    if (auto index = find_nearest_point(points_, *x, *y, *tolerance)) {
      result.removed = points_[*index];
      // The cast is needed because iterator arithmetic takes a signed offset.
      points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(*index));
    }
  }
  result.points = points_;
  return result;
}

void PointStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  points_.clear();
}

std::vector<StoredPoint> PointStore::points() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return points_;
}

json points_to_json(const std::vector<StoredPoint>& points) {
  json out = json::array();
  for (const auto& p : points) out.push_back({p[0], p[1], p[2]});
  return out;
}

std::vector<std::vector<double>> check_double_points(const std::vector<std::vector<double>>& points) {
  std::set<std::vector<double>> seen;
  std::vector<std::vector<double>> unique;
  for (const auto& entry : points) {
    // -0.0 and 0.0 are numerically equal: store one spelling of zero in the key
    std::vector<double> key = entry;
    for (double& v : key) {
      // True for -0.0 as well, so both zeros become +0.0 in the key, while the entry kept in the
      // output keeps its own sign.
      if (v == 0.0) v = 0.0;
    }
    // insert reports false for a key already seen, so only the first occurrence reaches the output
    // and order is kept.
    if (seen.insert(key).second) unique.push_back(entry);
  }
  return unique;
}

namespace {
std::optional<std::pair<double, double>> road_key(const json& entry) {
  if (!entry.is_object() || !entry.contains("lat") || !entry.contains("lon")) return std::nullopt;
  try {
    double lat = read_coordinate(entry.at("lat"));
    double lon = read_coordinate(entry.at("lon"));
    // Maps -0.0 to 0.0 so both spellings of zero give one key.
    return std::make_pair(lat == 0.0 ? 0.0 : lat, lon == 0.0 ? 0.0 : lon);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}
}  // namespace

std::vector<json> check_double_road_points(const std::vector<json>& points) {
  std::set<std::pair<double, double>> seen;
  std::vector<json> kept;
  for (const json& entry : points) {
    auto key = road_key(entry);
    // Entries with no readable position are never compared, so all of them are kept.
    if (!key) {
      kept.push_back(entry);
    } else if (seen.insert(*key).second) {
      kept.push_back(entry);
    }
  }
  return kept;
}

json check_double_road_points(const json& points) {
  std::vector<json> entries(points.begin(), points.end());
  return json(check_double_road_points(entries));
}

PointAnswer add_point(PointStore& store, const json& body) {
  if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
  const json* x = member(body, "x");
  const json* y = member(body, "y");
  // A missing or null x or y is a normal 400 answer, while a value of any other wrong type throws
  // in read_coordinate below.
  if (x == nullptr || y == nullptr || x->is_null() || y->is_null()) {
    return {400, {{"status", "error"}, {"message", "Invalid data"}}};
  }
  const json* z = member(body, "z");
  StoredPoint point{read_coordinate(*x), read_coordinate(*y), z ? read_coordinate(*z) : 0.0};
  return {200, {{"status", "success"}, {"points", points_to_json(store.add(point))}}};
}

PointAnswer bulk_add_points(PointStore& store, const json& body) {
  // Null, false, 0, an empty string, an empty array and an empty object all count as no data.
  bool falsy = body.is_null() || (body.is_boolean() && !body.get<bool>()) || (body.is_number() && body == 0) ||
               (body.is_string() && body.get_ref<const std::string&>().empty()) ||
               ((body.is_array() || body.is_object()) && body.empty());
  if (falsy || !body.is_object() || !body.contains("points")) {
    return {400, {{"status", "error"}, {"message", "Invalid data format"}}};
  }
  const json& points = body.at("points");
  if (!store.add_bulk(points)) return {400, {{"status", "error"}, {"message", "Point missing x or y"}}};
  // The count is the size of the posted array, reached only when every entry was appended.
  return {200, {{"status", "success"}, {"message", "Added " + std::to_string(points.size()) + " points"}}};
}

PointAnswer delete_point(PointStore& store, const json& body) {
  if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
  const json* tolerance = member(body, "tolerance");
  // Used when the body has no tolerance; a tolerance that is present but not a JSON number becomes
  // nullopt and is refused when the store holds a point.
  static const json default_tolerance = 10.0;
  auto result = store.delete_nearest(json_number(member(body, "x")), json_number(member(body, "y")),
                                     json_number(tolerance ? tolerance : &default_tolerance));
  // Nothing within the tolerance, or an empty store, both answer 404.
  if (!result.removed) return {404, {{"status", "not_found"}}};
  const StoredPoint& p = *result.removed;
  return {
      200,
      {{"status", "deleted"}, {"point", json::array({p[0], p[1], p[2]})}, {"points", points_to_json(result.points)}}};
}

void register_point_routes(httplib::Server& server, const Config& config, PointStore& store) {
  server.Post("/add_point", [&config, &store](const httplib::Request& req, httplib::Response& res) {
    auto body = read_json_body(req, res);
    if (!body) return;
    auto answer = add_point(store, *body);
    send_json(res, answer.status, answer.body);
  });

  server.Post("/bulk_add_points", [&config, &store](const httplib::Request& req, httplib::Response& res) {
    // The point limit is checked on the raw body before it is parsed, and any exception from
    // parsing or adding becomes a 500 with its message.
    if (refuse_too_many_points(req.body, config.max_points, res)) return;
    try {
      auto answer = bulk_add_points(store, parse_json_body(req));
      send_json(res, answer.status, answer.body);
    } catch (const std::exception& e) {
      send_json_error(res, 500, e.what());
    }
  });

  server.Post("/delete_point", [&config, &store](const httplib::Request& req, httplib::Response& res) {
    auto body = read_json_body(req, res);
    if (!body) return;
    auto answer = delete_point(store, *body);
    send_json(res, answer.status, answer.body);
  });

  server.Post("/clear_all", [&config, &store](const httplib::Request&, httplib::Response& res) {
    store.clear();
    send_json(res, 200, {{"status", "cleared"}});
  });
}

}  // namespace circuva::app
