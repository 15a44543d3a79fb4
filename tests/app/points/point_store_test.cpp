/*
 * Unit tests for the point helpers without HTTP: reading a coordinate, finding the nearest point
 * within a tolerance, and the PointStore add, delete, bulk-add and clear operations. They pin down
 * exact edge behaviour: strict tolerance, the first stored point winning a tie, and bulk adds that
 * keep earlier entries when a later one fails. The last two tests cover the planar and lat/lon
 * duplicate filters, which keep first occurrences and leave their input unchanged.
 */
#include <gtest/gtest.h>

#include "app/points/point_store.hpp"

namespace circuva::app {
namespace {
using nlohmann::json;

// JSON numbers and numeric strings are accepted, with surrounding spaces and exponents allowed.
// Everything else throws invalid_argument, including "nan", a comma decimal and an empty string.
TEST(Coordinates, NumbersOrDecimalStrings) {
  EXPECT_DOUBLE_EQ(read_coordinate(json(3)), 3);
  EXPECT_DOUBLE_EQ(read_coordinate(json(-2.5)), -2.5);
  EXPECT_DOUBLE_EQ(read_coordinate(json("4.25")), 4.25);
  EXPECT_DOUBLE_EQ(read_coordinate(json(" 1e2 ")), 100);
  for (const json& bad :
       {json("abc"), json(""), json("1,5"), json("nan"), json(nullptr), json(true), json::array(), json::object()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(read_coordinate(bad), std::invalid_argument);
  }
}

TEST(NearestPoint, StrictlyInsideToleranceFirstStoredWinsTies) {
  // Each case gives a query point, a tolerance and the expected index into pts, or nullopt. For
  // example, (0,4) is 3 from both (-3,4) and (3,4) and 4 from (0,0), so index 2 wins as the first
  // stored.
  std::vector<StoredPoint> pts = {{0, 0, 0}, {10, 0, 0}, {-3, 4, 0}, {3, 4, 0}, {0, 0, 7}};
  struct Case {
    double x, y, tol;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {0.1, 0, 10, 0},  // nearest
      {9.9, 0, 10, 1},
      {0, 10, 6, std::nullopt},   // (-3,4) and (3,4) are 6.7 away
      {0, 10, 7, 2},              // ... the first stored of the two
      {0, 4, 10, 2},              // (-3,4) and (3,4) both 3 away: the first stored
      {20, 0, 10, std::nullopt},  // exactly 10 away: not inside
      {20.5, 0, 10, std::nullopt},
      {0, 0, 0, std::nullopt},  // tolerance 0 never finds a point
      {0, 0, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " tol " << c.tol);
    auto found = find_nearest_point(pts, c.x, c.y, c.tol);
    EXPECT_EQ(found, c.index);
  }
  // An empty list finds nothing, whatever the tolerance.
  EXPECT_FALSE(find_nearest_point({}, 0, 0, 10));
}

// Both points lie at distance 0 from (1,1); z does not break the tie, so the first one added is
// removed.
TEST(PointStoreOps, DeleteRemovesTheFirstOfPointsDifferingOnlyInZ) {
  PointStore store;
  store.add({1, 1, 5});
  store.add({1, 1, 2});
  auto result = store.delete_nearest(1.0, 1.0, 10.0);
  ASSERT_TRUE(result.removed);
  EXPECT_EQ(*result.removed, (StoredPoint{1, 1, 5}));
  EXPECT_EQ(result.points, (std::vector<StoredPoint>{{1, 1, 2}}));
}

// With an empty store a missing x is never read. Once a point exists, a missing x or tolerance
// throws and the store keeps its point.
TEST(PointStoreOps, NonNumbersMatterOnlyWhenThereIsAPoint) {
  PointStore store;
  auto empty = store.delete_nearest(std::nullopt, 1.0, 10.0);
  EXPECT_FALSE(empty.removed);
  store.add({1, 1, 0});
  EXPECT_THROW(store.delete_nearest(std::nullopt, 1.0, 10.0), std::invalid_argument);
  EXPECT_THROW(store.delete_nearest(1.0, 1.0, std::nullopt), std::invalid_argument);
  EXPECT_EQ(store.points().size(), 1u);
}

// add_bulk returns false at an entry without y and true on success. It throws on a non-array, on a
// non-object entry and on an unreadable coordinate.
TEST(PointStoreOps, BulkStopsAtTheFirstIncompleteEntryWithoutRollback) {
  PointStore store;
  EXPECT_FALSE(store.add_bulk(json::parse(R"([{"x":1,"y":2},{"x":3},{"x":5,"y":6}])")));
  EXPECT_EQ(store.points(), (std::vector<StoredPoint>{{1, 2, 0}}));
  EXPECT_TRUE(store.add_bulk(json::parse(R"([{"x":"7","y":8,"z":9}])")));
  EXPECT_EQ(store.points().back(), (StoredPoint{7, 8, 9}));
  EXPECT_THROW(store.add_bulk(json::parse(R"({"x":1})")), std::invalid_argument);
  EXPECT_THROW(store.add_bulk(json::parse(R"([{"x":1,"y":2}, 5])")), std::invalid_argument);
  EXPECT_THROW(store.add_bulk(json::parse(R"([{"x":"a","y":2}])")), std::invalid_argument);
  // The count is 1 after the first call, 2 after the second, and 3 after (1,2) is added just
  // before the 5 throws.
  EXPECT_EQ(store.points().size(), 3u);  // the entry before the failing 5 stays
  store.clear();
  EXPECT_TRUE(store.points().empty());
}

TEST(DuplicateFilters, PlanarKeepsFirstOccurrences) {
  using P = std::vector<std::vector<double>>;
  // All coordinates are compared, so (1,2,0) and (1,2,1) both stay, while -0.0 equals 0 and its
  // entry is dropped.
  EXPECT_EQ(check_double_points(P{{1, 2}, {3, 4}, {1, 2}}), (P{{1, 2}, {3, 4}}));
  EXPECT_EQ(check_double_points(P{{1, 2, 0}, {1, 2, 1}, {1, 2, 0}, {0, 0, 0}, {-0.0, 0, 0}}),
            (P{{1, 2, 0}, {1, 2, 1}, {0, 0, 0}}));
  EXPECT_EQ(check_double_points(P{}), P{});
  P input{{5, 5}, {5, 5}};
  check_double_points(input);
  EXPECT_EQ(input.size(), 2u);  // input untouched
}

// Entries whose lat and lon both read as numbers are compared by value, so "52.5" repeats 52.5 and
// is dropped with its name. Entries missing lon, with an unreadable lat, or that are not objects
// pass through every time.
TEST(DuplicateFilters, RoadComparesPositionsAsNumbersAndKeepsUnreadableEntries) {
  json input = json::parse(R"([
    {"lat": 52.5, "lon": 13.4, "name": "a"},
    {"lat": "52.5", "lon": 13.4, "name": "same as a"},
    {"lat": 48.1},
    {"lat": 48.1},
    {"lat": "x", "lon": 1},
    {"lat": "x", "lon": 1},
    "not a map",
    {"lat": 48.1, "lon": 11.6}
  ])");
  json out = check_double_road_points(input);
  json expected = json::parse(R"([
    {"lat": 52.5, "lon": 13.4, "name": "a"},
    {"lat": 48.1},
    {"lat": 48.1},
    {"lat": "x", "lon": 1},
    {"lat": "x", "lon": 1},
    "not a map",
    {"lat": 48.1, "lon": 11.6}
  ])");
  EXPECT_EQ(out, expected);
  EXPECT_EQ(input.size(), 8u);
}

}  // namespace
}  // namespace circuva::app
