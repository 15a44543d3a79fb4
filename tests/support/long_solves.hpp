#pragma once
// Request bodies for /calculate_route that keep a solver busy far longer than any test
// waits, and a poster that sends one on a thread of its own, for tests of what happens to a
// solve under way.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "desktop_app/settings/method_settings_store.hpp"
#include "tests/support/test_support.hpp"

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

// Polls `condition` every 10 ms for up to `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Posts a /calculate_route body on a thread of its own with a client that gives up (and closes
// its connection) after `patience` seconds; the answer is read once it has come.
class Poster {
 public:
  Poster(const TestServer& server, nlohmann::json body, double patience = 120.0)
      : thread_([this, client = server.client(patience), body = std::move(body)] {
          auto res = client->Post("/calculate_route", body.dump(), "application/json");
          status_ = res ? res->status : 0;
          if (res) answer_ = nlohmann::json::parse(res->body, nullptr, false);
          done_ = true;
        }) {}
  ~Poster() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  int status() const { return status_; }                    // 0: the client gave up
  const nlohmann::json& answer() const { return answer_; }  // once done

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> status_{-1};
  nlohmann::json answer_;
  std::thread thread_;
};

}  // namespace circuva::test
