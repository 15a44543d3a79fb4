// Road tours through /calculate_route and /show_map on the in-process planner, against the real
// OSRM server over Monaco (tests/support/real_osrm.hpp): totals are OSRM's own table summed along
// the answered tour, one-way streets decide the direction, a point at sea is warned about, the
// map draws each leg along named streets, and a round of 250 stops goes through table blocks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/clients/osrm_client.hpp"
#include "tests/support/real_osrm.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {

using json = nlohmann::json;
using app::GeoPoint;
using app::RoadMatrix;

// Places in Monaco, on its streets.
const std::vector<GeoPoint> PLACES = {
    {43.7384, 7.4246}, {43.7311, 7.4197}, {43.7403, 7.4266}, {43.7453, 7.4300},
    {43.7497, 7.4370}, {43.7275, 7.4155}, {43.7336, 7.4206}, {43.7420, 7.4280},
};
const GeoPoint AT_SEA = {43.725, 7.435};  // about 900 m off the coast road

// Builds the array the endpoints take, one {lat, lon} object per point in the given order, so an
// object's position here is the index the planner reports back for it.
json points_json(const std::vector<GeoPoint>& points) {
  json out = json::array();
  for (const GeoPoint& p : points) out.push_back({{"lat", p.lat}, {"lon", p.lon}});
  return out;
}

// Cost of the closed tour, adding each leg m[order[k]][order[k+1]], with the modulo adding the leg
// from the last stop back to the first. For example, {0, 2, 1} sums m[0][2] + m[2][1] + m[1][0].
// Road tables are not symmetric, so the direction of the order changes the sum. An empty order
// gives 0.
double closed_sum(const RoadMatrix& m, const std::vector<int>& order) {
  double total = 0;
  for (std::size_t k = 0; k < order.size(); ++k) total += m[order[k]][order[(k + 1) % order.size()]];
  return total;
}

// Best closed tour over every order starting at the first point.
double optimum(const RoadMatrix& m) {
  // Index 0 stays first and only the rest is permuted, so each rotation of a tour is counted once:
  // 7 points give 6! = 720 orders. This is why the tests that compare against the optimum use only
  // a handful of places.
  std::vector<int> order(m.size());
  // std::iota leaves the tail sorted ascending, which next_permutation needs to walk through every
  // arrangement before it returns false.
  std::iota(order.begin(), order.end(), 0);
  double best = INFINITY;
  do {
    best = std::min(best, closed_sum(m, order));
  } while (std::next_permutation(order.begin() + 1, order.end()));
  return best;
}

// Indices of the closed route's entries in `points`.
std::vector<int> order_of(const json& route, const std::vector<GeoPoint>& points) {
  // The answered route repeats its first point at the end, so the last entry is skipped. Each
  // entry is matched by exact coordinate equality, so the answer must echo the posted coordinates
  // unchanged. An unmatched entry adds nothing and a coordinate shared by two points adds both, so
  // callers check the size of the result.
  std::vector<int> order;
  for (std::size_t k = 0; k + 1 < route.size(); ++k) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (route[k]["lat"] == points[i].lat && route[k]["lon"] == points[i].lon) order.push_back(int(i));
    }
  }
  return order;
}

class RealOsrmRoute : public ::testing::Test {
 protected:
  // Starts one OSRM server and one planner for the whole suite. The planner is created only when
  // the server runs and is sent to it through TSP_OSRM_SERVER_URL. Otherwise both pointers stay
  // null, so every test relies on the SetUp check before it touches them.
  static void SetUpTestSuite() {
    // release() hands ownership to the static raw pointer, and TearDownTestSuite deletes it.
    // Deleting a null pointer does nothing.
    osrm_ = start_real_osrm().release();
    if (osrm_ && osrm_->running()) {
      TestServer::Options options;
      options.env["TSP_OSRM_SERVER_URL"] = osrm_->base_url();
      planner_ = new TestServer(options);
    }
  }
  static void TearDownTestSuite() {
    // The planner is deleted before the OSRM server it was sent to.
    delete planner_;
    delete osrm_;
  }
  void SetUp() override { CIRCUVA_REQUIRE_REAL_OSRM(osrm_); }

  // OSRM's own table, asked for here.
  static app::RoadTable table_of(const std::vector<GeoPoint>& points) {
    app::OsrmConfig config;
    config.server_url = osrm_->base_url();
    app::RoadTableOutcome outcome = app::get_osrm_road_table(config, points, {true, true});
    if (!outcome.table) throw std::runtime_error("no table: " + outcome.detail);
    return *outcome.table;
  }
  // A status mismatch is only an EXPECT, with the first 500 characters of the body, so the body is
  // still parsed and returned. A missing answer throws, and a body that is not JSON makes the
  // parse throw.
  static json post_route(const json& body, int status = 200) {
    auto res = planner_->post_json("/calculate_route", body);
    if (!res) throw std::runtime_error("no answer");
    EXPECT_EQ(res->status, status) << res->body.substr(0, 500);
    return json::parse(res->body);
  }

  static RealOsrm* osrm_;
  static TestServer* planner_;
};
// Both statics start null and are shared by every test of the suite.
RealOsrm* RealOsrmRoute::osrm_ = nullptr;
TestServer* RealOsrmRoute::planner_ = nullptr;

TEST_F(RealOsrmRoute, TourTotalsAreOsrmsTableAlongTheAnsweredTour) {
  // Seven points keep optimum() at 720 orders.
  const std::vector<GeoPoint> points(PLACES.begin(), PLACES.begin() + 7);
  const app::RoadTable table = table_of(points);
  struct Case {
    const char* method;
    const char* objective;
    // The reference binds to members of table, which is declared before cases and outlives the
    // loop.
    const RoadMatrix& matrix;
    double tolerance;  // the legacy method's solver rounds kilometres to metres
  };
  // Each closed tour of 7 points has 7 legs, so 0.001 per point allows up to one metre of rounding
  // on each leg, 0.007 km in all.
  const std::vector<Case> cases = {
      {"LKH-3.0.10", "distance_km", *table.distances_km, 1e-9},
      {"LKH-3.0.10", "duration_sec", *table.durations_sec, 1e-9},
      {"Elkai (Road Distance)", "distance_km", *table.distances_km, 0.001 * points.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.objective);
    const json a = post_route({{"method", c.method},
                               {"distance_type", "road"},
                               {"road_objective", c.objective},
                               {"points", points_json(points)}});
    const std::vector<int> order = order_of(a["route"], points);
    ASSERT_EQ(order.size(), points.size()) << a["route"];
    EXPECT_EQ(a["route"].front(), a["route"].back());
    // The total must equal OSRM's table summed along the answered order and also the brute-force
    // optimum, so the solver has to find the best tour of these 7 places.
    EXPECT_NEAR(a["total_distance"].get<double>(), closed_sum(c.matrix, order), c.tolerance);
    EXPECT_NEAR(a["total_distance"].get<double>(), optimum(c.matrix), c.tolerance);
    // A duration total is present exactly when the objective is duration_sec, and absent for the
    // distance objective.
    EXPECT_EQ(a.contains("total_duration_sec"), std::string(c.objective) == "duration_sec");
    ASSERT_TRUE(a.contains("route_geometry"));
    // There is one geometry feature per leg, including the leg back to the start.
    EXPECT_EQ(a["route_geometry"]["features"].size(), points.size());
    EXPECT_FALSE(a.contains("warnings")) << a["warnings"];
  }
}

TEST_F(RealOsrmRoute, MtspVehicleCostsAreOsrmsTableAlongEachTour) {
  const std::vector<GeoPoint> points = PLACES;
  const app::RoadTable table = table_of(points);
  // Two vehicles and depot_index 1 are asked for over all eight places.
  const json a = post_route({{"method", "LKH-3.0.10"},
                             {"distance_type", "road"},
                             {"problem_type", "mtsp"},
                             {"vehicles", 2},
                             {"depot_index", 1},
                             {"points", points_json(points)}});
  ASSERT_EQ(a["routes"].size(), 2u) << a;
  std::multiset<int> visited;
  for (const json& route : a["routes"]) {
    const std::vector<int> stops = route["stop_indices"].get<std::vector<int>>();
    ASSERT_GE(stops.size(), 2u);
    EXPECT_EQ(stops[0], 0);
    // The route's cost must be OSRM's distance table summed along its stop indices, including the
    // closing leg back to stop 0.
    EXPECT_NEAR(route["total_cost"].get<double>(), closed_sum(*table.distances_km, stops), 1e-9);
    visited.insert(stops.begin() + 1, stops.end());
  }
  // A multiset also counts repeats, so together the routes must visit each stop from 1 to 7
  // exactly once.
  EXPECT_EQ(visited, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(RealOsrmRoute, TheTimetableAddsOsrmsTimesAlongTheTourAndTheTimeAtEachStop) {
  const std::vector<GeoPoint> points(PLACES.begin(), PLACES.begin() + 6);
  const app::RoadTable table = table_of(points);
  // Both objectives are checked, because the timetable drives by OSRM's durations whichever one
  // orders the tour.
  for (const char* objective : {"distance_km", "duration_sec"}) {
    SCOPED_TRACE(objective);
    json posted = points_json(points);
    // Point 2 carries its own service time of 900 s, while every other stop takes the request's
    // 300 s.
    posted[2]["service_seconds"] = 900;
    const json a = post_route({{"method", "LKH-3.0.10"},
                               {"distance_type", "road"},
                               {"road_objective", objective},
                               {"points", posted},
                               {"departure_time", "2026-12-18T08:00"},
                               {"service_seconds", 300}});
    ASSERT_EQ(a["schedule"].size(), 1u) << a;
    const json& stops = a["schedule"][0]["stops"];
    const std::vector<int> order = order_of(a["route"], points);
    // The schedule has one more entry than there are points: the tour starts and ends at the same
    // stop. Entry k is order[k % n], so the last entry is the start again.
    ASSERT_EQ(stops.size(), points.size() + 1);
    double clock = 0, driving = 0;
    for (std::size_t k = 0; k < stops.size(); ++k) {
      const int at = order[k % order.size()];
      EXPECT_EQ(stops[k]["index"], at) << k;
      if (k > 0) {
        // Leg times always come from the duration table, even when the tour was ordered by
        // distance.
        const double leg = (*table.durations_sec)[order[k - 1]][at];
        clock += leg;
        driving += leg;
      }
      EXPECT_NEAR(stops[k]["arrival_seconds"].get<double>(), clock, 1e-6) << k;
      // The first and last entries are the start of the tour and have no service time. The stops
      // in between add 900 s at point 2 and 300 s elsewhere. Arrival is the clock before that
      // service and departure is the clock after it.
      const bool stays = k > 0 && k + 1 < stops.size();
      clock += stays ? (at == 2 ? 900 : 300) : 0;
      EXPECT_NEAR(stops[k]["departure_seconds"].get<double>(), clock, 1e-6) << k;
    }
    EXPECT_EQ(stops[0]["arrival"], "2026-12-18T08:00");
    EXPECT_NEAR(a["schedule"][0]["driving_seconds"].get<double>(), driving, 1e-6);
    // This is five service stops after the start: four at 300 s and point 2 at 900 s, 2100 s in
    // all.
    EXPECT_EQ(a["schedule"][0]["service_seconds"], 300.0 * 4 + 900);

    // The same order evaluated on its own costs the same and keeps the same timetable.
    auto evaluated = planner_->post_json("/evaluate_route", {{"distance_type", "road"},
                                                             {"road_objective", objective},
                                                             {"points", posted},
                                                             {"order", order},
                                                             {"departure_time", "2026-12-18T08:00"},
                                                             {"service_seconds", 300}});
    ASSERT_TRUE(evaluated);
    ASSERT_EQ(evaluated->status, 200) << evaluated->body;
    const json e = json::parse(evaluated->body);
    EXPECT_NEAR(e["total_distance"].get<double>(), a["total_distance"].get<double>(), 1e-9);
    // The whole schedule object is compared, so the two endpoints must produce the same timetable
    // field for field.
    EXPECT_EQ(e["schedule"], a["schedule"]);
  }
  // Without a departure time or service times, the answer has no schedule.
  EXPECT_FALSE(post_route({{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", points_json(points)}})
                   .contains("schedule"))
      << "no timetable unless asked";
}

TEST_F(RealOsrmRoute, OneWayStreetsDecideTheDirectionOfTheTour) {
  // Three places where one way round is about 2 km longer than the other.
  const std::vector<GeoPoint> points = {PLACES[0], PLACES[1], PLACES[5]};
  // These are the distances between PLACES 0, 1 and 5, in that order.
  const RoadMatrix km = *table_of(points).distances_km;
  const double forward = closed_sum(km, {0, 1, 2}), backward = closed_sum(km, {0, 2, 1});
  // These preconditions check that OSRM itself still sees the asymmetry; otherwise the test would
  // prove nothing about direction.
  ASSERT_NE(km[0][1], km[1][0]);
  ASSERT_GT(std::abs(forward - backward), 1.0);
  const json a = post_route({{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", points_json(points)}});
  const std::vector<int> order = order_of(a["route"], points);
  ASSERT_EQ(order.size(), 3u);
  // The planner must take the cheaper direction. For example, forward 3.0 km against backward 5.0
  // km expects {0, 1, 2}.
  EXPECT_EQ(order, (forward < backward ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 2, 1}));
  EXPECT_NEAR(a["total_distance"].get<double>(), std::min(forward, backward), 1e-9);
}

TEST_F(RealOsrmRoute, PointAtSeaIsNamedInTheWarnings) {
  // AT_SEA is index 2, and warnings number points from one, so it appears as "Point 3".
  const std::vector<GeoPoint> points = {PLACES[0], PLACES[1], AT_SEA, PLACES[3]};
  const json a = post_route({{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", points_json(points)}});
  EXPECT_EQ(a["status"], "success");
  ASSERT_TRUE(a.contains("warnings")) << a;
  ASSERT_EQ(a["warnings"].size(), 1u) << a["warnings"];
  const std::string warning = a["warnings"][0];
  // rfind(prefix, 0) == 0 checks that the warning starts with the prefix.
  EXPECT_EQ(warning.rfind("Point 3 (lat 43.725, lon 7.435) lies ", 0), 0u) << warning;
  EXPECT_NE(warning.find(" m from the nearest road"), std::string::npos) << warning;
  // With a threshold above its distance from the road, no warning.
  TestServer::Options options;
  options.env["TSP_OSRM_SERVER_URL"] = osrm_->base_url();
  options.env["TSP_OSRM_SNAP_WARN_METERS"] = "5000";
  TestServer tolerant(options);
  auto res = tolerant.post_json("/calculate_route",
                                {{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", points_json(points)}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(json::parse(res->body).contains("warnings")) << res->body.substr(0, 300);
}

TEST_F(RealOsrmRoute, MapPageDrawsEachLegAlongNamedStreets) {
  const std::vector<GeoPoint> points = {PLACES[0], PLACES[2], PLACES[3], PLACES[7]};
  // The same four points are sent as an open route and as the point list.
  auto res = planner_->post_json("/show_map", {{"route", points_json(points)}, {"points", points_json(points)}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body.substr(0, 300);
  // The page embeds its map description as JSON in this script tag. The text between the tag and
  // the next closing script tag is parsed.
  const std::string open = "<script type=\"application/json\" id=\"circuva-map-data\">";
  const auto start = res->body.find(open);
  ASSERT_NE(start, std::string::npos);
  const auto from = start + open.size();
  const json description = json::parse(res->body.substr(from, res->body.find("</script>", from) - from));
  ASSERT_EQ(description["lines"].size(), 1u);
  EXPECT_EQ(description["lines"][0]["kind"], "geojson");
  const json& features = description["lines"][0]["data"]["features"];
  ASSERT_EQ(features.size(), points.size());  // the open route is closed here: one leg back to the start
  for (std::size_t k = 0; k < features.size(); ++k) {
    const json& leg = features[k]["properties"];
    // Legs are labelled by their starting point, counted from one in route order.
    EXPECT_EQ(leg["start_point"], "Point " + std::to_string(k + 1));
    EXPECT_FALSE(leg["road_names"].empty()) << "leg " << k + 1;
    EXPECT_GT(leg["distance_km"].get<double>(), 0.0);
    EXPECT_GE(features[k]["geometry"]["coordinates"].size(), 2u);
  }
}

TEST_F(RealOsrmRoute, RoundOf250StopsSolvesThroughTableBlocks) {
  // A fixed seed gives the same 250 points on every run.
  std::mt19937 rng(250);
  std::uniform_real_distribution<double> lat(MONACO_LAT_MIN, MONACO_LAT_MAX), lon(MONACO_LON_MIN, MONACO_LON_MAX);
  std::vector<GeoPoint> points;
  while (points.size() < 250) {
    // Each coordinate is rounded half-even to five decimals before it is posted.
    const double a = app::round_half_even(lat(rng), 5), b = app::round_half_even(lon(rng), 5);
    points.push_back({a, b});
  }
  const auto started = std::chrono::steady_clock::now();
  const json a = post_route({{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", points_json(points)}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The time is printed and recorded as a test property. No bound on it is asserted.
  std::cout << "250 road stops against the real OSRM server (table limit 100, blocks of 100): " << seconds << " s"
            << std::endl;
  RecordProperty("seconds_for_250_stops", std::to_string(seconds));
  ASSERT_EQ(a["status"], "success") << a.dump().substr(0, 500);
  const std::vector<int> order = order_of(a["route"], points);
  ASSERT_EQ(order.size(), points.size());
  // A set as large as the point list means no index was repeated, so every stop appears exactly
  // once.
  EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), points.size());
  // Here table_of fetches OSRM's table for all 250 points, and the total is compared along the
  // answered order.
  EXPECT_NEAR(a["total_distance"].get<double>(), closed_sum(*table_of(points).distances_km, order), 1e-6);
}

}  // namespace
}  // namespace circuva::test
