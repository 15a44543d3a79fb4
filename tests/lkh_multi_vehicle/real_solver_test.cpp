// Our own LKH-3-compatible executable, driven for real through the one-call entry.
#include <cmath>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "lkh_multi_vehicle/runner.hpp"

using namespace circuva::lkh;
using nlohmann::json;

TEST(RealLkh, SolvesATinyAirTsp) {
  ASSERT_TRUE(std::filesystem::exists(std::string(LKH_REAL_DIR) + "/" + LKH_REAL_NAME));
  // Ten points on a circle, given in a scrambled order: the optimal tour is the circle.
  const int order[] = {0, 5, 2, 7, 9, 4, 1, 8, 3, 6};
  std::vector<json> points;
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

// Ten points 0.1 apart near x = 1,000,000: the problem file must carry more than seven
// significant digits for the solver to see them apart.
TEST(RealLkh, ExactCoordinatesFarFromTheOrigin) {
  const int order[] = {3, 8, 0, 6, 1, 9, 4, 7, 2, 5};
  ProblemSpec spec;
  for (int k : order) spec.points.push_back(Point::air(1e6 + 0.1 * k, 0.0));
  spec.air_edge_weight_type = "EXACT_2D";
  spec.max_trials = 50;
  spec.time_limit = 20;
  LKHRunner runner(LKH_REAL_DIR, LKH_REAL_NAME, 60.0, true, std::nullopt, HOST_IS_WINDOWS);
  LKHResult result = runner.run(spec);
  ASSERT_EQ(result.status, "success") << result.message.value_or("");
  EXPECT_NEAR(result.total_distance.value_or(0), 1.8, 1e-9);
}

TEST(RealLkh, SolvesATinyAirMtsp) {
  // A depot between two clusters: two vehicles, one per cluster.
  std::vector<json> points = {json::array({0, 0}),   json::array({10, 0}),  json::array({11, 1}), json::array({10, 2}),
                              json::array({-10, 0}), json::array({-11, 1}), json::array({-10, 2})};
  SolveOptions options;
  options.lkh_directory = LKH_REAL_DIR;
  options.timeout = 60.0;
  options.problem_type = "mtsp";
  options.vehicles = 2;
  options.params = {{"runs", 1}, {"max_trials", 50}, {"time_limit", 20}};
  auto result = solve_with_lkh(points, options);
  ASSERT_EQ(result["status"], "success") << result.dump();
  ASSERT_EQ(result["routes"].size(), 2u) << result.dump();
  // Every customer exactly once, every route from the depot, each route one whole cluster.
  std::vector<int> visits(points.size(), 0);
  std::set<std::set<int>> served_clusters;
  double sum = 0;
  for (const auto& route : result["routes"]) {
    auto stops = route["stop_indices"].get<std::vector<int>>();
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.front(), 0);
    for (size_t k = 1; k < stops.size(); ++k) {
      ASSERT_GE(stops[k], 1);
      ASSERT_LT(stops[k], static_cast<int>(points.size()));
      ++visits[static_cast<size_t>(stops[k])];
    }
    served_clusters.insert(std::set<int>(stops.begin() + 1, stops.end()));
    // The route's cost recomputed here: its closed cycle through the depot.
    double length = 0;
    for (size_t k = 0; k < stops.size(); ++k) {
      const auto& a = points[static_cast<size_t>(stops[k])];
      const auto& b = points[static_cast<size_t>(stops[(k + 1) % stops.size()])];
      length += std::hypot(a[0].get<double>() - b[0].get<double>(), a[1].get<double>() - b[1].get<double>());
    }
    EXPECT_NEAR(route["total_cost"].get<double>(), length, 1e-9);
    sum += length;
  }
  for (size_t i = 1; i < points.size(); ++i) EXPECT_EQ(visits[i], 1) << "point " << i;
  EXPECT_EQ(served_clusters, (std::set<std::set<int>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_NEAR(result["total_distance"].get<double>(), sum, 1e-9);

  // The tour file, on the depot and its copy as LKH-3 numbers them, read back as the same
  // routes in the same order, each starting at the depot.
  std::vector<std::vector<int>> pieces;
  for (int index : result["route_indices"].get<std::vector<int>>()) {
    if (index == 0) {
      pieces.push_back({0});
    } else {
      ASSERT_FALSE(pieces.empty()) << result.dump();
      pieces.back().push_back(index);
    }
  }
  std::vector<std::vector<int>> routes;
  for (const auto& route : result["routes"]) routes.push_back(route["stop_indices"].get<std::vector<int>>());
  EXPECT_EQ(pieces, routes);
}
