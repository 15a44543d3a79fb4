#pragma once
// Request bodies for /calculate_route that keep a solver busy far longer than any test
// waits, for tests of what happens to a solve under way.

#include <nlohmann/json.hpp>

#include <random>

#include "desktop_app/settings/method_settings_store.hpp"

namespace circuva::test {

// n points spread uniformly over a 10,000 by 10,000 square, the same ones for the same seed.
inline nlohmann::json random_plane_points(int n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coordinate(0.0, 10000.0);
  nlohmann::json points = nlohmann::json::array();
  for (int i = 0; i < n; ++i) points.push_back({{"x", coordinate(rng)}, {"y", coordinate(rng)}});
  return points;
}

// 3,000 points with 20 runs of up to a million trials: minutes of work for LKH.
inline nlohmann::json long_lkh_body() {
  return {{"method", "LKH-3.0.10"}, {"points", random_plane_points(3000)}, {"runs", 20}, {"maxTrials", 1000000}};
}

// 3,000 points with a budget of two minutes for the refined solver.
inline nlohmann::json long_refined_body() {
  nlohmann::json settings = settings::DEFAULT_SETTINGS();
  settings["veranto_refined"]["runtime"]["max_seconds"] = 120;
  return {
      {"method", "Veranto Refined"}, {"points", random_plane_points(3000)}, {"versioned_method_settings", settings}};
}

}  // namespace circuva::test
