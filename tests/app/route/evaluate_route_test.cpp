// The cost of an order the caller chose: exact air lengths, the road table's values along the
// order in its direction, a timetable when asked, and orders that list the points wrongly refused.
#include <gtest/gtest.h>

#include "app/route/evaluate_route.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;

// A one-way table of three road places: a to b costs 1, b to a 10, and so on.
RoadTableOutcome one_way_table(const std::vector<GeoPoint>& points, RoadTableAnnotations annotations) {
  RoadTableOutcome outcome;
  // Any point count other than three gives an outcome with no table; the last test uses this with
  // two points to get the matrix failure message.
  if (points.size() != 3) return outcome;
  RoadTable table;
  // Row is the origin, column the destination, so a to b is 1 but b to a is 10; the table is not
  // symmetric on purpose, so a reversed order costs something else.
  const RoadMatrix values = {{0, 1, 5}, {10, 0, 2}, {3, 20, 0}};
  if (annotations.distances) table.distances_km = values;
  if (annotations.durations) {
    // Durations are the same values read as minutes, so a to b takes 60 seconds and c to a 180.
    RoadMatrix seconds = values;
    for (auto& row : seconds)
      for (double& v : row) v *= 60;
    table.durations_sec = seconds;
  }
  outcome.table = table;
  return outcome;
}

// Points 0 and 2 are the same place, so the three distinct places are a = 0 and 2, b = 1, c = 3;
// this matches the three-point table above.
const json ROAD = {
    {{"lat", 1}, {"lon", 1}}, {{"lat", 2}, {"lon", 2}}, {{"lat", 1}, {"lon", 1}}, {{"lat", 3}, {"lon", 3}}};

// Air costs are closed tours: 3+4+3+4 = 14 around the square, two diagonals of 5 and two sides of
// 4 when crossed, 10+0+10 = 20 with the repeated origin, and 2·sqrt(4+9+36) = 14 in three
// dimensions.
TEST(EvaluateRoute, AirOrdersAreTheirExactLengthAndRepeatedPointsCountOnce) {
  const json square = {{{"x", 0}, {"y", 0}}, {{"x", 3}, {"y", 0}}, {{"x", 3}, {"y", 4}}, {{"x", 0}, {"y", 4}}};
  const struct {
    json body;
    double total;
  } cases[] = {
      {{{"points", square}, {"order", {0, 1, 2, 3}}}, 14},
      {{{"points", square}, {"order", {0, 2, 1, 3}}}, 5 + 4 + 5 + 4},
      {{{"points", {{{"x", 0}, {"y", 0}}, {{"x", 0}, {"y", 0}}, {{"x", 6}, {"y", 8}}}}, {"order", {2, 1, 0}}}, 20},
      {{{"points", {{{"x", 0}, {"y", 0}, {"z", 0}}, {{"x", 2}, {"y", 3}, {"z", 6}}}},
        {"air_dimension", 3},
        {"order", {1, 0}}},
       14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const RouteAnswer a = evaluate_route(c.body, one_way_table);
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_DOUBLE_EQ(a.body["total_distance"].get<double>(), c.total);
    // No schedule is given unless a departure time is asked for.
    EXPECT_FALSE(a.body.contains("schedule"));
  }
}

TEST(EvaluateRoute, RoadOrdersFollowTheTableInTheirDirectionWithATimetableWhenAsked) {
  const json forward = {{"distance_type", "road"}, {"points", ROAD}, {"order", {0, 2, 1, 3}}};
  const RouteAnswer a = evaluate_route(forward, one_way_table);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_DOUBLE_EQ(a.body["total_distance"].get<double>(), 1 + 2 + 3);  // a b c a
  json backward = forward;
  // Reversed, the order is c b a a c: c to b 20, b to a 10, a to a 0, a to c 5.
  backward["order"] = {3, 1, 0, 2};
  EXPECT_DOUBLE_EQ(evaluate_route(backward, one_way_table).body["total_distance"].get<double>(), 20 + 10 + 5);

  json timed = forward;
  timed["road_objective"] = "duration_sec";
  timed["departure_time"] = "08:00";
  timed["service_seconds"] = 120;
  const RouteAnswer t = evaluate_route(timed, one_way_table);
  ASSERT_EQ(t.status, 200) << t.body.dump();
  // 60 + 120 + 180 seconds of driving; service time is not part of the total.
  EXPECT_DOUBLE_EQ(t.body["total_duration_sec"].get<double>(), 360);
  const json& stops = t.body["schedule"][0]["stops"];
  ASSERT_EQ(stops.size(), 4u);
  EXPECT_EQ(stops[1]["index"], 1);
  // Departure 08:00 plus 60 seconds to b, with no service spent at the start.
  EXPECT_EQ(stops[1]["arrival"], "08:01");
  EXPECT_EQ(stops[2]["index"], 3);
  // Arrive at b at 60, serve 120, drive 120 to c.
  EXPECT_DOUBLE_EQ(stops[2]["arrival_seconds"].get<double>(), 60 + 120 + 120);
  // 300 at c, serve 120, drive 180 back to a: 600 seconds after 08:00.
  EXPECT_EQ(t.body["schedule"][0]["end"], "08:10");
}

TEST(EvaluateRoute, OrdersThatDoNotListEveryPointOnceAreRefused) {
  const std::string message = "Invalid parameter value: order must list every point once, as indices from 0 to 3";
  // Each order is wrong in another way: null, text, too short, a repeat, past the last index,
  // negative, fractional, and an index given as text.
  for (const json& order : {json(), json("0,1,2,3"), json({0, 1, 2}), json({0, 1, 2, 2}), json({0, 1, 2, 4}),
                            json({0, 1, 2, -1}), json({0, 1, 2, 3.5}), json({0, 1, 2, "3"})}) {
    SCOPED_TRACE(order.dump());
    const RouteAnswer a =
        evaluate_route({{"distance_type", "road"}, {"points", ROAD}, {"order", order}}, one_way_table);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["message"], message);
  }
  const RouteAnswer failed = evaluate_route(
      {{"distance_type", "road"}, {"points", {{{"lat", 1}, {"lon", 1}}, {{"lat", 2}, {"lon", 2}}}}, {"order", {1, 0}}},
      one_way_table);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body["message"], "OSRM matrix failed (road).");
}

}  // namespace
}  // namespace circuva::app
