// The OSRM client against the real OSRM server over Monaco (tests/support/real_osrm.hpp): what
// its table limit counts, and a table above it assembled from blocks equal to the table that a
// server with a larger limit gives in one answer.
#include <httplib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/clients/osrm_client.hpp"
#include "tests/support/real_osrm.hpp"

namespace circuva::app {
namespace {

using test::RealOsrm;

constexpr std::size_t ROUND = 250;  // the largest road round of the LKH path

std::vector<GeoPoint> monaco_points(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> lat(test::MONACO_LAT_MIN, test::MONACO_LAT_MAX);
  std::uniform_real_distribution<double> lon(test::MONACO_LON_MIN, test::MONACO_LON_MAX);
  std::vector<GeoPoint> out;
  for (std::size_t k = 0; k < count; ++k) {
    const double a = lat(rng), b = lon(rng);
    out.push_back({round_half_even(a, 5), round_half_even(b, 5)});
  }
  return out;
}

// "0;1;...;count-1" from `first`.
std::string indices(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += (k ? ";" : "") + std::to_string(first + k);
  return out;
}

class RealOsrmTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = test::start_real_osrm().release();  // the default limit of 100
    large_ = test::start_real_osrm(300).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete large_;
  }
  void SetUp() override {
    CIRCUVA_REQUIRE_REAL_OSRM(server_);
    CIRCUVA_REQUIRE_REAL_OSRM(large_);
  }
  static OsrmConfig config(const RealOsrm& server) {
    OsrmConfig c;
    c.server_url = server.base_url();
    c.diagnostic = [](const std::string& line) { ADD_FAILURE() << line; };
    return c;
  }

  static RealOsrm* server_;
  static RealOsrm* large_;
};
RealOsrm* RealOsrmTable::server_ = nullptr;
RealOsrm* RealOsrmTable::large_ = nullptr;

// Blocks send only their own points because the limit is on sources x destinations (100 x 100
// by default), not on the coordinates of the request.
TEST_F(RealOsrmTable, LimitCountsSourcesTimesDestinationsNotCoordinates) {
  const std::vector<GeoPoint> points = monaco_points(ROUND, 1);
  struct Case {
    std::size_t coordinates;
    std::string query;  // after the annotations
    bool taken;
  };
  const std::vector<Case> cases = {
      {100, "", true},
      {101, "", false},
      {ROUND, "&sources=" + indices(0, 100) + "&destinations=" + indices(150, 100), true},
      {ROUND, "&sources=" + indices(0, 101) + "&destinations=" + indices(150, 100), false},
      {ROUND, "&sources=" + indices(0, 40) + "&destinations=" + indices(0, ROUND), true},
      {ROUND, "&sources=" + indices(0, 41) + "&destinations=" + indices(0, ROUND), false},
  };
  httplib::Client client(server_->base_url());
  client.set_url_encode(false);
  for (const Case& c : cases) {
    const std::vector<GeoPoint> sent(points.begin(), points.begin() + static_cast<long>(c.coordinates));
    const std::string path = osrm_table_path(sent, "distance") + c.query;
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path.substr(0, 80);
    SCOPED_TRACE(std::to_string(c.coordinates) + " coordinates" + c.query.substr(0, 40));
    if (c.taken) {
      EXPECT_EQ(res->status, 200) << res->body.substr(0, 200);
    } else {
      EXPECT_EQ(res->status, 400);
      EXPECT_EQ(nlohmann::json::parse(res->body),
                nlohmann::json::parse(R"({"code":"TooBig","message":"Too many table coordinates"})"));
    }
  }
}

TEST_F(RealOsrmTable, TableAboveTheLimitFromBlocksEqualsTheSingleBigTable) {
  const std::vector<GeoPoint> points = monaco_points(ROUND, 2);
  const RoadTableOutcome blocks = get_osrm_road_table(config(*server_), points, {true, true});
  const RoadTableOutcome single = get_osrm_road_table(config(*large_), points, {true, true});
  ASSERT_TRUE(blocks.table) << blocks.detail;
  ASSERT_TRUE(single.table) << single.detail;
  EXPECT_TRUE(blocks.table->distances_km == single.table->distances_km);
  EXPECT_TRUE(blocks.table->durations_sec == single.table->durations_sec);
  EXPECT_TRUE(blocks.table->snap_distances_m == single.table->snap_distances_m);
  // Smaller blocks than the server's limit give the same table too.
  OsrmConfig small = config(*server_);
  small.max_table = 64;
  const RoadTableOutcome small_blocks = get_osrm_road_table(small, points, {true, false});
  ASSERT_TRUE(small_blocks.table) << small_blocks.detail;
  EXPECT_TRUE(small_blocks.table->distances_km == single.table->distances_km);
}

}  // namespace
}  // namespace circuva::app
