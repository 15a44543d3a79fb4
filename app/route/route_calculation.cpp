/*
 * Serves POST /calculate_route: validates the request, merges persisted LKH settings into it,
 * sends it to the refined solver path, the LKH path or the legacy road method, and shapes the JSON
 * answer. In calculate_route, persisted settings first fill keys the body leaves out.
 * read_route_request then reads the method, distance type, dimension, problem type, deduplicated
 * points and route shape. Refined labels go to services.refined_route. Every other label validates
 * the ten LKH parameters against PARAM_RULES and writes them to the shared MethodSettingsRecord
 * before solving. A RouteRefusal thrown inside calculate_route becomes a 400 answer. The HTTP
 * handler also registers an optional request_id with the solve registry and finishes that entry on
 * every exit.
 */
#include "app/route/route_calculation.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/route/lkh_route_path.hpp"
#include "app/route/refined_calculation.hpp"
#include "app/route/timetable.hpp"
#include "app/server/client_connection.hpp"
#include "app/server/json_http.hpp"
#include "app/server/log.hpp"
#include "common/lenient_json.hpp"
#include "common/text.hpp"
#include "desktop_app/settings/method_settings_store.hpp"

namespace circuva::app {
namespace {

using OJson = nlohmann::ordered_json;
using JsonValue = nlohmann::json;

// These keys are never copied from the persisted settings into a request body.
constexpr const char* ROUTE_CONTROL_KEYS[] = {
    "method",
    "points",
    "vehicles",
    "depot_index",
    "point_source",
    "problem_type",
    "air_dimension",
    "distance_type",
    "mtsp_max_size",
    "mtsp_min_size",
    "mtsp_objective",
    "road_objective",
    "versioned_method_settings",
};

bool is_control_key(const std::string& key) {
  return std::any_of(std::begin(ROUTE_CONTROL_KEYS), std::end(ROUTE_CONTROL_KEYS),
                     [&](const char* k) { return key == k; });
}

// A text or absent-ish value lower-cased, with a default for absent, null and empty.
std::string lowered_text_or(const JsonValue& body, const char* key, const char* fallback) {
  if (!body.contains(key) || is_empty_value(body[key])) return fallback;
  return to_lower_ascii(text_of(body[key]));
}

// A coordinate: a JSON number or a text holding a decimal number. Throws the short text
// that follows the "Invalid coordinate format" messages.
double read_coordinate_value(const JsonValue& v) {
  // Numbers are read as double. A string is trimmed and then parsed, and a failure quotes the
  // offending value in its message.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = parse_real(trim(v.get_ref<const std::string&>()))) return *d;
    throw std::invalid_argument("could not convert string to float: " + quoted_text_of(v));
  }
  throw std::invalid_argument("a coordinate must be a number or a numeric string, got " + quoted_text_of(v));
}

// Air route entries as {x, y, z}; a geographic point has no place in an air answer.
OJson air_points_json(const lkh::PointList& points, int air_dimension) {
  OJson out = OJson::array();
  for (const auto& p : points) {
    // Points that are not air points are skipped.
    if (!p.is_air()) continue;
    const OJson coordinates = p.to_json();  // the numbers as the request gave them
    // z is used only when 3D was asked for and the point carries a third coordinate; otherwise it
    // is the integer 0.
    OJson z = (air_dimension == 3 && p.dimension() >= 3) ? coordinates[2] : OJson(0);
    out.push_back(OJson{{"x", coordinates[0]}, {"y", coordinates[1]}, {"z", std::move(z)}});
  }
  return out;
}

// A vehicle's route in the answer, its keys in alphabetical order as they have always come.
OJson vehicle_route_json(const lkh::VehicleRoute& route) {
  // ordered_json keeps insertion order, so the order written here is the order sent.
  return OJson{{"stop_indices", route.stop_indices},
               {"stops", lkh::points_json(route.stops)},
               {"total_cost", route.total_cost},
               {"vehicle_id", route.vehicle_id}};
}

// A choice read by its text form, lower-cased, with a default for absent, null and empty. A
// value that is no text is kept in `not_text` for the LKH driver, which refuses it.
std::string text_choice(const JsonValue& body, const char* key, const char* fallback,
                        std::optional<JsonValue>& not_text) {
  // The value is still read through lowered_text_or, so a non-text value yields its text form
  // rather than the fallback.
  if (auto it = body.find(key); it != body.end() && !it->is_string()) not_text = *it;
  return lowered_text_or(body, key, fallback);
}

// The ten parameters in table order: key, kind, bounds and where the value lives.
enum class ParamKind { INTEGER, CANDIDATE_SET, EDGE_WEIGHT };
// minimum and maximum apply only to INTEGER rules. integer is a member pointer, so one loop can
// read and write any integer field; it is null for the other kinds.
struct ParamRule {
  const char* key;
  ParamKind kind;
  int64_t minimum;
  int64_t maximum;
  int64_t LkhParameters::*integer;
};
// Table order is both reading order and testing order, so the first failing parameter in this
// order is the one reported.
constexpr ParamRule PARAM_RULES[] = {
    {"moveType", ParamKind::INTEGER, 3, 5, &LkhParameters::move_type},
    {"patchingC", ParamKind::INTEGER, 0, 5, &LkhParameters::patching_c},
    {"patchingA", ParamKind::INTEGER, 0, 5, &LkhParameters::patching_a},
    {"runs", ParamKind::INTEGER, 1, 20, &LkhParameters::runs},
    {"maxTrials", ParamKind::INTEGER, 1, 1000000, &LkhParameters::max_trials},
    {"candidateSetType", ParamKind::CANDIDATE_SET, 0, 0, nullptr},
    {"lkhAirEdgeWeightType", ParamKind::EDGE_WEIGHT, 0, 0, nullptr},
    {"maxCandidates", ParamKind::INTEGER, 1, 100, &LkhParameters::max_candidates},
    {"initialPeriod", ParamKind::INTEGER, 1, 1000000, &LkhParameters::initial_period},
    {"popmusicSolutions", ParamKind::INTEGER, 1, 100, &LkhParameters::popmusic_solutions},
};
// Compared after upper-casing, so "delaunay pure" is accepted as "DELAUNAY PURE".
constexpr const char* CANDIDATE_SET_TYPES[] = {"ALPHA",    "DELAUNAY", "DELAUNAY PURE", "NEAREST-NEIGHBOR",
                                               "QUADRANT", "POPMUSIC"};

// The body's value of a parameter; the edge weight type also under its snake_case alias.
const JsonValue* body_parameter(const JsonValue& body, const char* key) {
  // When both spellings are present, the camelCase key wins.
  if (auto it = body.find(key); it != body.end()) return &*it;
  if (std::string_view(key) == "lkhAirEdgeWeightType") {
    if (auto it = body.find("lkh_air_edge_weight_type"); it != body.end()) return &*it;
  }
  return nullptr;
}

[[noreturn]] void refuse_parameter(const std::string& error) {
  throw RouteRefusal("Invalid parameter value: " + error);
}

// Parsed points of one request; the first fault refuses it.
void parse_points(const JsonValue& points, RouteRequest& request) {
  // Road points use lat/lon and air points use x/y; the refusal prefix names the distance type.
  const bool road = request.road;
  const char* key_a = road ? "lat" : "x";
  const char* key_b = road ? "lon" : "y";
  const std::string format_prefix = road ? "Invalid coordinate format in point data for Road Distance: "
                                         : "Invalid coordinate format in point data: ";
  std::vector<JsonValue> road_points;
  std::vector<std::vector<double>> air_points;
  std::optional<JsonValue> faulty;
  // A non-object point or an unreadable coordinate refuses at once. A missing key is only
  // remembered (the first one) and reported after the loop, so a bad coordinate later in the list
  // is reported ahead of an earlier missing key.
  for (size_t i = 0; i < points.size(); ++i) {
    const JsonValue& p = points[i];
    try {
      if (!p.is_object())
        throw std::invalid_argument("point " + std::to_string(i) + " is not an object: " + quoted_text_of(p));
      if (!p.contains(key_a) || !p.contains(key_b)) {
        if (!faulty) faulty = p;
        continue;
      }
      double a = read_coordinate_value(p[key_a]);
      double b = read_coordinate_value(p[key_b]);
      if (road) {
        road_points.push_back(JsonValue{{"lat", a}, {"lon", b}});
      } else if (request.air_dimension == 3) {
        // z is optional and defaults to 0, and it is read only in 3D, where an unreadable z still
        // refuses.
        double z = p.contains("z") ? read_coordinate_value(p["z"]) : 0.0;
        air_points.push_back({a, b, z});
      } else {
        air_points.push_back({a, b});
      }
    } catch (const std::invalid_argument& e) {
      throw RouteRefusal(format_prefix + e.what());
    }
  }
  if (faulty) {
    // replace keeps invalid UTF-8 in the offending point from making the dump throw.
    std::string text = faulty->dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    throw RouteRefusal(road ? "Invalid point data format for Road Distance. Point missing lat or lon key: " + text
                            : "Invalid point data format. Point missing x or y key: " + text);
  }
  // Repeated points are dropped, the first posting kept (-0 is 0); each posted point knows its
  // unique one and each unique point its first posting.
  request.input_points = road ? road_points.size() : air_points.size();
  // Points are merged by exact coordinate equality.
  std::map<std::vector<double>, std::size_t> unique_of;
  for (std::size_t k = 0; k < request.input_points; ++k) {
    std::vector<double> key =
        road ? std::vector<double>{road_points[k]["lat"].get<double>(), road_points[k]["lon"].get<double>()}
             : air_points[k];
    std::vector<double> posted = key;
    // The key folds -0 into 0, while posted keeps the values exactly as sent.
    for (double& v : key) v = v == 0.0 ? 0.0 : v;
    // On a repeat, emplace returns the existing entry; a new point gets the next unique index.
    // Posting A,B,A gives posted_unique [0,1,0] and origins [0,1].
    const auto [at, added] = unique_of.emplace(std::move(key), request.origins.size());
    request.posted_unique.push_back(at->second);
    if (!added) continue;
    request.origins.push_back(k);
    // Unique points keep the coordinates of their first posting.
    if (road)
      request.road_points.push_back({posted[0], posted[1]});
    else
      request.air_points.push_back(std::move(posted));
  }
}

// A road problem's matrix is multiplied by `scale` before LKH-3 sees it; zero or a negative
// factor would make it minimise something else (the longest tour for a negative one), and a
// value that is no integer at all would fail the run. Air problems do not use the factor;
// the LKH path still reads it strictly there.
void refuse_unusable_road_scale(const JsonValue& body) {
  std::optional<int64_t> scale;
  try {
    // A conversion failure and a non-positive value lead to the same refusal.
    scale = lkh_problem_scale(body, /*road=*/true);
  } catch (const lkh::ConversionError&) {
  }
  if (!scale || *scale <= 0) refuse_parameter("scale must be a positive integer");
}

bool is_refined_label(const std::string& method) {
  // These four labels take the refined path; every other label goes through parameter validation.
  return method == METHOD_REFINED || method == METHOD_LKH_REFINED || method == METHOD_LKH_POLISH ||
         method == METHOD_LKH_ESCAPE_POLISH;
}

// The persisted LKH section as typed values; nothing when it does not hold all ten valid.
std::optional<LkhParameters> persisted_parameters(const OJson& persisted, const LkhParameters& fallback) {
  try {
    // A key missing from the file takes the fallback's value. An unreadable or out-of-bounds value
    // makes validation refuse, and that refusal is swallowed here so the whole section is ignored.
    return validate_lkh_parameters(JsonValue(persisted), fallback);
  } catch (const RouteRefusal&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json LkhParameters::to_map() const {
  // Keys match PARAM_RULES spellings, so a snapshot fed back into validate_lkh_parameters reads
  // the same ten values.
  return OJson{
      {"moveType", move_type},
      {"patchingC", patching_c},
      {"patchingA", patching_a},
      {"runs", runs},
      {"maxTrials", max_trials},
      {"candidateSetType", candidate_set_type},
      {"lkhAirEdgeWeightType", air_edge_weight_type},
      {"maxCandidates", max_candidates},
      {"initialPeriod", initial_period},
      {"popmusicSolutions", popmusic_solutions},
  };
}

LkhParameters MethodSettingsRecord::parameters() const {
  // Returned as a copy taken under the lock, so the caller gets one consistent set of ten even
  // while another request overwrites the record.
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

nlohmann::ordered_json MethodSettingsRecord::snapshot() const { return parameters().to_map(); }

void MethodSettingsRecord::overwrite(const LkhParameters& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole set is replaced at once under the same lock.
  values_ = values;
}

std::string normalize_lkh_air_edge_weight_type(const nlohmann::json& value) {
  // The invalid_argument thrown here becomes a parameter refusal in validate_lkh_parameters.
  if (auto name = air_edge_weight_type_name(value)) return *name;
  throw std::invalid_argument("lkhAirEdgeWeightType must be EUC_2D or EXACT_2D");
}

nlohmann::ordered_json build_route_envelope(const LkhRouteResult& route_result, bool road, int air_dimension,
                                            nlohmann::ordered_json route_details, double calculation_time) {
  const lkh::LKHResult& result = route_result.result;
  OJson envelope = OJson::object();
  envelope["status"] = "success";
  // A result without a route gives an empty route array.
  const lkh::PointList route = result.route ? *result.route : lkh::PointList{};
  envelope["route"] = road ? lkh::points_json(route) : air_points_json(route, air_dimension);
  // A missing total is reported as 0.
  envelope["total_distance"] = result.total_distance ? OJson(*result.total_distance) : OJson(0);
  // Only air answers carry air_dimension.
  if (!road) envelope["air_dimension"] = air_dimension;

  if (result.routes) {
    OJson routes = OJson::array();
    for (const auto& r : *result.routes) {
      OJson item = vehicle_route_json(r);
      // For air problems each vehicle's stops are rewritten in the air form; road stops keep
      // points_json.
      if (!road) item["stops"] = air_points_json(r.stops, air_dimension);
      routes.push_back(std::move(item));
    }
    envelope["routes"] = routes;
  }
  if (result.total_duration_sec) envelope["total_duration_sec"] = *result.total_duration_sec;
  // Geometry is added only when present and not null.
  if (route_result.route_geometry && !route_result.route_geometry->is_null()) {
    envelope["route_geometry"] = *route_result.route_geometry;
  }
  if (!route_result.warnings.empty()) envelope["warnings"] = route_result.warnings;
  if (route_result.schedule) envelope["schedule"] = *route_result.schedule;

  OJson timing = OJson::object();
  timing["scope"] = "backend_end_to_end";
  timing["backend_end_to_end_seconds"] = calculation_time;
  // The solver time appears only when known; the runner time is always present.
  if (result.solver_time_seconds) timing["solver_time_seconds"] = *result.solver_time_seconds;
  timing["runner_time_seconds"] = result.calculation_time;
  if (result.timed_out) timing["timed_out"] = true;
  route_details["timing"] = timing;
  // A timed-out run still succeeds, and it carries a notice in route_details.
  if (result.timed_out) route_details["notice"] = LKH_TIMEOUT_NOTICE;
  envelope["route_details"] = route_details;
  envelope["calculation_time"] = calculation_time;
  return envelope;
}

nlohmann::ordered_json load_persisted_lkh_settings(settings::MethodSettingsStore* store) {
  try {
    if (!store) throw std::runtime_error("no settings store");
    // Any failure, a missing store included, is logged and yields {}, which callers read as
    // nothing persisted.
    return settings::lkh_legacy_view(store->load());
  } catch (const std::exception& e) {
    // Always the bare file name, whatever path is configured.
    print_line(std::string("Warning: unable to load persisted method settings from settings_methods.json: ") +
               e.what());
    return OJson::object();
  }
}

bool refresh_method_settings(settings::MethodSettingsStore* store, MethodSettingsRecord& record) {
  const OJson persisted = load_persisted_lkh_settings(store);
  // The record is left untouched when the file is empty or its values do not validate.
  if (persisted.empty()) return false;
  auto values = persisted_parameters(persisted, record.parameters());
  if (!values) return false;
  record.overwrite(*values);
  return true;
}

lkh::PointList road_point_list(const std::vector<GeoPoint>& points) {
  lkh::PointList list;
  for (const auto& p : points) list.push_back(lkh::Point::geo(p.lat, p.lon));
  return list;
}

lkh::PointList RouteRequest::point_list() const {
  if (road) return road_point_list(road_points);
  lkh::PointList points;
  for (const auto& p : air_points) {
    // Three coordinates make a 3D point; otherwise the first two are read with bounds-checked
    // at().
    points.push_back(p.size() > 2 ? lkh::Point::air(p[0], p[1], p[2]) : lkh::Point::air(p.at(0), p.at(1)));
  }
  return points;
}

std::vector<rust_solver::SolverPoint> RouteRequest::solver_points() const {
  std::vector<rust_solver::SolverPoint> points;
  // 2D points get z 0.
  for (const auto& p : air_points) points.push_back({p.at(0), p.at(1), p.size() > 2 ? p[2] : 0.0});
  return points;
}

LkhParameters validate_lkh_parameters(const nlohmann::json& body, const LkhParameters& fallback) {
  // All ten are read before any bound is tested: a value that cannot be read is
  // reported even when an earlier one is out of bounds.
  LkhParameters values = fallback;
  for (const auto& rule : PARAM_RULES) {
    // A non-object body reads nothing, so the fallback values go straight to the bounds tests.
    const JsonValue* value = body.is_object() ? body_parameter(body, rule.key) : nullptr;
    if (!value) continue;
    switch (rule.kind) {
      case ParamKind::INTEGER: {
        // A value that yields no integer is refused with its text quoted.
        auto n = read_integer_saturating(*value);
        if (!n) refuse_parameter(std::string(rule.key) + " must be an integer, got " + quoted_text_of(*value));
        values.*rule.integer = *n;
        break;
      }
      case ParamKind::CANDIDATE_SET:
        // Only upper-cased here; its membership is tested in the second loop.
        values.candidate_set_type = to_upper_ascii(text_of(*value));
        break;
      case ParamKind::EDGE_WEIGHT:
        try {
          values.air_edge_weight_type = normalize_lkh_air_edge_weight_type(*value);
        } catch (const std::invalid_argument& e) {
          refuse_parameter(e.what());
        }
        break;
    }
  }
  // The bounds also apply to fallback values that the body did not override. runs 0 refuses with
  // "runs must be between 1 and 20". The edge weight type was already checked while reading.
  for (const auto& rule : PARAM_RULES) {
    if (rule.kind == ParamKind::INTEGER) {
      const int64_t n = values.*rule.integer;
      if (n < rule.minimum || n > rule.maximum) {
        refuse_parameter(std::string(rule.key) + " must be between " + std::to_string(rule.minimum) + " and " +
                         std::to_string(rule.maximum));
      }
    } else if (rule.kind == ParamKind::CANDIDATE_SET) {
      if (std::none_of(std::begin(CANDIDATE_SET_TYPES), std::end(CANDIDATE_SET_TYPES),
                       [&](const char* c) { return values.candidate_set_type == c; })) {
        refuse_parameter("candidateSetType is not supported");
      }
    }
  }
  return values;
}

RouteRequest read_route_request(const nlohmann::json& body, bool online_mode) {
  RouteRequest request;
  // A non-object body is read as {}, so every choice takes its default.
  request.body = body.is_object() ? body : JsonValue::object();
  const JsonValue& merged = request.body;

  request.method = merged.contains("method") ? merged["method"] : JsonValue();
  // method_label is set only for a text method; the raw value is kept for method_requested in the
  // answer.
  if (request.method.is_string()) request.method_label = request.method.get<std::string>();
  // A request is a road request when distance_type is "road" or when the method is the ELKAI road
  // label.
  request.road = text_choice(merged, "distance_type", "air", request.distance_type_not_text) == "road" ||
                 request.method_label == METHOD_ELKAI_ROAD;
  if (merged.contains("air_dimension") && !is_empty_value(merged["air_dimension"])) {
    auto d = read_integer_saturating(merged["air_dimension"]);
    // Only 2 and 3 are taken; any other value leaves air_dimension unchanged.
    if (d && (*d == 2 || *d == 3)) request.air_dimension = static_cast<int>(*d);
  }
  // Only "duration_sec" changes the road objective.
  if (text_choice(merged, "road_objective", "distance_km", request.road_objective_not_text) == "duration_sec") {
    request.road_objective = lkh::RoadObjective::DURATION_SEC;
  }

  const std::string problem_type = text_choice(merged, "problem_type", "tsp", request.problem_type_not_text);
  // Only the literal "tsp" sets this flag; an unknown problem type leaves problem_type unchanged.
  request.problem_type_names_tsp = problem_type == "tsp";
  if (problem_type == "mtsp") {
    request.problem_type = lkh::ProblemType::MTSP;
    // The online refusal comes before the method check.
    if (online_mode) {
      throw RouteRefusal(
          "Multi-vehicle (mTSP) routing is available only in the desktop application. The online version does not "
          "support mTSP.");
    }
    if (request.method_label != METHOD_LKH) throw RouteRefusal("Multi-vehicle mTSP is supported only by LKH-3.0.10.");
  }

  const JsonValue points = merged.contains("points") ? merged["points"] : JsonValue();
  // A missing or empty value, or fewer than two entries, is refused as too few points. A non-empty
  // value that is not an array throws invalid_argument instead.
  if (is_empty_value(points) || (points.is_array() && points.size() < 2)) {
    throw RouteRefusal("Not enough points to calculate route.");
  }
  if (!points.is_array()) throw std::invalid_argument("points must be an array");

  parse_points(points, request);
  // Counted after deduplication: two identical points leave one unique point and are refused.
  if (request.unique_points() < 2) throw RouteRefusal("Not enough unique points to calculate route.");
  try {
    // The shape is read against posted_unique, so its indices refer to unique points.
    request.shape = read_route_shape(merged, request.posted_unique, request.problem_type == lkh::ProblemType::MTSP);
  } catch (const RouteShapeError& e) {
    throw RouteRefusal(std::string("Invalid parameter value: ") + e.what());
  }
  if (request.shape.is_open() && request.unique_points() > OPEN_ROUTE_MAX_POINTS) {
    throw RouteRefusal("An open route takes at most " + std::to_string(OPEN_ROUTE_MAX_POINTS) +
                       " points (it is solved on a full table of distances); this one has " +
                       std::to_string(request.unique_points()) + ".");
  }
  return request;
}

namespace {

// What the solve's progress adds to a successful answer: the proven lower bound of an air
// TSP and the gap to it, and whether a stop request ended the search early.
void add_progress_keys(OJson& envelope, const SolveProgress* progress, bool air_tsp) {
  if (!progress) return;
  // The snapshot's lower bound is used only when it is proven and positive.
  const SolveProgress::Snapshot s = progress->snapshot(false);
  const auto total = envelope.find("total_distance");
  if (air_tsp && s.lower_bound && s.lower_bound_proven && *s.lower_bound > 0 && total != envelope.end() &&
      total->is_number()) {
    envelope["lower_bound"] = *s.lower_bound;
    // A total of 110 against a bound of 100 gives gap_percent 10.
    envelope["gap_percent"] = 100.0 * (total->get<double>() - *s.lower_bound) / *s.lower_bound;
  }
  if (s.stopped_early) envelope["stopped_early"] = true;
}

// The timetable of a refined tour, in the answer's own order.
void add_air_schedule(OJson& envelope, const RouteRequest& request, const std::optional<AirTimetable>& asked) {
  const OJson& order = envelope["route_details"]["route_indices"];
  // No schedule is added unless a timetable was asked for and the answer holds an index array.
  if (!asked || !order.is_array()) return;
  envelope["schedule"] = OJson::array({route_timetable(asked->timetable, order.get<std::vector<int>>(), asked->travel,
                                                       request.origins, 1, !request.shape.is_open())});
}

// A request that named the route's shape hears back whether the route returns to its start.
void echo_shape(OJson& envelope, const RouteShape& shape) {
  // A request that did not send a shape gets no return_to_start key.
  if (shape.sent) envelope["return_to_start"] = shape.return_to_start;
}

}  // namespace

RouteAnswer calculate_route(const nlohmann::json& raw_body, RouteCalculationServices& services) {
  try {
    JsonValue body = raw_body.is_object() ? raw_body : JsonValue::object();

    // The settings file decides the LKH keys the request leaves out.
    const OJson persisted = load_persisted_lkh_settings(services.settings_store);
    if (!persisted.empty()) {
      // The record is refreshed from the file on every request whose persisted section validates.
      if (auto values = persisted_parameters(persisted, services.method_settings->parameters())) {
        services.method_settings->overwrite(*values);
      }
      for (auto it = persisted.begin(); it != persisted.end(); ++it) {
        // File values fill only keys the request lacks, and never control keys. If the file has
        // runs 5 and the request runs 3, then 3 is kept; a maxTrials only in the file is filled
        // in.
        if (body.contains(it.key()) || is_control_key(it.key())) continue;
        // The request's own spelling of the edge weight type counts as the key being present,
        // so that the file does not silently override what the request asked for.
        if (it.key() == "lkhAirEdgeWeightType" && body.contains("lkh_air_edge_weight_type")) continue;
        body[it.key()] = it.value();
      }
    }

    const RouteRequest request = read_route_request(body, services.online_mode);
    const size_t unique_count = request.unique_points();
    OJson route_details = OJson::object();
    // Both start as the raw method; the refined path overwrites method_used.
    route_details["method_requested"] = request.method;
    route_details["method_used"] = request.method;
    route_details["num_points"] = unique_count;
    route_details["input_points"] = request.input_points;
    route_details["unique_points"] = unique_count;
    // Five posted points with four unique gives 1.
    route_details["duplicate_points_removed"] =
        request.input_points > unique_count ? request.input_points - unique_count : 0;

    // Refined labels never write `method_settings`.
    if (is_refined_label(request.method_label)) {
      // Both polish labels run as the LKH + refined method; method_requested still shows the label
      // sent.
      const std::string method_used =
          (request.method_label == METHOD_LKH_POLISH || request.method_label == METHOD_LKH_ESCAPE_POLISH)
              ? std::string(METHOD_LKH_REFINED)
              : request.method_label;
      if (request.road) throw RouteRefusal(method_used + " is available only for AIR distance.");
      route_details["method_used"] = method_used;
      // Refused before solving.
      const std::optional<AirTimetable> air_timetable =
          read_air_timetable(request.body, request.origins, request.air_points);
      // When versioned_method_settings is absent it is passed as JSON null, so the store's
      // settings are used.
      RouteAnswer answer = services.refined_route(request.solver_points(), request.air_dimension, request.shape,
                                                  std::move(route_details), method_used,
                                                  request.body.value("versioned_method_settings", JsonValue()));
      // Extra keys are added only on success; error answers pass through unchanged.
      if (answer.status == 200) {
        add_progress_keys(answer.body, services.progress.get(), !request.shape.is_open());
        add_air_schedule(answer.body, request, air_timetable);
        echo_shape(answer.body, request.shape);
      }
      return answer;
    }

    // Every other label, unknown ones included, validates the parameters; all ten go back
    // to the record together.
    const LkhParameters params = validate_lkh_parameters(request.body, services.method_settings->parameters());
    if (request.road && request.method_label == METHOD_LKH) refuse_unusable_road_scale(request.body);
    // The record is overwritten before solving, whatever the solve's outcome.
    services.method_settings->overwrite(params);

    const auto clock_start = std::chrono::steady_clock::now();
    LkhRouteResult result;
    if (request.method_label == METHOD_LKH) {
      result = services.lkh_path(request, params);
    } else if (request.method_label == METHOD_ELKAI_ROAD) {
      // The legacy road method refuses any request that sent a shape.
      if (request.shape.sent) {
        throw RouteRefusal(std::string("Open routes and fixed starts are solved by ") + METHOD_LKH +
                           " and the refined methods.");
      }
      result = services.legacy_road_method(request.road_points, params);
    } else {
      throw RouteRefusal("Unknown method.");
    }

    if (result.result.status != "success") {
      const std::optional<std::string>& sent = result.result.message;
      // A missing or empty message falls back to the generic text; failure_detail becomes the
      // answer's "detail".
      const std::string message = sent && !sent->empty() ? *sent : "An unknown error occurred during calculation.";
      log_warning("Calculation error: " + message);
      throw RouteRefusal(message, result.failure_detail);
    }

    // Measured from just before dispatch, so request parsing is not counted.
    const double calculation_time =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
    OJson envelope =
        build_route_envelope(result, request.road, request.air_dimension, std::move(route_details), calculation_time);
    // A lower bound is considered only for closed air TSP tours.
    add_progress_keys(envelope, services.progress.get(),
                      !request.road && request.problem_type == lkh::ProblemType::TSP && !request.shape.is_open());
    echo_shape(envelope, request.shape);
    return {200, std::move(envelope)};
  } catch (const RouteRefusal& refusal) {
    OJson answer{{"status", "error"}, {"message", refusal.what()}};
    // "detail" appears only when the refusal carries one.
    if (!refusal.detail().empty()) answer["detail"] = refusal.detail();
    return {400, std::move(answer)};
  }
}

RouteCalculationServices route_calculation_services(const RouteEndpointContext& ctx, const SolveControl& control) {
  RouteCalculationServices services;
  services.settings_store = ctx.settings_store.get();
  services.method_settings = ctx.method_settings.get();
  services.online_mode = ctx.online_mode;
  LkhRouteContext route_context;
  route_context.app_dir = ctx.config.app_dir;
  route_context.lkh_work_root = ctx.config.lkh_work_root;
  route_context.osrm = osrm_config_for(ctx.osrm_server_url, ctx.config.osrm_max_table);
  if (ctx.config.osrm_snap_warn_meters) route_context.snap_warn_meters = *ctx.config.osrm_snap_warn_meters;
  route_context.control = control;
  route_context.road_tables = ctx.road_tables.get();
  services.progress = control.progress;
  // route_context is captured by value, so each services object keeps its own copy.
  services.lkh_path = [route_context](const RouteRequest& request, const LkhParameters& params) {
    return run_lkh_path(route_context, request, params);
  };
  services.legacy_road_method = [route_context](const std::vector<GeoPoint>& points, const LkhParameters& params) {
    return run_legacy_road_method(route_context, points, params);
  };
  // The refined services are built once here and share this request's control.
  services.refined_route = [refined = refined_services({ctx.settings_store, ctx.rust_solver_client}, control)](
                               const std::vector<rust_solver::SolverPoint>& points, int air_dimension,
                               const RouteShape& shape, OJson details, const std::string& method_used,
                               const JsonValue& settings) {
    return calculate_route_with_rust_refined(refined, points, air_dimension, shape, std::move(details), method_used,
                                             settings);
  };
  return services;
}

void register_calculate_route_routes(httplib::Server& server, const RouteEndpointContext& ctx) {
  server.Post("/calculate_route", [ctx](const httplib::Request& req, httplib::Response& res) {
    JsonValue body = JsonValue::object();
    // The raw body text is checked before any parsing; the handler stops when this reports a
    // refusal.
    if (refuse_too_many_points(req.body, ctx.config.max_points, res)) return;
    // An empty JSON body counts as an empty request; anything else must parse.
    if (!(is_json_content_type(req.get_header_value("Content-Type")) && trim(req.body).empty())) {
      // When no body is read, the handler returns without writing anything further.
      std::optional<JsonValue> parsed = read_json_body(req, res);
      if (!parsed) return;
      body = std::move(*parsed);
    }
    // The solve waits for a solver slot, and stops as soon as the client has gone. Its progress
    // gives the answer its bound; a request_id lets the client watch and stop it.
    const SolveControl control{ctx.solver_slots.get(), client_gone_check(req), std::make_shared<SolveProgress>()};
    std::optional<std::string> request_id;
    if (body.is_object() && body.contains("request_id")) {
      const JsonValue& id = body["request_id"];
      // request_id must be a string accepted by is_valid_request_id; anything else is a 400.
      if (!id.is_string() || !is_valid_request_id(id.get<std::string>())) {
        send_json_error(res, 400, std::string(INVALID_REQUEST_ID));
        return;
      }
      request_id = id.get<std::string>();
      // A second solve under a running id gets 409, before any services are built.
      if (!ctx.solve_registry.start(*request_id, text_of(body.value("method", JsonValue())), control.progress)) {
        send_json_error(res, 409, "A solve with request_id " + *request_id + " is already running.");
        return;
      }
    }
    RouteCalculationServices services = route_calculation_services(ctx, control);
    // The entry is finished whatever happens, a fault included.
    struct Finish {
      SolveRegistry& registry;
      const std::optional<std::string>& id;
      ~Finish() {
        if (id) registry.finish(*id);
      }
    } finish{ctx.solve_registry, request_id};
    RouteAnswer answer = calculate_route(body, services);
    res.status = answer.status;
    // replace keeps invalid UTF-8 from making the dump throw.
    res.set_content(answer.body.dump(-1, ' ', false, OJson::error_handler_t::replace), "application/json");
  });
}

}  // namespace circuva::app
