// The map page of a computed tour on geographic points: numbered markers for the input
// points and the tour (or each vehicle's tour) along the roads where road geometry is
// available, as a straight line where it is not.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/osrm_client.hpp"

namespace circuva::app {

struct Config;

// Line colours of vehicle tours, by position among the usable vehicle tours modulo 8.
extern const std::vector<std::string> MAP_VEHICLE_COLORS;

// The road geometry fetched for one vehicle's tour.
struct VehicleGeometry {
  nlohmann::json vehicle_id;
  nlohmann::json collection;
};

// The page, an error fragment (text beginning with "<p>Error"), or nothing. Leaflet's
// script and style sheet are read from `leaflet_dir`. A point may carry a "label" and its
// place in the visiting "order" (texts), shown beside its number; a `summary` text is shown
// on the map, a line per line. Tours are drawn back to their first stop unless `returns` is false.
std::optional<std::string> generate_map_html(const nlohmann::json& route, const nlohmann::json& points,
                                             nlohmann::json route_geometry, const nlohmann::json& routes,
                                             const std::vector<VehicleGeometry>& vehicle_geometries,
                                             const std::filesystem::path& leaflet_dir,
                                             const nlohmann::json& summary = nullptr, bool returns = true);

// Road geometry of a closed tour; JSON null when there is none.
using RoadGeometryFetcher = std::function<nlohmann::json(const std::vector<GeoPoint>& closed_tour)>;

struct MapAnswer {
  int status = 200;
  std::string html;
};

// The whole of POST /show_map after the body was read as JSON (`body` is nullopt for an
// empty body): normalises the tours, fetches road geometry, renders.
MapAnswer show_map(std::optional<nlohmann::json> body, const RoadGeometryFetcher& fetch_geometry,
                   const std::filesystem::path& leaflet_dir);

// POST /show_map: road geometry from the OSRM server at `osrm_server_url`, Leaflet from
// the configured static directory.
void register_map_page_routes(httplib::Server& server, const Config& config, const std::string& osrm_server_url);

}  // namespace circuva::app
