// /calculate_route through HTTP on the real server, with our LKH executable and the OSRM
// stand-in: air and road tours, mTSP, the refusals in pipeline order, the settings file,
// OSRM failures, the time-out notice, and the settings warnings at start-up.
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/clients/osrm_client.hpp"
#include "app/route/route_calculation.hpp"
#include "desktop_app/settings/method_settings_store.hpp"
#include "tests/support/osrm_standin.hpp"
#include "tests/support/test_support.hpp"

namespace fs = std::filesystem;
using circuva::test::OsrmStandin;
using circuva::test::TestServer;
using Json = nlohmann::json;

namespace {

// The exact text expected in route_details.notice when LKH was stopped by its time limit.
const char* const TIMEOUT_NOTICE =
    "LKH reached its timeout; the best complete tour written before termination was returned.";

// Status 0 with a null body means no response arrived.
struct Answer {
  int status = 0;
  Json body;
};

Answer post(const TestServer& server, const Json& body) {
  auto res = server.post_json("/calculate_route", body);
  if (!res) return {};
  // Parsing with exceptions turned off gives a discarded value for a non-JSON body, so the test's
  // comparisons fail rather than the helper throwing.
  Json parsed = Json::parse(res->body, nullptr, false);
  return {res->status, parsed};
}

// The directory under the server's local app data where it keeps settings_methods.json and its LKH
// files.
fs::path state_dir(const TestServer& server) { return server.local_app_data() / "Veranto" / "Circuva"; }

// Turns indices into OsrmStandin::nodes() into lat/lon points, so road requests use coordinates
// that osrm_ knows.
Json node_points(const std::vector<int>& nodes) {
  Json points = Json::array();
  for (int n : nodes) {
    const auto& node = OsrmStandin::nodes()[n];
    points.push_back({{"lat", node.lat}, {"lon", node.lon}});
  }
  return points;
}

// Euclidean distance over x, y and z, used to recompute each vehicle's tour cost from its stops.
double dist3(const Json& a, const Json& b) {
  double dx = a["x"].get<double>() - b["x"].get<double>();
  double dy = a["y"].get<double>() - b["y"].get<double>();
  double dz = a["z"].get<double>() - b["z"].get<double>();
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// osrm_ is declared before server_, so it is built first and options() can read its base_url in
// the constructor's initialiser.
class CalculateRouteHttp : public ::testing::Test {
 protected:
  CalculateRouteHttp() : server_(options()) {}
  // Points the planner at osrm_ through TSP_OSRM_SERVER_URL. OsrmFailures reuses this to start
  // extra servers with more variables.
  TestServer::Options options() {
    TestServer::Options o;
    o.env["TSP_OSRM_SERVER_URL"] = osrm_.base_url();
    return o;
  }
  void write_settings(const std::string& text) {
    circuva::test::write_file(state_dir(server_) / "settings_methods.json", text);
  }

  OsrmStandin osrm_;
  TestServer server_;
};

// ---------------------------------------------------------------- air tours

TEST_F(CalculateRouteHttp, AirTriangle) {
  // The 3-4-5 triangle: the tour length is 3 + 4 + 5 = 12.
  Answer a = post(server_, {{"method", "LKH-3.0.10"},
                            {"points", Json::parse(R"([{"x": 0, "y": 0}, {"x": 3, "y": 0}, {"x": 3, "y": 4}])")}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["status"], "success");
  EXPECT_NEAR(a.body["total_distance"].get<double>(), 12.0, 1e-9);
  const Json& route = a.body["route"];
  // The route is closed, with 4 entries and the first repeated at the end. The set check leaves
  // the starting point free.
  ASSERT_EQ(route.size(), 4u);
  EXPECT_EQ(route[0], route[3]);
  std::set<std::pair<double, double>> seen;
  for (const auto& p : route) {
    // Two-dimensional points come back with z filled in as 0.
    EXPECT_EQ(p["z"], 0);
    seen.insert({p["x"].get<double>(), p["y"].get<double>()});
  }
  EXPECT_EQ(seen, (std::set<std::pair<double, double>>{{0, 0}, {3, 0}, {3, 4}}));
  EXPECT_EQ(a.body["air_dimension"], 2);
  const Json& d = a.body["route_details"];
  EXPECT_EQ(d["method_requested"], "LKH-3.0.10");
  EXPECT_EQ(d["method_used"], "LKH-3.0.10");
  EXPECT_EQ(d["num_points"], 3);
  EXPECT_EQ(d["input_points"], 3);
  EXPECT_EQ(d["unique_points"], 3);
  EXPECT_EQ(d["duplicate_points_removed"], 0);
  EXPECT_FALSE(d.contains("notice"));
  const Json& t = d["timing"];
  EXPECT_EQ(t["scope"], "backend_end_to_end");
  // Timing must report the same end-to-end figure as calculation_time, and the runner's time can
  // be no larger than that figure.
  EXPECT_EQ(t["backend_end_to_end_seconds"], a.body["calculation_time"]);
  EXPECT_TRUE(t["runner_time_seconds"].is_number());
  EXPECT_FALSE(t.contains("timed_out"));
  EXPECT_GE(a.body["calculation_time"].get<double>(), t["runner_time_seconds"].get<double>());
  // An air tour sends no OSRM request and carries no geometry.
  EXPECT_FALSE(a.body.contains("route_geometry"));
  EXPECT_EQ(osrm_.request_count(), 0u);
}

// The second point has no z, which counts as 0. In 3D the tour is 3 + 4 + 5 = 12.
TEST_F(CalculateRouteHttp, AirInThreeDimensions) {
  const Json points = Json::parse(R"([{"x": 0, "y": 0, "z": 0}, {"x": 0, "y": 3}, {"x": 0, "y": 3, "z": 4}])");
  Answer a = post(server_, {{"method", "LKH-3.0.10"}, {"air_dimension", 3}, {"points", points}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NEAR(a.body["total_distance"].get<double>(), 12.0, 1e-9);
  EXPECT_EQ(a.body["air_dimension"], 3);
  ASSERT_EQ(a.body["route"].size(), 4u);
  std::set<double> zs;
  for (const auto& p : a.body["route"]) zs.insert(p["z"].get<double>());
  EXPECT_EQ(zs, (std::set<double>{0, 4}));

  // The same points in two dimensions: z is ignored, so two of them coincide.
  a = post(server_, {{"method", "LKH-3.0.10"}, {"points", points}});
  ASSERT_EQ(a.status, 200) << a.body;
  // In 2D, (0,3) and (0,3,4) coincide: one duplicate is removed and the tour is 3 + 3 = 6.
  EXPECT_NEAR(a.body["total_distance"].get<double>(), 6.0, 1e-9);
  EXPECT_EQ(a.body["air_dimension"], 2);
  EXPECT_EQ(a.body["route_details"]["duplicate_points_removed"], 1);
}

// "0" and 0.0 equal 0, (4.0,"3") equals (4,3), and (0,0,9) equals (0,0) in 2D. That leaves 3
// unique points of 6 and the 3-4-5 tour of 12.
TEST_F(CalculateRouteHttp, DuplicatesAreRemovedAndCounted) {
  Answer a = post(server_, {{"method", "LKH-3.0.10"},
                            {"points", Json::parse(R"([{"x": 0, "y": 0}, {"x": 4, "y": 0}, {"x": "0", "y": 0.0},
                                {"x": 4, "y": 3}, {"x": 4.0, "y": "3"}, {"x": 0, "y": 0, "z": 9}])")}});
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& d = a.body["route_details"];
  EXPECT_EQ(d["input_points"], 6);
  EXPECT_EQ(d["unique_points"], 3);
  EXPECT_EQ(d["num_points"], 3);
  EXPECT_EQ(d["duplicate_points_removed"], 3);
  EXPECT_EQ(a.body["route"].size(), 4u);
  EXPECT_NEAR(a.body["total_distance"].get<double>(), 12.0, 1e-9);
}

TEST_F(CalculateRouteHttp, AirMtspWithPerVehicleCosts) {
  // Depot at the origin, two pairs of points far apart: two vehicles, one per pair.
  const Json points = Json::parse(R"([{"x": 0, "y": 0}, {"x": 0, "y": 100}, {"x": 10, "y": 100},
                                     {"x": 100, "y": 0}, {"x": 100, "y": 10}])");
  Answer a = post(
      server_,
      {{"method", "LKH-3.0.10"}, {"problem_type", "mtsp"}, {"vehicles", 2}, {"depot_index", 1}, {"points", points}});
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& routes = a.body["routes"];
  ASSERT_EQ(routes.size(), 2u) << a.body;
  // Each route's cost is recomputed as a closed loop, including the leg back to its first stop.
  double sum = 0;
  std::multiset<int> visited;
  for (const auto& r : routes) {
    ASSERT_GE(r["stop_indices"].size(), 2u);
    EXPECT_EQ(r["stop_indices"][0], 0);
    const Json& stops = r["stops"];
    ASSERT_EQ(stops.size(), r["stop_indices"].size());
    double cost = 0;
    for (size_t k = 0; k < stops.size(); ++k) {
      EXPECT_EQ(stops[k]["z"], 0);
      cost += dist3(stops[k], stops[(k + 1) % stops.size()]);
    }
    EXPECT_NEAR(r["total_cost"].get<double>(), cost, 1e-9);
    sum += cost;
    // Stops after index 0 are the visited points. The multiset proves each of 1 to 4 is served
    // exactly once across the vehicles.
    for (size_t k = 1; k < r["stop_indices"].size(); ++k) visited.insert(r["stop_indices"][k].get<int>());
  }
  EXPECT_EQ(visited, (std::multiset<int>{1, 2, 3, 4}));
  EXPECT_NEAR(a.body["total_distance"].get<double>(), sum, 1e-9);
  // Each vehicle runs 100 out, 10 across and about 100.5 back, so the sum is 2 × 210.5, about 421.
  EXPECT_NEAR(sum, 2 * (100 + 10 + std::hypot(10.0, 100.0)), 1e-6);  // one vehicle per pair
}

// Vehicle limits no sharing of the stops can meet are refused in words before LKH runs.
TEST_F(CalculateRouteHttp, ImpossibleVehicleLimitsAreRefusedInWords) {
  const Json points = Json::parse(R"([{"x": 0, "y": 0}, {"x": 0, "y": 100}, {"x": 10, "y": 100},
                                     {"x": 100, "y": 0}, {"x": 100, "y": 10}])");
  // Two vehicles and 4 stops: at least 3 each needs 6 stops, and at most 1 each covers only 2.
  const std::pair<Json, std::string> cases[] = {
      {{{"mtsp_min_size", 3}}, "4 stops cannot be shared by 2 vehicles with at least 3 stops each."},
      {{{"mtsp_max_size", 1}}, "4 stops cannot be served by 2 vehicles with at most 1 stop each."},
  };
  for (const auto& [limits, message] : cases) {
    Json body = {{"method", "LKH-3.0.10"}, {"problem_type", "mtsp"}, {"vehicles", 2}, {"points", points}};
    // update merges the limit into the base body, replacing nothing else.
    body.update(limits);
    Answer a = post(server_, body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body, (Json{{"status", "error"}, {"message", message}}));
  }
}

// Each thread scales its triangle by i+1 and asks for i+1 runs, so totals of 12, 24, 36 and 48 tie
// every answer to its own request.
TEST_F(CalculateRouteHttp, ConcurrentCalculationsDoNotShareState) {
  // Different triangles at once: each answer must be its own request's tour.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own slot; the join below comes
  // before any read.
  std::vector<Answer> answers(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const double s = i + 1;  // scale: total 12 * s
      Json points = {{{"x", 0}, {"y", 0}}, {{"x", 3 * s}, {"y", 0}}, {{"x", 3 * s}, {"y", 4 * s}}};
      answers[i] = post(server_, {{"method", "LKH-3.0.10"}, {"points", points}, {"runs", i + 1}});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    EXPECT_NEAR(answers[i].body["total_distance"].get<double>(), 12.0 * (i + 1), 1e-9);
  }
}

// ---------------------------------------------------------------- refusals, in pipeline order

TEST_F(CalculateRouteHttp, EveryRefusalInPipelineOrder) {
  const Json two_air = Json::parse(R"([{"x": 0, "y": 0}, {"x": 1, "y": 0}])");
  const Json two_road = node_points({0, 1});
  struct Case {
    Json body;
    std::string message;
  };
  // Listed in the order the pipeline checks them. Each body passes every earlier check and trips
  // only its own.
  std::vector<Case> cases = {
      {{{"problem_type", "mtsp"}, {"method", "Veranto Refined"}, {"points", two_air}},
       "Multi-vehicle mTSP is supported only by LKH-3.0.10."},
      {{{"method", "LKH-3.0.10"}, {"points", Json::array({{{"x", 1}, {"y", 1}}})}},
       "Not enough points to calculate route."},
      {{{"method", "LKH-3.0.10"},
        {"distance_type", "road"},
        {"points", Json::parse(R"([{"lat": "north", "lon": 1}, {"lat": 1, "lon": 2}])")}},
       "Invalid coordinate format in point data for Road Distance: could not convert string to float: 'north'"},
      {{{"method", "LKH-3.0.10"},
        {"distance_type", "road"},
        {"points", Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": 2}])")}},
       R"(Invalid point data format for Road Distance. Point missing lat or lon key: {"lat":2})"},
      {{{"method", "LKH-3.0.10"}, {"points", Json::parse(R"([{"x": 1, "y": []}, {"x": 2, "y": 2}])")}},
       "Invalid coordinate format in point data: a coordinate must be a number or a numeric string, got []"},
      {{{"method", "LKH-3.0.10"}, {"points", Json::parse(R"([{"x": 1, "y": 2}, {"y": 2}])")}},
       R"(Invalid point data format. Point missing x or y key: {"y":2})"},
      {{{"method", "LKH-3.0.10"}, {"points", Json::parse(R"([{"x": 1, "y": 2}, {"x": 1, "y": 2}])")}},
       "Not enough unique points to calculate route."},
      {{{"method", "LKH + Veranto Escape Polish"}, {"distance_type", "road"}, {"points", two_road}},
       "LKH + Veranto Refined is available only for AIR distance."},
      {{{"method", "LKH-3.0.10"}, {"runs", 0}, {"points", two_air}},
       "Invalid parameter value: runs must be between 1 and 20"},
      {{{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"lkh_road_matrix_max_n", 1}, {"points", two_road}},
       "Road matrix is too large for LKH (n=2). Limit: 1. Tip: Use Road mode with Elkai, or switch to Air mode "
       "for large instances."},
      {{{"method", "LKH-3"}, {"points", two_air}}, "Unknown method."},
  };
  // Every refusal is a 400 whose body holds exactly status and message.
  for (const auto& c : cases) {
    Answer a = post(server_, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, (Json{{"status", "error"}, {"message", c.message}})) << c.body;
  }
  // Road bodies among the cases were refused too, without any matrix request.
  EXPECT_EQ(osrm_.request_count(), 0u);

  // solver result not successful: the legacy road method without a matrix
  osrm_.fail(OsrmStandin::Failure::ERROR_STATUS, OsrmStandin::Service::TABLE);
  // With the table service failing, the Elkai road method is refused once the matrix is asked for.
  Answer a = post(server_, {{"method", "Elkai (Road Distance)"}, {"points", two_road}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"], "Failed to get OSRM matrix.");  // its "detail" is in OsrmFailures
}

// One request with a fault at every step: each answer names the earliest fault, and
// mending it brings up the next one.
TEST_F(CalculateRouteHttp, MendingOneFaultAtATimeWalksThePipeline) {
  // This body holds a fault for every check. Each step expects the earliest fault, then mends only
  // that one.
  Json body = Json::parse(R"({"method": "Veranto Refined", "problem_type": "mtsp", "distance_type": "road",
                              "points": [{"lat": "x", "lon": 1}], "runs": 0, "lkh_road_matrix_max_n": 1})");
  struct Step {
    std::string message;
    std::function<void(Json&)> mend;
  };
  const std::vector<Step> steps = {
      {"Multi-vehicle mTSP is supported only by LKH-3.0.10.", [](Json& b) { b.erase("problem_type"); }},
      {"Not enough points to calculate route.",
       [](Json& b) {
         // A second point gets past the count check but lacks lon, which is reported two steps
         // later.
         b["points"].push_back({{"lat", 2}});
       }},
      {"Invalid coordinate format in point data for Road Distance: could not convert string to float: 'x'",
       [](Json& b) { b["points"][0]["lat"] = 1; }},
      {R"(Invalid point data format for Road Distance. Point missing lat or lon key: {"lat":2})",
       [](Json& b) {
         // A readable second point equal to the first (lat 1, lon 1) after mending, so the next
         // answer is the unique-point check.
         b["points"][1] = {{"lat", "1"}, {"lon", 1.0}};
       }},
      {"Not enough unique points to calculate route.", [](Json& b) { b["points"][1]["lat"] = 2; }},
      {"Veranto Refined is available only for AIR distance.", [](Json& b) { b["method"] = "LKH-3.0.10"; }},
      {"Invalid parameter value: runs must be between 1 and 20", [](Json& b) { b["runs"] = 1; }},
      {"Road matrix is too large for LKH (n=2). Limit: 1. Tip: Use Road mode with Elkai, or switch to Air mode "
       "for large instances.",
       [](Json& b) {
         // Removing the limit clears the matrix check. "Dijkstra" is not a known method, so that
         // check answers next.
         b.erase("lkh_road_matrix_max_n");
         b["method"] = "Dijkstra";
       }},
      {"Unknown method.", [](Json& b) { b["method"] = "Elkai (Road Distance)"; }},
  };
  for (const auto& step : steps) {
    Answer a = post(server_, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, (Json{{"status", "error"}, {"message", step.message}})) << body;
    step.mend(body);
  }
  // Every refusal came before any OSRM request.
  EXPECT_EQ(osrm_.request_count(), 0u);
  osrm_.fail(OsrmStandin::Failure::ERROR_STATUS, OsrmStandin::Service::TABLE);
  Answer a = post(server_, body);
  EXPECT_EQ(a.body["message"], "Failed to get OSRM matrix.");
  // After the failure is cleared, the fully mended body succeeds.
  osrm_.reset();
  a = post(server_, body);
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(CalculateRouteHttp, BodiesTheFrameworkRefuses) {
  auto res = server_.post("/calculate_route", "points=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);
  res = server_.post("/calculate_route", "{\"points\": [", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // JSON that is not an object counts as an empty request
  res = server_.post("/calculate_route", "null", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body)["message"], "Not enough points to calculate route.");
  // `points` that is not an array is no refusal of the pipeline: generic failure
  res = server_.post("/calculate_route", R"({"method": "LKH-3.0.10", "points": {"a": 1, "b": 2}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

// Before the server starts, the context's RustSolverClient is replaced by one rooted at an empty
// directory. The refined method then answers 503 with code solver_unavailable.
TEST(CalculateRouteRefinedHttp, RefinedLabelsAnswerSolverUnavailableWithoutTheSolver) {
  circuva::test::TempDir empty_app("no-refined-solver");
  TestServer::Options o;
  o.before_start = [&](circuva::app::AppContext& ctx, httplib::Server&) {
    ctx.rust_solver_client = std::make_unique<circuva::rust_solver::RustSolverClient>(empty_app.path(), std::nullopt,
                                                                                      std::nullopt, ctx.config.env);
  };
  TestServer server(o);
  Answer a =
      post(server, {{"method", "Veranto Refined"}, {"points", Json::parse(R"([{"x": 0, "y": 0}, {"x": 1, "y": 0}])")}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["status"], "error");
  EXPECT_EQ(a.body["code"], "solver_unavailable");
  EXPECT_TRUE(a.body["message"].is_string());
}

// mTSP is served here; a deployment that calls itself the online version refuses it.
TEST(CalculateRouteOnlineMode, RefusesMtspOnlyInTheOnlineVersion) {
  const Json mtsp = Json::parse(R"({"method": "LKH-3.0.10", "problem_type": "mtsp", "vehicles": 2,
      "points": [{"x": 0, "y": 0}, {"x": 0, "y": 5}, {"x": 5, "y": 0}, {"x": 5, "y": 5}]})");
  {
    TestServer::Options o;
    o.env["TSP_ONLINE_MODE"] = "1";
    TestServer online(o);
    Answer a = post(online, mtsp);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["message"],
              "Multi-vehicle (mTSP) routing is available only in the desktop application. The online version "
              "does not support mTSP.");
    // Without problem_type, the same body is accepted online.
    Json tsp = mtsp;
    tsp.erase("problem_type");
    EXPECT_EQ(post(online, tsp).status, 200);
  }
  for (const char* value : {"", "0"}) {
    TestServer::Options o;
    // An empty value leaves TSP_ONLINE_MODE unset; "0" sets it. Both serve mTSP with two routes.
    if (*value) o.env["TSP_ONLINE_MODE"] = value;
    TestServer desktop(o);
    Answer a = post(desktop, mtsp);
    EXPECT_EQ(a.status, 200) << value << " " << a.body;
    EXPECT_EQ(a.body["routes"].size(), 2u);
  }
}

// ---------------------------------------------------------------- settings file and record

TEST_F(CalculateRouteHttp, SettingsFileValueVersusRequestValue) {
  // The settings file gives move_type 3 and runs 2. A request's moveType of 4 overrides the file
  // for that run and is recorded in the snapshot. The next request, without moveType, goes back to
  // 3 in both places.
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"move_type": 3, "runs": 2}})");
  const Json points = Json::parse(R"([{"x": 0, "y": 0}, {"x": 3, "y": 0}, {"x": 3, "y": 4}, {"x": 1, "y": 1}])");
  // The parameter file the server writes for the last problem it solved.
  const fs::path par = state_dir(server_) / "lkh" / "last_problem.par";
  auto par_has = [&](const std::string& line) {
    std::string text = circuva::test::read_file(par);
    std::erase(text, '\r');  // a Windows host writes its parameter files with CRLF
    return text.find(line + "\n") != std::string::npos;
  };

  Answer a = post(server_, {{"method", "LKH-3.0.10"}, {"points", points}, {"moveType", 4}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(par_has("MOVE_TYPE = 4")) << circuva::test::read_file(par);
  EXPECT_TRUE(par_has("RUNS = 2"));
  EXPECT_EQ(server_.ctx().method_settings->snapshot()["moveType"], 4);

  a = post(server_, {{"method", "LKH-3.0.10"}, {"points", points}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(par_has("MOVE_TYPE = 3")) << circuva::test::read_file(par);
  EXPECT_EQ(server_.ctx().method_settings->snapshot()["moveType"], 3);
}

// ---------------------------------------------------------------- road tours

TEST_F(CalculateRouteHttp, RoadMatrixLimitSendsNoOsrmRequest) {
  Json points = Json::array();
  // 251 points, one above the default limit of 250, are refused before any OSRM request.
  for (int i = 0; i < 251; ++i) points.push_back({{"lat", 48.0 + i * 0.001}, {"lon", 11.0}});
  Answer a = post(server_, {{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", points}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"],
            "Road matrix is too large for LKH (n=251). Limit: 250. Tip: Use Road mode with Elkai, or switch to Air "
            "mode for large instances.");
  EXPECT_EQ(osrm_.request_count(), 0u);
}

// Road tours against the real OSRM server are in real_osrm_route_test.cpp; here, the failures it
// cannot be made to show: each answers its fixed message and, under "detail", what to do.
TEST_F(CalculateRouteHttp, OsrmFailures) {
  const Json points = node_points({0, 3, 10, 8});
  const std::string server = "The OSRM server at " + osrm_.base_url();
  struct Case {
    const char* name;
    OsrmStandin::Failure failure;
    Json points;
    std::map<std::string, std::string> env;  // a planner of its own with these
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"error status",
       OsrmStandin::Failure::ERROR_STATUS,
       points,
       {},
       server + " did not answer the table request with a table (400 Client Error: Bad Request"},
      {"code not Ok", OsrmStandin::Failure::CODE_NOT_OK, points, {}, server + " gave no table: No table found"},
      {"null entry",
       OsrmStandin::Failure::NULL_ENTRY,
       points,
       {},
       "No road connects some of the points (numbered from 1 in the order of the unique points). No road leads "
       "from 1 to 2."},
      {"missing key", OsrmStandin::Failure::MISSING_KEY, points, {}, server + " gave no table: Unknown error"},
      {"not JSON",
       OsrmStandin::Failure::NOT_JSON,
       points,
       {},
       server + " did not answer the table request with a table (answer is not valid JSON"},
      {"island",
       OsrmStandin::Failure::NONE,
       node_points({0, OsrmStandin::ISLAND_NODE, 3}),
       {},
       "No road connects some of the points (numbered from 1 in the order of the unique points). Point 2 has no "
       "road to or from any other point."},
      {"blocks above the server's limit",
       OsrmStandin::Failure::NONE,
       points,
       {{"TSP_OSRM_MAX_TABLE", "3"}},
       server + " refused a table of 3 x 3 points as too big"},
      {"no server",
       OsrmStandin::Failure::NONE,
       points,
       {{"TSP_OSRM_SERVER_URL", "http://127.0.0.1:1"}},
       "The OSRM server at http://127.0.0.1:1 could not be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's failure and counters before setting this one.
    osrm_.reset();
    osrm_.fail(c.failure, OsrmStandin::Service::TABLE);
    // A server that takes 2 x 2, for the planner that asks it blocks of 3 x 3.
    osrm_.set_max_table_size(c.env.count("TSP_OSRM_MAX_TABLE") ? 2 : 0);
    // A separate server is started only for cases with their own variables. It starts from
    // options(), so it still points at osrm_ unless the case replaces TSP_OSRM_SERVER_URL.
    std::unique_ptr<TestServer> own;
    if (!c.env.empty()) {
      TestServer::Options o = options();
      for (const auto& [name, value] : c.env) o.env[name] = value;
      own = std::make_unique<TestServer>(o);
    }
    const TestServer& planner = own ? *own : server_;
    // Both road methods meet each failure. Each has its own fixed message but must carry the same
    // detail.
    for (const auto& [method, message] : {std::pair{"LKH-3.0.10", "OSRM matrix failed (road)."},
                                          std::pair{"Elkai (Road Distance)", "Failed to get OSRM matrix."}}) {
      Answer a = post(planner, {{"method", method}, {"distance_type", "road"}, {"points", c.points}});
      EXPECT_EQ(a.status, 400) << method;
      // Exactly three keys: status, message and detail.
      ASSERT_EQ(a.body.size(), 3u) << a.body;
      EXPECT_EQ(a.body["status"], "error");
      EXPECT_EQ(a.body["message"], message);
      // rfind at position 0 tests only the start, so the detail may go on past the expected text.
      EXPECT_EQ(a.body["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << a.body["detail"];
    }
  }
  // the geometry failing leaves a tour without geometry
  osrm_.reset();
  // The matrix succeeds and only the route service fails, so a closed tour of n+1 points still
  // comes back, without geometry.
  osrm_.fail(OsrmStandin::Failure::ERROR_STATUS, OsrmStandin::Service::ROUTE);
  Answer a = post(server_, {{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", points}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["route"].size(), points.size() + 1);
  EXPECT_GT(a.body["total_distance"].get<double>(), 0.0);
  EXPECT_FALSE(a.body.contains("route_geometry"));
}

// ---------------------------------------------------------------- time-out

TEST_F(CalculateRouteHttp, TimeoutStillAnswersTheBestTour) {
  // A fixed seed keeps the 3000 points the same on every run. A half-second limit with 20 runs and
  // a million trials makes the time limit end the run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(0.0, 100000.0);
  Json points = Json::array();
  const int n = 3000;
  for (int i = 0; i < n; ++i) points.push_back({{"x", coord(rng)}, {"y", coord(rng)}});
  Answer a =
      post(server_,
           {{"method", "LKH-3.0.10"}, {"points", points}, {"lkh_timeout", 0.5}, {"runs", 20}, {"maxTrials", 1000000}});
  ASSERT_EQ(a.status, 200) << a.body.dump().substr(0, 2000);
  EXPECT_EQ(a.body["route_details"]["timing"]["timed_out"], true);
  EXPECT_EQ(a.body["route_details"]["notice"], TIMEOUT_NOTICE);
  // The timed-out answer still holds a full closed tour over every point.
  EXPECT_EQ(a.body["route"].size(), size_t(n + 1));
  EXPECT_GT(a.body["total_distance"].get<double>(), 0.0);
}

// ---------------------------------------------------------------- start-up

TEST(CalculateRouteStartup, SettingsFileRefreshesTheRecordAtStartup) {
  // A settings file with the old key names and an unknown key is placed in a temporary
  // LOCALAPPDATA. At start-up the record takes moveType and maxCandidates, the settings store
  // takes the selected method, and "old" is reported as retired.
  circuva::test::TempDir local("circuva-startup");
  circuva::test::write_file(local.path() / "Veranto" / "Circuva" / "settings_methods.json",
                            R"({"selectedMethod": "LKH-3.0.10", "moveType": 4, "maxCandidates": 9, "old": 1})");
  TestServer::Options o;
  o.env["LOCALAPPDATA"] = local.path().string();
  TestServer server(o);
  auto& ctx = server.ctx();
  EXPECT_EQ(ctx.method_settings->snapshot()["moveType"], 4);
  EXPECT_EQ(ctx.method_settings->snapshot()["maxCandidates"], 9);
  EXPECT_EQ(ctx.settings_store->current()["selected_method"], "LKH-3.0.10");
  EXPECT_EQ(ctx.settings_store->migration_notes(),
            (std::vector<std::string>{"Retired legacy settings without equivalent Rust semantics: old"}));
}

#ifndef _WIN32  // the real program as a child process, stopped by SIGINT (PlannerProcess is POSIX)
// The real program runs as a child with a broken settings file. Once it serves it is stopped with
// SIGINT, and its output must hold both warnings, the first before the second.
TEST(CalculateRouteStartup, BrokenSettingsFilePrintsBothWarningsInOrder) {
  circuva::test::TempDir local("circuva-startup");
  circuva::test::write_file(local.path() / "Veranto" / "Circuva" / "settings_methods.json", "{ broken");
  circuva::test::PlannerProcess program({{"LOCALAPPDATA", local.path().string()}});
  ASSERT_TRUE(program.started()) << program.start_error();
  ASSERT_TRUE(program.wait_until_serving(20.0));
  program.send_signal(SIGINT);
  program.wait_exit(20.0);
  const std::string out = program.take_stdout();
  const std::string first = "Warning: unable to initialize versioned method settings: settings_methods.json: ";
  const std::string second =
      "Warning: unable to load persisted method settings from settings_methods.json: settings_methods.json: ";
  size_t a = out.find(first);
  size_t b = out.find(second);
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b);
  // Searching from just past the first match finds no second copy of the first warning.
  EXPECT_EQ(out.find(first, a + 1), std::string::npos);  // each once
}
#endif

}  // namespace
