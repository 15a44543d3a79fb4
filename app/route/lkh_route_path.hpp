#pragma once
// LKH route path: turns one validated route request into an LKH-3 run and back into a
// result map (LKHResult.to_dict form). Road requests fetch the OSRM matrix first and the
// road geometry of the finished tour afterwards; totals are recomputed from exact values.
//
// Serves "LKH-3.0.10" (air or road, TSP or mTSP) and the legacy road method
// "Elkai (Road Distance)". Plain functions: no server types, no shared state.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clients/osrm_client.hpp"
#include "app/route/route_calculation.hpp"
#include "common/solve_control.hpp"
#include "lkh_multi_vehicle/runner.hpp"

namespace circuva::app {

inline constexpr long long DEFAULT_LKH_ROAD_MATRIX_MAX_N = 250;
inline constexpr double DEFAULT_LKH_TIMEOUT_SECONDS = 300.0;

// What the route path needs from the process; read-only during requests.
struct LkhRouteContext {
  std::filesystem::path app_dir;        // APP_DIR: the executable lies below it
  std::filesystem::path lkh_work_root;  // configured LKH work root (created on every use)
  OsrmConfig osrm;                      // road data
  bool host_is_windows = lkh::HOST_IS_WINDOWS;
  // The request's solver slots and client-gone check.
  SolveControl control;
};

struct LkhBinary {
  std::filesystem::path directory;  // absolute
  std::string file_name;
};

// The LKH-3 executable below APP_DIR/static/LKH-3.0.10: the first candidate of the host's
// list that exists, else the first candidate (the runner then reports it missing).
LkhBinary resolve_lkh_binary(const std::filesystem::path& app_dir, bool host_is_windows = lkh::HOST_IS_WINDOWS);

// Creates the work root with any missing parents and returns it. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path ensure_lkh_work_root(const std::filesystem::path& work_root);

// LKH path for the label "LKH-3.0.10": the request's unique points, road flag and road
// objective with the validated parameters, and the merged body for the problem request
// map. A road problem above its matrix limit, or without an OSRM matrix, throws
// RouteRefusal. Values that cannot be read (lkh_road_matrix_max_n, lkh_timeout, keys
// ProblemSpec reads strictly) throw other exceptions: a failure, not a refusal.
nlohmann::json run_lkh_path(const LkhRouteContext& context, const RouteRequest& request, const LkhParameters& params);

// Legacy road method "Elkai (Road Distance)": one road tour with the validated parameters
// (candidate settings included) and a 300-second limit, over kilometres unless told
// otherwise. Its calculation_time is its whole wall time, OSRM calls included.
nlohmann::json run_legacy_road_method(const LkhRouteContext& context, const std::vector<GeoPoint>& road_points,
                                      const LkhParameters& params,
                                      lkh::RoadObjective road_objective = lkh::RoadObjective::DISTANCE_KM);

// --- building blocks, exposed for tests ---

// The problem request map of the LKH path: the parameters with the body laid over them,
// one vehicle for a TSP, the trial and candidate settings filled in (air) or removed (road).
nlohmann::json compose_lkh_problem_request(const nlohmann::json& body, const nlohmann::json& params, bool road);
// `lkh_timeout`-style time limit: absent, null, 0, false or empty text give the default.
double read_time_limit_seconds(const nlohmann::json& container, const char* key);
// Closed sum of matrix[i_k][i_(k+1) mod n] over the indices.
double closed_matrix_sum(const lkh::DistanceMatrix& matrix, const nlohmann::json& indices);

}  // namespace circuva::app
