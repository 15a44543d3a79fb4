// The refined labels and the refined settings endpoints end to end: the real server with our
// real refined_tsp_cli, found where start-up looks for it (runtime/solver below the
// application directory).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/app/route/refined_http_support.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using circuva::test::air_points;
using circuva::test::json_answer;
using circuva::test::JsonAnswer;
using circuva::test::TestServer;
using Json = nlohmann::json;

// Builds n points whose coordinates are drawn uniformly from [-500, 500), adding a third
// coordinate only when dimension is 3. The fixed seed gives the same points on every run, so a
// failing tour can be reproduced. The braced list evaluates its two draws left to right, so x and
// y keep the same values on every compiler.
std::vector<std::vector<double>> random_points(int n, int dimension, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coordinate(-500, 500);
  std::vector<std::vector<double>> points;
  for (int i = 0; i < n; ++i) {
    std::vector<double> p = {coordinate(rng), coordinate(rng)};
    if (dimension == 3) p.push_back(coordinate(rng));
    points.push_back(p);
  }
  return points;
}

// Checks the envelope against the points sent: a closed tour over every point once, its
// indices, and a total equal to the tour's length recomputed here.
void expect_valid_tour(const JsonAnswer& a, const std::vector<std::vector<double>>& points) {
  // Stops here on any status other than 200, so the checks below never index into an error body;
  // the body is printed to show why.
  ASSERT_EQ(a.status, 200) << a.body;
  const size_t n = points.size();
  const Json& details = a.body["route_details"];
  // With exactly n indices, a first index of 0 and n distinct values, no point is repeated or left
  // out of the tour.
  const std::vector<size_t> order = details["route_indices"].get<std::vector<size_t>>();
  ASSERT_EQ(order.size(), n);
  EXPECT_EQ(order.front(), 0u);
  EXPECT_EQ(std::set<size_t>(order.begin(), order.end()).size(), n);
  const Json& route = a.body["route"];
  // A closed tour lists n + 1 stops: the starting stop appears again at the end.
  ASSERT_EQ(route.size(), n + 1);
  EXPECT_EQ(route.front(), route.back());
  double length = 0;
  // Walks the tour in the solver's order and adds each leg's Euclidean length; (k + 1) % n wraps
  // the last leg back to the start. For n = 3 and order 0, 2, 1, the sum is d(0,2) + d(2,1) +
  // d(1,0).
  for (size_t k = 0; k < n; ++k) {
    const auto& p = points[order[k]];
    const auto& q = points[order[(k + 1) % n]];
    // Only x and y are compared with the posted point; z enters only the length below.
    EXPECT_DOUBLE_EQ(route[k]["x"].get<double>(), p[0]);
    EXPECT_DOUBLE_EQ(route[k]["y"].get<double>(), p[1]);
    double squares = 0;
    // Summing over p.size() coordinates measures 2-D and 3-D points with the same code.
    for (size_t d = 0; d < p.size(); ++d) squares += (p[d] - q[d]) * (p[d] - q[d]);
    length += std::sqrt(squares);
  }
  const double scale = details["scale"].get<double>();
  // The tolerance is a relative 1e-9 plus (n + 1) / scale, taken from the answer's own scale. For
  // example, with 60 points and a scale of 1000 the allowance is 0.061 plus 1e-9 of the length.
  EXPECT_NEAR(a.body["total_distance"].get<double>(), length, 1e-9 * length + (n + 1) / scale);
  EXPECT_TRUE(details["engine_version"].is_string());
  EXPECT_TRUE(details["diagnostics"].is_object());
  EXPECT_TRUE(details["effective_settings"].is_object());
  // GoogleTest's own regular expressions on Windows have no character classes.
  const std::string job_id = details["job_id"].get<std::string>();
  // A job id must be exactly 24 characters, and find_first_not_of shows that every one of them is
  // a lowercase hexadecimal digit.
  EXPECT_EQ(job_id.size(), 24u) << job_id;
  EXPECT_EQ(job_id.find_first_not_of("0123456789abcdef"), std::string::npos) << job_id;
}

// Starts from the default settings and changes only the refined profile and runtime.max_seconds,
// which is set to 2. Every other key keeps its default value.
Json quick_settings(const std::string& profile) {
  Json document = circuva::settings::DEFAULT_SETTINGS();
  document["veranto_refined"]["profile"] = profile;
  document["veranto_refined"]["runtime"]["max_seconds"] = 2;
  return document;
}

// Each test gets its own TestServer. calculate posts a body to /calculate_route and parses the
// answer. settings_file is where the saved refined settings are expected under the server's local
// app data.
class RefinedRealSolver : public ::testing::Test {
 protected:
  JsonAnswer calculate(const Json& body) { return json_answer(server_.post_json("/calculate_route", body)); }
  fs::path settings_file() const { return server_.local_app_data() / "Veranto" / "Circuva" / "settings_methods.json"; }
  TestServer server_;
};

// Runs the two method families. The first run sends 60 plane points with profile fast. The second
// sends 40 space points under the legacy label LKH + Veranto Polish, which the answer must report
// as LKH + Veranto Refined.
TEST_F(RefinedRealSolver, BothMethodsGiveValidToursInTwoAndThreeDimensions) {
  const auto plane = random_points(60, 2, 7);
  JsonAnswer a = calculate({{"method", "Veranto Refined"},
                            {"points", air_points(plane)},
                            {"versioned_method_settings", quick_settings("fast")}});
  expect_valid_tour(a, plane);
  EXPECT_EQ(a.body["route_details"]["profile"], "fast");
  EXPECT_EQ(a.body["route_details"]["method_used"], "Veranto Refined");

  const auto space = random_points(40, 3, 11);
  a = calculate({{"method", "LKH + Veranto Polish"},
                 {"air_dimension", 3},
                 {"points", air_points(space)},
                 {"versioned_method_settings", quick_settings("balanced")}});
  expect_valid_tour(a, space);
  EXPECT_EQ(a.body["route_details"]["method_used"], "LKH + Veranto Refined");
  // The random z values are nonzero, so a zero in any stop shows that the third coordinate was
  // lost on the way.
  for (const auto& stop : a.body["route"]) EXPECT_NE(stop["z"].get<double>(), 0.0);
}

TEST_F(RefinedRealSolver, TwoPointsAreCheckedButNotSolved) {
  // (1,1) and (4,5) are 5 apart, so the closed tour out and back totals 10. The diagnostics hold
  // only two_point_direct, but version and effective settings are still answered.
  JsonAnswer a = calculate({{"method", "Veranto Refined"}, {"points", air_points({{1, 1}, {4, 5}})}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_DOUBLE_EQ(a.body["total_distance"].get<double>(), 10.0);
  EXPECT_EQ(a.body["route_details"]["diagnostics"], Json({{"two_point_direct", true}}));
  EXPECT_TRUE(a.body["route_details"]["engine_version"].is_string());
  EXPECT_FALSE(a.body["route_details"]["effective_settings"].empty());
}

TEST_F(RefinedRealSolver, SettingsRoundTripThroughTheSolver) {
  JsonAnswer schema = json_answer(server_.get("/api/refined/settings-schema"));
  ASSERT_EQ(schema.status, 200) << schema.body;
  EXPECT_EQ(schema.body["status"], "success");
  EXPECT_TRUE(schema.body["capabilities"].is_object());

  Json document = quick_settings("heavy");
  // The save wraps the document under "settings". The file's text is kept so that the refused save
  // below can be shown to leave it untouched.
  JsonAnswer saved = json_answer(server_.post_json("/api/refined/settings", {{"settings", document}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string file = circuva::test::read_file(settings_file());

  JsonAnswer read = json_answer(server_.get("/api/refined/settings"));
  ASSERT_EQ(read.status, 200) << read.body;
  // Reading back returns the settings as the save answered them, with the same capabilities the
  // schema endpoint reported.
  EXPECT_EQ(read.body["settings"], saved.body["settings"]);
  EXPECT_EQ(read.body["capabilities"], schema.body["capabilities"]);
  EXPECT_EQ(read.body["execution_enabled"], true);

  // The solver refuses a key it does not know; the file stays as it was.
  document["veranto_refined"]["overrides"]["refined"] = {{"no_such_knob", 1}};
  // The unknown key must be refused with code invalid_settings and a dotted path to the key, and
  // the saved file must stay byte for byte the same.
  JsonAnswer refused = json_answer(server_.post_json("/api/refined/settings", document));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body["code"], "invalid_settings");
  EXPECT_EQ(refused.body["field"], "overrides.refined.no_such_knob");
  EXPECT_EQ(circuva::test::read_file(settings_file()), file);

  // The saved profile is the one the next calculation uses.
  const auto points = random_points(30, 2, 3);
  // This body has no versioned_method_settings, so the heavy profile in the answer can only come
  // from the saved settings.
  JsonAnswer a = calculate({{"method", "Veranto Refined"}, {"points", air_points(points)}});
  expect_valid_tour(a, points);
  EXPECT_EQ(a.body["route_details"]["profile"], "heavy");
}

}  // namespace
