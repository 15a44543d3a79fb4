// SVG export: the layout and number rules through the generators, the request checks and
// the answer through the real server.
#include "app/export/svg_export.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;

// Copies the pairs in order; a closed tour repeats its first vertex at the end, as TRIANGLE does.
SvgTour tour_of(std::initializer_list<std::pair<double, double>> vertices) {
  SvgTour tour;
  for (auto [x, y] : vertices) tour.push_back({x, y});
  return tour;
}

// Always keeps the text after the last '\n', so a document ending in "</svg>" gives that tag as
// its last entry; the line counts below include it.
std::vector<std::string> lines_of(const std::string& document) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = document.find('\n'); end != std::string::npos; end = document.find('\n', start)) {
    lines.push_back(document.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(document.substr(start));
  return lines;
}

// The value of `name` in the first element of `line`.
std::string attribute(const std::string& line, const std::string& name) {
  // The leading space and '="' keep "width" from matching stroke-width, and find takes the first
  // match, which on the opening line is the svg element's own attribute.
  const std::string key = " " + name + "=\"";
  const auto start = line.find(key);
  // An absent attribute yields a value that no case expects, so the check fails with a readable
  // value instead of throwing.
  if (start == std::string::npos) return "<absent>";
  const auto value = start + key.size();
  return line.substr(value, line.find('"', value) - value);
}

// Spans x 0 to 100 and y 0 to 50. With the default margin of 10 its view box starts at -10, -10
// and is 100 + 20 = 120 wide by 50 + 20 = 70 high.
const SvgTour TRIANGLE = tour_of({{0, 0}, {100, 0}, {100, 50}, {0, 0}});

// Fixes the single-route defaults: tour coordinates are written with one decimal, svg width and
// height as integers, and the rect covers the view box.
TEST(SvgLayout, WorkedExampleByteForByte) {
  EXPECT_EQ(
      generate_route_svg(TRIANGLE, nullptr, nullptr),
      "<svg width=\"120\" height=\"70\" viewBox=\"-10.0 -10.0 120.0 70.0\" xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<rect x=\"-10.0\" y=\"-10.0\" width=\"120.0\" height=\"70.0\" fill=\"#020802\"/>\n"
      "<polyline points=\"0.0,0.0 100.0,0.0 100.0,50.0 0.0,0.0\" fill=\"none\" stroke=\"#000000\" "
      "stroke-width=\"2\"/>\n"
      "</svg>");
}

TEST(SvgLayout, MarginIsTheLargestOfLineWidthPointSizeAndTen) {
  struct Case {
    json settings;
    std::string view_box;
  };
  const Case cases[] = {
      {json::object(), "-10.0 -10.0 120.0 70.0"},
      {{{"pointSize", 8}}, "-16.0 -16.0 132.0 82.0"},
      {{{"lineWidth", 6}}, "-12.0 -12.0 124.0 74.0"},
      {{{"lineWidth", 6}, {"pointSize", 8}}, "-16.0 -16.0 132.0 82.0"},
      {{{"lineWidth", 2.5}}, "-10.0 -10.0 120.0 70.0"},
      {{{"pointSize", 0.5}, {"lineWidth", 20.25}}, "-40.5 -40.5 181.0 131.0"},
      {nullptr, "-10.0 -10.0 120.0 70.0"},
      {json::array(), "-10.0 -10.0 120.0 70.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attribute(lines_of(generate_route_svg(TRIANGLE, nullptr, c.settings))[0], "viewBox"), c.view_box)
        << c.settings.dump();
  }
}

// The vertical tour becomes 0 + 100 + 2 x 10 = 120 wide while its origin stays at 5 - 10 = -5, so
// the added hundred lies past the right edge. With pointSize 5.5 the margin is 11: the origin is
// -11 and 3 - 11 = -8, the width is 7 + 22 = 29 and the height is 100 + 22 = 122.0.
TEST(SvgLayout, BoxWithoutWidthOrHeightIsWidenedByAHundred) {
  // Integer margin: the widened size is an integer; a double margin keeps it a double.
  auto vertical = lines_of(generate_route_svg(tour_of({{5, 0}, {5, 10}}), nullptr, nullptr))[0];
  EXPECT_EQ(attribute(vertical, "width"), "120");
  EXPECT_EQ(attribute(vertical, "viewBox"), "-5.0 -10.0 120 30.0");
  auto flat = lines_of(generate_route_svg(tour_of({{0, 3}, {7, 3}}), nullptr, {{"pointSize", 5.5}}))[0];
  EXPECT_EQ(attribute(flat, "viewBox"), "-11.0 -8.0 29.0 122.0");
  EXPECT_EQ(attribute(flat, "height"), "122");
}

// Only the first point has its own radius; the rest use pointSize 4, whose margin of 8 is below
// 10. Each number is written in the form it came in. The y origin is -20 - 10, the width is 150 +
// 20 and the height is 70 + 20.
TEST(SvgLayout, NumbersKeepTheirKind) {
  const json points = {{{"x", 5}, {"y", -20}, {"r", 7}}, {{"x", 2.5}, {"y", 1e-05}}, {{"x", 150}, {"y", 0}}};
  auto lines = lines_of(generate_route_svg(TRIANGLE, points, {{"pointSize", 4}, {"pointColor", "#ff0000"}}));
  ASSERT_EQ(lines.size(), 7u);
  // The lowest y comes from a point given as an integer: Y0 and the width stay integers
  // where only integers took part.
  EXPECT_EQ(attribute(lines[0], "viewBox"), "-10.0 -30 170.0 90.0");
  EXPECT_EQ(attribute(lines[0], "width"), "170");
  EXPECT_EQ(lines[3], "<circle cx=\"5\" cy=\"-20\" r=\"7\" fill=\"#ff0000\"/>");
  EXPECT_EQ(lines[4], "<circle cx=\"2.5\" cy=\"1e-05\" r=\"4\" fill=\"#ff0000\"/>");
  EXPECT_EQ(lines[5], "<circle cx=\"150\" cy=\"0\" r=\"4\" fill=\"#ff0000\"/>");
  EXPECT_EQ(lines[6], "</svg>");
  // Pairs cannot carry a radius.
  auto pairs = lines_of(generate_route_svg(TRIANGLE, json::parse("[[1, 2, 9], [3.0, 4]]"), nullptr));
  EXPECT_EQ(pairs[3], "<circle cx=\"1\" cy=\"2\" r=\"3\" fill=\"#000000\"/>");
  EXPECT_EQ(pairs[4], "<circle cx=\"3.0\" cy=\"4\" r=\"3\" fill=\"#000000\"/>");
}

// Ten polylines follow the svg and rect lines. The lineColor setting does not reach them, and the
// tenth tour, at index 9, takes the first colour again.
TEST(SvgLayout, VehicleColoursWrapAroundAfterNine) {
  std::vector<SvgTour> tours;
  for (int i = 0; i < 10; ++i) tours.push_back(tour_of({{0, double(i)}, {10, double(i)}}));
  auto lines = lines_of(generate_routes_svg(tours, nullptr, {{"lineColor", "#123456"}}));
  ASSERT_EQ(lines.size(), 13u);
  const std::vector<std::string> expected = {"#00ff41", "#00ccff", "#ff00ff", "#ffcc00", "#ff003c",
                                             "#a855f7", "#22c55e", "#38bdf8", "#f97316", "#00ff41"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attribute(lines[2 + i], "stroke"), expected[i]) << i;
}

// Quote, less-than, greater-than and ampersand come out as &#34;, &lt;, &gt; and &amp;. A radius
// given as text is escaped too, not refused.
TEST(SvgLayout, SettingsAreEscapedWhereTheyEnterTheDocument) {
  const json settings = {{"lineColor", "\"/><script>alert(1)</script>"}, {"backgroundColor", "a&b"}};
  auto document = generate_route_svg(TRIANGLE, json::parse(R"([{"x": 1, "y": 2, "r": "<x>"}])"), settings);
  EXPECT_EQ(document.find("<script"), std::string::npos);
  EXPECT_NE(document.find("stroke=\"&#34;/&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
  EXPECT_NE(document.find("fill=\"a&amp;b\""), std::string::npos);
  EXPECT_NE(document.find("r=\"&lt;x&gt;\""), std::string::npos);
}

// Unlike null or an empty array, settings given as text, or a size of the wrong JSON type, throw
// instead of falling back to defaults.
TEST(SvgLayout, UnusableSettingsFail) {
  EXPECT_THROW(generate_route_svg(TRIANGLE, nullptr, "wide"), std::invalid_argument);
  EXPECT_THROW(generate_route_svg(TRIANGLE, nullptr, {{"lineWidth", "2"}}), std::invalid_argument);
  EXPECT_THROW(generate_route_svg(TRIANGLE, nullptr, {{"pointSize", nullptr}}), std::invalid_argument);
}

const char* const NOT_FINITE = "The drawing is too large: its size is not a finite number.";

// Each refused case overflows to infinity: a span of 2e308 or 3e308, a margin of 2 x 1e308, or
// -1e308 less 2 x 4e307, which is -1.8e308. The large case stays finite at 2e307 + 4e306.
TEST(SvgLayout, DrawingWithoutAFiniteSizeIsRefused) {
  struct Case {
    const char* name;
    SvgTour route;
    json points;
    json settings;
    bool refused;
  };
  const Case cases[] = {
      {"route_near_the_largest_double", tour_of({{-1e308, 0}, {1e308, 0}}), nullptr, nullptr, true},
      {"points_near_the_largest_double", TRIANGLE, json::parse("[[0, -1.5e308], [0, 1.5e308]]"), nullptr, true},
      {"huge_line_width", TRIANGLE, nullptr, {{"lineWidth", 1e308}}, true},
      {"huge_point_size", TRIANGLE, nullptr, {{"pointSize", 1e308}}, true},
      {"corner_beyond_the_lowest_double", tour_of({{-1e308, 0}, {-1e308, 1}}), nullptr, {{"lineWidth", 4e307}}, true},
      {"large_but_finite", tour_of({{-1e307, 0}, {1e307, 0}}), nullptr, {{"lineWidth", 1e306}}, false},
      {"ordinary", TRIANGLE, json::parse("[[1, 2]]"), {{"lineWidth", 3}}, false},
  };
  for (const Case& c : cases) {
    for (bool multi : {false, true}) {
      auto draw = [&] {
        return multi ? generate_routes_svg({c.route}, c.points, c.settings)
                     : generate_route_svg(c.route, c.points, c.settings);
      };
      if (c.refused) {
        // Any other exception escapes and fails the test, and a drawing that succeeds goes on to
        // ADD_FAILURE.
        try {
          draw();
          ADD_FAILURE() << c.name << " was drawn, multi=" << multi;
        } catch (const SvgSizeError& e) {
          EXPECT_STREQ(e.what(), NOT_FINITE) << c.name;
        }
      } else {
        const std::string head = lines_of(draw())[0];
        EXPECT_EQ(head.find("inf"), std::string::npos) << c.name << ": " << head;
        EXPECT_EQ(head.find("nan"), std::string::npos) << c.name << ": " << head;
      }
    }
  }
}

class SvgExportHttp : public ::testing::Test {
 protected:
  // One server serves the whole suite; it is made once and deleted after the last test.
  static void SetUpTestSuite() { server_ = new test::TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static test::TestServer* server_;
};
test::TestServer* SvgExportHttp::server_ = nullptr;

TEST_F(SvgExportHttp, DrawingIsAnsweredAsADownload) {
  auto res = server_->post_json("/export_svg", {{"route", {{0, 0}, {100, 0}, {100, 50}, {0, 0}}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Only the prefix of Content-Type is compared, so a charset may follow. A drawing carries no
  // Cache-Control header, while each refusal below is marked no-store.
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("image/svg+xml", 0), 0u);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"tsp_route.svg\"");
  EXPECT_FALSE(res->has_header("Cache-Control"));
  // The request's integer coordinates come out as the same one-decimal text as TRIANGLE's doubles.
  EXPECT_EQ(res->body, generate_route_svg(TRIANGLE, nullptr, nullptr));

  // The routes hold a string, a one-point tour, a tour of pairs, and a tour of an x/y object
  // followed by a triple whose third value is dropped. The answer has six lines: svg, rect, two
  // polylines, the point's circle and the closing tag.
  auto multi = server_->post_json(
      "/export_svg", {{"routes", {"skip me", {{0, 0}}, {{0, 0}, {5, 5}}, {{{"x", 1}, {"y", 1}}, {3, 4, 5}}}},
                      {"points", {{{"x", 0}, {"y", 0}}}}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 200);
  EXPECT_EQ(multi->get_header_value("Content-Disposition"), "attachment; filename=\"tsp_route.svg\"");
  auto lines = lines_of(multi->body);
  ASSERT_EQ(lines.size(), 6u);
  // The string entry is skipped and the one-point tour dropped: the colours move up.
  EXPECT_EQ(lines[2], "<polyline points=\"0.0,0.0 5.0,5.0\" fill=\"none\" stroke=\"#00ff41\" stroke-width=\"2\"/>");
  EXPECT_EQ(lines[3], "<polyline points=\"1.0,1.0 3.0,4.0\" fill=\"none\" stroke=\"#00ccff\" stroke-width=\"2\"/>");
}

// Missing data answers 400. A malformed request answers 500 with the 'Error generating SVG: '
// prefix. A size that is not finite answers 400 with its bare message. An empty routes list counts
// as missing only when route is unusable too; beside a good route it fails as a routes format.
TEST_F(SvgExportHttp, RefusedRequestsNameTheirFault) {
  const std::string pair_form = "Expected list of [x,y] / [x,y,z] or list of {x:..., y:...}.";
  struct Case {
    json body;
    int status;
    std::string message;
  };
  const json good_route = {{0, 0}, {1, 1}};
  const Case cases[] = {
      {json::array({1, 2}), 400, "Missing route data."},
      {{{"route", json::array()}}, 400, "Missing route data."},
      {{{"route", nullptr}, {"routes", json::array()}}, 400, "Missing route data."},
      {{{"points", {{1, 2}}}}, 400, "Missing route data."},
      {{{"routes", "abc"}}, 500, "Error generating SVG: Invalid routes data format. Expected a list of routes."},
      {{{"routes", {{{0, 0}, {"x", 1}}}}}, 500, "Error generating SVG: Invalid routes data format. " + pair_form},
      {{{"routes", json::array()}, {"route", good_route}},
       500,
       "Error generating SVG: Invalid routes data format. Expected at least one route with 2+ points."},
      {{{"routes", {{{0, 0}}, "x"}}},
       500,
       "Error generating SVG: Invalid routes data format. Expected at least one route with 2+ points."},
      {{{"route", "abc"}}, 500, "Error generating SVG: Invalid route data format. Expected a list."},
      {{{"route", {{0, 0}, {{"x", 1}, {"y", "2"}}}}},
       500,
       "Error generating SVG: Invalid route data format. " + pair_form},
      {{{"route", {{0, 0}, {true, 1}}}}, 500, "Error generating SVG: Invalid route data format. " + pair_form},
      {{{"route", {{0, 0}}}}, 500, "Error generating SVG: Invalid route data format. Expected at least 2 points."},
      {{{"route", good_route}, {"points", {{"x", 1}}}},
       500,
       "Error generating SVG: Invalid points data format. Expected a list."},
      {{{"route", good_route}, {"points", {{1, 2}, {{"x", 1}, {"y", 2}}}}},
       500,
       "Error generating SVG: Invalid points data format. Expected list of [x, y] pairs OR list of {x: ..., y: "
       "...} dictionaries."},
      {{{"route", good_route}, {"points", {{1}}}},
       500,
       "Error generating SVG: Invalid points data format. Expected list of [x, y] pairs OR list of {x: ..., y: "
       "...} dictionaries."},
      {{{"route", {{-1e308, 0}, {1e308, 0}}}}, 400, NOT_FINITE},
      {{{"route", good_route}, {"plotSettings", {{"lineWidth", 1e308}}}}, 400, NOT_FINITE},
  };
  for (const Case& c : cases) {
    auto res = server_->post_json("/export_svg", c.body);
    ASSERT_TRUE(res) << c.body.dump();
    EXPECT_EQ(res->status, c.status) << c.body.dump();
    EXPECT_EQ(test::json_body(res), (json{{"status", "error"}, {"message", c.message}})) << c.body.dump();
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  }
  // A mistyped setting is a 500 whose message names the setting and quotes its value as JSON.
  auto settings = server_->post_json("/export_svg", {{"route", good_route}, {"plotSettings", {{"lineWidth", "2"}}}});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 500);
  EXPECT_EQ(test::json_body(settings)["message"], "Error generating SVG: lineWidth must be a number, not \"2\"");
}

}  // namespace
}  // namespace circuva::app
