/*
 * Builds a Leaflet map page for one tour or several vehicle tours of latitude/longitude stops.
 * show_map reads the request, closes tours that return to their start, fetches road geometry
 * through the given fetcher where the request lacks it, and hands everything to generate_map_html,
 * which picks the vehicle or single-tour renderer. Both renderers add numbered point markers and
 * an optional caption to a MapPage, draw each tour as a GeoJSON road layer or a straight polyline,
 * then fit the view and insert a viewport and style block into the head. Pages starting "<p>Error"
 * are answered 500 by show_map.
 */
#include "app/map/route_map.hpp"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/clients/osrm_client.hpp"
#include "app/server/config.hpp"
#include "app/server/json_http.hpp"
#include "app/server/log.hpp"
#include "common/lenient_json.hpp"
#include "common/text.hpp"
#include "map_builder/map_page.hpp"

namespace circuva::app {

const std::vector<std::string> MAP_VEHICLE_COLORS = {"#ff003c", "#00ff41", "#00ccff", "#ffcc00",
                                                     "#a855f7", "#f97316", "#38bdf8", "#22c55e"};

namespace {

using json = nlohmann::json;
using map_builder::GeoJsonLayer;
using map_builder::LatLng;
using map_builder::MapPage;
using map_builder::PopupField;

constexpr const char* MISSING_ROUTE_DATA = "<p>Error: Missing route data for map.</p>";
constexpr const char* UNKNOWN_ERROR = "<p>Unknown error generating map.</p>";
constexpr int SINGLE_POSITION_ZOOM = 13;
// Used for both padding arguments of fit_bounds, so the fitted box keeps the same padding on both
// axes.
constexpr int FIT_PADDING = 30;

// Inserted after the page's "<head>": a full-window map on phones and desktops, the
// application's fonts in popups and tooltips, and dark popups for dark system themes.
constexpr const char* VIEWPORT_AND_STYLE_BLOCK = R"HTML(
<meta name="viewport" content="width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no">
<style>
html, body { height: 100% !important; width: 100% !important; margin: 0 !important; padding: 0 !important; overflow: hidden !important; font-family: 'Roboto', 'Segoe UI', Tahoma, Geneva, Verdana, sans-serif; }
#circuva-map { position: absolute !important; top: 0 !important; left: 0 !important; width: 100% !important; height: 100% !important; }
.leaflet-popup-content-wrapper, .leaflet-popup-content { font-family: 'Roboto', 'Segoe UI', Tahoma, Geneva, Verdana, sans-serif; }
.leaflet-tooltip { font-family: 'Roboto', 'Segoe UI', Tahoma, Geneva, Verdana, sans-serif; }
@media (prefers-color-scheme: dark) {
  .leaflet-popup-content-wrapper { background-color: #1a1a2e; color: #b0b0b0; }
  .leaflet-popup-content { color: #b0b0b0; }
  .leaflet-popup-tip { background-color: #1a1a2e; }
  .leaflet-tooltip { background-color: #101323; color: #b0b0b0; border: 1px solid #333333; }
}
</style>
)HTML";

struct LineLook {
  const char* color;
  double weight;
  double opacity;
};
constexpr LineLook SINGLE_ROAD_LINE{"red", 4, 0.7};
constexpr LineLook SINGLE_STRAIGHT_LINE{"red", 3, 0.8};
constexpr double VEHICLE_ROAD_WEIGHT = 5;
constexpr double VEHICLE_ROAD_OPACITY = 0.9;
constexpr double VEHICLE_STRAIGHT_WEIGHT = 4;
constexpr double VEHICLE_STRAIGHT_OPACITY = 0.85;

// Popup rows of a road geometry layer: property, alias on a single tour, alias on a
// vehicle tour, and whether the row depends on the first feature carrying the property.
struct PopupRow {
  const char* property;
  const char* single_alias;
  const char* vehicle_alias;
  bool only_when_present;
};
// Rows appear in the popup in this order; the last two are added only when the first feature
// carries them.
constexpr PopupRow POPUP_ROWS[] = {
    {"start_point", "From:", "From", false},
    {"end_point", "To:", "To", false},
    {"distance_km", "Distance (km):", "Distance (km)", false},
    {"duration_sec", "Duration (sec):", "Time (sec)", true},
    {"road_names", "Roads:", "Roads", true},
};

// Only the first feature's properties decide the optional rows, so later features lacking them
// still get the row; with no usable first feature only the three fixed rows remain.
std::vector<PopupField> popup_fields(const json& collection, bool vehicle) {
  const json* first_properties = nullptr;
  if (auto features = collection.find("features");
      features != collection.end() && features->is_array() && !features->empty()) {
    const json& first = features->front();
    if (first.is_object()) {
      if (auto properties = first.find("properties"); properties != first.end() && properties->is_object())
        first_properties = &*properties;
    }
  }
  std::vector<PopupField> fields;
  for (const PopupRow& row : POPUP_ROWS) {
    if (row.only_when_present && (!first_properties || !first_properties->contains(row.property))) continue;
    fields.push_back({row.property, vehicle ? row.vehicle_alias : row.single_alias});
  }
  return fields;
}

// Checks that the keys exist only; callers differ on their values: converted accepts numeric
// strings, number_or_throw refuses them.
bool has_lat_lon(const json& entry) { return entry.is_object() && entry.contains("lat") && entry.contains("lon"); }

// A JSON number, or a string holding a decimal number.
std::optional<double> converted(const json& value) {
  if (value.is_number()) return value.get<double>();
  // A string such as " 48.1 " is trimmed and parsed; a string that does not parse gives nothing,
  // as do other kinds.
  if (value.is_string()) return parse_real(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

// Used for vehicle stops; the error text reaches the page through generate_map_html's error
// paragraph.
double converted_or_throw(const json& value) {
  if (auto number = converted(value)) return *number;
  throw std::invalid_argument("could not convert " + value.dump(-1, ' ', false, json::error_handler_t::replace) +
                              " to a number");
}

// A value used as a number as it stands: strings and other kinds are refused.
double number_or_throw(const json& value) {
  if (value.is_number()) return value.get<double>();
  throw std::invalid_argument("a coordinate must be a number, not " +
                              value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Exact equality, so positions differing in the last bit count as distinct.
bool same_position(LatLng a, LatLng b) { return a.lat == b.lat && a.lon == b.lon; }

// Example: A, B, C becomes A, B, C, A; a tour already ending at its start, or of one position, is
// left unchanged.
void close_tour(std::vector<LatLng>& tour) {
  if (tour.size() >= 2 && !same_position(tour.back(), tour.front())) tour.push_back(tour.front());
}

// The usable entries of a tour: objects with both keys whose values convert.
std::vector<LatLng> normalised_tour(const json& value) {
  std::vector<LatLng> tour;
  if (!value.is_array()) return tour;
  tour.reserve(value.size() + 1);
  for (const json& entry : value) {
    // Entries without both keys, or with values that do not convert, are dropped silently here,
    // unlike in render_single_tour.
    if (!has_lat_lon(entry)) continue;
    auto lat = converted(entry["lat"]);
    auto lon = converted(entry["lon"]);
    if (lat && lon) tour.push_back({*lat, *lon});
  }
  return tour;
}

std::vector<GeoPoint> geo_points(const std::vector<LatLng>& tour) {
  std::vector<GeoPoint> points;
  points.reserve(tour.size());
  for (LatLng position : tour) points.push_back({position.lat, position.lon});
  return points;
}

json tour_json(const std::vector<LatLng>& tour) {
  json out = json::array();
  for (LatLng position : tour) out.push_back({{"lat", position.lat}, {"lon", position.lon}});
  return out;
}

// Vehicle mode needs at least one object entry with non-empty stops; otherwise routes is ignored
// and the single route is drawn.
bool multi_vehicle_mode(const json& routes) {
  if (!routes.is_array()) return false;
  for (const json& entry : routes) {
    if (entry.is_object() && !is_empty_value(member_or_null(entry, "stops"))) return true;
  }
  return false;
}

// Coordinates in marker popups are shown with five decimals, e.g. 48.13743.
std::string fixed5(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.5f", value);
  return buffer;
}

// A point's optional text member ("label", "order"): a string with more than spaces, or nothing.
std::string text_member(const json& point, const char* key) {
  const json& value = member_or_null(point, key);
  if (!value.is_string() || trim(value.get_ref<const std::string&>()).empty()) return {};
  return std::string(trim(value.get_ref<const std::string&>()));
}

// Numbered markers for the points, with the name and the place in the visiting order that the
// caller may give a point ("label", "order"). With `skip_unusable` (vehicle maps), a value that
// is no list gives no markers and entries without both keys keep only their number; on a
// single tour's map both fail the page.
void add_point_markers(MapPage& page, const json& points, bool skip_unusable) {
  if (!points.is_array()) {
    // A missing or empty points value gives no markers even on a single tour's map; only a
    // non-empty non-list fails it.
    if (skip_unusable || is_empty_value(points)) return;
    throw std::invalid_argument("points must be a list, not " + std::string(points.type_name()));
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    const json& point = points[i];
    if (!has_lat_lon(point)) {
      if (skip_unusable) continue;
      // Numbers come from the position in the list, so a skipped entry leaves a gap: with the
      // second entry unusable, markers read Point 1 and Point 3.
      throw std::invalid_argument("point " + std::to_string(i + 1) + " has no \"lat\" and \"lon\"");
    }
    // number_or_throw applies on vehicle maps too: a string coordinate fails the whole vehicle map
    // even with skip_unusable.
    const LatLng position{number_or_throw(point["lat"]), number_or_throw(point["lon"])};
    const std::string label = text_member(point, "label");
    const std::string order = text_member(point, "order");
    const std::string name = "Point " + std::to_string(i + 1) + (label.empty() ? "" : ": " + label);
    // The popup text is HTML-escaped; the tooltip carries the label and order as plain text.
    page.add_marker({position,
                     html_escape(name) + (order.empty() ? "" : "<br>" + html_escape(order)) +
                         "<br>Lat: " + fixed5(position.lat) + "<br>Lon: " + fixed5(position.lon),
                     name + (order.empty() ? "" : " (" + order + ")"),
                     {"blue", map_builder::MarkerGlyph::INFO_SIGN}});
  }
}

// Centre and zoom: one distinct position opens at zoom 13 on it; otherwise the mean of
// `averaged` and no zoom (the view is fitted afterwards).
struct InitialView {
  LatLng center;
  std::optional<int> zoom;
};

InitialView initial_view(const std::vector<LatLng>& distinct, const std::vector<LatLng>& averaged) {
  // distinct must hold at least one position, or front() has nothing to read; callers only reach
  // this with a non-empty tour.
  if (distinct.size() < 2) return {distinct.front(), SINGLE_POSITION_ZOOM};
  LatLng sum{0.0, 0.0};
  // averaged may repeat positions: on a single tour it includes the closing copy of the start, so
  // the start weighs twice in the centre.
  for (LatLng position : averaged) {
    sum.lat += position.lat;
    sum.lon += position.lon;
  }
  const double count = static_cast<double>(averaged.size());
  return {{sum.lat / count, sum.lon / count}, std::nullopt};
}

// Keeps the first occurrence of each position, in input order.
std::vector<LatLng> distinct_positions(const std::vector<LatLng>& positions) {
  std::set<std::pair<double, double>> seen;
  std::vector<LatLng> distinct;
  for (LatLng position : positions) {
    if (seen.insert({position.lat, position.lon}).second) distinct.push_back(position);
  }
  return distinct;
}

// The caller's summary of the tours (a text, one line per line), shown on the map.
void add_summary(MapPage& page, const json& summary) {
  // Non-string summaries are ignored; blank and space-only lines are dropped, so "a\n\n b " gives
  // the lines "a" and "b".
  if (!summary.is_string()) return;
  std::vector<std::string> lines;
  std::string_view text = summary.get_ref<const std::string&>();
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto line = trim(text.substr(0, end)); !line.empty()) lines.emplace_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (!lines.empty()) page.set_caption(std::move(lines));
}

std::string finish_page(MapPage& page, bool zoomed, const std::filesystem::path& leaflet_dir) {
  // A fixed zoom means one distinct position, which needs no fitting; otherwise the view is fitted
  // to everything drawn.
  if (!zoomed) {
    if (auto box = page.bounds()) page.fit_bounds(*box, FIT_PADDING, FIT_PADDING);
  }
  std::string html = page.render(map_builder::load_leaflet_assets(leaflet_dir));
  if (auto head = html.find("<head>"); head != std::string::npos) {
    // 6 is the length of "<head>", so the block goes right after the opening tag; a page without
    // that tag gets no block.
    html.insert(head + 6, VIEWPORT_AND_STYLE_BLOCK);
  }
  return html;
}

// Null uses the 1-based position; strings are used as they stand; doubles in shortest form;
// integers and other kinds as JSON text, so 3 gives "Vehicle 3" and true gives "Vehicle true".
std::string vehicle_label(const json& vehicle_id, std::size_t position) {
  if (vehicle_id.is_null()) return "Vehicle " + std::to_string(position + 1);
  if (vehicle_id.is_string()) return "Vehicle " + vehicle_id.get<std::string>();
  if (vehicle_id.is_number_float()) return "Vehicle " + format_shortest_real(vehicle_id.get<double>());
  return "Vehicle " + vehicle_id.dump(-1, ' ', false, json::error_handler_t::replace);
}

map_builder::Polyline straight_line(const std::vector<LatLng>& positions, const std::string& color, double weight,
                                    double opacity, std::optional<std::string> tooltip) {
  return {positions, {color, weight, opacity}, std::move(tooltip)};
}

struct VehicleTour {
  json vehicle_id;
  std::vector<LatLng> positions;  // closed unless the routes do not return
};

std::string render_vehicle_tours(const json& routes, const json& points, const json& summary,
                                 const std::vector<VehicleGeometry>& vehicle_geometries,
                                 const std::filesystem::path& leaflet_dir, bool returns) {
  std::vector<VehicleTour> tours;
  std::vector<LatLng> all_positions;
  for (const json& entry : routes) {
    if (!entry.is_object()) continue;
    const json& stops = member_or_null(entry, "stops");
    // Entries without a non-empty stops list are skipped, so tour positions, colours and default
    // labels count only kept tours.
    if (!stops.is_array() || stops.empty()) continue;
    VehicleTour tour{member_or_null(entry, "vehicle_id"), {}};
    for (const json& stop : stops) {
      if (has_lat_lon(stop))
        tour.positions.push_back({converted_or_throw(stop["lat"]), converted_or_throw(stop["lon"])});
    }
    if (tour.positions.empty()) continue;
    // A tour of one stop stays one position; closing never duplicates an already closed tour.
    if (returns && !same_position(tour.positions.back(), tour.positions.front()))
      tour.positions.push_back(tour.positions.front());
    all_positions.insert(all_positions.end(), tour.positions.begin(), tour.positions.end());
    tours.push_back(std::move(tour));
  }
  if (tours.empty()) return "<p>Error: Multi-vehicle routes are empty or invalid.</p>";

  const std::vector<LatLng> distinct = distinct_positions(all_positions);
  // Vehicle maps centre on the mean of distinct positions, so stops shared by several vehicles
  // count once.
  const InitialView view = initial_view(distinct, distinct);
  MapPage page(view.center, view.zoom);
  add_point_markers(page, points, true);
  add_summary(page, summary);

  // A linear list of pointers into vehicle_geometries, which must outlive this function's use of
  // it; a repeated vehicle id keeps the last collection given.
  std::vector<std::pair<json, const json*>> lookup;  // later pairs replace earlier ones
  for (const VehicleGeometry& pair : vehicle_geometries) {
    if (pair.vehicle_id.is_null() || !pair.collection.is_object()) continue;
    bool replaced = false;
    for (auto& known : lookup) {
      if (known.first == pair.vehicle_id) {
        known.second = &pair.collection;
        replaced = true;
      }
    }
    if (!replaced) lookup.emplace_back(pair.vehicle_id, &pair.collection);
  }
  // A tour whose vehicle id is null never gets road geometry and is drawn straight.
  auto geometry_of = [&](const json& vehicle_id) -> const json* {
    if (vehicle_id.is_null()) return nullptr;
    for (const auto& known : lookup) {
      if (known.first == vehicle_id) return known.second;
    }
    return nullptr;
  };

  for (std::size_t p = 0; p < tours.size(); ++p) {
    // Colour depends on the tour's position, so the ninth kept tour reuses the first colour.
    const std::string& color = MAP_VEHICLE_COLORS[p % MAP_VEHICLE_COLORS.size()];
    const std::string label = vehicle_label(tours[p].vehicle_id, p);
    const json* geometry = geometry_of(tours[p].vehicle_id);
    bool drawn = false;
    // Only a collection whose "type" is exactly "FeatureCollection" is tried as a road layer; any
    // other shape is drawn straight.
    if (geometry && member_or_null(*geometry, "type") == "FeatureCollection") {
      try {
        page.add_geojson(GeoJsonLayer{*geometry,
                                      label,
                                      {color, VEHICLE_ROAD_WEIGHT, VEHICLE_ROAD_OPACITY},
                                      label,
                                      popup_fields(*geometry, true)});
        drawn = true;
      } catch (const map_builder::MapDescriptionError&) {
        // An unusable collection still leaves the tour on the map, drawn straight.
      }
    }
    if (!drawn) {
      page.add_polyline(
          straight_line(tours[p].positions, color, VEHICLE_STRAIGHT_WEIGHT, VEHICLE_STRAIGHT_OPACITY, label));
    }
  }
  return finish_page(page, view.zoom.has_value(), leaflet_dir);
}

std::string render_single_tour(const json& route, const json& points, const json& summary, json route_geometry,
                               const std::filesystem::path& leaflet_dir, bool returns) {
  // Stricter than normalised_tour: any entry lacking a key or holding a non-number coordinate
  // fails the page.
  if (!route.is_array()) throw std::invalid_argument("the route must be a list of positions");
  std::vector<LatLng> working;
  working.reserve(route.size() + 1);
  for (const json& entry : route) {
    if (!has_lat_lon(entry)) throw std::invalid_argument("every route entry needs \"lat\" and \"lon\"");
    working.push_back({number_or_throw(entry["lat"]), number_or_throw(entry["lon"])});
  }
  if (returns) working.push_back(working.front());

  // Centre averages every listed position, duplicates included, while the zoom choice uses
  // distinct positions.
  const InitialView view = initial_view(distinct_positions(working), working);
  MapPage page(view.center, view.zoom);
  add_point_markers(page, points, false);
  add_summary(page, summary);

  bool road = false;
  if (!is_empty_value(route_geometry)) {
    if (!route_geometry.is_object())
      throw std::invalid_argument("the route geometry must be an object, not " +
                                  std::string(route_geometry.type_name()));
    // A geometry object of another type falls back to the straight line.
    road = member_or_null(route_geometry, "type") == "FeatureCollection";
  }
  if (road) {
    // Read before route_geometry is moved into the layer, since the move leaves it unusable.
    std::vector<PopupField> fields = popup_fields(route_geometry, false);
    page.add_geojson(GeoJsonLayer{std::move(route_geometry),
                                  "Road Route",
                                  {SINGLE_ROAD_LINE.color, SINGLE_ROAD_LINE.weight, SINGLE_ROAD_LINE.opacity},
                                  std::nullopt,
                                  std::move(fields)});
  } else {
    page.add_polyline(straight_line(working, SINGLE_STRAIGHT_LINE.color, SINGLE_STRAIGHT_LINE.weight,
                                    SINGLE_STRAIGHT_LINE.opacity, "Calculated route (air distance / fallback)"));
  }
  return finish_page(page, view.zoom.has_value(), leaflet_dir);
}

}  // namespace

std::optional<std::string> generate_map_html(const json& route, const json& points, json route_geometry,
                                             const json& routes, const std::vector<VehicleGeometry>& vehicle_geometries,
                                             const std::filesystem::path& leaflet_dir, const json& summary,
                                             bool returns) {
  // Vehicle mode wins even when route is given; its failures become an error paragraph, while
  // single-tour failures are logged and return nothing.
  if (multi_vehicle_mode(routes)) {
    try {
      return render_vehicle_tours(routes, points, summary, vehicle_geometries, leaflet_dir, returns);
    } catch (const std::exception& e) {
      return "<p>Error: Failed to render multi-vehicle map: " + html_escape(e.what()) + "</p>";
    }
  }
  // Null, an empty list and an empty object all count as missing.
  if (route.is_null() || ((route.is_array() || route.is_object()) && route.empty()))
    return "<p>Error: Route coordinates are missing for map generation.</p>";
  try {
    return render_single_tour(route, points, summary, std::move(route_geometry), leaflet_dir, returns);
  } catch (const std::exception& e) {
    print_line(std::string("Error generating map: ") + e.what());
    return std::nullopt;
  }
}

MapAnswer show_map(std::optional<json> body, const RoadGeometryFetcher& fetch_geometry,
                   const std::filesystem::path& leaflet_dir) {
  // A body with routes but no "route" key is still refused with 400.
  if (!body || !body->is_object() || !body->contains("route")) return {400, MISSING_ROUTE_DATA};
  const json& route = member_or_null(*body, "route");
  const json& routes = member_or_null(*body, "routes");
  const json& points = member_or_null(*body, "points");
  // Road geometry can be large: it moves through to the page instead of being copied.
  json geometry;
  // Moved out of the owned body, so body must not read route_geometry afterwards.
  if (auto it = body->find("route_geometry"); it != body->end()) geometry = std::move(*it);

  // Tours are drawn closed, unless the routes do not return to their start.
  const bool returns = member_or_null(*body, "return_to_start") != json(false);
  const std::vector<LatLng> open_route = normalised_tour(route);
  std::vector<LatLng> closed_route = open_route;
  if (returns) close_tour(closed_route);

  std::vector<VehicleGeometry> vehicle_geometries;
  if (multi_vehicle_mode(routes)) {
    for (const json& entry : routes) {
      if (!entry.is_object()) continue;
      std::vector<LatLng> stops = normalised_tour(member_or_null(entry, "stops"));
      if (returns) close_tour(stops);
      // Tours under two stops after closing get no fetch and are drawn straight.
      if (stops.size() < 2) continue;
      json collection = fetch_geometry(geo_points(stops));
      // The fetcher gives null on failure, and that vehicle is then drawn straight.
      if (!collection.is_null())
        vehicle_geometries.push_back({member_or_null(entry, "vehicle_id"), std::move(collection)});
    }
  } else if (closed_route.size() >= 2) {
    // Geometry sent with an open route would not cover the closing leg: for A, B, C with returns,
    // the tour A, B, C, A is fetched even when geometry was given; for A, B, C, A the given
    // geometry is kept.
    const bool came_open = returns && !open_route.empty() && !same_position(open_route.front(), open_route.back());
    if (geometry.is_null() || came_open) geometry = fetch_geometry(geo_points(closed_route));
  }

  // The page gets the cleaned, closed tour with numeric coordinates, so numeric strings accepted
  // by normalised_tour pass render_single_tour; only when nothing is usable does the raw route go
  // through and fail there.
  const json route_for_page = closed_route.empty() ? route : tour_json(closed_route);
  auto html = generate_map_html(route_for_page, points, std::move(geometry), routes, vehicle_geometries, leaflet_dir,
                                member_or_null(*body, "summary"), returns);
  if (!html) return {500, UNKNOWN_ERROR};
  // Error paragraphs from the renderers are answered 500 even though they are HTML pages.
  const int status = html->rfind("<p>Error", 0) == 0 ? 500 : 200;
  return {status, std::move(*html)};
}

void register_map_page_routes(httplib::Server& server, const Config& config, const std::string& osrm_server_url) {
  // Captures config and osrm_server_url by reference, so both must outlive the server.
  server.Post("/show_map", [&config, &osrm_server_url](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body;
    // An empty body leaves body unset, which show_map answers 400 for missing route data.
    if (!req.body.empty()) {
      try {
        body = parse_json_body(req);
      } catch (const std::invalid_argument&) {
        // Unreadable bodies get the framework's own client error, before any check.
        const int status = is_json_content_type(req.get_header_value("Content-Type")) ? 400 : 415;
        res.status = status;
        res.set_content(error_page_html(status), "text/html; charset=utf-8");
        return;
      }
    }
    const OsrmConfig osrm = osrm_config_for(osrm_server_url);
    // Captures osrm by reference; the fetcher is only used during this request's show_map call,
    // while osrm is alive.
    const RoadGeometryFetcher fetch = [&osrm](const std::vector<GeoPoint>& tour) {
      auto geometry = get_osrm_route_geometry(osrm, tour);
      return geometry ? json(*geometry) : json();
    };
    const MapAnswer answer = show_map(std::move(body), fetch, config.static_dir / "vendor" / "leaflet");
    res.status = answer.status;
    res.set_content(answer.html, "text/html; charset=utf-8");
  });
}

}  // namespace circuva::app
