#pragma once
// LKH route path: turns one validated route request into an LKH-3 problem, runs it and
// hands back the typed result. Road requests fetch the OSRM matrix first and the road
// geometry of the finished tour afterwards; totals are recomputed from exact values.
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
// A road point further than this from where the server snapped it is named in the warnings.
inline constexpr double DEFAULT_OSRM_SNAP_WARN_METERS = 500.0;

// What the route path needs from the process; read-only during requests.
struct LkhRouteContext {
  std::filesystem::path app_dir;        // APP_DIR: the executable lies below it
  std::filesystem::path lkh_work_root;  // configured LKH work root (created on every use)
  OsrmConfig osrm;                      // road data
  double snap_warn_meters = DEFAULT_OSRM_SNAP_WARN_METERS;
  bool host_is_windows = lkh::HOST_IS_WINDOWS;
  // The request's solver slots and client-gone check.
  SolveControl control;
  // Where road tables are kept for /evaluate_route; none: every table is fetched.
  RoadTableCache* road_tables = nullptr;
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

// LKH path for the label "LKH-3.0.10": the request's unique points, choices and LKH keys
// with the validated parameters. A road problem above its matrix limit, or without an OSRM
// matrix, throws RouteRefusal (the latter with the table's failure detail). Values that cannot be read
// (lkh_road_matrix_max_n and the strict keys of LkhProblemOptions) throw other exceptions: a failure, not a refusal.
LkhRouteResult run_lkh_path(const LkhRouteContext& context, const RouteRequest& request, const LkhParameters& params);

// Legacy road method "Elkai (Road Distance)": one road tour with the validated parameters
// (candidate settings included) and a 300-second limit, over kilometres unless told
// otherwise. Its calculation_time is its whole wall time, OSRM calls included.
LkhRouteResult run_legacy_road_method(const LkhRouteContext& context, const std::vector<GeoPoint>& road_points,
                                      const LkhParameters& params,
                                      lkh::RoadObjective road_objective = lkh::RoadObjective::DISTANCE_KM);

// --- building blocks, exposed for tests ---

// What the LKH path reads of the merged body besides the route request and the ten
// parameters.
struct LkhProblemOptions {
  lkh::MtspObjective mtsp_objective = lkh::MtspObjective::MINSUM;
  int64_t vehicles = 1;
  int64_t depot_index = 1;
  std::optional<int64_t> mtsp_min_size;
  std::optional<int64_t> mtsp_max_size;
  std::optional<double> time_limit;
  bool write_candidate_file = false;
  std::optional<std::string> candidate_file_name;
  std::optional<int64_t> candidate_file_max_width;
  int64_t scale = 1;
  double lkh_timeout = DEFAULT_LKH_TIMEOUT_SECONDS;
};

// Each key once, in the driver's order. Strict: the request's choices sent as no text, an
// mtsp_objective that is no text, vehicles (unless problem_type names a TSP), depot_index
// and scale throw lkh::ConversionError; lkh_timeout throws std::invalid_argument. The
// others read what they can (mtsp_objective: an unknown text gives MINSUM).
LkhProblemOptions read_lkh_problem_options(const RouteRequest& request);
// The problem of the LKH path: one vehicle for a TSP; candidate settings for air only, since
// LKH-3 builds its own for an explicit road matrix.
lkh::ProblemSpec lkh_problem_spec(const RouteRequest& request, const LkhParameters& params,
                                  const LkhProblemOptions& options, std::optional<lkh::DistanceMatrix> matrix);
// The one road tour of the legacy method: the validated parameters, candidate settings
// included, over kilometres (scale 1000) or seconds (scale 1).
lkh::ProblemSpec legacy_road_problem_spec(const std::vector<GeoPoint>& road_points, const LkhParameters& params,
                                          lkh::RoadObjective road_objective, lkh::DistanceMatrix matrix);
// `scale` of the body, strictly (ConversionError); 1000 for a road problem without one, else 1.
int64_t lkh_problem_scale(const nlohmann::json& body, bool road);
// `lkh_timeout`-style time limit: absent, null, 0, false or empty text give the default.
double read_time_limit_seconds(const nlohmann::json& container, const char* key);
// One warning for each point the table's server snapped more than `limit_m` metres away, by
// its 1-based number among the unique points.
std::vector<std::string> snap_warnings(const RoadTable& table, const std::vector<GeoPoint>& points, double limit_m);
// Exact (Euclidean) distances between air points of two or three coordinates.
lkh::DistanceMatrix air_distance_matrix(const std::vector<std::vector<double>>& points);
// Closed sum of matrix[i_k][i_(k+1) mod n] over the indices; with `closed` false the path's sum,
// without the step back to the first.
double closed_matrix_sum(const lkh::DistanceMatrix& matrix, const std::vector<int>& indices, bool closed = true);

}  // namespace circuva::app
