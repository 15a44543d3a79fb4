// The map page through the real server, with the OSRM stand-in answering (and counting)
// the road geometry requests. The page's content is read from the description that
// its script draws from.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/osrm_standin.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {

using json = nlohmann::json;

// Every failure on the single-route path answers with this one fragment, while failures on the
// vehicle path name their cause (see FailuresAnswerTheirFragments).
constexpr const char* UNKNOWN_ERROR = "<p>Unknown error generating map.</p>";

json stop(int node) {
  const auto& n = OsrmStandin::nodes()[node];
  return {{"lat", n.lat}, {"lon", n.lon}};
}

json tour(std::initializer_list<int> nodes) {
  json out = json::array();
  for (int node : nodes) out.push_back(stop(node));
  return out;
}

// A road geometry collection of one leg, with the given extra properties.
json collection(json properties) {
  // These fixed keys overwrite any given ones of the same name, so only the extra keys vary.
  // Whether duration_sec or road_names is present decides how many popup rows the page lists. The
  // coordinates follow GeoJSON order, longitude first.
  properties["start_point"] = "Point 1";
  properties["end_point"] = "Start Point 1";
  properties["distance_km"] = 0.5;
  const auto& a = OsrmStandin::nodes()[0];
  const auto& b = OsrmStandin::nodes()[1];
  return {{"type", "FeatureCollection"},
          {"features",
           {{{"type", "Feature"},
             {"properties", properties},
             {"geometry", {{"type", "LineString"}, {"coordinates", {{a.lon, a.lat}, {b.lon, b.lat}}}}}}}}};
}

// Reads the JSON between the script tag with the circuva-map-data id and the next </script>.
// Parsing succeeds only if no raw </script> appears inside the data, which OutsideTextStaysText
// relies on. A page without the tag throws, so a refusal cannot pass as an empty description.
json description_of(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"circuva-map-data\">";
  const auto start = page.find(open);
  if (start == std::string::npos) throw std::runtime_error("no map description in the page");
  const auto body = start + open.size();
  return json::parse(page.substr(body, page.find("</script>", body) - body));
}

class MapPageHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    osrm_ = new OsrmStandin();
    TestServer::Options options;
    options.env["TSP_OSRM_SERVER_URL"] = osrm_->base_url();
    server_ = new TestServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete osrm_;
  }
  // Clears the failure mode and the request log left by the previous test, so each test's request
  // counts start at zero.
  void SetUp() override {
    osrm_->reset();
    osrm_->clear_requests();
  }

  // Posts `body`; expects `status` and, for 200, returns the page's description.
  static json post_map(const json& body, int status = 200) {
    // EXPECT rather than ASSERT lets the caller still compare the body. A non-200 answer comes
    // back as a JSON string, so it compares directly with a fragment. Both headers are the same
    // for pages and refusals.
    auto res = server_->post_json("/show_map", body);
    if (!res) throw std::runtime_error("no answer");
    EXPECT_EQ(res->status, status) << res->body.substr(0, 300);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    return status == 200 ? description_of(res->body) : json(res->body);
  }

  static OsrmStandin* osrm_;
  static TestServer* server_;
};
OsrmStandin* MapPageHttp::osrm_ = nullptr;
TestServer* MapPageHttp::server_ = nullptr;

TEST_F(MapPageHttp, RequestsWithoutRouteDataAreRefused) {
  const std::string refusal = "<p>Error: Missing route data for map.</p>";
  // A null, array or string body is refused, and so is a body with routes but no route key at all.
  // With route present as null, the routes are drawn, as the vehicle tests show.
  for (const json& body :
       {json(nullptr), json::array({1}), json("route"),
        json{{"points", tour({0, 1})}, {"routes", {{{"vehicle_id", 1}, {"stops", tour({0, 1})}}}}}}) {
    EXPECT_EQ(post_map(body, 400), refusal) << body.dump();
  }
  auto empty = server_->post("/show_map", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(empty->body, refusal);
  auto broken = server_->post("/show_map", "{\"route\": ", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  // Neither an unreadable body nor a refused one reaches the road server.
  EXPECT_EQ(osrm_->request_count(), 0u);
}

TEST_F(MapPageHttp, OpenRouteFetchesTheGeometryOfTheClosedTour) {
  json d = post_map({{"route", tour({0, 5})}, {"points", tour({0, 5})}});
  ASSERT_EQ(osrm_->request_count(), 1u);
  const std::string request = osrm_->requests()[0];
  EXPECT_EQ(request.rfind("/route/v1/driving/", 0), 0u);
  // 18 is the length of "/route/v1/driving/", and the coordinates run up to the query string. The
  // two stops go out closed, as three coordinates with two separators.
  const std::string coordinates = request.substr(18, request.find('?') - 18);
  EXPECT_EQ(std::count(coordinates.begin(), coordinates.end(), ';'), 2) << request;  // three entries
  ASSERT_EQ(d["lines"].size(), 1u);
  const json& line = d["lines"][0];
  EXPECT_EQ(line["kind"], "geojson");
  EXPECT_EQ(line["name"], "Road Route");
  EXPECT_EQ(line["style"], json::parse(R"({"color": "red", "weight": 4.0, "opacity": 0.7})"));
  EXPECT_TRUE(line["tooltip"].is_null());
  // One feature per leg of the closed tour: 0 to 5, then 5 back to 0.
  EXPECT_EQ(line["data"]["features"].size(), 2u);
  // The stand-in's legs carry durations and road names: five popup rows.
  EXPECT_EQ(line["fields"], json::parse(R"J([["start_point", "From:"], ["end_point", "To:"],
      ["distance_km", "Distance (km):"], ["duration_sec", "Duration (sec):"], ["road_names", "Roads:"]])J"));
  EXPECT_FALSE(d["fit"].is_null());
  EXPECT_EQ(d["padding"], json::parse("[30, 30]"));
}

TEST_F(MapPageHttp, SuppliedGeometryOfAClosedRouteIsUsedAsItStands) {
  const json geometry = collection({{"duration_sec", 60}});
  // The first and last stops match, so the route counts as closed and the supplied geometry is
  // taken without a request.
  json d = post_map({{"route", tour({0, 1, 0})}, {"route_geometry", geometry}});
  EXPECT_EQ(osrm_->request_count(), 0u);
  ASSERT_EQ(d["lines"].size(), 1u);
  EXPECT_EQ(d["lines"][0]["data"], geometry);
  // The first feature has a duration but no road names: four rows.
  EXPECT_EQ(d["lines"][0]["fields"], json::parse(R"J([["start_point", "From:"], ["end_point", "To:"],
      ["distance_km", "Distance (km):"], ["duration_sec", "Duration (sec):"]])J"));

  // The same route sent open makes a fresh request; when it fails, the straight red line.
  osrm_->fail(OsrmStandin::Failure::ERROR_STATUS);
  // An open route does not use the supplied geometry even though it covers the same stops; it asks
  // the road server instead.
  d = post_map({{"route", tour({0, 1})}, {"route_geometry", geometry}});
  EXPECT_EQ(osrm_->request_count(), 1u);
  ASSERT_EQ(d["lines"].size(), 1u);
  const json& line = d["lines"][0];
  EXPECT_EQ(line["kind"], "polyline");
  EXPECT_EQ(line["tooltip"], "Calculated route (air distance / fallback)");
  EXPECT_EQ(line["style"], json::parse(R"({"color": "red", "weight": 3.0, "opacity": 0.8})"));
  // The closed route with the first position appended once more.
  const auto& a = OsrmStandin::nodes()[0];
  const auto& b = OsrmStandin::nodes()[1];
  EXPECT_EQ(line["positions"], (json{{a.lat, a.lon}, {b.lat, b.lon}, {a.lat, a.lon}, {a.lat, a.lon}}));
}

TEST_F(MapPageHttp, MarkersAreNumberedWithFiveDecimalPopups) {
  // Coordinates given as numeric text are read as numbers in both the route and the points. Each
  // marker is an array whose index 2 holds the popup markup and index 3 the tooltip text.
  json d = post_map({{"route", {{{"lat", 48.5}, {"lon", "11.25"}}, {{"lat", "48.6"}, {"lon", 11.3}}}},
                     {"points", {{{"lat", 48.5}, {"lon", 11.25}}, {{"lat", 48.6}, {"lon", 11.3}}}}});
  ASSERT_EQ(d["markers"].size(), 2u);
  EXPECT_EQ(d["markers"][0][2], "Point 1<br>Lat: 48.50000<br>Lon: 11.25000");
  EXPECT_EQ(d["markers"][0][3], "Point 1");
  EXPECT_EQ(d["markers"][1][2], "Point 2<br>Lat: 48.60000<br>Lon: 11.30000");
}

TEST_F(MapPageHttp, LabelsOrderAndSummaryAreShownAsText) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  // The blank order "  " adds nothing to the second popup, and the label 7 is dropped because it
  // is not text. The tooltip joins label and order as "label (order)". The summary is split at
  // newlines and empty pieces are dropped, which leaves two caption entries.
  json d = post_map({{"route", tour({0, 1, 0})},
                     {"points",
                      {{{"lat", 48.5}, {"lon", 11.25}, {"label", "Post office"}, {"order", "Stop 2 of 2"}},
                       {{"lat", 48.6}, {"lon", 11.3}, {"label", hostile}, {"order", "  "}},
                       {{"lat", 48.7}, {"lon", 11.4}, {"label", 7}}}},
                     {"summary", "Total: 1.25 km\n\n2 stops\n"}});
  ASSERT_EQ(d["markers"].size(), 3u);
  EXPECT_EQ(d["markers"][0][2], "Point 1: Post office<br>Stop 2 of 2<br>Lat: 48.50000<br>Lon: 11.25000");
  EXPECT_EQ(d["markers"][0][3], "Point 1: Post office (Stop 2 of 2)");
  // A popup is markup: the label goes in escaped; a tooltip is text and keeps it as it is.
  EXPECT_EQ(d["markers"][1][2], "Point 2: &lt;img src=x onerror=alert(1)&gt;<br>Lat: 48.60000<br>Lon: 11.30000");
  EXPECT_EQ(d["markers"][1][3], "Point 2: " + hostile);
  EXPECT_EQ(d["markers"][2][3], "Point 3") << "a label that is no text is left out";
  EXPECT_EQ(d["caption"], (json{"Total: 1.25 km", "2 stops"}));

  json plain = post_map({{"route", tour({0, 1, 0})}, {"points", {{{"lat", 48.5}, {"lon", 11.25}}}}});
  EXPECT_FALSE(plain.contains("caption")) << "without a summary the page has no caption";
}

TEST_F(MapPageHttp, OnePositionOpensAtZoomThirteenWithoutFit) {
  // All three stops are node 3, so the tour is closed and uses the supplied geometry. With a
  // single distinct position there is nothing to fit, and the view centres on it at a fixed zoom.
  json d = post_map({{"route", tour({3, 3, 3})}, {"route_geometry", collection({})}});
  EXPECT_EQ(d["zoom"], 13);
  EXPECT_TRUE(d["fit"].is_null());
  const auto& n = OsrmStandin::nodes()[3];
  EXPECT_EQ(d["center"], (json{n.lat, n.lon}));
}

// Ids may be numbers or text, and both are printed after "Vehicle ". The colour follows the line's
// position, so the first line and the fallback second line differ, and line nine repeats line one.
TEST_F(MapPageHttp, VehicleToursAreLabelledColouredAndDrawnAlongTheRoads) {
  json routes = json::array();
  routes.push_back({{"vehicle_id", 7}, {"stops", tour({0, 1})}});
  routes.push_back({{"stops", tour({4, 5, 6})}});  // no id: labelled by its position
  for (int v = 3; v <= 9; ++v) routes.push_back({{"vehicle_id", "V" + std::to_string(v)}, {"stops", tour({8, 9})}});
  json d = post_map({{"route", nullptr}, {"routes", routes}});
  // One request per usable vehicle tour, one after another.
  EXPECT_EQ(osrm_->request_count(), 9u);
  ASSERT_EQ(d["lines"].size(), 9u);
  const json& first = d["lines"][0];
  EXPECT_EQ(first["kind"], "geojson");
  EXPECT_EQ(first["name"], "Vehicle 7");
  EXPECT_EQ(first["tooltip"], "Vehicle 7");
  EXPECT_EQ(first["style"], json::parse(R"({"color": "#ff003c", "weight": 5.0, "opacity": 0.9})"));
  // Vehicle popups label their rows without the colons used on the single-route map and call the
  // duration Time.
  EXPECT_EQ(first["fields"], json::parse(R"J([["start_point", "From"], ["end_point", "To"],
      ["distance_km", "Distance (km)"], ["duration_sec", "Time (sec)"], ["road_names", "Roads"]])J"));
  // Without an id the geometry cannot be matched: the straight line, labelled by position.
  const json& second = d["lines"][1];
  EXPECT_EQ(second["kind"], "polyline");
  EXPECT_EQ(second["tooltip"], "Vehicle 2");
  EXPECT_EQ(second["style"], json::parse(R"({"color": "#00ff41", "weight": 4.0, "opacity": 0.85})"));
  EXPECT_EQ(second["positions"].size(), 4u);  // closed back to the first stop
  EXPECT_EQ(d["lines"][2]["tooltip"], "Vehicle V3");
  EXPECT_EQ(d["lines"][8]["style"]["color"], "#ff003c");  // the ninth wraps around
}

TEST_F(MapPageHttp, VehicleTourIsClosedAndFallsBackToAStraightLine) {
  // A road answer whose code is not Ok also ends in the fallback: the two stops are closed to
  // three positions, the last equal to the first.
  osrm_->fail(OsrmStandin::Failure::CODE_NOT_OK);
  json d = post_map({{"route", nullptr}, {"routes", {{{"vehicle_id", 1}, {"stops", tour({0, 5})}}}}});
  EXPECT_EQ(osrm_->request_count(), 1u);
  ASSERT_EQ(d["lines"].size(), 1u);
  EXPECT_EQ(d["lines"][0]["kind"], "polyline");
  EXPECT_EQ(d["lines"][0]["positions"].size(), 3u);
  EXPECT_EQ(d["lines"][0]["positions"][2], d["lines"][0]["positions"][0]);
}

TEST_F(MapPageHttp, RoutesThatDoNotReturnAreDrawnAsTheyCame) {
  // With return_to_start false the three stops go out as they are, and the fallback line below
  // likewise keeps two positions for two stops.
  post_map({{"route", tour({0, 5, 9})}, {"return_to_start", false}});
  ASSERT_EQ(osrm_->request_count(), 1u);
  const std::string request = osrm_->requests()[0];
  const std::string coordinates = request.substr(18, request.find('?') - 18);
  EXPECT_EQ(std::count(coordinates.begin(), coordinates.end(), ';'), 2) << request;  // no way back

  osrm_->fail(OsrmStandin::Failure::CODE_NOT_OK);
  json d = post_map(
      {{"route", nullptr}, {"routes", {{{"vehicle_id", 1}, {"stops", tour({0, 5})}}}}, {"return_to_start", false}});
  ASSERT_EQ(d["lines"].size(), 1u);
  EXPECT_EQ(d["lines"][0]["positions"].size(), 2u);
}

TEST_F(MapPageHttp, UnusablePointsKeepTheirNumberOnlyOnVehicleMaps) {
  // The first point lacks lon. A vehicle map leaves it out but keeps the numbering, so the one
  // marker is Point 2. The single-route map fails the whole page with the generic fragment.
  const json points = {{{"lat", 48.1}}, {{"lat", 48.2}, {"lon", 11.5}}};
  json d = post_map(
      {{"route", tour({0, 1})}, {"routes", {{{"vehicle_id", 1}, {"stops", tour({0, 1})}}}}, {"points", points}});
  ASSERT_EQ(d["markers"].size(), 1u);
  EXPECT_EQ(d["markers"][0][3], "Point 2");
  EXPECT_EQ(post_map({{"route", tour({0, 1})}, {"points", points}}, 500), UNKNOWN_ERROR);
  // Points that are no list: no markers on a vehicle map, a failed single-tour map.
  d = post_map({{"route", nullptr}, {"routes", {{{"vehicle_id", 1}, {"stops", tour({0, 1})}}}}, {"points", "all"}});
  EXPECT_TRUE(d["markers"].empty());
  EXPECT_EQ(post_map({{"route", tour({0, 1})}, {"points", "all"}}, 500), UNKNOWN_ERROR);
}

TEST_F(MapPageHttp, EmptyVehicleStopsFallBackToTheSingleRoute) {
  // Every vehicle tour is empty, so the request is drawn as the single route, closed and with its
  // supplied geometry, and no request is made.
  json d = post_map({{"route", tour({0, 1, 0})},
                     {"route_geometry", collection({})},
                     {"routes", {{{"vehicle_id", 1}, {"stops", json::array()}}, {{"stops", json::array()}}}}});
  EXPECT_EQ(osrm_->request_count(), 0u);
  ASSERT_EQ(d["lines"].size(), 1u);
  EXPECT_EQ(d["lines"][0]["name"], "Road Route");
}

TEST_F(MapPageHttp, FailuresAnswerTheirFragments) {
  struct Case {
    json body;
    std::string fragment;
  };
  // Failures on the vehicle path name their cause, with quotes escaped as &#34;. Single-route
  // failures show only the generic fragment. An empty, null or object route gets the
  // missing-coordinates message, while a geometry that is not an object, or has no features, fails
  // generically.
  const Case cases[] = {
      {{{"route", nullptr}, {"routes", {{{"vehicle_id", 1}, {"stops", "abc"}}}}},
       "<p>Error: Multi-vehicle routes are empty or invalid.</p>"},
      {{{"route", nullptr}, {"routes", {{{"vehicle_id", 1}, {"stops", {{{"lat", "north"}, {"lon", 1}}}}}}}},
       "<p>Error: Failed to render multi-vehicle map: could not convert &#34;north&#34; to a number</p>"},
      {{{"route", nullptr},
        {"routes", {{{"vehicle_id", 1}, {"stops", tour({0, 1})}}}},
        {"points", {{{"lat", "1"}, {"lon", 2}}}}},
       "<p>Error: Failed to render multi-vehicle map: a coordinate must be a number, not &#34;1&#34;</p>"},
      {{{"route", json::array()}}, "<p>Error: Route coordinates are missing for map generation.</p>"},
      {{{"route", nullptr}}, "<p>Error: Route coordinates are missing for map generation.</p>"},
      {{{"route", json::object()}}, "<p>Error: Route coordinates are missing for map generation.</p>"},
      {{{"route", {{{"lat", "x"}, {"lon", 1}}}}}, UNKNOWN_ERROR},
      {{{"route", "abc"}}, UNKNOWN_ERROR},
      {{{"route", tour({0, 1, 0})}, {"route_geometry", "roads"}}, UNKNOWN_ERROR},
      {{{"route", tour({0, 1, 0})}, {"route_geometry", {{"type", "FeatureCollection"}}}}, UNKNOWN_ERROR},
  };
  for (const Case& c : cases) EXPECT_EQ(post_map(c.body, 500), c.fragment) << c.body.dump();
}

TEST_F(MapPageHttp, OutsideTextStaysText) {
  // The hostile text tries to end the data script and start one of its own. It must not appear raw
  // in the page, yet it must parse back unchanged from the description, both as a vehicle-id
  // tooltip and as a supplied road name.
  const std::string hostile = "</script><script>document.title='owned'</script>";
  json geometry = collection({{"road_names", {hostile}}});
  auto res = server_->post_json("/show_map",
                                {{"route", nullptr}, {"routes", {{{"vehicle_id", hostile}, {"stops", tour({0, 1})}}}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("<script>document"), std::string::npos);
  EXPECT_EQ(description_of(res->body)["lines"][0]["tooltip"], "Vehicle " + hostile);
  auto single = server_->post_json("/show_map", {{"route", tour({0, 1, 0})}, {"route_geometry", geometry}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->body.find("<script>document"), std::string::npos);
  EXPECT_EQ(description_of(single->body)["lines"][0]["data"]["features"][0]["properties"]["road_names"][0], hostile);
}

TEST_F(MapPageHttp, ViewportAndStyleBlockFollowsTheHeadTag) {
  auto res = server_->post_json("/show_map", {{"route", tour({0, 1, 0})}, {"route_geometry", collection({})}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string block =
      "<head>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
      "user-scalable=no\">\n<style>\nhtml, body {";
  // The first <head> must be where the block starts, so the viewport and style come straight after
  // the head tag.
  EXPECT_EQ(res->body.find(block), res->body.find("<head>"));
  EXPECT_NE(res->body.find("#circuva-map { position: absolute !important;"), std::string::npos);
  EXPECT_NE(res->body.find("@media (prefers-color-scheme: dark)"), std::string::npos);
  // Leaflet itself is inside the page.
  EXPECT_NE(res->body.find("Leaflet 1.9"), std::string::npos);
  // No unpkg address appears in the page, so the library is not fetched from that CDN.
  EXPECT_EQ(res->body.find("unpkg"), std::string::npos);
}

}  // namespace
}  // namespace circuva::test
