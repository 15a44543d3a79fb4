// The planner's LKH driver running our executable: road (asymmetric) TSP against the exact
// optimum, road mTSP with a size limit, and an air TSP that asks for the candidate file.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "lkh_multi_vehicle/runner.hpp"

using namespace circuva::lkh;
using nlohmann::json;

namespace {

// Fills only the off-diagonal entries, each drawn independently, so m[i][j] and m[j][i] differ and
// the instance is asymmetric; the diagonal stays 0.
DistanceMatrix random_road(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> km(0.5, 40.0);
  DistanceMatrix m(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j) m[i][j] = std::round(km(rng) * 1000) / 1000;  // whole metres, as OSRM gives
  return m;
}

// One lat/lon object per matrix row, 0.01 degrees apart in latitude at a fixed longitude.
std::vector<json> road_points(int n) {
  std::vector<json> p;
  for (int i = 0; i < n; ++i) p.push_back(json{{"lat", 50.0 + i * 0.01}, {"lon", 8.0}});
  return p;
}

// Sums the edges of idx as a closed tour, including the one from the last entry back to the first,
// in the matrix's direction of travel; an empty idx gives 0.
double closed(const DistanceMatrix& m, const std::vector<int>& idx) {
  double s = 0;
  for (size_t k = 0; k < idx.size(); ++k) s += m[idx[k]][idx[(k + 1) % idx.size()]];
  return s;
}

SolveOptions real_options() {
  SolveOptions o;
  o.lkh_directory = LKH_REAL_DIR;
  o.timeout = 60.0;
  return o;
}

TEST(DriverRoundTrip, RoadTspReachesTheExactOptimum) {
  const int n = 8;
  DistanceMatrix m = random_road(n, 21);
  // Exhaustive optimum over tours starting at point 0.
  std::vector<int> perm(n - 1);
  std::iota(perm.begin(), perm.end(), 1);
  double best = 1e18;
  do {
    std::vector<int> t{0};
    t.insert(t.end(), perm.begin(), perm.end());
    best = std::min(best, closed(m, t));
  } while (std::next_permutation(perm.begin(), perm.end()));

  SolveOptions o = real_options();
  o.distance_type = "road";
  o.distance_matrix = m;
  // One run with one trial per point.
  o.params = {{"runs", 1}, {"max_trials", n}};
  auto r = solve_with_lkh(road_points(n), o);
  ASSERT_EQ(r["status"], "success") << r.dump();
  auto idx = r["route_indices"].get<std::vector<int>>();
  // Only counts distinct indices: n of them means every point appears in the route.
  ASSERT_EQ(std::set<int>(idx.begin(), idx.end()).size(), static_cast<size_t>(n));
  EXPECT_NEAR(closed(m, idx), best, 1e-6);
  EXPECT_NEAR(r["total_distance"].get<double>(), best, 1e-6);
}

TEST(DriverRoundTrip, RoadMtspServesEveryPointOnceWithinLimits) {
  const int n = 25, vehicles = 3;
  DistanceMatrix m = random_road(n, 5);
  for (const char* objective : {"MINSUM", "MINMAX", "MINMAX_SIZE"}) {
    SCOPED_TRACE(objective);
    SolveOptions o = real_options();
    o.problem_type = "mtsp";
    o.distance_type = "road";
    o.distance_matrix = m;
    o.vehicles = vehicles;
    o.mtsp_objective = objective;
    o.depot_index = 4;
    // Each route must carry 5 to 12 stops besides its first, which the checks below test on every
    // objective.
    o.params = {{"runs", 1}, {"max_trials", 10}, {"mtsp_min_size", 5}, {"mtsp_max_size", 12}};
    auto r = solve_with_lkh(road_points(n), o);
    ASSERT_EQ(r["status"], "success") << r.dump();
    ASSERT_EQ(r["routes"].size(), static_cast<size_t>(vehicles)) << r.dump();
    std::vector<int> seen(n, 0);
    // Each route must start at index 3, and its recorded cost is compared with its closed length,
    // so the return leg counts.
    for (const auto& route : r["routes"]) {
      auto stops = route["stop_indices"].get<std::vector<int>>();
      ASSERT_FALSE(stops.empty());
      EXPECT_EQ(stops.front(), 3);
      EXPECT_GE(stops.size() - 1, 5u);
      EXPECT_LE(stops.size() - 1, 12u);
      // Skips the first stop of each route, so that every other point counts once per visit;
      // below, index 3 must have no such visit and each other point exactly one.
      for (size_t k = 1; k < stops.size(); ++k) ++seen[stops[k]];
      EXPECT_NEAR(route["total_cost"].get<double>(), closed(m, stops), 1e-6);
    }
    for (int v = 0; v < n; ++v) EXPECT_EQ(seen[v], v == 3 ? 0 : 1) << v;
  }
}

TEST(DriverRoundTrip, AirTspReturnsTheCandidateSet) {
  std::vector<json> points;
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> c(0, 1000);
  for (int i = 0; i < 30; ++i) points.push_back(json::array({c(rng), c(rng)}));
  SolveOptions o = real_options();
  o.params = {{"runs", 1},
              {"max_trials", 5},
              {"candidate_set_type", "delaunay"},
              {"max_candidates", 5},
              {"write_candidate_file", true},
              {"candidate_file_name", "cands.txt"}};
  auto r = solve_with_lkh(points, o);
  ASSERT_EQ(r["status"], "success") << r.dump();
  ASSERT_TRUE(r.contains("candidate_edges")) << r.dump();
  // One candidate list per input point, each non-empty and never naming the point itself.
  auto edges = r["candidate_edges"].get<std::vector<std::vector<int>>>();
  ASSERT_EQ(edges.size(), points.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    EXPECT_FALSE(edges[i].empty()) << i;
    for (int j : edges[i]) EXPECT_NE(j, static_cast<int>(i));
  }
}

}  // namespace
