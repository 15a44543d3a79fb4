#pragma once
// POST /calculate_route: merges the persisted LKH settings into the request, checks and
// de-duplicates the points, validates the ten LKH parameters, dispatches on the method
// label and writes the route response envelope.
//
// The pipeline is the plain function calculate_route(); the HTTP handler only reads the
// body, calls it and writes its answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace circuva::settings {
class MethodSettingsStore;
}

namespace circuva::app {

struct AppContext;

inline constexpr const char* METHOD_LKH = "LKH-3.0.10";
inline constexpr const char* METHOD_ELKAI_ROAD = "Elkai (Road Distance)";
inline constexpr const char* METHOD_REFINED = "Veranto Refined";
inline constexpr const char* METHOD_LKH_REFINED = "LKH + Veranto Refined";
inline constexpr const char* METHOD_LKH_POLISH = "LKH + Veranto Polish";
inline constexpr const char* METHOD_LKH_ESCAPE_POLISH = "LKH + Veranto Escape Polish";

inline constexpr const char* LKH_TIMEOUT_NOTICE =
    "LKH reached its timeout; the best complete tour written before termination was returned.";

// The ten LKH parameters under their camelCase keys with their defaults, in table order.
const nlohmann::ordered_json& METHOD_SETTINGS_DEFAULTS();

// The process-wide legacy record `method_settings`. Its lock is held only to copy or
// overwrite the values, never while anything else runs.
class MethodSettingsRecord {
 public:
  MethodSettingsRecord();
  nlohmann::ordered_json snapshot() const;
  // Replaces the entries named in `values` in one step.
  void overwrite(const nlohmann::ordered_json& values);

 private:
  mutable std::mutex mutex_;
  nlohmann::ordered_json values_;
};

// "EUC_2D" or "EXACT_2D" for the accepted spellings (absent, null, false, 0 and empty give
// "EUC_2D"); throws std::invalid_argument("lkhAirEdgeWeightType must be EUC_2D or EXACT_2D").
std::string normalize_lkh_air_edge_weight_type(const nlohmann::json& value);

// Integer reading of the LKH parameters: integers unchanged, fractions truncated toward zero,
// true/false as 1/0, strings holding a whole decimal number (blanks around allowed). Values
// beyond the 64-bit range saturate (they fail every bound anyway). nullopt: not convertible.
std::optional<int64_t> read_lkh_integer(const nlohmann::json& value);

// The LKH section of the settings file under the camelCase keys; on any failure the line
// "Warning: unable to load persisted method settings from settings_methods.json: {e}" goes
// to standard output and the map is empty.
nlohmann::ordered_json load_persisted_lkh_settings(settings::MethodSettingsStore* store);

// Overwrites the record's ten values from the settings file (start-up and every route
// request); false, with the warning above, when the file cannot be used.
bool refresh_method_settings(settings::MethodSettingsStore* store, MethodSettingsRecord& record);

// Outcome of the LKH route path: a refusal (answered 400 with its text) or a result map
// in the form of LKHResult.to_dict.
struct LkhPathOutcome {
  std::optional<std::string> refusal;
  nlohmann::json result;
};

struct RouteAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};

// What the pipeline needs from the rest of the process.
struct RouteCalculationServices {
  settings::MethodSettingsStore* settings_store = nullptr;
  MethodSettingsRecord* method_settings = nullptr;
  // A deployment that declares itself the online version refuses mTSP.
  bool online_mode = false;
  // LKH path: merged body, validated parameters, unique points ({lat, lon} objects for road,
  // [x, y] or [x, y, z] arrays for air), road flag.
  std::function<LkhPathOutcome(const nlohmann::json& body, const nlohmann::json& params,
                               const nlohmann::json& unique_points, bool road)>
      lkh_path;
  // Legacy road method: unique road points and the validated parameters as its settings.
  std::function<nlohmann::json(const nlohmann::json& road_points, const nlohmann::json& settings)>
      legacy_road_method;
  // Refined path: unique air points ([x, y] or [x, y, z]), air dimension, route details so
  // far, method used, and the request's "versioned_method_settings" (null when absent).
  std::function<RouteAnswer(const nlohmann::json& unique_points, int air_dimension,
                            nlohmann::ordered_json route_details, const std::string& method_used,
                            const nlohmann::json& versioned_method_settings)>
      refined_route;
};

// The whole pipeline for one parsed request body. Failures that no step handles (for
// example `points` that is not an array) are thrown and end in the framework's 500 answer.
RouteAnswer calculate_route(const nlohmann::json& body, RouteCalculationServices& services);

// Step 13: the route response envelope from a successful result map.
nlohmann::ordered_json build_route_envelope(const nlohmann::json& result, bool road, int air_dimension,
                                            nlohmann::ordered_json route_details, double calculation_time);

// The services of the running process: its settings store and record, the online flag,
// and the LKH route path with the configured executable, work root and OSRM server.
RouteCalculationServices route_calculation_services(AppContext& ctx);

// POST /calculate_route.
void register_calculate_route_routes(httplib::Server& server, AppContext& ctx);

}  // namespace circuva::app
