/*
 * Builds a self-contained HTML page that draws a Leaflet map from markers, polylines and GeoJSON
 * layers collected on a MapPage. Each add_ call checks its input, widens the running bounds box
 * and stores the item: markers as given, lines as ready-made JSON in drawing order. render turns
 * each marker into a short array and gives each distinct pin one CSS class. It then writes the
 * whole description as escaped JSON into a non-executing script element. Leaflet's files are
 * embedded inline, guarded against closing their elements early, and PAGE_SCRIPT runs last to read
 * the JSON and build the map.
 */
#include "map_builder/map_page.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace circuva::map_builder {
namespace {

using ojson = nlohmann::json;

// The page's own program: builds the map from the JSON description. Text values become
// DOM text nodes, never markup; only a marker's popup is HTML (written by the caller).
constexpr const char* PAGE_SCRIPT = R"JS((function () {
  "use strict";
  var d = JSON.parse(document.getElementById("circuva-map-data").textContent);
  var map = L.map("circuva-map");
  L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
    maxZoom: 19,
    attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors'
  }).addTo(map);

  function textOf(value) {
    if (value === undefined || value === null) return "";
    if (Array.isArray(value)) return value.map(textOf).join(", ");
    if (typeof value === "object") return JSON.stringify(value);
    return String(value);
  }
  function textContent(text) {
    return function () {
      var span = document.createElement("span");
      span.textContent = text;
      return span;
    };
  }
  function featurePopup(fields) {
    return function (layer) {
      var properties = (layer.feature && layer.feature.properties) || {};
      var table = document.createElement("table");
      table.className = "circuva-popup";
      fields.forEach(function (field) {
        var row = table.insertRow();
        var alias = document.createElement("th");
        alias.textContent = field[1];
        row.appendChild(alias);
        row.insertCell().textContent = textOf(properties[field[0]]);
      });
      return table;
    };
  }
  function lineOptions(line, index) {
    return {
      color: line.style.color,
      weight: line.style.weight,
      opacity: line.style.opacity,
      className: "circuva-line circuva-line-" + index
    };
  }

  // Popups and tooltips are bound once per group, not once per marker or feature: one
  // popup and one tooltip object serve the whole layer, which keeps large pages quick.
  var icons = {};
  var withPopup = L.featureGroup().bindPopup(function (marker) { return marker.options.popupHtml; });
  var withTooltip = L.featureGroup().bindTooltip(function (marker) {
    return textContent(marker.options.tooltipText)();
  });
  d.markers.forEach(function (m) {
    var icon = icons[m[4]] || (icons[m[4]] = L.divIcon({
      className: "circuva-marker " + m[4],
      html: "",
      iconSize: [30, 42],
      iconAnchor: [15, 41],
      popupAnchor: [0, -34],
      tooltipAnchor: [12, -26]
    }));
    var marker = L.marker([m[0], m[1]], { icon: icon, popupHtml: m[2], tooltipText: m[3] });
    if (m[2] !== "") withPopup.addLayer(marker);
    if (m[3] !== "") withTooltip.addLayer(marker);
    marker.addTo(map);
  });
  withPopup.addTo(map);
  withTooltip.addTo(map);

  d.lines.forEach(function (line, index) {
    var options = lineOptions(line, index);
    var layer;
    if (line.kind === "polyline") {
      layer = L.polyline(line.positions, options);
    } else {
      layer = L.geoJSON(line.data, {
        style: function () { return options; },
        pointToLayer: function (feature, latlng) { return L.circleMarker(latlng, options); }
      });
      if (line.fields.length > 0) layer.bindPopup(featurePopup(line.fields));
    }
    if (line.tooltip !== null) layer.bindTooltip(textContent(line.tooltip), { sticky: true });
    layer.addTo(map);
  });

  if (d.caption) {
    var caption = L.control({ position: "topright" });
    caption.onAdd = function () {
      var box = L.DomUtil.create("div", "circuva-caption");
      d.caption.forEach(function (line) { box.appendChild(document.createElement("div")).textContent = line; });
      return box;
    };
    caption.addTo(map);
  }

  if (d.fit !== null) {
    map.fitBounds(d.fit, { padding: d.padding });
  } else {
    map.setView(d.center, d.zoom);
  }
})();
)JS";

// Marker colours by name; a name keeps the CSS and the icon image free of outside text.
const std::map<std::string, std::string, std::less<>>& named_marker_colors() {
  // Built once, on the first call; the transparent std::less<> comparator lets find take the key
  // without building another string.
  static const std::map<std::string, std::string, std::less<>> colors = {
      {"blue", "#2a81cb"},   {"red", "#cb2b3e"},  {"green", "#2aad27"}, {"orange", "#cb8427"},
      {"purple", "#9c2bcb"}, {"gray", "#7b7b7b"}, {"black", "#3d3d3d"},
  };
  return colors;
}

// A known name maps to its hex value; anything else must be exactly "#" plus six hex digits and is
// returned unchanged, so "#A0b1C2" passes as written while "#abc" or "navy" throws.
std::string marker_color_hex(const std::string& color) {
  const auto& named = named_marker_colors();
  if (auto it = named.find(color); it != named.end()) return it->second;
  const bool hex = color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), [](char c) {
                     // The cast to unsigned char keeps std::isxdigit defined for bytes above 127.
                     return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                   });
  if (!hex) throw MapDescriptionError("unknown marker colour: " + color);
  return color;
}

// The pin as an SVG image in a CSS data address ("#" written as %23).
std::string marker_image(const std::string& hex, MarkerGlyph glyph) {
  // Drops the leading "#" and writes it as %23, since a bare "#" in a data address would start a
  // fragment; "#2a81cb" becomes "%232a81cb".
  std::string fill = "%23" + hex.substr(1);
  std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='30' height='42' viewBox='0 0 30 42'>"
      "<path d='M15 1C7.3 1 1 7.2 1 14.9 1 25.3 15 41 15 41s14-15.7 14-26.1C29 7.2 22.7 1 15 1z' fill='" +
      fill + "' stroke='rgba(0,0,0,0.35)' stroke-width='1.2'/>";
  // INFO_SIGN adds a white disc holding a dot and a bar in the pin's colour; NONE leaves the plain
  // pin.
  if (glyph == MarkerGlyph::INFO_SIGN) {
    svg +=
        "<circle cx='15' cy='14.5' r='8.5' fill='white'/>"
        "<circle cx='15' cy='10.4' r='1.7' fill='" +
        fill +
        "'/>"
        "<rect x='13.6' y='13' width='2.8' height='7.2' rx='0.9' fill='" +
        fill + "'/>";
  }
  svg += "</svg>";
  // The SVG uses only single quotes, so it can sit inside the double-quoted url("...").
  return "url(\"data:image/svg+xml," + svg + "\")";
}

// The first position makes a box of zero size; each later one widens only the sides it lies
// beyond.
void grow(std::optional<Bounds>& box, LatLng position) {
  if (!box) {
    box = Bounds{position, position};
    return;
  }
  box->south_west.lat = std::min(box->south_west.lat, position.lat);
  box->south_west.lon = std::min(box->south_west.lon, position.lon);
  box->north_east.lat = std::max(box->north_east.lat, position.lat);
  box->north_east.lon = std::max(box->north_east.lon, position.lon);
}

// Walks the positions of a GeoJSON object ([lon, lat, ...] each), checking its shape and
// taking the box that holds them.
class GeoJsonWalker {
 public:
  // Stays empty when the walked object holds no position, for example features whose geometry is
  // null.
  const std::optional<Bounds>& bounds() const { return bounds_; }

  // Recurses through collections and features down to geometries, so nesting depth follows the
  // input; the first shape fault throws and ends the walk.
  void object(const ojson& value) {
    if (!value.is_object()) throw MapDescriptionError("GeoJSON object expected, got " + kind(value));
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string()) throw MapDescriptionError("GeoJSON object without a \"type\"");
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "FeatureCollection") {
      const auto features = value.find("features");
      if (features == value.end() || !features->is_array())
        throw MapDescriptionError("FeatureCollection without a \"features\" array");
      for (const auto& feature : *features) object(feature);
    } else if (name == "Feature") {
      const auto geometry = value.find("geometry");
      if (geometry == value.end() || geometry->is_null()) return;  // a feature without a place
      object(*geometry);
    } else if (name == "GeometryCollection") {
      const auto geometries = value.find("geometries");
      if (geometries == value.end() || !geometries->is_array())
        throw MapDescriptionError("GeometryCollection without a \"geometries\" array");
      for (const auto& geometry : *geometries) object(geometry);
    } else {
      // An unknown geometry type throws here, before its coordinates are looked at.
      const int depth = nesting_of(name);
      const auto coordinates = value.find("coordinates");
      if (coordinates == value.end()) throw MapDescriptionError(name + " without \"coordinates\"");
      positions(*coordinates, depth);
    }
  }

 private:
  static std::string kind(const ojson& value) { return std::string("a JSON ") + value.type_name(); }

  // How many array levels stand above the positions of each geometry type.
  static int nesting_of(const std::string& type) {
    if (type == "Point") return 0;
    if (type == "MultiPoint" || type == "LineString") return 1;
    if (type == "MultiLineString" || type == "Polygon") return 2;
    if (type == "MultiPolygon") return 3;
    throw MapDescriptionError("unknown GeoJSON type: " + type);
  }

  // Each level down lowers depth by one; at zero the value must be a single position, and members
  // past the second (such as altitude) are ignored.
  void positions(const ojson& value, int depth) {
    if (!value.is_array()) throw MapDescriptionError("GeoJSON coordinates must be arrays, got " + kind(value));
    if (depth > 0) {
      for (const auto& inner : value) positions(inner, depth - 1);
      return;
    }
    if (value.size() < 2 || !value[0].is_number() || !value[1].is_number())
      throw MapDescriptionError("a GeoJSON position needs a numeric longitude and latitude");
    // GeoJSON writes longitude first, so the two values are swapped into LatLng.
    grow(bounds_, LatLng{value[1].get<double>(), value[0].get<double>()});
  }

  std::optional<Bounds> bounds_;
};

// The keys are the ones lineOptions in the page script reads.
ojson style_json(const LineStyle& style) {
  return ojson{{"color", style.color}, {"weight", style.weight}, {"opacity", style.opacity}};
}

// A null tooltip makes the page skip bindTooltip for that line.
ojson tooltip_json(const std::optional<std::string>& tooltip) { return tooltip ? ojson(*tooltip) : ojson(nullptr); }

// Latitude first, the order Leaflet takes.
ojson lat_lng_json(LatLng position) { return ojson::array({position.lat, position.lon}); }

ojson bounds_json(const Bounds& box) {
  return ojson::array({lat_lng_json(box.south_west), lat_lng_json(box.north_east)});
}

// Binary mode keeps the bytes unchanged; an empty file gives an empty string, and a failed open or
// read throws.
std::string read_whole_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw MapDescriptionError("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw MapDescriptionError("cannot read " + file.string());
  return text.str();
}

// Outside text inside a raw-text element must not close it: "</script" (or "</style")
// becomes "<\/script", which means the same inside script strings, comments and CSS.
std::string guard_raw_text(const std::string& text, const std::string& element) {
  const std::string closing = "</" + element;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // The next search starts one byte on, so back-to-back closings are each guarded.
  for (auto at = lower.find(closing); at != std::string::npos; at = lower.find(closing, at + 1)) {
    // Copies up to and including the "<" and then adds the backslash; "a</SCRIPT>" becomes
    // "a<\/SCRIPT>".
    out.append(text, copied, at + 1 - copied);
    out += '\\';
    copied = at + 1;
  }
  out.append(text, copied);
  return out;
}

}  // namespace

// The script is read first; a failure on either file throws MapDescriptionError.
LeafletAssets load_leaflet_assets(const std::filesystem::path& directory) {
  return LeafletAssets{read_whole_file(directory / "leaflet.js"), read_whole_file(directory / "leaflet.css")};
}

std::string script_safe_json(const ojson& value) {
  const std::string text = value.dump(-1, ' ', true, ojson::error_handler_t::replace);
  // With ASCII output the line separators are already \u escapes; only these remain.
  std::string out;
  // The slack covers a few escapes, each of which grows the text by five bytes.
  out.reserve(text.size() + 64);
  std::size_t copied = 0;
  for (auto at = text.find_first_of("<>&"); at != std::string::npos; at = text.find_first_of("<>&", at + 1)) {
    out.append(text, copied, at - copied);
    out += text[at] == '<' ? "\\u003c" : text[at] == '>' ? "\\u003e" : "\\u0026";
    copied = at + 1;
  }
  out.append(text, copied);
  return out;
}

MapPage::MapPage(LatLng center, std::optional<int> zoom) : center_(center), zoom_(zoom) {}

void MapPage::add_marker(Marker marker) {
  // Checked here so that render's own call never throws for a stored marker.
  marker_color_hex(marker.icon.color);  // refuse an unknown colour now, not at render time
  grow(bounds_, marker.position);
  markers_.push_back(std::move(marker));
}

// Positions with no entries still add a line, but they do not change the bounds.
void MapPage::add_polyline(Polyline polyline) {
  ojson positions = ojson::array();
  for (const LatLng& position : polyline.positions) {
    grow(bounds_, position);
    positions.push_back(lat_lng_json(position));
  }
  lines_.push_back(ojson{{"kind", "polyline"},
                         {"positions", std::move(positions)},
                         {"style", style_json(polyline.style)},
                         {"tooltip", tooltip_json(polyline.tooltip)}});
}

// The walker checks and measures the data before any member changes, so a throw leaves the page as
// it was.
void MapPage::add_geojson(GeoJsonLayer layer) {
  GeoJsonWalker walker;
  walker.object(layer.data);
  if (const auto& box = walker.bounds()) {
    // Widening by both corners of the layer's box gives the same result as widening by each of its
    // positions.
    grow(bounds_, box->south_west);
    grow(bounds_, box->north_east);
  }
  ojson fields = ojson::array();
  // Each pair is [property, alias], read by featurePopup as field[0] and field[1].
  for (const PopupField& field : layer.popup_fields) fields.push_back(ojson::array({field.property, field.alias}));
  lines_.push_back(ojson{{"kind", "geojson"},
                         {"name", layer.name},
                         {"data", std::move(layer.data)},
                         {"style", style_json(layer.style)},
                         {"tooltip", tooltip_json(layer.tooltip)},
                         {"fields", std::move(fields)}});
}

std::optional<Bounds> MapPage::bounds() const { return bounds_; }

void MapPage::set_caption(std::vector<std::string> lines) { caption_ = std::move(lines); }

// Padding reaches Leaflet's fitBounds as [x, y]; once a fit is set, the page uses it in place of
// center and zoom.
void MapPage::fit_bounds(const Bounds& box, int padding_x, int padding_y) {
  fit_ = box;
  padding_x_ = padding_x;
  padding_y_ = padding_y;
}

// Markers are checked again here, since render may be called before any fit or caption is set and
// must map each colour itself.
std::string MapPage::render(const LeafletAssets& leaflet) const {
  // One CSS class per distinct icon, so each marker costs one element and no markup.
  std::map<std::pair<std::string, MarkerGlyph>, std::string> icon_classes;
  std::string icon_css;
  ojson markers = ojson::array();
  for (const Marker& marker : markers_) {
    const std::string hex = marker_color_hex(marker.icon.color);
    // The key holds the hex value, not the name, so "blue" and "#2a81cb" with the same glyph share
    // one class.
    auto [it, added] = icon_classes.try_emplace({hex, marker.icon.glyph}, "");
    if (added) {
      // Numbered by order of first use: the first distinct icon is circuva-icon-0, the next
      // circuva-icon-1.
      it->second = "circuva-icon-" + std::to_string(icon_classes.size() - 1);
      icon_css += "." + it->second + " { background-image: " + marker_image(hex, marker.icon.glyph) + "; }\n";
    }
    // The order [lat, lon, popup, tooltip, class] matches m[0] to m[4] in PAGE_SCRIPT.
    markers.push_back(
        ojson::array({marker.position.lat, marker.position.lon, marker.popup_html, marker.tooltip, it->second}));
  }

  // A null fit makes the page fall back to setView on center and zoom.
  ojson description = {
      {"center", lat_lng_json(center_)},
      {"zoom", zoom_.value_or(DEFAULT_ZOOM)},
      {"fit", fit_ ? bounds_json(*fit_) : ojson(nullptr)},
      {"padding", ojson::array({padding_x_, padding_y_})},
      {"markers", std::move(markers)},
  };
  // Left out when empty; the page draws a caption only when d.caption is present.
  if (!caption_.empty()) description["caption"] = caption_;
  // The lines go in last, written from their own document: no copy of large geometry.
  std::string data = script_safe_json(description);
  // A compact dump of a non-empty object ends in "}", so removing it and adding ",\"lines\":...}"
  // leaves one valid object.
  data.pop_back();
  data += ",\"lines\":" + script_safe_json(lines_) + "}";

  std::string page;
  page.reserve(leaflet.script.size() + leaflet.stylesheet.size() + 4096);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Route map</title>\n";
  // Leaflet's rules come first, so the page's own rules that follow win over them where selectors
  // are equally specific.
  page += "<style>\n" + guard_raw_text(leaflet.stylesheet, "style") + "\n</style>\n";
  page += "<style>\n#";
  page += MAP_CONTAINER_ID;
  page +=
      " { position: absolute; top: 0; bottom: 0; left: 0; right: 0; }\n"
      ".circuva-marker { background: no-repeat center / 30px 42px; }\n"
      ".circuva-popup th { text-align: left; padding-right: 0.6em; font-weight: 600; }\n"
      ".circuva-caption { background: #ffffff; color: #1b2730; padding: 0.4em 0.7em; border-radius: 6px;"
      " box-shadow: 0 1px 5px rgba(0, 0, 0, 0.4); font: 14px/1.4 sans-serif; }\n"
      ".circuva-caption div:first-child { font-weight: 600; }\n";
  page += icon_css;
  page += "</style>\n";
  page += "<script>\n" + guard_raw_text(leaflet.script, "script") + "\n</script>\n";
  page += "</head>\n<body>\n<div id=\"";
  page += MAP_CONTAINER_ID;
  // The data script has a non-script type, so it is never run; PAGE_SCRIPT reads its text by id,
  // and because inline scripts run as they are parsed, this element and the container div must
  // come before it.
  page += "\"></div>\n<script type=\"application/json\" id=\"circuva-map-data\">";
  page += data;
  page += "</script>\n<script>\n";
  // The page's own constant, written as is without guarding.
  page += PAGE_SCRIPT;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace circuva::map_builder
