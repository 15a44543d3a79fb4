#include "app/route/route_calculation.hpp"
#include "common/text.hpp"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/server/app_context.hpp"
#include "desktop_app/settings/method_settings_store.hpp"
#include "app/server/json_http.hpp"
#include "app/route/lkh_route_path.hpp"
#include "app/server/log.hpp"
#include "app/points/point_store.hpp"
#include "app/route/refined_calculation.hpp"

namespace circuva::app {
namespace {

using OJson = nlohmann::ordered_json;
using JsonValue = nlohmann::json;

constexpr const char* ROUTE_CONTROL_KEYS[] = {
    "method",        "points",        "vehicles",       "depot_index",   "point_source",
    "problem_type",  "air_dimension", "distance_type",  "mtsp_max_size", "mtsp_min_size",
    "mtsp_objective", "road_objective", "versioned_method_settings",
};

bool is_control_key(const std::string& key) {
  return std::any_of(std::begin(ROUTE_CONTROL_KEYS), std::end(ROUTE_CONTROL_KEYS),
                     [&](const char* k) { return key == k; });
}

// Values that count as "absent or empty" for the request's optional texts and numbers.
bool is_empty_value(const JsonValue& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The text form of a value (texts as they are, other values as the page would see them).
std::string text_of(const JsonValue& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::string printed(const JsonValue& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return v.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}


std::string trim(std::string_view s) {
  const char* blanks = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// A text or absent-ish value lower-cased, with a default for absent, null and empty.
std::string lowered_text_or(const JsonValue& body, const char* key, const char* fallback) {
  if (!body.contains(key) || is_empty_value(body[key])) return fallback;
  return to_lower_ascii(text_of(body[key]));
}

// A decimal number written as text: optional sign, digits with an optional fraction, an
// optional exponent, blanks around. Non-finite results are refused.
std::optional<double> parse_decimal(const std::string& raw) {
  std::string s = trim(raw);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A coordinate: a JSON number or a text holding a decimal number. Throws the short text
// that follows the "Invalid coordinate format" messages.
double read_coordinate_value(const JsonValue& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = parse_decimal(v.get<std::string>())) return *d;
    throw std::invalid_argument("could not convert string to float: " + printed(v));
  }
  throw std::invalid_argument("a coordinate must be a number or a numeric string, got " + printed(v));
}

int64_t saturate(long double v) {
  constexpr long double lo = static_cast<long double>(std::numeric_limits<int64_t>::min());
  constexpr long double hi = static_cast<long double>(std::numeric_limits<int64_t>::max());
  if (v <= lo) return std::numeric_limits<int64_t>::min();
  if (v >= hi) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

RouteAnswer error_answer(int status, const std::string& message) {
  return {status, OJson{{"status", "error"}, {"message", message}}};
}

// Air route entries as {x, y, z}; other entries are dropped.
OJson normalise_air_points(const JsonValue& entries, int air_dimension) {
  OJson out = OJson::array();
  if (!entries.is_array()) return out;
  for (const auto& p : entries) {
    if (p.is_object() && p.contains("x") && p.contains("y")) {
      out.push_back(OJson{{"x", p["x"]}, {"y", p["y"]}, {"z", p.contains("z") ? OJson(p["z"]) : OJson(0)}});
    } else if (p.is_array() && p.size() >= 2 && p[0].is_number() && p[1].is_number()) {
      OJson z = (air_dimension == 3 && p.size() >= 3) ? OJson(p[2]) : OJson(0);
      out.push_back(OJson{{"x", p[0]}, {"y", p[1]}, {"z", z}});
    }
  }
  return out;
}

bool present(const JsonValue& result, const char* key) { return result.contains(key) && !result[key].is_null(); }

// The ten parameters in table order: key, kind, bounds.
enum class ParamKind { Integer, CandidateSet, EdgeWeight };
struct ParamRule {
  const char* key;
  ParamKind kind;
  int64_t minimum;
  int64_t maximum;
};
constexpr ParamRule PARAM_RULES[] = {
    {"moveType", ParamKind::Integer, 3, 5},
    {"patchingC", ParamKind::Integer, 0, 5},
    {"patchingA", ParamKind::Integer, 0, 5},
    {"runs", ParamKind::Integer, 1, 20},
    {"maxTrials", ParamKind::Integer, 1, 1000000},
    {"candidateSetType", ParamKind::CandidateSet, 0, 0},
    {"lkhAirEdgeWeightType", ParamKind::EdgeWeight, 0, 0},
    {"maxCandidates", ParamKind::Integer, 1, 100},
    {"initialPeriod", ParamKind::Integer, 1, 1000000},
    {"popmusicSolutions", ParamKind::Integer, 1, 100},
};
constexpr const char* CANDIDATE_SET_TYPES[] = {"ALPHA",    "DELAUNAY", "DELAUNAY PURE",
                                               "NEAREST-NEIGHBOR", "QUADRANT", "POPMUSIC"};

// Step 10. On success the ten validated values in table order; else the error text.
struct Validation {
  std::optional<OJson> params;
  std::string error;
};

Validation validate_parameters(const JsonValue& body, const OJson& fallback) {
  auto source = [&](const char* key) -> JsonValue {
    if (body.contains(key)) return body[key];
    if (std::string_view(key) == "lkhAirEdgeWeightType" && body.contains("lkh_air_edge_weight_type")) {
      return body["lkh_air_edge_weight_type"];
    }
    if (fallback.contains(key)) return JsonValue(fallback[key]);
    return JsonValue(METHOD_SETTINGS_DEFAULTS()[key]);
  };

  OJson read = OJson::object();
  for (const auto& rule : PARAM_RULES) {
    JsonValue value = source(rule.key);
    switch (rule.kind) {
      case ParamKind::Integer: {
        auto n = read_lkh_integer(value);
        if (!n) return {std::nullopt, std::string(rule.key) + " must be an integer, got " + printed(value)};
        read[rule.key] = *n;
        break;
      }
      case ParamKind::CandidateSet:
        read[rule.key] = to_upper_ascii(text_of(value));
        break;
      case ParamKind::EdgeWeight:
        try {
          read[rule.key] = normalize_lkh_air_edge_weight_type(value);
        } catch (const std::invalid_argument& e) {
          return {std::nullopt, e.what()};
        }
        break;
    }
  }
  for (const auto& rule : PARAM_RULES) {
    if (rule.kind == ParamKind::Integer) {
      int64_t n = read[rule.key].get<int64_t>();
      if (n < rule.minimum || n > rule.maximum) {
        return {std::nullopt, std::string(rule.key) + " must be between " + std::to_string(rule.minimum) +
                                  " and " + std::to_string(rule.maximum)};
      }
    } else if (rule.kind == ParamKind::CandidateSet) {
      const std::string& text = read[rule.key].get_ref<const std::string&>();
      if (std::none_of(std::begin(CANDIDATE_SET_TYPES), std::end(CANDIDATE_SET_TYPES),
                       [&](const char* c) { return text == c; })) {
        return {std::nullopt, "candidateSetType is not supported"};
      }
    }
  }
  return {read, ""};
}

// Step 6 for one request: parsed points or the 400 message.
struct ParsedPoints {
  std::vector<JsonValue> road;
  std::vector<std::vector<double>> air;
  std::optional<std::string> error;
};

ParsedPoints parse_points(const JsonValue& points, bool road, int air_dimension) {
  ParsedPoints out;
  const char* key_a = road ? "lat" : "x";
  const char* key_b = road ? "lon" : "y";
  const std::string format_prefix =
      road ? "Invalid coordinate format in point data for Road Distance: " : "Invalid coordinate format in point data: ";
  std::optional<JsonValue> faulty;
  for (size_t i = 0; i < points.size(); ++i) {
    const JsonValue& p = points[i];
    try {
      if (!p.is_object()) throw std::invalid_argument("point " + std::to_string(i) + " is not an object: " + printed(p));
      if (!p.contains(key_a) || !p.contains(key_b)) {
        if (!faulty) faulty = p;
        continue;
      }
      double a = read_coordinate_value(p[key_a]);
      double b = read_coordinate_value(p[key_b]);
      if (road) {
        out.road.push_back(JsonValue{{"lat", a}, {"lon", b}});
      } else if (air_dimension == 3) {
        double z = p.contains("z") ? read_coordinate_value(p["z"]) : 0.0;
        out.air.push_back({a, b, z});
      } else {
        out.air.push_back({a, b});
      }
    } catch (const std::invalid_argument& e) {
      out.error = format_prefix + e.what();
      return out;
    }
  }
  if (faulty) {
    std::string text = faulty->dump(-1, ' ', false, JsonValue::error_handler_t::replace);
    out.error = road ? "Invalid point data format for Road Distance. Point missing lat or lon key: " + text
                     : "Invalid point data format. Point missing x or y key: " + text;
  }
  return out;
}

}  // namespace

const nlohmann::ordered_json& METHOD_SETTINGS_DEFAULTS() {
  static const OJson defaults = {
      {"moveType", 5},
      {"patchingC", 1},
      {"patchingA", 1},
      {"runs", 1},
      {"maxTrials", 1},
      {"candidateSetType", "DELAUNAY"},
      {"lkhAirEdgeWeightType", "EUC_2D"},
      {"maxCandidates", 5},
      {"initialPeriod", 100},
      {"popmusicSolutions", 50},
  };
  return defaults;
}

MethodSettingsRecord::MethodSettingsRecord() : values_(METHOD_SETTINGS_DEFAULTS()) {}

nlohmann::ordered_json MethodSettingsRecord::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

void MethodSettingsRecord::overwrite(const nlohmann::ordered_json& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = values.begin(); it != values.end(); ++it) values_[it.key()] = it.value();
}

std::string normalize_lkh_air_edge_weight_type(const nlohmann::json& value) {
  std::string text = is_empty_value(value) ? "EUC_2D" : text_of(value);
  text = to_upper_ascii(trim(text));
  for (char& c : text) {
    if (c == '-' || c == ' ' || c == '\t') c = '_';
  }
  static const char* const euc[] = {"EUC", "EUCLIDEAN", "EUC2D", "EUC_2D", "EUC3D", "EUC_3D"};
  static const char* const exact[] = {"EXACT", "EXACT_FLOAT", "EXACT2D", "EXACT_2D", "EXACT3D", "EXACT_3D"};
  for (const char* name : euc) {
    if (text == name) return "EUC_2D";
  }
  for (const char* name : exact) {
    if (text == name) return "EXACT_2D";
  }
  throw std::invalid_argument("lkhAirEdgeWeightType must be EUC_2D or EXACT_2D");
}

std::optional<int64_t> read_lkh_integer(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return saturate(std::trunc(static_cast<long double>(value.get<double>())));
  if (value.is_string()) {
    std::string s = trim(value.get<std::string>());
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    }
    // Long digit strings saturate instead of overflowing.
    long double v = std::strtold(s.c_str(), nullptr);
    return saturate(v);
  }
  return std::nullopt;
}

nlohmann::ordered_json build_route_envelope(const nlohmann::json& result, bool road, int air_dimension,
                                            nlohmann::ordered_json route_details, double calculation_time) {
  OJson envelope = OJson::object();
  envelope["status"] = "success";
  const JsonValue route = result.contains("route") && !result["route"].is_null() ? result["route"] : JsonValue::array();
  envelope["route"] = road ? OJson(route) : normalise_air_points(route, air_dimension);
  envelope["total_distance"] = present(result, "total_distance") ? OJson(result["total_distance"]) : OJson(0);
  if (!road) envelope["air_dimension"] = air_dimension;

  if (result.contains("routes") && result["routes"].is_array()) {
    OJson routes = OJson::array();
    for (const auto& r : result["routes"]) {
      if (!r.is_object()) continue;
      OJson copy = r;
      if (!road && r.contains("stops")) copy["stops"] = normalise_air_points(r["stops"], air_dimension);
      routes.push_back(std::move(copy));
    }
    envelope["routes"] = routes;
  }
  if (present(result, "total_duration_sec")) envelope["total_duration_sec"] = result["total_duration_sec"];
  if (present(result, "route_geometry")) envelope["route_geometry"] = result["route_geometry"];

  const bool timed_out = result.contains("timed_out") && result["timed_out"] == true;
  OJson timing = OJson::object();
  timing["scope"] = "backend_end_to_end";
  timing["backend_end_to_end_seconds"] = calculation_time;
  if (present(result, "solver_time_seconds")) timing["solver_time_seconds"] = result["solver_time_seconds"];
  if (present(result, "calculation_time")) timing["runner_time_seconds"] = result["calculation_time"];
  if (timed_out) timing["timed_out"] = true;
  route_details["timing"] = timing;
  if (timed_out) route_details["notice"] = LKH_TIMEOUT_NOTICE;
  envelope["route_details"] = route_details;
  envelope["calculation_time"] = calculation_time;
  return envelope;
}

nlohmann::ordered_json load_persisted_lkh_settings(settings::MethodSettingsStore* store) {
  try {
    if (!store) throw std::runtime_error("no settings store");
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
  if (persisted.empty()) return false;
  record.overwrite(persisted);
  return true;
}

RouteAnswer calculate_route(const nlohmann::json& raw_body, RouteCalculationServices& services) {
  // 1. Body.
  JsonValue body = raw_body.is_object() ? raw_body : JsonValue::object();

  // 2. Persisted settings: the file decides the LKH keys the request leaves out.
  const OJson persisted = load_persisted_lkh_settings(services.settings_store);
  if (!persisted.empty()) {
    services.method_settings->overwrite(persisted);
    for (auto it = persisted.begin(); it != persisted.end(); ++it) {
      if (body.contains(it.key()) || is_control_key(it.key())) continue;
      // The request's own spelling of the edge weight type counts as the key being present,
      // so that the file does not silently override what the request asked for.
      if (it.key() == "lkhAirEdgeWeightType" && body.contains("lkh_air_edge_weight_type")) continue;
      body[it.key()] = it.value();
    }
  }

  // 3. Request basics.
  const JsonValue method = body.contains("method") ? body["method"] : JsonValue();
  const std::string method_text = method.is_string() ? method.get<std::string>() : std::string();
  const bool is_string_method = method.is_string();
  const std::string distance_type = lowered_text_or(body, "distance_type", "air");
  const bool road = distance_type == "road" || (is_string_method && method_text == METHOD_ELKAI_ROAD);
  int air_dimension = 2;
  if (body.contains("air_dimension") && !is_empty_value(body["air_dimension"])) {
    auto d = read_lkh_integer(body["air_dimension"]);
    if (d && (*d == 2 || *d == 3)) air_dimension = static_cast<int>(*d);
  }

  // 4. Problem type.
  const std::string problem_type = lowered_text_or(body, "problem_type", "tsp");
  if (problem_type == "mtsp") {
    if (services.online_mode) {
      return error_answer(400,
                          "Multi-vehicle (mTSP) routing is available only in the desktop application. The online "
                          "version does not support mTSP.");
    }
    if (!is_string_method || method_text != METHOD_LKH) {
      return error_answer(400, "Multi-vehicle mTSP is supported only by LKH-3.0.10.");
    }
  }

  // 5. Point count.
  const JsonValue points = body.contains("points") ? body["points"] : JsonValue();
  if (is_empty_value(points) || (points.is_array() && points.size() < 2)) {
    return error_answer(400, "Not enough points to calculate route.");
  }
  if (!points.is_array()) throw std::invalid_argument("points must be an array");

  // 6. Point parsing.
  ParsedPoints parsed = parse_points(points, road, air_dimension);
  if (parsed.error) return error_answer(400, *parsed.error);

  // 7. Duplicates.
  JsonValue unique_points = JsonValue::array();
  size_t input_count = 0;
  if (road) {
    input_count = parsed.road.size();
    for (auto& p : check_double_road_points(parsed.road)) unique_points.push_back(std::move(p));
  } else {
    input_count = parsed.air.size();
    for (auto& p : check_double_points(parsed.air)) unique_points.push_back(p);
  }
  const size_t unique_count = unique_points.size();
  if (unique_count < 2) return error_answer(400, "Not enough unique points to calculate route.");

  OJson route_details = OJson::object();
  route_details["method_requested"] = method;
  route_details["method_used"] = method;
  route_details["num_points"] = unique_count;
  route_details["input_points"] = input_count;
  route_details["unique_points"] = unique_count;
  route_details["duplicate_points_removed"] = input_count > unique_count ? input_count - unique_count : 0;

  // 8. Refined labels.
  if (is_string_method && (method_text == METHOD_REFINED || method_text == METHOD_LKH_REFINED ||
                           method_text == METHOD_LKH_POLISH || method_text == METHOD_LKH_ESCAPE_POLISH)) {
    const std::string method_used = (method_text == METHOD_LKH_POLISH || method_text == METHOD_LKH_ESCAPE_POLISH)
                                        ? std::string(METHOD_LKH_REFINED)
                                        : method_text;
    if (road) return error_answer(400, method_used + " is available only for AIR distance.");
    route_details["method_used"] = method_used;
    return services.refined_route(unique_points, air_dimension, std::move(route_details), method_used,
                                  body.value("versioned_method_settings", JsonValue()));
  }

  // 10. Parameter validation; all ten go back to the record together.
  const OJson fallback = services.method_settings->snapshot();
  Validation validation = validate_parameters(body, fallback);
  if (!validation.params) return error_answer(400, "Invalid parameter value: " + validation.error);
  services.method_settings->overwrite(*validation.params);
  const JsonValue params = *validation.params;

  // 11. Solving stage.
  const auto clock_start = std::chrono::steady_clock::now();
  JsonValue result;
  if (is_string_method && method_text == METHOD_LKH) {
    LkhPathOutcome outcome = services.lkh_path(body, params, unique_points, road);
    if (outcome.refusal) return error_answer(400, *outcome.refusal);
    result = std::move(outcome.result);
  } else if (is_string_method && method_text == METHOD_ELKAI_ROAD) {
    result = services.legacy_road_method(unique_points, params);
  } else {
    return error_answer(400, "Unknown method.");
  }

  // 12. Result.
  if (!result.is_object() || result.value("status", JsonValue()) != "success") {
    std::string message = "An unknown error occurred during calculation.";
    if (result.is_object() && result.contains("message") && result["message"].is_string() &&
        !result["message"].get_ref<const std::string&>().empty()) {
      message = result["message"].get<std::string>();
    }
    log_warning("Calculation error: " + message);
    return error_answer(400, message);
  }

  // 13. Envelope.
  const double calculation_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
  return {200, build_route_envelope(result, road, air_dimension, std::move(route_details), calculation_time)};
}

RouteCalculationServices route_calculation_services(AppContext& ctx) {
  RouteCalculationServices services;
  services.settings_store = ctx.settings_store.get();
  services.method_settings = ctx.method_settings.get();
  services.online_mode = ctx.online_mode;
  LkhRouteContext route_context;
  route_context.app_dir = ctx.config.app_dir;
  route_context.lkh_work_root = ctx.config.lkh_work_root;
  route_context.osrm.server_url = ctx.osrm_server_url;
  services.lkh_path = [route_context](const JsonValue& body, const JsonValue& params, const JsonValue& points,
                                      bool road) { return run_lkh_path(route_context, body, params, points, road); };
  services.legacy_road_method = [route_context](const JsonValue& points, const JsonValue& settings) {
    return run_legacy_road_method(route_context, points, settings);
  };
  services.refined_route = [refined = refined_services(ctx)](const JsonValue& points, int air_dimension,
                                                             OJson details, const std::string& method_used,
                                                             const JsonValue& settings) {
    return calculate_route_with_rust_refined(refined, points, air_dimension, std::move(details), method_used,
                                             settings);
  };
  return services;
}

void register_calculate_route_routes(httplib::Server& server, AppContext& ctx) {
  server.Post("/calculate_route", [&ctx](const httplib::Request& req, httplib::Response& res) {
    JsonValue body = JsonValue::object();
    // An empty JSON body counts as an empty request; anything else must parse.
    if (!(is_json_content_type(req.get_header_value("Content-Type")) && trim(req.body).empty())) {
      std::optional<JsonValue> parsed = read_json_body(req, res);
      if (!parsed) return;
      body = std::move(*parsed);
    }
    RouteCalculationServices services = route_calculation_services(ctx);
    RouteAnswer answer = calculate_route(body, services);
    res.status = answer.status;
    res.set_content(answer.body.dump(-1, ' ', false, OJson::error_handler_t::replace), "application/json");
  });
}

}  // namespace circuva::app
