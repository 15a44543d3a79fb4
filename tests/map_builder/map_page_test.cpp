/*
 * Tests for a map page that takes markers, polylines and GeoJSON layers, keeps the box that covers
 * them, and renders one HTML page. That page inlines Leaflet's script and styles and embeds a JSON
 * description in a script element. Most checks parse that description back out of the rendered
 * page and compare its fields. Malformed layers and unknown colours must throw MapDescriptionError
 * and leave the page as it was. Text from outside must not be able to close the element it is
 * written into.
 */
#include "map_builder/map_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace circuva::map_builder {
namespace {

using ojson = nlohmann::json;

// Script and style text that render copies into the page; the render tests look for these exact
// comments in the output.
const LeafletAssets FAKE_LEAFLET{"/* leaflet script */", "/* leaflet styles */"};

// The JSON description the page's script reads.
ojson embedded_description(const std::string& page) {
  // The opening tag of the element that holds the description; the page's script reads it by this
  // id.
  const std::string open = "<script type=\"application/json\" id=\"circuva-map-data\">";
  const auto start = page.find(open);
  EXPECT_NE(start, std::string::npos);
  const auto body = start + open.size();
  // The first closing script tag after the body ends the JSON, which relies on the description
  // never containing that sequence literally.
  const auto end = page.find("</script>", body);
  return ojson::parse(page.substr(body, end - body));
}

// Coordinates are given in GeoJSON's lon, lat order, while markers and polylines take lat, lon.
// Each leg carries a start_point property so tests can follow it into the output.
ojson leg(std::initializer_list<std::pair<double, double>> lon_lat) {
  ojson coordinates = ojson::array();
  for (auto [lon, lat] : lon_lat) coordinates.push_back({lon, lat});
  return ojson{{"type", "Feature"},
               {"properties", {{"start_point", "Point 1"}}},
               {"geometry", {{"type", "LineString"}, {"coordinates", coordinates}}}};
}

ojson collection(ojson features) { return ojson{{"type", "FeatureCollection"}, {"features", std::move(features)}}; }

// Expected box: lat 47.9 (polyline) to 48.3 (leg), lon 10.9 (leg) to 11.6 (polyline). The marker
// lies inside this box, and the centre is not counted.
TEST(MapPageBounds, CoverEveryMarkerLineAndLayer) {
  MapPage page({48.0, 11.0}, std::nullopt);
  // A page with only a centre has no bounds.
  EXPECT_FALSE(page.bounds());
  page.add_marker({{48.1, 11.5}, "", "", {}});
  page.add_polyline({{{47.9, 11.2}, {48.05, 11.6}}, {"red", 3, 0.8}, std::nullopt});
  page.add_geojson({collection({leg({{10.9, 48.3}, {11.0, 48.2}})}), "Road", {"red", 4, 0.7}, std::nullopt, {}});
  auto box = page.bounds();
  ASSERT_TRUE(box);
  EXPECT_DOUBLE_EQ(box->south_west.lat, 47.9);
  EXPECT_DOUBLE_EQ(box->south_west.lon, 10.9);
  EXPECT_DOUBLE_EQ(box->north_east.lat, 48.3);
  EXPECT_DOUBLE_EQ(box->north_east.lon, 11.6);
}

// Each geometry kind adds its points: the MultiPolygon ring gives the minimum (-4, -1), and the
// MultiLineString gives the maximum (7, 3).
TEST(MapPageBounds, WalkEveryGeometryKind) {
  MapPage page({0, 0}, 13);
  ojson geometries = ojson::array({
      {{"type", "Point"}, {"coordinates", {5, 1}}},
      {{"type", "MultiLineString"}, {"coordinates", {{{6, 2}, {7, 3}}}}},
      {{"type", "MultiPolygon"}, {"coordinates", {{{{-4, -1}, {6, 2}, {7, 3}, {-4, -1}}}}}},
  });
  page.add_geojson(
      {ojson{{"type", "GeometryCollection"}, {"geometries", geometries}}, "g", {"red", 1, 1}, std::nullopt, {}});
  auto box = page.bounds();
  ASSERT_TRUE(box);
  EXPECT_DOUBLE_EQ(box->south_west.lat, -1);
  EXPECT_DOUBLE_EQ(box->south_west.lon, -4);
  EXPECT_DOUBLE_EQ(box->north_east.lat, 3);
  EXPECT_DOUBLE_EQ(box->north_east.lon, 7);
}

// The cases are, in order: not an object; no features; features not an array; a good leg followed
// by a string coordinate; coordinates that are not positions; an unknown geometry type; missing
// coordinates; a feature that is not an object.
TEST(MapPageGeoJson, MalformedLayersAreRefusedAndLeaveThePageUnchanged) {
  const ojson cases[] = {
      ojson::array(),
      ojson{{"type", "FeatureCollection"}},
      ojson{{"type", "FeatureCollection"}, {"features", "none"}},
      collection({leg({{1, 2}}),
                  ojson{{"type", "Feature"}, {"geometry", {{"type", "LineString"}, {"coordinates", {{1, "2"}}}}}}}),
      collection({ojson{{"type", "Feature"}, {"geometry", {{"type", "LineString"}, {"coordinates", {1, 2}}}}}}),
      collection({ojson{{"type", "Feature"}, {"geometry", {{"type", "Circle"}, {"coordinates", {1, 2}}}}}}),
      collection({ojson{{"type", "Feature"}, {"geometry", {{"type", "LineString"}}}}}),
      collection({42}),
  };
  // Each case uses a fresh page, so a refused layer must add neither bounds nor lines. The fourth
  // case also shows that its good leading leg is not kept.
  for (const ojson& data : cases) {
    MapPage page({0, 0}, 13);
    EXPECT_THROW(page.add_geojson({data, "bad", {"red", 1, 1}, std::nullopt, {}}), MapDescriptionError) << data.dump();
    EXPECT_FALSE(page.bounds()) << data.dump();
    EXPECT_TRUE(embedded_description(page.render(FAKE_LEAFLET))["lines"].empty()) << data.dump();
  }
}

TEST(MapPageGeoJson, FeaturesWithoutGeometryAreAccepted) {
  MapPage page({0, 0}, 13);
  // A feature with a null geometry is skipped rather than refused, and the following leg still
  // sets the box (north_east lat 4 from the point (3, 4)).
  page.add_geojson({collection({ojson{{"type", "Feature"}, {"geometry", nullptr}}, leg({{1, 2}, {3, 4}})}),
                    "r",
                    {"red", 1, 1},
                    std::nullopt,
                    {}});
  ASSERT_TRUE(page.bounds());
  EXPECT_DOUBLE_EQ(page.bounds()->north_east.lat, 4);
}

TEST(MapPageMarkers, UnknownColoursAreRefused) {
  MapPage page({0, 0}, 13);
  EXPECT_NO_THROW(page.add_marker({{0, 0}, "", "", {"#12aB9f", MarkerGlyph::INFO_SIGN}}));
  // Refused: empty text, a name outside the accepted set, a short hex value, a non-hex digit, text
  // that would break out of a style rule, and a long hex value.
  for (const char* color : {"", "navy", "#12345", "#12345g", "red;}body{", "#1234567"}) {
    EXPECT_THROW(page.add_marker({{0, 0}, "", "", {color, MarkerGlyph::NONE}}), MapDescriptionError) << color;
  }
}

TEST(MapPageRender, WritesTheDescriptionForThePageScript) {
  MapPage page({48.0, 11.0}, std::nullopt);
  page.add_marker({{48.1, 11.5}, "Point 1<br>x", "Point 1", {}});
  page.add_marker({{48.2, 11.4}, "", "Point 2", {"red", MarkerGlyph::INFO_SIGN}});
  page.add_marker({{48.3, 11.3}, "", "Point 3", {}});
  page.add_polyline({{{47.9, 11.2}, {48.05, 11.6}}, {"#ff003c", 4, 0.85}, "Vehicle 1"});
  page.add_geojson({collection({leg({{10.9, 48.3}, {11.0, 48.2}})}),
                    "Road Route",
                    {"red", 4, 0.7},
                    std::nullopt,
                    {{"start_point", "From:"}, {"end_point", "To:"}}});
  // Padding is passed through unchanged as [30, 20].
  page.fit_bounds(*page.bounds(), 30, 20);
  const std::string html = page.render(FAKE_LEAFLET);

  EXPECT_EQ(html.find("<!DOCTYPE html>"), 0u);
  EXPECT_NE(html.find("<head>"), std::string::npos);
  EXPECT_NE(html.find("<style>\n/* leaflet styles */\n</style>"), std::string::npos);
  EXPECT_NE(html.find("<script>\n/* leaflet script */\n</script>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"circuva-map\">"), std::string::npos);

  const ojson d = embedded_description(html);
  // The fit is written as [lat, lon] pairs, south-west first.
  EXPECT_EQ(d["fit"], ojson::parse("[[47.9, 10.9], [48.3, 11.6]]"));
  EXPECT_EQ(d["padding"], ojson::parse("[30, 20]"));
  ASSERT_EQ(d["markers"].size(), 3u);
  // A marker is written as lat, lon, popup, tooltip, icon class.
  EXPECT_EQ(d["markers"][0], ojson::parse(R"([48.1, 11.5, "Point 1<br>x", "Point 1", "circuva-icon-0"])"));
  // Markers of one icon share its class; each distinct icon has exactly one rule.
  EXPECT_EQ(d["markers"][1][4], "circuva-icon-1");
  // The third marker uses the default icon, as the first does, so it reuses class 0.
  EXPECT_EQ(d["markers"][2][4], "circuva-icon-0");
  EXPECT_NE(html.find(".circuva-icon-0 { background-image: url(\"data:image/svg+xml,"), std::string::npos);
  // %23 is the URL-encoded '#' of the default icon's fill inside the SVG data URI.
  EXPECT_NE(html.find("fill='%232a81cb'"), std::string::npos);  // blue
  // Only two distinct icons exist, so no third rule is written.
  EXPECT_EQ(html.find(".circuva-icon-2"), std::string::npos);

  ASSERT_EQ(d["lines"].size(), 2u);
  EXPECT_EQ(d["lines"][0]["kind"], "polyline");
  EXPECT_EQ(d["lines"][0]["tooltip"], "Vehicle 1");
  EXPECT_EQ(d["lines"][0]["style"], ojson::parse(R"({"color": "#ff003c", "weight": 4.0, "opacity": 0.85})"));
  EXPECT_EQ(d["lines"][1]["kind"], "geojson");
  EXPECT_TRUE(d["lines"][1]["tooltip"].is_null());
  EXPECT_EQ(d["lines"][1]["fields"], ojson::parse(R"([["start_point", "From:"], ["end_point", "To:"]])"));
  EXPECT_EQ(d["lines"][1]["data"]["features"][0]["properties"]["start_point"], "Point 1");
}

TEST(MapPageRender, WithoutAFitTheViewIsTheCentreAndZoom) {
  MapPage zoomed({48.5, 11.25}, 13);
  ojson d = embedded_description(zoomed.render(FAKE_LEAFLET));
  EXPECT_TRUE(d["fit"].is_null());
  EXPECT_EQ(d["center"], ojson::parse("[48.5, 11.25]"));
  EXPECT_EQ(d["zoom"], 13);
  MapPage unzoomed({1, 2}, std::nullopt);
  // A missing zoom falls back to MapPage::DEFAULT_ZOOM.
  EXPECT_EQ(embedded_description(unzoomed.render(FAKE_LEAFLET))["zoom"], MapPage::DEFAULT_ZOOM);
}

TEST(MapPageRender, OutsideTextCannotEndItsElement) {
  // The text mixes markup that would close a script element, an HTML comment opener, U+2028, an
  // ampersand and a byte that is not valid UTF-8.
  const std::string hostile = "</script><script>alert(1)</script><!-- \xe2\x80\xa8 & \xff";
  MapPage page({0, 0}, 13);
  page.add_marker({{0, 0}, "", hostile, {}});
  page.add_polyline({{{0, 0}, {1, 1}}, {"red", 3, 0.8}, hostile});
  ojson feature = leg({{0, 0}, {1, 1}});
  feature["properties"]["road_names"] = ojson::array({hostile});
  page.add_geojson({collection({feature}), hostile, {"red", 3, 0.8}, hostile, {{"road_names", "Roads:"}}});
  LeafletAssets assets{"var a = '</SCRIPT>';", "a::after { content: '</style>'; }"};
  const std::string html = page.render(assets);

  // Only the page's own elements close: two style and three script elements.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("</script>"), 3u);
  EXPECT_EQ(count("</style>"), 2u);
  EXPECT_EQ(count("<!--"), 0u);
  // Closing tags inside the assets are escaped as "<\/", regardless of letter case.
  EXPECT_NE(html.find("var a = '<\\/SCRIPT>';"), std::string::npos);
  EXPECT_NE(html.find("content: '<\\/style>';"), std::string::npos);

  const ojson d = embedded_description(html);
  // After parsing, the text comes back unchanged except the invalid byte, which has become U+FFFD.
  const std::string repaired = "</script><script>alert(1)</script><!-- \xe2\x80\xa8 & \xef\xbf\xbd";
  EXPECT_EQ(d["markers"][0][3], repaired);
  EXPECT_EQ(d["lines"][0]["tooltip"], repaired);
  EXPECT_EQ(d["lines"][1]["data"]["features"][0]["properties"]["road_names"][0], repaired);
}

TEST(ScriptSafeJson, IsAsciiJsonWithoutMarkupCharacters) {
  const ojson value = {{"text", "<b>&\"x\"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa4"}, {"n", 1.5}};
  const std::string text = script_safe_json(value);
  for (char c : text) {
    EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80 && c != '<' && c != '>' && c != '&') << text;
  }
  // The escapes must still parse back to the same value.
  EXPECT_EQ(ojson::parse(text), value);
}

TEST(LeafletAssets, MissingFilesAreADescriptionError) {
  // Missing asset files are reported as a description error, the same kind of error as bad input.
  EXPECT_THROW(load_leaflet_assets("/nonexistent/leaflet"), MapDescriptionError);
}

}  // namespace
}  // namespace circuva::map_builder
