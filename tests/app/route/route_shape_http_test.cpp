// Open routes and fixed ends through /calculate_route on the real server with its real solvers:
// each shape against exact search on small instances, over both solvers in the plane and the LKH
// path on the road stand-in's one-way streets; open routes of several vehicles; the open route's
// timetable; /evaluate_route on an open order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/route/refined_http_support.hpp"
#include "tests/support/osrm_standin.hpp"
#include "tests/support/test_support.hpp"

namespace {

using circuva::test::json_answer;
using circuva::test::JsonAnswer;
using circuva::test::OsrmStandin;
using circuva::test::TestServer;
using Json = nlohmann::json;
using Matrix = std::vector<std::vector<double>>;

// One route shape as a request names it: returns picks a closed tour, and start and end are point
// indices that must sit at the route's front and back; an empty optional leaves that end free.
struct Ends {
  const char* name;
  bool returns;
  std::optional<int> start, end;
};

// The shapes every solver must get right: free, one end fixed, both fixed, a closed tour's start.
const Ends SHAPES[] = {{"open", false, {}, {}},
                       {"open from 2", false, 2, {}},
                       {"open to 5", false, {}, 5},
                       {"open from 6 to 1", false, 6, 1},
                       {"closed from 3", true, 3, {}}};

// Adds only the keys a shape needs, so a closed shape sends no return_to_start key at all and
// relies on the server's default, which the test then expects to be a closed tour; "open from 6 to
// 1" adds return_to_start false, start_index 6 and end_index 1.
Json shape_keys(Json body, const Ends& ends) {
  if (!ends.returns) body["return_to_start"] = false;
  if (ends.start) body["start_index"] = *ends.start;
  if (ends.end) body["end_index"] = *ends.end;
  return body;
}

// Reads m[from][to] along consecutive entries, so direction counts on an asymmetric table; a
// closed route adds the edge from the last entry back to the first, an open one stops at its last
// stop.
double length_of(const Matrix& m, const std::vector<int>& order, bool returns) {
  double total = 0;
  for (std::size_t k = 0; k + 1 < order.size(); ++k) total += m[order[k]][order[k + 1]];
  return returns ? total + m[order.back()][order.front()] : total;
}

// The shortest route of the shape, by trying every order.
double exact_best(const Matrix& m, const Ends& ends) {
  // iota leaves the order sorted, which is the first permutation, so the do-while visits all n!
  // orders (40320 for eight points); a closed tour is met once per rotation, which does not change
  // the minimum.
  std::vector<int> order(m.size());
  std::iota(order.begin(), order.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  do {
    // continue in a do-while jumps to the condition, so the permutation still advances past an
    // order that breaks a fixed end.
    if ((ends.start && order.front() != *ends.start) || (ends.end && order.back() != *ends.end)) continue;
    best = std::min(best, length_of(m, order, ends.returns));
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// The answered order as point indices, from the route's entries matched to the points sent; a
// closed route's repeated start is checked and dropped.
std::vector<int> answered_order(const Json& route, const std::function<int(const Json&)>& index_of, bool returns) {
  // Each entry is matched back to the index of a point sent; for a closed route the first and last
  // entries must match, and the last is dropped so the order has n entries like an open one.
  std::vector<int> order;
  for (const Json& entry : route) order.push_back(index_of(entry));
  if (returns) {
    EXPECT_EQ(order.front(), order.back());
    order.pop_back();
  }
  return order;
}

// Since index_of accepts only points that were sent, n entries with n distinct values mean every
// point appears exactly once; the fixed ends are then checked at the front and back.
void expect_shape_kept(const std::vector<int>& order, std::size_t n, const Ends& ends) {
  EXPECT_EQ(order.size(), n);
  EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), n);
  if (ends.start) {
    EXPECT_EQ(order.front(), *ends.start);
  }
  if (ends.end) {
    EXPECT_EQ(order.back(), *ends.end);
  }
}

class RouteShapeHttp : public ::testing::Test {
 protected:
  // server_ is built from options(), which reads osrm_.base_url(); this works because osrm_ is
  // declared before server_ and is therefore constructed first.
  RouteShapeHttp() : server_(options()) {}
  TestServer::Options options() {
    TestServer::Options o;
    o.env["TSP_OSRM_SERVER_URL"] = osrm_.base_url();
    return o;
  }
  // Posts the body as JSON and returns the status with the parsed answer body.
  JsonAnswer post(const std::string& path, const Json& body) { return json_answer(server_.post_json(path, body)); }

  OsrmStandin osrm_;
  TestServer server_;
};

// Eight points in the plane, their exact distances, and where each lies.
struct Plane {
  // Row i holds point i's x and y, distances[i][j] is their exact Euclidean distance, and points
  // is the JSON array posted in the same order, so an index means the same point in all three.
  std::vector<std::vector<double>> xy;
  Matrix distances;
  Json points = Json::array();
  // Matches an answered entry by exact equality of x and y; the coordinates are whole numbers
  // stored as doubles, so no tolerance is needed, and if two points coincided the lower index
  // would be returned.
  int index_of(const Json& entry) const {
    for (std::size_t i = 0; i < xy.size(); ++i)
      if (entry["x"] == xy[i][0] && entry["y"] == xy[i][1]) return static_cast<int>(i);
    ADD_FAILURE() << "not a point sent: " << entry;
    return -1;
  }
};

// A fixed seed makes every instance reproducible; coordinates are whole numbers in [0, 1000], and
// the distance matrix is symmetric with a zero diagonal.
Plane random_plane(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coordinate(0, 1000);
  Plane plane;
  for (std::size_t i = 0; i < n; ++i) {
    plane.xy.push_back({double(coordinate(rng)), double(coordinate(rng))});
    plane.points.push_back({{"x", plane.xy.back()[0]}, {"y", plane.xy.back()[1]}});
  }
  plane.distances.assign(n, std::vector<double>(n, 0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      plane.distances[i][j] = std::hypot(plane.xy[i][0] - plane.xy[j][0], plane.xy[i][1] - plane.xy[j][1]);
  return plane;
}

// Eight points keep the exact search at 40320 orders per shape; both solvers run each of the five
// shapes, ten requests in all.
TEST_F(RouteShapeHttp, EveryShapeInThePlaneIsTheExactOptimumWithBothSolvers) {
  const Plane plane = random_plane(8, 11);
  for (const char* method : {"LKH-3.0.10", "Veranto Refined"}) {
    for (const Ends& ends : SHAPES) {
      SCOPED_TRACE(std::string(method) + ", " + ends.name);
      const Json body = shape_keys(
          {{"method", method}, {"points", plane.points}, {"lkhAirEdgeWeightType", "EXACT_2D"}, {"maxTrials", 20}},
          ends);
      const JsonAnswer a = post("/calculate_route", body);
      ASSERT_EQ(a.status, 200) << a.body;
      // A closed shape sends no return key, so this also checks that the server reports a closed
      // route by default.
      EXPECT_EQ(a.body["return_to_start"], ends.returns);
      const std::vector<int> order = answered_order(
          a.body["route"], [&](const Json& e) { return plane.index_of(e); }, ends.returns);
      expect_shape_kept(order, 8, ends);
      const double total = a.body["total_distance"].get<double>();
      // The refined solver answers its length in units of 1/scale.
      EXPECT_NEAR(total, length_of(plane.distances, order, ends.returns), 1e-4);
      // Comparing with exact_best, not only with the order's own length, means a route that is
      // consistent but not optimal fails.
      EXPECT_NEAR(total, exact_best(plane.distances, ends), 1e-3);
    }
  }
}

// Seven street corners of the stand-in, whose one-way streets make its table asymmetric.
const std::vector<int> CORNERS = {0, 2, 3, 5, 7, 8, 10};

Json corner_points() {
  Json points = Json::array();
  for (int node : CORNERS) {
    const auto& n = OsrmStandin::nodes()[node];
    points.push_back({{"lat", n.lat}, {"lon", n.lon}});
  }
  return points;
}

Matrix corner_table(bool seconds) {
  Matrix m(CORNERS.size(), std::vector<double>(CORNERS.size(), 0));
  for (std::size_t i = 0; i < CORNERS.size(); ++i)
    for (std::size_t j = 0; j < CORNERS.size(); ++j)
      if (i != j) {
        m[i][j] = seconds ? *OsrmStandin::duration_s(CORNERS[i], CORNERS[j])
                          : *OsrmStandin::distance_m(CORNERS[i], CORNERS[j]) / 1000.0;
      }
  return m;
}

// Returns the position in CORNERS (0 to 6); exact comparison works because the answer echoes the
// same lat and lon doubles that corner_points sent.
int corner_of(const Json& entry) {
  for (std::size_t i = 0; i < CORNERS.size(); ++i) {
    const auto& n = OsrmStandin::nodes()[CORNERS[i]];
    if (entry["lat"] == n.lat && entry["lon"] == n.lon) return static_cast<int>(i);
  }
  ADD_FAILURE() << "not a corner sent: " << entry;
  return -1;
}

// The premise is checked first: if the corners' table were symmetric, this test would add nothing
// to the plane test, so it stops at once. Seven corners keep the exact search at 5040 orders.
TEST_F(RouteShapeHttp, EveryShapeOnOneWayStreetsIsTheExactOptimum) {
  const Matrix km = corner_table(false);
  bool asymmetric = false;
  for (std::size_t i = 0; i < km.size(); ++i)
    for (std::size_t j = 0; j < km.size(); ++j) asymmetric = asymmetric || km[i][j] != km[j][i];
  ASSERT_TRUE(asymmetric) << "the corners' table is asymmetric";
  for (const Ends& ends : SHAPES) {
    SCOPED_TRACE(ends.name);
    const JsonAnswer a =
        post("/calculate_route",
             shape_keys(
                 {{"method", "LKH-3.0.10"}, {"distance_type", "road"}, {"points", corner_points()}, {"maxTrials", 20}},
                 ends));
    ASSERT_EQ(a.status, 200) << a.body;
    const std::vector<int> order = answered_order(a.body["route"], corner_of, ends.returns);
    expect_shape_kept(order, CORNERS.size(), ends);
    EXPECT_NEAR(a.body["total_distance"].get<double>(), length_of(km, order, ends.returns), 1e-9);
    EXPECT_NEAR(a.body["total_distance"].get<double>(), exact_best(km, ends), 1e-9);
  }
}

// Ten plane points and the seven corners are each split over three vehicles, and every open route
// is checked against its own table.
TEST_F(RouteShapeHttp, OpenRoutesOfSeveralVehiclesServeEveryCustomerOnceAndDoNotReturn) {
  const Plane plane = random_plane(10, 5);
  const Matrix km = corner_table(false);
  struct Case {
    const char* name;
    Json body;
    std::size_t n;
    // A reference into plane.distances or km, which both outlive the cases array.
    const Matrix& distances;
  } cases[] = {{"plane", {{"points", plane.points}, {"lkhAirEdgeWeightType", "EXACT_2D"}}, 10, plane.distances},
               {"road", {{"points", corner_points()}, {"distance_type", "road"}}, CORNERS.size(), km}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = c.body;
    body.update({{"method", "LKH-3.0.10"},
                 {"problem_type", "mtsp"},
                 {"vehicles", 3},
                 {"depot_index", 2},
                 {"return_to_start", false}});
    const JsonAnswer open = post("/calculate_route", body);
    ASSERT_EQ(open.status, 200) << open.body;
    EXPECT_EQ(open.body["return_to_start"], false);
    // A multiset, so a customer served twice shows up as a duplicate and fails the comparison,
    // where a set would hide it.
    std::multiset<int> served;
    double sum = 0;
    for (const Json& route : open.body["routes"]) {
      const std::vector<int> stops = route["stop_indices"].get<std::vector<int>>();
      ASSERT_FALSE(stops.empty());
      // Index 1 is the depot in these answers: it starts every route and is left out of the
      // customers below.
      EXPECT_EQ(stops.front(), 1) << "every vehicle leaves the depot";
      served.insert(stops.begin() + 1, stops.end());
      // Each vehicle's cost is the open length of its stops, with no leg back to the depot.
      EXPECT_NEAR(route["total_cost"].get<double>(), length_of(c.distances, stops, false), 1e-6);
      sum += route["total_cost"].get<double>();
    }
    std::multiset<int> customers;
    for (int i = 0; i < static_cast<int>(c.n); ++i)
      if (i != 1) customers.insert(i);
    EXPECT_EQ(served, customers);
    EXPECT_NEAR(open.body["total_distance"].get<double>(), sum, 1e-6);
  }
}

// The route is fixed from corner 0 to corner 6 with 300 s of service. The clock adds the leg
// before each arrival and 300 s of service after every stop but the first. With legs of 100 s and
// 200 s, arrivals are 0, 100 and 600, and the end is 900.
TEST_F(RouteShapeHttp, TheTimetableOfAnOpenRouteEndsAtItsLastStop) {
  const Matrix seconds = corner_table(true);
  const JsonAnswer a = post("/calculate_route", {{"method", "LKH-3.0.10"},
                                                 {"distance_type", "road"},
                                                 {"points", corner_points()},
                                                 {"return_to_start", false},
                                                 {"start_index", 0},
                                                 {"end_index", 6},
                                                 {"departure_time", "08:00"},
                                                 {"service_seconds", 300}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::vector<int> order = answered_order(a.body["route"], corner_of, false);
  const Json& stops = a.body["schedule"][0]["stops"];
  // Seven stops, one per corner, with no extra stop for a return to the start.
  ASSERT_EQ(stops.size(), CORNERS.size()) << "no return to the start";
  double clock = 0, driving = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0) {
      clock += seconds[order[k - 1]][order[k]];
      driving += seconds[order[k - 1]][order[k]];
    }
    EXPECT_EQ(stops[k]["index"], order[k]);
    EXPECT_NEAR(stops[k]["arrival_seconds"].get<double>(), clock, 1e-9);
    // Service is added after the arrival check, so the last stop's service is counted in
    // end_seconds.
    if (k > 0) clock += 300;
  }
  EXPECT_NEAR(a.body["schedule"][0]["driving_seconds"].get<double>(), driving, 1e-9);
  EXPECT_NEAR(a.body["schedule"][0]["end_seconds"].get<double>(), clock, 1e-9);
  EXPECT_EQ(stops[0]["arrival"], "08:00");
}

// Fourteen points are fine here because no exact search runs; only the timetable's arithmetic is
// checked, for both solvers.
TEST_F(RouteShapeHttp, AnAirTimetableRunsAtTheSpeedAskedWithBothSolvers) {
  const Plane plane = random_plane(14, 9);
  for (const char* method : {"LKH-3.0.10", "Veranto Refined"}) {
    SCOPED_TRACE(method);
    const JsonAnswer a = post("/calculate_route", {{"method", method},
                                                   {"points", plane.points},
                                                   {"return_to_start", false},
                                                   {"departure_time", "08:00"},
                                                   {"service_seconds", 120},
                                                   {"speed_kmh", 30}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::vector<int> order = answered_order(
        a.body["route"], [&](const Json& e) { return plane.index_of(e); }, false);
    const Json& stops = a.body["schedule"][0]["stops"];
    ASSERT_EQ(stops.size(), order.size());
    double clock = 0;
    // Stop 0 is the departure and is not checked; each later stop adds its leg and then 120 s of
    // service, the last one included.
    for (std::size_t k = 1; k < order.size(); ++k) {
      clock += plane.distances[order[k - 1]][order[k]] * 120;  // a unit is a kilometre: 120 s at 30 km/h
      EXPECT_EQ(stops[k]["index"], order[k]);
      EXPECT_NEAR(stops[k]["arrival_seconds"].get<double>(), clock, 1e-6);
      clock += 120;
    }
    EXPECT_NEAR(a.body["schedule"][0]["end_seconds"].get<double>(), clock, 1e-6);
  }
  // A speed of 0 is refused as a whole request with status 400, and the full message is compared.
  const JsonAnswer slow =
      post("/calculate_route",
           {{"method", "Veranto Refined"}, {"points", plane.points}, {"departure_time", "08:00"}, {"speed_kmh", 0}});
  EXPECT_EQ(slow.status, 400);
  EXPECT_EQ(slow.body["message"], "Invalid parameter value: speed_kmh must be a speed in km/h above 0, got 0");
}

// Five points in a fixed order: the open total must leave out the leg from the last point, 3, back
// to the first, 4.
TEST_F(RouteShapeHttp, AnOpenOrderIsMeasuredWithoutTheWayBack) {
  const Plane plane = random_plane(5, 3);
  const JsonAnswer a =
      post("/evaluate_route", {{"points", plane.points}, {"order", {4, 2, 0, 1, 3}}, {"return_to_start", false}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["return_to_start"], false);
  EXPECT_NEAR(a.body["total_distance"].get<double>(), length_of(plane.distances, {4, 2, 0, 1, 3}, false), 1e-9);
}

TEST_F(RouteShapeHttp, AnEditedRoadRouteIsMeasuredOnItsSolvesTableWithoutAskingAgain) {
  const JsonAnswer solved = post("/calculate_route", {{"method", "LKH-3.0.10"},
                                                      {"distance_type", "road"},
                                                      {"points", corner_points()},
                                                      {"return_to_start", false},
                                                      {"departure_time", "09:30"}});
  ASSERT_EQ(solved.status, 200) << solved.body;
  const std::size_t tables = osrm_.request_count();
  std::vector<int> order = answered_order(solved.body["route"], corner_of, false);
  // Swapping the second and third stops gives an order the solver did not answer, so the server
  // cannot just echo the solve.
  std::swap(order[1], order[2]);
  const JsonAnswer edited = post("/evaluate_route", {{"distance_type", "road"},
                                                     {"points", corner_points()},
                                                     {"order", order},
                                                     {"return_to_start", false},
                                                     {"departure_time", "09:30"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(osrm_.request_count(), tables) << "no table asked again";
  // The edited total must match the open length of the new order on the same kilometre table.
  EXPECT_NEAR(edited.body["total_distance"].get<double>(), length_of(corner_table(false), order, false), 1e-9);
  EXPECT_EQ(edited.body["schedule"][0]["stops"].size(), CORNERS.size());
}

TEST_F(RouteShapeHttp, ShapesThatCannotBeSolvedAreRefusedInWords) {
  const Plane plane = random_plane(4, 2);
  Json big = Json::array();
  // Points 0 to 5000 make 5001 points, one more than the limit the message names.
  for (int i = 0; i <= 5000; ++i) big.push_back({{"x", i}, {"y", (i * 7919) % 5003}});
  const struct {
    Json body;
    const char* message;
  } cases[] = {
      {{{"method", "LKH-3.0.10"}, {"points", plane.points}, {"end_index", 2}},
       "Invalid parameter value: end_index needs an open route"},
      {{{"method", "Veranto Refined"}, {"points", plane.points}, {"start_index", 4}},
       "Invalid parameter value: start_index must be the index of one of the points, from 0 to 3"},
      {{{"method", "Elkai (Road Distance)"}, {"points", corner_points()}, {"return_to_start", false}},
       "Open routes and fixed starts are solved by LKH-3.0.10"},
      {{{"method", "LKH-3.0.10"}, {"points", big}, {"return_to_start", false}}, "An open route takes at most 5000"},
  };
  for (const auto& c : cases) {
    const JsonAnswer a = post("/calculate_route", c.body);
    EXPECT_EQ(a.status, 400);
    // rfind(prefix, 0) returns 0 only when the message starts with the expected prefix, so the
    // messages' endings may vary.
    EXPECT_EQ(a.body["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body["message"];
  }
}

}  // namespace
