/*
 * Builds an LKH-3 problem from a validated route request, runs the LKH executable and reshapes its
 * result for the caller. run_lkh_path gathers the road table (from the context's cache or OSRM)
 * and any timetable, reads the body's LKH options, and builds the spec with lkh_problem_spec. For
 * open routes it rewrites the spec with open_route_spec, and after the run finish_open_route
 * restores the caller's points. On success it rotates closed tours to their start, recomputes
 * totals from exact values, and adds road geometry and a schedule. run_legacy_road_method is a
 * shorter road-only path over the same helpers; nothing is shared between calls beyond the
 * read-only context.
 */
#include "app/route/lkh_route_path.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/route/route_shape.hpp"
#include "app/route/timetable.hpp"
#include "common/lenient_json.hpp"
#include "common/text.hpp"
#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The member `key` of the body, or nothing.
const json* member(const json& body, const char* key) {
  // A body that is not an object has no members, so every key of an array or text body reads as
  // absent.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Only an absent key gives the fallback; a present one goes through lkh::to_int_strict, so a value
// it cannot convert fails instead of defaulting.
int64_t strict_integer_or(const json& body, const char* key, int64_t fallback) {
  const json* value = member(body, key);
  return value ? lkh::to_int_strict(*value, key) : fallback;
}

// Read as far as it goes: a value that cannot be read counts as not given.
std::optional<int64_t> lenient_integer(const json& body, const char* key) {
  // An absent key and a value read_integer cannot read both give nullopt, so the caller cannot
  // tell them apart.
  const json* value = member(body, key);
  return value ? read_integer(*value) : std::nullopt;
}

// The driver takes its choices only as text.
[[noreturn]] void refuse_non_text(const char* key, const json& value) {
  // The message carries the JSON dump of the value, e.g. "mtsp_objective must be text, got 3".
  throw lkh::ConversionError(std::string(key) + " must be text, got " + value.dump());
}

// Only a non-text value throws. Text is upper-cased before comparing, so case does not matter; any
// text matching neither MINMAX nor MINMAX_SIZE, known or not, gives MINSUM.
lkh::MtspObjective mtsp_objective_of(const json& body) {
  const json* value = member(body, "mtsp_objective");
  if (!value) return lkh::MtspObjective::MINSUM;
  if (!value->is_string()) refuse_non_text("mtsp_objective", *value);
  const std::string text = to_upper_ascii(value->get_ref<const std::string&>());
  for (auto objective : {lkh::MtspObjective::MINMAX, lkh::MtspObjective::MINMAX_SIZE}) {
    if (lkh::value_of(objective) == text) return objective;
  }
  return lkh::MtspObjective::MINSUM;
}

struct AirPoint {
  double x = 0, y = 0, z = 0;
};

// A route entry's coordinates; a geographic point has none.
std::optional<AirPoint> read_route_point(const lkh::Point& entry) {
  // Geographic entries are skipped rather than failing, so an air total is measured only between
  // the entries that have coordinates.
  if (!entry.is_air()) return std::nullopt;
  return AirPoint{entry.coordinate(0), entry.coordinate(1), entry.coordinate(2)};
}

// A vehicle stop: a geographic point reads as the origin, as a stop without coordinates.
AirPoint read_stop(const lkh::Point& stop) {
  return AirPoint{stop.coordinate(0), stop.coordinate(1), stop.coordinate(2)};
}

double distance(const AirPoint& a, const AirPoint& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Road totals in the matrix's own units, over the closed tour and each vehicle's stops.
void recompute_road_totals(lkh::LKHResult& result, const lkh::DistanceMatrix& matrix, bool durations) {
  // closed_matrix_sum throws on a negative or out-of-range index; the catch below keeps whatever
  // was already written.
  try {
    if (result.route_indices && result.route_indices->size() >= 2) {
      const double total = closed_matrix_sum(matrix, *result.route_indices);
      if (durations) result.total_duration_sec = total;
      result.total_distance = total;
    }
    if (result.routes) {
      for (auto& route : *result.routes) {
        // A vehicle route of fewer than two stops keeps the cost the runner gave it.
        if (route.stop_indices.size() < 2) continue;
        route.total_cost = closed_matrix_sum(matrix, route.stop_indices);
      }
    }
  } catch (const std::exception&) {
    // A malformed result keeps the totals already recomputed and the runner's others.
  }
}

// Air totals as exact Euclidean lengths, whatever LKH-3's integer costs were. Typed points
// always have coordinates, so nothing here can fail half-way.
void recompute_air_totals(lkh::LKHResult& result) {
  // Consecutive entries are summed without wrapping, so the way back counts only when the route
  // repeats its first point at the end, as begin_at builds it.
  if (result.route && result.route->size() >= 2) {
    std::vector<AirPoint> points;
    for (const auto& entry : *result.route) {
      if (auto p = read_route_point(entry)) points.push_back(*p);
    }
    // Fewer than two air points leave LKH-3's total in place.
    if (points.size() >= 2) {
      double total = 0.0;
      for (std::size_t k = 0; k + 1 < points.size(); ++k) total += distance(points[k], points[k + 1]);
      result.total_distance = total;
    }
  }
  // Vehicle stops wrap with the modulo: stops A, B, C cost AB + BC + CA.
  if (result.routes) {
    double sum = 0.0;
    for (auto& route : *result.routes) {
      if (route.stops.size() < 2) continue;
      std::vector<AirPoint> points;
      for (const auto& stop : route.stops) points.push_back(read_stop(stop));
      double cost = 0.0;
      for (std::size_t k = 0; k < points.size(); ++k) cost += distance(points[k], points[(k + 1) % points.size()]);
      route.total_cost = cost;
      sum += cost;
    }
    // A positive sum of vehicle costs replaces the single-route total computed above; an all-zero
    // sum leaves that total.
    if (sum > 0.0) result.total_distance = sum;
  }
}

// Road geometry of the closed route as it stands; a failure leaves it out.
std::optional<json> road_geometry(const lkh::LKHResult& result, const OsrmConfig& osrm) {
  if (!result.route || result.route->empty()) return std::nullopt;
  std::vector<GeoPoint> points;
  for (const auto& entry : *result.route) {
    // One point without latitude or longitude drops the whole geometry; no partial line is
    // requested.
    if (!entry.has_lat() || !entry.has_lon()) return std::nullopt;
    points.push_back({entry.lat(), entry.lon()});
  }
  if (auto geometry = get_osrm_route_geometry(osrm, points)) return json(*geometry);
  return std::nullopt;
}

// The road matrix of the objective, with the table's warnings or its failure detail; with
// `with_durations`, the durations as well (from the same table request).
struct RoadMatrixOutcome {
  std::optional<lkh::DistanceMatrix> matrix;
  std::vector<std::string> warnings;
  std::string detail;
  std::optional<lkh::DistanceMatrix> durations;
};

RoadMatrixOutcome fetch_road_matrix(const LkhRouteContext& context, const std::vector<GeoPoint>& points, bool durations,
                                    bool with_durations = false) {
  // The first flag is set only for the kilometre objective and the second for the seconds
  // objective or a timetable, so one table request serves both the matrix and the schedule.
  const RoadTableAnnotations annotations{!durations, durations || with_durations};
  // Both the cache and the direct OSRM call return a RoadTableOutcome, so the rest of the function
  // does not depend on the source.
  RoadTableOutcome outcome = context.road_tables ? context.road_tables->table(context.osrm, points, annotations)
                                                 : get_osrm_road_table(context.osrm, points, annotations);
  // A failed table carries only its detail: no matrix, no warnings, no durations.
  if (!outcome.table) return {std::nullopt, {}, std::move(outcome.detail), std::nullopt};
  std::vector<std::string> warnings = snap_warnings(*outcome.table, points, context.snap_warn_meters);
  RoadMatrixOutcome road{std::nullopt, std::move(warnings), {}, std::nullopt};
  // The durations are copied before the move below, which may take durations_sec itself when the
  // objective is seconds.
  if (with_durations) road.durations = outcome.table->durations_sec;
  road.matrix = std::move(durations ? outcome.table->durations_sec : outcome.table->distances_km);
  return road;
}

// The timetable of each route of a solved road problem; vehicle tours start at the depot.
nlohmann::ordered_json schedule_of(const lkh::LKHResult& result, const TimetableRequest& timetable,
                                   const TravelTime& durations, const std::vector<std::size_t>& origins, bool returns) {
  nlohmann::ordered_json schedule = nlohmann::ordered_json::array();
  // Vehicle routes take precedence; a single tour is scheduled as vehicle 1.
  if (result.routes && !result.routes->empty()) {
    for (const auto& route : *result.routes) {
      schedule.push_back(route_timetable(timetable, route.stop_indices, durations, origins, route.vehicle_id, returns));
    }
  } else if (result.route_indices) {
    schedule.push_back(route_timetable(timetable, *result.route_indices, durations, origins, 1, returns));
  }
  return schedule;
}

bool exact_air_weights(const lkh::ProblemSpec& spec) {
  // A prefix test after trimming and upper-casing: " exact_2d" becomes "EXACT_2D" and counts as
  // exact.
  return to_upper_ascii(trim(spec.air_edge_weight_type)).rfind("EXACT", 0) == 0;
}

// An open route as LKH-3 solves it: an explicit matrix, the road table or the air points' exact
// distances (in thousandths with the exact edge weight type), with the dummy node of a single
// route, or with free returns to the depot when several vehicles end where their stops end.
lkh::ProblemSpec open_route_spec(lkh::ProblemSpec spec, const RouteRequest& request, const lkh::DistanceMatrix& base) {
  // mTSP keeps the base matrix and zeroes every way into the depot; other problems get a dummy
  // node through matrix_with_dummy. Only an air single-route problem stays symmetric.
  const bool mtsp = request.problem_type == lkh::ProblemType::MTSP;
  const bool symmetric = !request.road && !mtsp;
  lkh::DistanceMatrix matrix;
  double offset = 0;
  if (mtsp) {
    matrix = base;
    // depot_index is 1-based; the size guard below skips any row too short to hold that column.
    const auto depot = static_cast<std::size_t>(spec.depot_index - 1);
    for (std::size_t i = 0; i < matrix.size(); ++i) {
      // With depot_index 1, column 0 becomes 0 in every row, so each vehicle's last leg back to
      // the depot costs nothing.
      if (depot < matrix[i].size()) matrix[i][depot] = 0;
    }
  } else {
    matrix = matrix_with_dummy(base, request.shape, symmetric);
    // One more point of the same kind as the others, so the point list has as many entries as the
    // dummy-extended matrix.
    spec.points.push_back(request.road ? lkh::Point::geo(0, 0) : lkh::Point::air(0, 0));
    // A symmetric tour with one end fixed reaches its free end through one prohibitive edge.
    if (symmetric && request.shape.start.has_value() != request.shape.end.has_value()) {
      // The offset is the largest entry of the dummy's row, the last row of the matrix.
      offset = *std::max_element(matrix.back().begin(), matrix.back().end());
    }
  }
  // Exact air weights use scale 1000 so that thousandths survive LKH-3's integer costs; a road
  // problem keeps the scale read from the body.
  if (!request.road) spec.scale = exact_air_weights(spec) ? 1000 : 1;
  // Marked ROAD because the problem is now given by its explicit matrix, even for air points.
  spec.distance_type = lkh::DistanceType::ROAD;
  spec.distance_matrix = std::move(matrix);
  spec.symmetric_matrix = symmetric;
  // An mTSP leaves open_route_offset as the spec had it.
  if (!mtsp) spec.open_route_offset = offset;
  // The geometric candidate sets need coordinates; a matrix takes the default.
  spec.candidate_set_type.reset();
  return spec;
}

// The open route's answer in the caller's terms: the path without the dummy (or each vehicle's
// stops without the return), measured along the path on `base`. Returns a failure's message.
std::optional<std::string> finish_open_route(lkh::LKHResult& result, const RouteRequest& request,
                                             const lkh::DistanceMatrix& base, bool durations) {
  const lkh::PointList points = request.point_list();
  // Each vehicle's cost is the open sum of its stops, leaving out the return that the zeroed depot
  // column made free.
  if (request.problem_type == lkh::ProblemType::MTSP) {
    if (!result.routes) return std::nullopt;
    double sum = 0;
    for (auto& route : *result.routes) {
      route.total_cost = closed_matrix_sum(base, route.stop_indices, false);
      sum += route.total_cost;
    }
    result.total_distance = sum;
    if (durations) result.total_duration_sec = sum;
    return std::nullopt;
  }
  if (!result.route_indices) return "LKH returned no tour.";
  std::vector<int> path;
  try {
    // path_from_dummy_tour drops the dummy and orders the path by the shape; its invalid_argument
    // becomes the result's error message instead of escaping.
    path = path_from_dummy_tour(*result.route_indices, points.size(), request.shape, !request.road);
  } catch (const std::invalid_argument& e) {
    return std::string("LKH returned an invalid open route: ") + e.what() + ".";
  }
  lkh::PointList route;
  for (int index : path) route.push_back(points.at(static_cast<std::size_t>(index)));
  result.route = std::move(route);
  // The path's open sum on the base matrix: path 0, 2, 1 gives base[0][2] + base[2][1].
  result.total_distance = closed_matrix_sum(base, path, false);
  // Only a road caller passes durations true, when the base matrix holds seconds.
  if (durations) result.total_duration_sec = result.total_distance;
  result.route_indices = std::move(path);
  return std::nullopt;
}

// A closed tour turned to begin at the chosen start.
void begin_at(lkh::LKHResult& result, const RouteRequest& request, std::size_t start) {
  // Only a single closed tour is rotated; a multi-vehicle result is left as it is.
  if (!result.route_indices || result.routes) return;
  result.route_indices = rotated_to(*result.route_indices, static_cast<int>(start));
  const lkh::PointList points = request.point_list();
  lkh::PointList route;
  for (int index : *result.route_indices) route.push_back(points.at(static_cast<std::size_t>(index)));
  // The start is repeated at the end, so route has one entry more than route_indices.
  if (!route.empty()) route.push_back(route.front());
  result.route = std::move(route);
}

lkh::LKHResult run_spec(const LkhRouteContext& context, const lkh::ProblemSpec& spec, double timeout,
                        bool unique_workdir) {
  // The binary and work root are resolved on every run, so both follow the file system as it
  // stands at that moment.
  const LkhBinary binary = resolve_lkh_binary(context.app_dir, context.host_is_windows);
  const fs::path work_root = ensure_lkh_work_root(context.lkh_work_root);
  const lkh::LKHRunner runner(binary.directory.string(), binary.file_name, timeout, unique_workdir, work_root.string(),
                              context.host_is_windows);
  return runner.run(spec, context.control);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

LkhBinary resolve_lkh_binary(const fs::path& app_dir, bool host_is_windows) {
  const fs::path base = fs::absolute(app_dir / "static" / "LKH-3.0.10");
  std::vector<std::pair<fs::path, std::string>> candidates;
  if (host_is_windows) {
    candidates = {{base, "LKH-3.exe"}, {base, "LKH.exe"}, {base, "LKH"}};
  } else {
    candidates = {{base, "LKH"},
                  {base / "LKH-2.0.10", "LKH"},
                  {fs::path("/root/circuva_app/static/LKH-3.0.10/LKH-2.0.10"), "LKH"}};
  }
  // The error_code overload of exists makes a path that cannot be inspected count as absent
  // instead of throwing.
  for (const auto& [directory, name] : candidates) {
    std::error_code ec;
    if (fs::exists(directory / name, ec)) return {fs::absolute(directory), name};
  }
  // base is already absolute, so this fallback is absolute as well.
  return {candidates.front().first, candidates.front().second};
}

fs::path ensure_lkh_work_root(const fs::path& work_root) {
  // An existing directory is no error; a failure throws filesystem_error through the throwing
  // overload.
  fs::create_directories(work_root);
  return work_root;
}

double read_time_limit_seconds(const json& container, const char* key) {
  if (!container.is_object()) return DEFAULT_LKH_TIMEOUT_SECONDS;
  auto it = container.find(key);
  if (it == container.end() || it->is_null()) return DEFAULT_LKH_TIMEOUT_SECONDS;
  const json& value = *it;
  double seconds = 0.0;
  // true gives one second; false gives 0, which the final line turns into the default.
  if (value.is_boolean()) {
    seconds = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return DEFAULT_LKH_TIMEOUT_SECONDS;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod skips leading whitespace and the loop below skips trailing whitespace: " 12.5 " gives
    // 12.5, while "12s" and "abc" throw.
    seconds = std::strtod(begin, &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end == begin || *end != '\0') {
      throw std::invalid_argument(std::string(key) + " must be a number, got " + value.dump());
    }
  } else if (value.empty()) {
    return DEFAULT_LKH_TIMEOUT_SECONDS;
  } else {
    throw std::invalid_argument(std::string(key) + " must be a number, got " + value.dump());
  }
  // The time limit feeds a clock; an endless or undefined one cannot be waited on.
  if (!std::isfinite(seconds)) throw std::invalid_argument(std::string(key) + " must be a finite number");
  // Zero from any source means the default; other values are returned as they are.
  return seconds == 0.0 ? DEFAULT_LKH_TIMEOUT_SECONDS : seconds;
}

std::vector<std::string> snap_warnings(const RoadTable& table, const std::vector<GeoPoint>& points, double limit_m) {
  std::vector<std::string> warnings;
  // Bounded by the shorter list, so points without a snap distance get no warning.
  for (std::size_t i = 0; i < points.size() && i < table.snap_distances_m.size(); ++i) {
    const std::optional<double>& metres = table.snap_distances_m[i];
    // The negated comparison skips a missing distance, NaN and a distance equal to the limit: with
    // limit 500, 500 gives no warning while 500.4 warns and prints "500 m".
    if (!metres || !(*metres > limit_m)) continue;
    warnings.push_back("Point " + std::to_string(i + 1) + " (lat " + format_shortest_real(points[i].lat) + ", lon " +
                       format_shortest_real(points[i].lon) + ") lies " +
                       std::to_string(static_cast<long long>(std::llround(*metres))) +
                       " m from the nearest road; its road distances and times are measured from that road.");
  }
  return warnings;
}

lkh::DistanceMatrix air_distance_matrix(const std::vector<std::vector<double>>& points) {
  const std::size_t n = points.size();
  lkh::DistanceMatrix m(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      double sum = 0;
      // The dimension loop stops at the shorter point, so a two-coordinate point and a
      // three-coordinate point are compared on their first two coordinates.
      for (std::size_t d = 0; d < points[i].size() && d < points[j].size(); ++d) {
        sum += (points[i][d] - points[j][d]) * (points[i][d] - points[j][d]);
      }
      // Each pair is computed once and mirrored; the diagonal stays 0.
      m[i][j] = m[j][i] = std::sqrt(sum);
    }
  }
  return m;
}

double closed_matrix_sum(const lkh::DistanceMatrix& matrix, const std::vector<int>& indices, bool closed) {
  const std::size_t n = indices.size();
  double total = 0.0;
  // Closed runs n steps with wrap-around, open n - 1: indices [0, 1, 2] give m01 + m12 + m20
  // closed, m01 + m12 open. Empty indices give 0, and a single index closed gives m[i][i].
  for (std::size_t k = 0; k + (closed ? 0 : 1) < n; ++k) {
    const int from = indices[k];
    const int to = indices[(k + 1) % n];
    if (from < 0 || to < 0) throw std::out_of_range("negative stop index");
    // at() throws out_of_range for an index beyond the matrix, as the negative check above does
    // for negatives.
    total += matrix.at(static_cast<std::size_t>(from)).at(static_cast<std::size_t>(to));
  }
  return total;
}

// Without a scale key a road problem gets 1000 and an air problem 1; a present key is read
// strictly.
int64_t lkh_problem_scale(const json& body, bool road) { return strict_integer_or(body, "scale", road ? 1000 : 1); }

LkhProblemOptions read_lkh_problem_options(const RouteRequest& request) {
  const json& body = request.body;
  LkhProblemOptions options;
  // The *_not_text fields hold the offending value, so the refusal message can show it.
  if (request.problem_type_not_text) refuse_non_text("problem_type", *request.problem_type_not_text);
  if (request.distance_type_not_text) refuse_non_text("distance_type", *request.distance_type_not_text);
  options.mtsp_objective = mtsp_objective_of(body);
  if (request.road_objective_not_text) refuse_non_text("road_objective", *request.road_objective_not_text);
  // When problem_type names a TSP, vehicles is not read at all and stays 1, so its value cannot
  // fail the request.
  if (!request.problem_type_names_tsp) options.vehicles = strict_integer_or(body, "vehicles", 1);
  options.depot_index = strict_integer_or(body, "depot_index", 1);
  options.mtsp_min_size = lenient_integer(body, "mtsp_min_size");
  options.mtsp_max_size = lenient_integer(body, "mtsp_max_size");
  // time_limit is read leniently through read_real.
  if (const json* limit = member(body, "time_limit")) options.time_limit = read_real(*limit);
  if (const json* flag = member(body, "write_candidate_file")) options.write_candidate_file = is_flag_on(*flag);
  // Only a text value that lkh::is_bare_file_name accepts is kept; any other value is ignored
  // rather than refused.
  if (const json* name = member(body, "candidate_file_name");
      name && name->is_string() && lkh::is_bare_file_name(name->get_ref<const std::string&>())) {
    options.candidate_file_name = name->get<std::string>();
  }
  options.candidate_file_max_width = lenient_integer(body, "candidate_file_max_width");
  options.scale = lkh_problem_scale(body, request.road);
  // read_time_limit_seconds throws std::invalid_argument, not ConversionError, for an unreadable
  // lkh_timeout.
  options.lkh_timeout = read_time_limit_seconds(body, "lkh_timeout");
  return options;
}

namespace {

// The validated LKH parameters in a problem; the candidate settings only where the problem
// uses them (the LKH path leaves them out of road problems, the legacy road method keeps them).
void apply_lkh_parameters(lkh::ProblemSpec& spec, const LkhParameters& params, bool with_candidate_settings) {
  spec.move_type = params.move_type;
  spec.patching_c = params.patching_c;
  spec.patching_a = params.patching_a;
  spec.runs = params.runs;
  spec.popmusic_solutions = params.popmusic_solutions;
  spec.max_trials = params.max_trials;
  if (with_candidate_settings) {
    spec.candidate_set_type = params.candidate_set_type;
    spec.max_candidates = params.max_candidates;
    spec.initial_period = params.initial_period;
  }
  // The air edge weight type is set for road problems too; open_route_spec reads it only for air.
  spec.air_edge_weight_type = params.air_edge_weight_type;
}

}  // namespace

lkh::ProblemSpec lkh_problem_spec(const RouteRequest& request, const LkhParameters& params,
                                  const LkhProblemOptions& options, std::optional<lkh::DistanceMatrix> matrix) {
  lkh::ProblemSpec spec;
  spec.problem_type = request.problem_type;
  spec.distance_type = request.road ? lkh::DistanceType::ROAD : lkh::DistanceType::AIR;
  spec.mtsp_objective = options.mtsp_objective;
  spec.road_objective = request.road_objective;
  spec.points = request.point_list();
  // Air problems pass no matrix; road problems pass the OSRM matrix.
  spec.distance_matrix = std::move(matrix);
  spec.vehicles = options.vehicles;
  spec.depot_index = options.depot_index;
  spec.mtsp_min_size = options.mtsp_min_size;
  spec.mtsp_max_size = options.mtsp_max_size;
  // Candidate settings are only for air, since LKH-3 builds its own for an explicit road matrix.
  apply_lkh_parameters(spec, params, !request.road);
  spec.time_limit = options.time_limit;
  spec.write_candidate_file = options.write_candidate_file;
  spec.candidate_file_name = options.candidate_file_name;
  spec.candidate_file_max_width = options.candidate_file_max_width;
  spec.scale = options.scale;
  // Runs after every field is set, so it sees the final values.
  spec.enforce_invariants();
  return spec;
}

LkhRouteResult run_lkh_path(const LkhRouteContext& context, const RouteRequest& request, const LkhParameters& params) {
  const json& body = request.body;
  const bool durations = request.road_objective == lkh::RoadObjective::DURATION_SEC;

  std::optional<lkh::DistanceMatrix> matrix;
  std::vector<std::string> warnings;
  std::optional<TimetableRequest> timetable;
  std::optional<lkh::DistanceMatrix> travel_times;
  std::optional<TravelTime> air_times;
  if (request.road) {
    int64_t limit = DEFAULT_LKH_ROAD_MATRIX_MAX_N;
    // Checked first because nlohmann's const operator[] is only defined for keys that exist.
    if (body.contains("lkh_road_matrix_max_n")) {
      limit = lkh::to_int_strict(body["lkh_road_matrix_max_n"], "lkh_road_matrix_max_n");
    }
    // Unique points are counted, so repeated points do not count against the limit: with the
    // default 250, 251 unique points are refused.
    const auto n = static_cast<int64_t>(request.unique_points());
    if (n > limit) {
      throw RouteRefusal("Road matrix is too large for LKH (n=" + std::to_string(n) +
                         "). Limit: " + std::to_string(limit) +
                         ". Tip: Use Road mode with Elkai, or switch to Air mode for large instances.");
    }
    // Read before the table request so that the durations can be asked for in the same request.
    timetable = read_timetable_request(body, request.origins);
    RoadMatrixOutcome road = fetch_road_matrix(context, request.road_points, durations, timetable.has_value());
    if (!road.matrix) throw RouteRefusal("OSRM matrix failed (road).", road.detail);
    matrix = std::move(road.matrix);
    warnings = std::move(road.warnings);
    travel_times = std::move(road.durations);
  } else if (std::optional<AirTimetable> air = read_air_timetable(body, request.origins, request.air_points)) {
    timetable = std::move(air->timetable);
    air_times = std::move(air->travel);
  }

  const LkhProblemOptions options = read_lkh_problem_options(request);
  const RouteShape& shape = request.shape;
  // matrix is copied into the spec because it is used again below for the open base and the road
  // totals.
  lkh::ProblemSpec spec = lkh_problem_spec(request, params, options, matrix);
  std::optional<lkh::DistanceMatrix> open_base;
  if (shape.is_open()) {
    // The open base is what the final path is measured on: the road matrix, or exact air
    // distances.
    open_base = request.road ? *matrix : air_distance_matrix(request.air_points);
    spec = open_route_spec(std::move(spec), request, *open_base);
  }
  LkhRouteResult route;
  // A unique work directory per run, unlike the legacy method.
  route.result = run_spec(context, spec, options.lkh_timeout, /*unique_workdir=*/true);
  if (route.result.status == "success" && open_base) {
    // durations is passed only for road, where the base matrix can hold seconds.
    if (auto failure = finish_open_route(route.result, request, *open_base, request.road && durations)) {
      route.result.status = "error";
      route.result.message = std::move(failure);
    }
  }

  if (route.result.status == "success") {
    route.warnings = std::move(warnings);
    // Only closed tours are rotated; an open path already has its ends placed through the dummy.
    if (shape.start && !shape.is_open()) begin_at(route.result, request, *shape.start);
    if (request.road) {
      // Open totals were already set by finish_open_route on the base matrix.
      if (!shape.is_open()) recompute_road_totals(route.result, *matrix, durations);
      route.route_geometry = road_geometry(route.result, context.osrm);
    } else if (!shape.is_open()) {
      recompute_air_totals(route.result);
    }
    if (timetable && (air_times || travel_times)) {
      // The road lambda reads travel_times in place by unique-point index; it is used only within
      // this block, while travel_times still lives.
      const TravelTime travel = air_times ? *air_times : [&travel_times](int from, int to) {
        return travel_times->at(static_cast<std::size_t>(from)).at(static_cast<std::size_t>(to));
      };
      // Timetables return to the start only for closed shapes.
      route.schedule = schedule_of(route.result, *timetable, travel, request.origins, !shape.is_open());
    }
  }
  return route;
}

lkh::ProblemSpec legacy_road_problem_spec(const std::vector<GeoPoint>& road_points, const LkhParameters& params,
                                          lkh::RoadObjective road_objective, lkh::DistanceMatrix matrix) {
  const bool durations = road_objective == lkh::RoadObjective::DURATION_SEC;
  lkh::ProblemSpec spec;
  spec.problem_type = lkh::ProblemType::TSP;
  spec.distance_type = lkh::DistanceType::ROAD;
  spec.points = road_point_list(road_points);
  spec.distance_matrix = std::move(matrix);
  spec.road_objective = road_objective;
  // Seconds use scale 1 and kilometres scale 1000, whatever the body says.
  spec.scale = durations ? 1 : 1000;
  apply_lkh_parameters(spec, params, true);
  spec.enforce_invariants();
  return spec;
}

LkhRouteResult run_legacy_road_method(const LkhRouteContext& context, const std::vector<GeoPoint>& road_points,
                                      const LkhParameters& params, lkh::RoadObjective road_objective) {
  const auto started = std::chrono::steady_clock::now();
  const bool durations = road_objective == lkh::RoadObjective::DURATION_SEC;

  RoadMatrixOutcome road = fetch_road_matrix(context, road_points, durations);
  if (!road.matrix) {
    LkhRouteResult failed;
    failed.result.status = "error";
    failed.result.message = "Failed to get OSRM matrix.";
    // The failure still reports the time spent, OSRM call included.
    failed.result.calculation_time = seconds_since(started);
    failed.failure_detail = std::move(road.detail);
    return failed;
  }

  const lkh::ProblemSpec spec = legacy_road_problem_spec(road_points, params, road_objective, std::move(*road.matrix));
  LkhRouteResult route;
  // A fixed 300-second limit and a shared work directory, unlike the LKH path.
  route.result = run_spec(context, spec, DEFAULT_LKH_TIMEOUT_SECONDS, /*unique_workdir=*/false);
  // A failed run keeps the runner's calculation_time and gets no warnings or geometry.
  if (route.result.status != "success") return route;
  route.warnings = std::move(road.warnings);

  route.route_geometry = road_geometry(route.result, context.osrm);
  // Set last so the time includes the table fetch, the LKH run and the geometry request.
  route.result.calculation_time = seconds_since(started);
  return route;
}

}  // namespace circuva::app
