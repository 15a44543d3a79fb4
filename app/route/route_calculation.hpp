#pragma once
// POST /calculate_route: merges the persisted LKH settings into the request, checks and
// de-duplicates the points, validates the ten LKH parameters, dispatches on the method
// label and writes the route response envelope.
//
// The pipeline is the plain function calculate_route(); the HTTP handler only reads the
// body, calls it and writes its answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clients/osrm_client.hpp"
#include "app/clients/road_table_cache.hpp"
#include "app/route/route_shape.hpp"
#include "app/route/solve_registry.hpp"
#include "app/server/config.hpp"
#include "common/solve_control.hpp"
#include "desktop_app/rust_solver/rust_solver_client.hpp"
#include "lkh_multi_vehicle/problem_spec.hpp"
#include "lkh_multi_vehicle/runner.hpp"

namespace httplib {
class Server;
}

namespace circuva::settings {
class MethodSettingsStore;
}

namespace circuva::app {

inline constexpr const char* METHOD_LKH = "LKH-3.0.10";
inline constexpr const char* METHOD_ELKAI_ROAD = "Elkai (Road Distance)";
inline constexpr const char* METHOD_REFINED = "Veranto Refined";
inline constexpr const char* METHOD_LKH_REFINED = "LKH + Veranto Refined";
inline constexpr const char* METHOD_LKH_POLISH = "LKH + Veranto Polish";
inline constexpr const char* METHOD_LKH_ESCAPE_POLISH = "LKH + Veranto Escape Polish";

inline constexpr const char* LKH_TIMEOUT_NOTICE =
    "LKH reached its timeout; the best complete tour written before termination was returned.";

// The ten LKH parameters of `method_settings`, each within its bounds. The member
// initialisers are the defaults.
struct LkhParameters {
  int64_t move_type = 5;
  int64_t patching_c = 1;
  int64_t patching_a = 1;
  int64_t runs = 1;
  int64_t max_trials = 1;
  std::string candidate_set_type = "DELAUNAY";
  std::string air_edge_weight_type = "EUC_2D";
  int64_t max_candidates = 5;
  int64_t initial_period = 100;
  int64_t popmusic_solutions = 50;

  // Under the camelCase keys (`moveType`, ...), in table order.
  nlohmann::ordered_json to_map() const;
  bool operator==(const LkhParameters&) const = default;
};

// The process-wide legacy record `method_settings`. Its lock is held only to copy or
// overwrite the values, never while anything else runs.
class MethodSettingsRecord {
 public:
  LkhParameters parameters() const;
  // The record as its map under the camelCase keys.
  nlohmann::ordered_json snapshot() const;
  void overwrite(const LkhParameters& values);

 private:
  mutable std::mutex mutex_;
  LkhParameters values_;
};

// A request that the pipeline refuses: answered 400 {"status": "error", "message": what()}.
// Thrown by the step that finds the fault and turned into the answer by calculate_route
// only; it never leaves the route calculation.
class RouteRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  RouteRefusal(const std::string& message, std::string detail)
      : std::runtime_error(message), detail_(std::move(detail)) {}
  // What a person needs to act on, answered under "detail"; empty: nothing more to say.
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// "EUC_2D" or "EXACT_2D" for the accepted spellings (absent, null, false, 0 and empty give
// "EUC_2D"); throws std::invalid_argument("lkhAirEdgeWeightType must be EUC_2D or EXACT_2D").
std::string normalize_lkh_air_edge_weight_type(const nlohmann::json& value);

// The LKH section of the settings file under the camelCase keys; on any failure the line
// "Warning: unable to load persisted method settings from settings_methods.json: {e}" goes
// to standard output and the map is empty.
nlohmann::ordered_json load_persisted_lkh_settings(settings::MethodSettingsStore* store);

// Overwrites the record's ten values from the settings file (start-up and every route
// request); false, with the warning above, when the file cannot be used.
bool refresh_method_settings(settings::MethodSettingsStore* store, MethodSettingsRecord& record);

// One route request, read once from its body (after the persisted settings were merged
// in): what the pipeline and the LKH route path decide on, with the points parsed and
// de-duplicated.
struct RouteRequest {
  nlohmann::json body;       // the merged body; the LKH path reads its own keys from it
  nlohmann::json method;     // as sent, null when absent
  std::string method_label;  // the method when it is text, else empty
  bool road = false;
  int air_dimension = 2;
  lkh::ProblemType problem_type = lkh::ProblemType::TSP;
  lkh::RoadObjective road_objective = lkh::RoadObjective::DISTANCE_KM;
  // problem_type was "tsp" in any case, or left out or empty: one vehicle. Any other text is
  // a TSP as well, but the LKH path still reads its vehicles.
  bool problem_type_names_tsp = true;
  // problem_type, distance_type and road_objective as sent when they were no text. They are
  // read above by their text form; the LKH driver takes only text and refuses them.
  std::optional<nlohmann::json> problem_type_not_text;
  std::optional<nlohmann::json> distance_type_not_text;
  std::optional<nlohmann::json> road_objective_not_text;
  std::size_t input_points = 0;                 // points after parsing
  std::vector<GeoPoint> road_points;            // unique, road requests only
  std::vector<std::size_t> origins;             // the posted index of each unique point
  std::vector<std::size_t> posted_unique;       // the unique point of each posted point
  std::vector<std::vector<double>> air_points;  // unique pairs or triples, air requests only
  RouteShape shape;                             // closed tour unless the request asks otherwise

  std::size_t unique_points() const { return road ? road_points.size() : air_points.size(); }
  // The unique points in the driver's form: geographic points or air coordinates.
  lkh::PointList point_list() const;
  // The unique air points as the refined solver takes them; z is 0 in two dimensions.
  std::vector<rust_solver::SolverPoint> solver_points() const;
};

// Road points in the driver's form.
lkh::PointList road_point_list(const std::vector<GeoPoint>& points);

// Request basics, problem type, point count, point parsing and duplicates, the route's shape, in
// that order.
// Throws RouteRefusal with the first fault's message; `points` that is not an array
// throws std::invalid_argument (a failure, not a refusal).
RouteRequest read_route_request(const nlohmann::json& merged_body, bool online_mode);

// The ten parameters: the body's value, else the fallback's, read and then bound-checked
// in table order. Throws RouteRefusal("Invalid parameter value: ...").
LkhParameters validate_lkh_parameters(const nlohmann::json& body, const LkhParameters& fallback);

struct RouteAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};

// What an LKH method answers: the runner's result, its totals recomputed from exact values,
// and the road geometry of the tour when OSRM gave one.
struct LkhRouteResult {
  lkh::LKHResult result;
  std::optional<nlohmann::json> route_geometry;
  // Answered under "warnings" when there are any: road points placed far from any road.
  std::vector<std::string> warnings;
  // A failed result: what a person needs to act on, answered under "detail" when not empty.
  std::string failure_detail;
  // Answered under "schedule" when a timetable was asked for: one timetable a route.
  std::optional<nlohmann::ordered_json> schedule;
};

// What the pipeline needs from the rest of the process.
struct RouteCalculationServices {
  settings::MethodSettingsStore* settings_store = nullptr;
  MethodSettingsRecord* method_settings = nullptr;
  // A deployment that declares itself the online version refuses mTSP.
  bool online_mode = false;
  // LKH path: its result, or a RouteRefusal.
  std::function<LkhRouteResult(const RouteRequest& request, const LkhParameters& params)> lkh_path;
  // Legacy road method: the unique road points and the validated parameters.
  std::function<LkhRouteResult(const std::vector<GeoPoint>& road_points, const LkhParameters& params)>
      legacy_road_method;
  // Refined path: unique air points, air dimension, route details so far, method used, and
  // the request's "versioned_method_settings" (null when absent).
  std::function<RouteAnswer(const std::vector<rust_solver::SolverPoint>& unique_points, int air_dimension,
                            const RouteShape& shape, nlohmann::ordered_json route_details,
                            const std::string& method_used, const nlohmann::json& versioned_method_settings)>
      refined_route;
  // The solve's progress, where the solver's lower bound and an early stop are found.
  std::shared_ptr<SolveProgress> progress;
};

// The whole pipeline for one parsed request body: a refusal is answered 400 here; failures
// that no step handles (for example `points` that is not an array) are thrown and end in
// the framework's 500 answer.
RouteAnswer calculate_route(const nlohmann::json& body, RouteCalculationServices& services);

// The route response envelope from a successful result.
nlohmann::ordered_json build_route_envelope(const LkhRouteResult& result, bool road, int air_dimension,
                                            nlohmann::ordered_json route_details, double calculation_time);

// What /calculate_route uses of the process's services, bound by the composition root to
// the members that hold them. They are read at each request, so a service replaced before
// the server starts (tests do) is the one used.
struct RouteEndpointContext {
  const Config& config;
  const std::string& osrm_server_url;
  const bool& online_mode;
  const std::unique_ptr<settings::MethodSettingsStore>& settings_store;
  const std::unique_ptr<MethodSettingsRecord>& method_settings;
  const std::unique_ptr<rust_solver::RustSolverClient>& rust_solver_client;
  const std::unique_ptr<SolverSlots>& solver_slots;
  SolveRegistry& solve_registry;
  const std::unique_ptr<RoadTableCache>& road_tables;
};

// The services of the running process: its settings store and record, the online flag,
// and the LKH route path with the configured executable, work root and OSRM server.
// control: the request's solver slots and client-gone check.
RouteCalculationServices route_calculation_services(const RouteEndpointContext& ctx, const SolveControl& control = {});

// POST /calculate_route.
void register_calculate_route_routes(httplib::Server& server, const RouteEndpointContext& ctx);

}  // namespace circuva::app
