/*
 * Scores a visiting order that the client supplies instead of computing one. The request is read
 * as for a route calculation; the posted order is mapped onto the request's unique points and its
 * legs are summed, as straight-line distances or from a road table fetched through the given
 * callback. A RouteRefusal from any step becomes a 400 answer with its message and optional
 * detail.
 */
#include "app/route/evaluate_route.hpp"

#include <cmath>
#include <set>

#include "app/route/lkh_route_path.hpp"
#include "app/route/timetable.hpp"
#include "app/server/json_http.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The order as unique point indices, each visited once, from a list of every posted index.
std::vector<int> unique_order(const json& order, const RouteRequest& request) {
  // request.posted_unique maps each posted index to the index of its unique point.
  const std::size_t n = request.input_points;
  auto refuse = [n] {
    throw RouteRefusal("Invalid parameter value: order must list every point once, as indices from 0 to " +
                       std::to_string(n - 1));
  };
  // refuse throws, so no step after a failed check runs.
  if (!order.is_array() || order.size() != n) refuse();
  std::vector<bool> posted(n, false), seen(request.unique_points(), false);
  std::vector<int> route;
  for (const json& entry : order) {
    if (!entry.is_number_integer() || entry.get<long long>() < 0 || entry.get<long long>() >= static_cast<long long>(n))
      refuse();
    const auto k = static_cast<std::size_t>(entry.get<long long>());
    if (posted[k]) refuse();
    posted[k] = true;
    const std::size_t u = request.posted_unique[k];
    // A point posted more than once is visited at its first place in the order. Example:
    // posted_unique [0,1,0] and order [2,1,0] give route [0,1].
    if (!seen[u]) route.push_back(static_cast<int>(u));
    seen[u] = true;
  }
  return route;
}

// The length of the route, back to its start unless it is open.
double route_length(const std::vector<int>& route, bool closed, const std::function<double(int, int)>& leg) {
  double total = 0;
  // A closed route also adds the leg from the last point back to the first through the modulo: for
  // [0,1,2] the legs are 0-1, 1-2 and 2-0, while the open route stops after 1-2. An empty route
  // sums to 0.
  for (std::size_t k = 0; k + (closed ? 0 : 1) < route.size(); ++k) {
    total += leg(route[k], route[(k + 1) % route.size()]);
  }
  return total;
}

}  // namespace

RouteAnswer evaluate_route(const json& raw, const RoadTableFetcher& fetch_table) {
  try {
    // A body that is not an object is read as an empty one, so read_route_request reports what is
    // missing.
    const json body = raw.is_object() ? raw : json::object();
    const RouteRequest request = read_route_request(body, false);
    const std::vector<int> route = unique_order(body.value("order", json()), request);
    const bool closed = !request.shape.is_open();
    OJson answer{{"status", "success"}};
    if (request.shape.sent) answer["return_to_start"] = closed;
    if (!request.road) {
      const auto& p = request.air_points;
      answer["total_distance"] = route_length(route, closed, [&p](int a, int b) {
        double sum = 0;
        // Euclidean distance over as many coordinates as point a has.
        for (std::size_t d = 0; d < p[a].size(); ++d) sum += (p[a][d] - p[b][d]) * (p[a][d] - p[b][d]);
        return std::sqrt(sum);
      });
      return {200, std::move(answer)};
    }
    const bool by_time = request.road_objective == lkh::RoadObjective::DURATION_SEC;
    const std::optional<TimetableRequest> timetable = read_timetable_request(body, request.origins);
    // The flags passed to fetch_table depend only on by_time and on whether a timetable was read.
    RoadTableOutcome table = fetch_table(request.road_points, {!by_time, by_time || timetable.has_value()});
    if (!table.table) throw RouteRefusal("OSRM matrix failed (road).", table.detail);
    const auto& matrix = by_time ? table.table->durations_sec : table.table->distances_km;
    if (!matrix) throw RouteRefusal("OSRM matrix failed (road).", "The server's table has no such values.");
    const double total = route_length(route, closed, [&matrix](int a, int b) { return (*matrix)[a][b]; });
    answer["total_distance"] = total;
    // When ranking by time, total_distance also holds the seconds from the duration matrix.
    if (by_time) answer["total_duration_sec"] = total;
    if (timetable && table.table->durations_sec) {
      // One timetable for a single vehicle, built only when the table has durations.
      answer["schedule"] =
          OJson::array({route_timetable(*timetable, route, *table.table->durations_sec, request.origins, 1, closed)});
    }
    return {200, std::move(answer)};
  } catch (const RouteRefusal& refusal) {
    OJson answer{{"status", "error"}, {"message", refusal.what()}};
    if (!refusal.detail().empty()) answer["detail"] = refusal.detail();
    return {400, std::move(answer)};
  }
}

void register_evaluate_route_routes(httplib::Server& server, const Config& config, const std::string& osrm_server_url,
                                    const std::unique_ptr<RoadTableCache>& road_tables) {
  server.Post("/evaluate_route",
              [&config, &osrm_server_url, &road_tables](const httplib::Request& req, httplib::Response& res) {
                if (refuse_too_many_points(req.body, config.max_points, res)) return;
                std::optional<json> body = read_json_body(req, res);
                if (!body) return;
                const OsrmConfig osrm = osrm_config_for(osrm_server_url, config.osrm_max_table);
                const RoadTableFetcher fetch = [&osrm, &road_tables](const std::vector<GeoPoint>& points,
                                                                     RoadTableAnnotations annotations) {
                  // The shared cache is used when present; otherwise each request fetches the
                  // table directly.
                  return road_tables ? road_tables->table(osrm, points, annotations)
                                     : get_osrm_road_table(osrm, points, annotations);
                };
                const RouteAnswer answer = evaluate_route(*body, fetch);
                res.status = answer.status;
                // The replace handler stops text that is not valid UTF-8 from making dump throw.
                res.set_content(answer.body.dump(-1, ' ', false, OJson::error_handler_t::replace), "application/json");
              });
}

}  // namespace circuva::app
