// The kept road tables against the OSRM stand-in: a table asked again comes without a request,
// a kept table with both annotations serves either, other points or another server are fetched,
// failures are not kept, and the oldest table goes beyond the capacity.
#include <vector>

#include <gtest/gtest.h>

#include "app/clients/road_table_cache.hpp"
#include "tests/support/osrm_standin.hpp"

namespace circuva::app {
namespace {

using test::OsrmStandin;

std::vector<GeoPoint> corners(std::initializer_list<int> nodes) {
  std::vector<GeoPoint> points;
  for (int n : nodes) points.push_back({OsrmStandin::nodes()[n].lat, OsrmStandin::nodes()[n].lon});
  return points;
}

TEST(RoadTableCache, KeepsTablesByServerPointsAndAnnotations) {
  OsrmStandin osrm;
  OsrmConfig config;
  config.server_url = osrm.base_url();
  RoadTableCache cache(2);
  const auto a = corners({0, 1, 5}), b = corners({0, 1, 6}), c = corners({2, 3, 7});

  const RoadTableOutcome both = cache.table(config, a, {true, true});
  ASSERT_TRUE(both.table);
  EXPECT_EQ(osrm.request_count(), 1u);
  for (RoadTableAnnotations asked : {RoadTableAnnotations{true, false}, RoadTableAnnotations{false, true}}) {
    const RoadTableOutcome kept = cache.table(config, a, asked);
    ASSERT_TRUE(kept.table);
    EXPECT_EQ(kept.table->distances_km, both.table->distances_km);
    EXPECT_EQ(kept.table->durations_sec, both.table->durations_sec);
  }
  EXPECT_EQ(osrm.request_count(), 1u) << "the kept table served both";

  ASSERT_TRUE(cache.table(config, b, {true, false}).table);  // other points
  EXPECT_EQ(osrm.request_count(), 2u);
  ASSERT_TRUE(cache.table(config, b, {false, true}).table);  // durations were not kept for them
  EXPECT_EQ(osrm.request_count(), 3u);
  EXPECT_EQ(cache.size(), 2u) << "b's second table replaced its first";

  osrm.fail(OsrmStandin::Failure::ERROR_STATUS);
  EXPECT_FALSE(cache.table(config, c, {true, false}).table);
  EXPECT_FALSE(cache.table(config, c, {true, false}).table);
  EXPECT_EQ(osrm.request_count(), 5u) << "a failure is asked again";
  EXPECT_EQ(cache.size(), 2u);
  osrm.reset();

  OsrmStandin second;
  OsrmConfig other = config;
  other.server_url = second.base_url();
  ASSERT_TRUE(cache.table(other, a, {true, false}).table);
  EXPECT_EQ(second.request_count(), 1u) << "another server is another table";
  // Capacity 2: a's table from the first server was the oldest and has gone, b's stays.
  cache.table(config, b, {false, true});
  EXPECT_EQ(osrm.request_count(), 5u);
  cache.table(config, a, {true, true});
  EXPECT_EQ(osrm.request_count(), 6u);
}

}  // namespace
}  // namespace circuva::app
