// A self-contained Leaflet map page from a description: markers, polylines, GeoJSON
// layers, popups, tooltips and a fit to bounds.
//
// The page embeds Leaflet's script and style sheet inline, so a saved page opens
// anywhere and only the map tiles need the network. Everything the description holds
// travels to the page as one JSON document inside a script element, written so that no
// value can end that element; the page's own script then builds the map from it and
// inserts every tooltip and popup value as text. Only a marker's popup is HTML, written
// by the caller.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace circuva::map_builder {

// A description the page cannot be built from (a malformed GeoJSON layer, an unknown
// marker colour, a missing Leaflet file).
class MapDescriptionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct LatLng {
  double lat = 0.0;
  double lon = 0.0;
};

struct Bounds {
  LatLng south_west;
  LatLng north_east;
};

enum class MarkerGlyph { NONE, INFO_SIGN };

struct MarkerIcon {
  // One of "blue", "red", "green", "orange", "purple", "gray", "black", or "#rrggbb".
  std::string color = "blue";
  MarkerGlyph glyph = MarkerGlyph::INFO_SIGN;
};

struct Marker {
  LatLng position;
  std::string popup_html;  // shown on click; empty: no popup
  std::string tooltip;     // text shown on hover; empty: no tooltip
  MarkerIcon icon;
};

struct LineStyle {
  std::string color;  // any CSS colour
  double weight = 3.0;
  double opacity = 1.0;
};

struct Polyline {
  std::vector<LatLng> positions;
  LineStyle style;
  std::optional<std::string> tooltip;
};

// One row of a GeoJSON feature's popup: the alias, then the feature's value of `property`.
struct PopupField {
  std::string property;
  std::string alias;
};

struct GeoJsonLayer {
  nlohmann::json data;  // a FeatureCollection, a Feature or a geometry
  std::string name;
  LineStyle style;  // the same for every feature
  std::optional<std::string> tooltip;
  std::vector<PopupField> popup_fields;  // empty: no popup
};

// Leaflet's script and style sheet as the page embeds them.
struct LeafletAssets {
  std::string script;
  std::string stylesheet;
};

// Reads leaflet.js and leaflet.css from `directory`. Throws MapDescriptionError when
// either cannot be read.
LeafletAssets load_leaflet_assets(const std::filesystem::path& directory);

// The element id of the map's container, for style rules added to the page.
inline constexpr const char* MAP_CONTAINER_ID = "circuva-map";

class MapPage {
 public:
  // Without a zoom level the page needs a fit to bounds to choose its view; it opens at
  // DEFAULT_ZOOM on `center` when it has none.
  MapPage(LatLng center, std::optional<int> zoom);

  static constexpr int DEFAULT_ZOOM = 10;

  void add_marker(Marker marker);
  void add_polyline(Polyline polyline);
  // Throws MapDescriptionError when `layer.data` is not GeoJSON with well-formed
  // coordinates; the page is then unchanged.
  void add_geojson(GeoJsonLayer layer);

  // The smallest box holding every marker, polyline and GeoJSON layer added so far;
  // nothing when they hold no position.
  std::optional<Bounds> bounds() const;
  // The page opens with its view fitted to `box`, keeping the padding free in pixels.
  void fit_bounds(const Bounds& box, int padding_x, int padding_y);
  // Lines of text in a box in the map's top right corner (none by default).
  void set_caption(std::vector<std::string> lines);

  // The complete HTML document; its opening head tag is written exactly as "<head>".
  std::string render(const LeafletAssets& leaflet) const;

 private:
  LatLng center_;
  std::vector<std::string> caption_;
  std::optional<int> zoom_;
  std::vector<Marker> markers_;
  // Polylines and GeoJSON layers in the order they were added, as the page draws them.
  nlohmann::json lines_ = nlohmann::json::array();
  std::optional<Bounds> bounds_;
  std::optional<Bounds> fit_;
  int padding_x_ = 0;
  int padding_y_ = 0;
};

// `value` as JSON text that may stand inside a script element: "<", ">", "&" and the
// line separators U+2028 and U+2029 are written as \u escapes, so no string can end the
// element or open a comment in it. Invalid UTF-8 is replaced by U+FFFD.
std::string script_safe_json(const nlohmann::json& value);

}  // namespace circuva::map_builder
