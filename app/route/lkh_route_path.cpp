#include "app/route/lkh_route_path.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/lenient_json.hpp"
#include "common/text.hpp"
#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Lower-cased text of `key`, or the default when it is absent, null or an empty text.
std::string lowered_nonblank_text_or(const json& map, const char* key, const char* fallback) {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  if (it == map.end() || is_null_or_empty_text(*it)) return fallback;
  return to_lower_ascii(text_of(*it));
}

// The first of two keys that holds a value, else nothing.
const json* first_present(const json& map, const char* key, const char* alias) {
  for (const char* k : {key, alias}) {
    auto it = map.find(k);
    if (it != map.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

int64_t integer_or(const json& map, const char* key, const char* alias, int64_t fallback) {
  const json* value = first_present(map, key, alias);
  return value ? lkh::to_int_strict(*value, key) : fallback;
}

struct AirPoint {
  double x = 0, y = 0, z = 0;
};

// A route entry: an object with x and y (z optional) or an array of two or three numbers.
std::optional<AirPoint> read_route_point(const json& entry) {
  AirPoint p;
  if (entry.is_object()) {
    auto x = entry.find("x"), y = entry.find("y");
    if (x == entry.end() || y == entry.end() || !x->is_number() || !y->is_number()) return std::nullopt;
    p.x = x->get<double>();
    p.y = y->get<double>();
    if (auto z = entry.find("z"); z != entry.end() && z->is_number()) p.z = z->get<double>();
    return p;
  }
  if (entry.is_array() && (entry.size() == 2 || entry.size() == 3)) {
    for (const auto& v : entry) {
      if (!v.is_number()) return std::nullopt;
    }
    p.x = entry[0].get<double>();
    p.y = entry[1].get<double>();
    if (entry.size() == 3) p.z = entry[2].get<double>();
    return p;
  }
  return std::nullopt;
}

// A vehicle stop: objects with missing coordinates read as 0, arrays with z 0 when absent.
AirPoint read_stop(const json& entry) {
  AirPoint p;
  if (entry.is_object()) {
    auto coordinate = [&](const char* key) {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) return 0.0;
      if (!it->is_number()) throw std::invalid_argument("stop coordinate is not a number");
      return it->get<double>();
    };
    p.x = coordinate("x");
    p.y = coordinate("y");
    p.z = coordinate("z");
    return p;
  }
  if (entry.is_array() && entry.size() >= 2) {
    p.x = entry.at(0).get<double>();
    p.y = entry.at(1).get<double>();
    if (entry.size() >= 3) p.z = entry.at(2).get<double>();
    return p;
  }
  throw std::invalid_argument("stop is not a point");
}

double distance(const AirPoint& a, const AirPoint& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Road totals in the matrix's own units, over the closed tour and each vehicle's stops.
void recompute_road_totals(json& result, const lkh::DistanceMatrix& matrix, bool durations) {
  try {
    if (auto it = result.find("route_indices"); it != result.end() && it->is_array() && it->size() >= 2) {
      const double total = closed_matrix_sum(matrix, *it);
      if (durations) result["total_duration_sec"] = total;
      result["total_distance"] = total;
    }
    if (auto routes = result.find("routes"); routes != result.end() && routes->is_array()) {
      for (auto& route : *routes) {
        if (!route.is_object()) continue;
        auto stops = route.find("stop_indices");
        if (stops == route.end() || !stops->is_array() || stops->size() < 2) continue;
        route["total_cost"] = closed_matrix_sum(matrix, *stops);
      }
    }
  } catch (const std::exception&) {
    // A malformed result keeps the totals already recomputed and the runner's others.
  }
}

// Air totals as exact Euclidean lengths, whatever LKH-3's integer costs were.
void recompute_air_totals(json& result) {
  try {
    if (auto it = result.find("route"); it != result.end() && it->is_array() && it->size() >= 2) {
      std::vector<AirPoint> points;
      for (const auto& entry : *it) {
        if (auto p = read_route_point(entry)) points.push_back(*p);
      }
      if (points.size() >= 2) {
        double total = 0.0;
        for (std::size_t k = 0; k + 1 < points.size(); ++k) total += distance(points[k], points[k + 1]);
        result["total_distance"] = total;
      }
    }
    if (auto routes = result.find("routes"); routes != result.end() && routes->is_array()) {
      double sum = 0.0;
      for (auto& route : *routes) {
        if (!route.is_object()) continue;
        auto stops = route.find("stops");
        if (stops == route.end() || !stops->is_array() || stops->size() < 2) continue;
        std::vector<AirPoint> points;
        for (const auto& stop : *stops) points.push_back(read_stop(stop));
        double cost = 0.0;
        for (std::size_t k = 0; k < points.size(); ++k) cost += distance(points[k], points[(k + 1) % points.size()]);
        route["total_cost"] = cost;
        sum += cost;
      }
      if (sum > 0.0) result["total_distance"] = sum;
    }
  } catch (const std::exception&) {
    // As above: the recomputation ends quietly.
  }
}

// Road geometry of the closed route as it stands; a failure leaves it out.
void attach_road_geometry(json& result, const OsrmConfig& osrm) {
  auto it = result.find("route");
  if (it == result.end() || !it->is_array() || it->empty()) return;
  const json& first = it->front();
  if (!first.is_object() || !first.contains("lat") || !first.contains("lon")) return;
  auto points = geo_points_from_json(*it);
  if (!points) return;
  if (auto geometry = get_osrm_route_geometry(osrm, *points)) result["route_geometry"] = json(*geometry);
}

std::optional<lkh::DistanceMatrix> fetch_road_matrix(const OsrmConfig& osrm, const std::vector<GeoPoint>& points,
                                                     bool durations) {
  return durations ? get_osrm_duration_matrix(osrm, points) : get_osrm_distance_matrix(osrm, points);
}

lkh::PointList point_list_of(const std::vector<GeoPoint>& points) {
  lkh::PointList list;
  for (const auto& p : points) list.push_back(json{{"lat", p.lat}, {"lon", p.lon}});
  return list;
}

json run_spec(const LkhRouteContext& context, const lkh::ProblemSpec& spec, double timeout, bool unique_workdir) {
  const LkhBinary binary = resolve_lkh_binary(context.app_dir, context.host_is_windows);
  const fs::path work_root = ensure_lkh_work_root(context.lkh_work_root);
  const lkh::LKHRunner runner(binary.directory.string(), binary.file_name, timeout, unique_workdir, work_root.string(),
                              context.host_is_windows);
  return runner.run(spec, context.control).to_dict();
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
  for (const auto& [directory, name] : candidates) {
    std::error_code ec;
    if (fs::exists(directory / name, ec)) return {fs::absolute(directory), name};
  }
  return {candidates.front().first, candidates.front().second};
}

fs::path ensure_lkh_work_root(const fs::path& work_root) {
  fs::create_directories(work_root);
  return work_root;
}

double read_time_limit_seconds(const json& container, const char* key) {
  if (!container.is_object()) return DEFAULT_LKH_TIMEOUT_SECONDS;
  auto it = container.find(key);
  if (it == container.end() || it->is_null()) return DEFAULT_LKH_TIMEOUT_SECONDS;
  const json& value = *it;
  double seconds = 0.0;
  if (value.is_boolean()) {
    seconds = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return DEFAULT_LKH_TIMEOUT_SECONDS;
    const char* begin = text.c_str();
    char* end = nullptr;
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
  return seconds == 0.0 ? DEFAULT_LKH_TIMEOUT_SECONDS : seconds;
}

double closed_matrix_sum(const lkh::DistanceMatrix& matrix, const json& indices) {
  const std::size_t n = indices.size();
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const int64_t from = lkh::to_int_strict(indices.at(k), "stop index");
    const int64_t to = lkh::to_int_strict(indices.at((k + 1) % n), "stop index");
    if (from < 0 || to < 0) throw std::out_of_range("negative stop index");
    total += matrix.at(static_cast<std::size_t>(from)).at(static_cast<std::size_t>(to));
  }
  return total;
}

json compose_lkh_problem_request(const json& body, const json& params, bool road) {
  json map = params.is_object() ? params : json::object();
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) map[it.key()] = it.value();
  }
  if (lowered_nonblank_text_or(map, "problem_type", "tsp") == "tsp") map["vehicles"] = 1;
  map["max_trials"] = integer_or(map, "maxTrials", "max_trials", 1);
  if (!road) {
    const json* type = first_present(map, "candidateSetType", "candidate_set_type");
    map["candidate_set_type"] = type ? to_upper_ascii(text_of(*type)) : std::string("DELAUNAY");
    map["max_candidates"] = integer_or(map, "maxCandidates", "max_candidates", 5);
    map["initial_period"] = integer_or(map, "initialPeriod", "initial_period", 100);
  } else {
    // A road matrix is explicit: LKH-3 builds its own candidates there.
    for (const char* key : {"candidateSetType", "candidate_set_type", "maxCandidates", "max_candidates",
                            "initialPeriod", "initial_period"}) {
      map.erase(key);
    }
  }
  return map;
}

json run_lkh_path(const LkhRouteContext& context, const RouteRequest& request, const LkhParameters& params) {
  const json& body = request.body;
  const bool durations = request.road_objective == lkh::RoadObjective::DURATION_SEC;

  std::optional<lkh::DistanceMatrix> matrix;
  if (request.road) {
    int64_t limit = DEFAULT_LKH_ROAD_MATRIX_MAX_N;
    if (body.contains("lkh_road_matrix_max_n")) {
      limit = lkh::to_int_strict(body["lkh_road_matrix_max_n"], "lkh_road_matrix_max_n");
    }
    const auto n = static_cast<int64_t>(request.unique_points());
    if (n > limit) {
      throw RouteRefusal("Road matrix is too large for LKH (n=" + std::to_string(n) +
                         "). Limit: " + std::to_string(limit) +
                         ". Tip: Use Road mode with Elkai, or switch to Air mode for large instances.");
    }
    matrix = fetch_road_matrix(context.osrm, request.road_points, durations);
    if (!matrix) throw RouteRefusal("OSRM matrix failed (road).");
  }

  const json problem = compose_lkh_problem_request(body, params.to_map(), request.road);
  const lkh::ProblemSpec spec = lkh::ProblemSpec::from_request(problem, request.point_list(), matrix);
  json result = run_spec(context, spec, read_time_limit_seconds(body, "lkh_timeout"), /*unique_workdir=*/true);

  if (result.value("status", "") == "success") {
    if (request.road) {
      recompute_road_totals(result, *matrix, durations);
      attach_road_geometry(result, context.osrm);
    } else {
      recompute_air_totals(result);
    }
  }
  return result;
}

json run_legacy_road_method(const LkhRouteContext& context, const std::vector<GeoPoint>& road_points,
                            const LkhParameters& params, lkh::RoadObjective road_objective) {
  const auto started = std::chrono::steady_clock::now();
  const bool durations = road_objective == lkh::RoadObjective::DURATION_SEC;

  auto matrix = fetch_road_matrix(context.osrm, road_points, durations);
  if (!matrix) {
    return json{
        {"status", "error"}, {"calculation_time", seconds_since(started)}, {"message", "Failed to get OSRM matrix."}};
  }

  // One road tour with the validated parameters, candidate settings included.
  lkh::ProblemSpec spec;
  spec.problem_type = lkh::ProblemType::TSP;
  spec.distance_type = lkh::DistanceType::ROAD;
  spec.points = point_list_of(road_points);
  spec.distance_matrix = std::move(matrix);
  spec.road_objective = road_objective;
  spec.scale = durations ? 1 : 1000;
  spec.move_type = params.move_type;
  spec.patching_c = params.patching_c;
  spec.patching_a = params.patching_a;
  spec.runs = params.runs;
  spec.popmusic_solutions = params.popmusic_solutions;
  spec.max_trials = params.max_trials;
  spec.candidate_set_type = params.candidate_set_type;
  spec.max_candidates = params.max_candidates;
  spec.initial_period = params.initial_period;
  spec.air_edge_weight_type = params.air_edge_weight_type;
  spec.enforce_invariants();

  json result = run_spec(context, spec, DEFAULT_LKH_TIMEOUT_SECONDS, /*unique_workdir=*/false);
  if (result.value("status", "") != "success") return result;

  attach_road_geometry(result, context.osrm);
  result["calculation_time"] = seconds_since(started);
  return result;
}

}  // namespace circuva::app
