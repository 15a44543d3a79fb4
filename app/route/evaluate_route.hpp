// POST /evaluate_route: the length (and, on roads, the timetable) of an order of the points the
// caller chose, with the distances a solve of the same points uses; for a tour edited by hand.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "app/clients/osrm_client.hpp"
#include "app/clients/road_table_cache.hpp"
#include "app/route/route_calculation.hpp"

namespace circuva::app {

// The road table of the unique points with the annotations asked for, or the failure's detail.
using RoadTableFetcher =
    std::function<RoadTableOutcome(const std::vector<GeoPoint>& points, RoadTableAnnotations annotations)>;

// {"points", "order"} plus the distance keys of /calculate_route ("distance_type", "air_dimension",
// "road_objective"), its timetable keys and "return_to_start" (false: the order is an open route,
// measured without the way back). `order` lists every posted point once (0-based);
// repeated points count once, where they are first visited. Answers {"status": "success",
// "total_distance"[, "total_duration_sec"][, "schedule"]} in /calculate_route's units; refusals as
// RouteAnswer 400.
RouteAnswer evaluate_route(const nlohmann::json& body, const RoadTableFetcher& fetch_table);

// POST /evaluate_route: road tables from those a solve kept in `road_tables`, else from the OSRM
// server at `osrm_server_url` (and kept).
void register_evaluate_route_routes(httplib::Server& server, const Config& config, const std::string& osrm_server_url,
                                    const std::unique_ptr<RoadTableCache>& road_tables);

}  // namespace circuva::app
