// Our own LKH-3-compatible executable, driven for real through the one-call entry.
#include <cmath>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "lkh_multi_vehicle/runner.hpp"

using namespace circuva::lkh;
using nlohmann::json;

TEST(RealLkh, SolvesATinyAirTsp) {
  ASSERT_TRUE(std::filesystem::exists(std::string(LKH_REAL_DIR) + "/LKH"));
  // Ten points on a circle, given in a scrambled order: the optimal tour is the circle.
  const int order[] = {0, 5, 2, 7, 9, 4, 1, 8, 3, 6};
  PointList points;
  for (int k : order) {
    double angle = 2 * M_PI * k / 10.0;
    points.push_back(json::array({100 * std::cos(angle), 100 * std::sin(angle)}));
  }
  SolveOptions options;
  options.lkh_directory = LKH_REAL_DIR;
  options.timeout = 60.0;
  options.params = {{"runs", 1}, {"max_trials", 50}, {"time_limit", 20}};
  auto result = solve_with_lkh(points, options);
  ASSERT_EQ(result["status"], "success") << result.dump();

  std::vector<int> indices = result["route_indices"].get<std::vector<int>>();
  ASSERT_EQ(indices.size(), points.size());
  EXPECT_EQ(std::set<int>(indices.begin(), indices.end()).size(), points.size());
  ASSERT_EQ(result["route"].size(), points.size() + 1);
  EXPECT_EQ(result["route"].front(), result["route"].back());
  const double perimeter = 10 * 2 * 100 * std::sin(M_PI / 10.0);
  EXPECT_NEAR(result["total_distance"].get<double>(), perimeter, 1e-6);
}

TEST(RealLkh, SolvesATinyAirMtsp) {
  // A depot between two clusters: two vehicles, one per cluster.
  PointList points = {json::array({0, 0}),   json::array({10, 0}), json::array({11, 1}),
                      json::array({10, 2}),  json::array({-10, 0}), json::array({-11, 1}),
                      json::array({-10, 2})};
  SolveOptions options;
  options.lkh_directory = LKH_REAL_DIR;
  options.timeout = 60.0;
  options.problem_type = "mtsp";
  options.vehicles = 2;
  options.params = {{"runs", 1}, {"max_trials", 50}, {"time_limit", 20}};
  auto result = solve_with_lkh(points, options);
  ASSERT_EQ(result["status"], "success") << result.dump();
  ASSERT_EQ(result["routes"].size(), 2u) << result.dump();
  std::set<int> visited;
  double sum = 0;
  for (const auto& route : result["routes"]) {
    auto stops = route["stop_indices"].get<std::vector<int>>();
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.front(), 0);
    visited.insert(stops.begin(), stops.end());
    sum += route["total_cost"].get<double>();
  }
  EXPECT_EQ(visited.size(), points.size());
  EXPECT_NEAR(result["total_distance"].get<double>(), sum, 1e-9);
}
