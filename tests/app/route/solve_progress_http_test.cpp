// Long solves watched and stopped through the real server with both real solvers: a solve
// named by a request_id reports its progress while it runs, a stop ends it with the best tour
// so far, a queued solve says where it waits, and an air tour's answer carries a proven bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "tests/support/long_solves.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json progress_of(const TestServer& server, const std::string& id, bool tour = false) {
  auto res = server.get("/api/solve/" + id + (tour ? "?tour=1" : ""));
  if (!res || res->status != 200) return json();
  return json::parse(res->body);
}

double route_length(const json& route) {
  double length = 0;
  for (size_t k = 1; k < route.size(); ++k) {
    length += std::hypot(route[k]["x"].get<double>() - route[k - 1]["x"].get<double>(),
                         route[k]["y"].get<double>() - route[k - 1]["y"].get<double>());
  }
  return length;
}

struct LongSolve {
  const char* name;
  json (*body)();
};

void PrintTo(const LongSolve& solve, std::ostream* out) { *out << solve.name; }

class WatchedSolve : public ::testing::TestWithParam<LongSolve> {};

TEST_P(WatchedSolve, ImprovesWhileWatchedAndAStopAnswersTheBestTourSoFar) {
  TestServer server;
  const std::string id = std::string("watch-") + GetParam().name;
  json body = GetParam().body();
  body["request_id"] = id;
  const size_t n = body["points"].size();
  Poster poster(server, body);

  json progress;
  ASSERT_TRUE(eventually(
      [&] {
        progress = progress_of(server, id, true);
        return progress.is_object() && progress["improvements"].get<int>() >= 1 && progress["best_tour"].is_array();
      },
      20s))
      << progress.dump();
  EXPECT_EQ(progress["state"], "running");
  EXPECT_EQ(progress["method"], body["method"]);
  EXPECT_GT(progress["elapsed_seconds"].get<double>(), 0.0);
  // The best tour so far visits every point once.
  std::vector<int> tour = progress["best_tour"].get<std::vector<int>>();
  std::sort(tour.begin(), tour.end());
  for (size_t k = 0; k < n; ++k) ASSERT_EQ(tour[k], static_cast<int>(k)) << "not a tour of the points";

  const auto asked = Clock::now();
  const json last = progress_of(server, id);
  auto stopped = server.post_json("/api/solve/" + id + "/stop", json::object());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  ASSERT_TRUE(eventually([&] { return poster.done(); }, 3s)) << "no answer within seconds of the stop";
  EXPECT_LT(Clock::now() - asked, 2500ms);
  ASSERT_EQ(poster.status(), 200) << poster.answer().dump();
  const json& answer = poster.answer();
  EXPECT_EQ(answer["stopped_early"], true);
  ASSERT_EQ(answer["route"].size(), n + 1);
  // The answer is the best tour so far: no longer than the last progress reported (which the
  // solvers give in their own rounding of the distances; the refined total is rounded too).
  const double total = answer["total_distance"].get<double>();
  EXPECT_NEAR(route_length(answer["route"]), total, total * 1e-9);
  EXPECT_LE(total, last["best_length"].get<double>() * (1 + 1e-3));

  const json done = progress_of(server, id);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["stop_requested"], true);
}

INSTANTIATE_TEST_SUITE_P(BothSolvers, WatchedSolve,
                         ::testing::Values(LongSolve{"Lkh", long_lkh_body}, LongSolve{"Refined", long_refined_body}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SolveProgressRoutes, RequestIdsAreCheckedAndUnknownOnesAnswered404) {
  TestServer server;
  const json points = random_plane_points(8);
  const struct {
    json id;
    int status;
  } cases[] = {
      {"short", 400}, {std::string(65, 'a'), 400}, {"has space 1", 400},        {"slash/slash", 400}, {12345678, 400},
      {nullptr, 400}, {"ok_id-123", 200},          {std::string(64, 'Z'), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    auto res =
        server.post_json("/calculate_route", {{"method", "LKH-3.0.10"}, {"points", points}, {"request_id", c.id}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 400) {
      EXPECT_EQ(json_body(res)["message"],
                "Invalid parameter value: request_id must be 8 to 64 characters of A-Z, a-z, 0-9, _ and -");
    }
  }
  // A finished solve stays readable, and may be named again.
  EXPECT_EQ(progress_of(server, "ok_id-123")["state"], "done");
  auto again =
      server.post_json("/calculate_route", {{"method", "LKH-3.0.10"}, {"points", points}, {"request_id", "ok_id-123"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  for (const char* path : {"/api/solve/never-seen-1", "/api/solve/never-seen-1/stop"}) {
    SCOPED_TRACE(path);
    auto res = std::string(path).ends_with("stop") ? server.post_json(path, json::object()) : server.get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(json_body(res)["message"], "No solve with request_id never-seen-1 is known.");
  }
}

TEST(SolveProgressRoutes, ARunningIdIsRefusedAndAQueuedSolveSaysItsPlace) {
  TestServer::Options options;
  options.env = {{"TSP_DESKTOP_MAX_SOLVES", "1"}};
  TestServer server(options);
  json first = long_lkh_body();
  first["request_id"] = "first-solve";
  Poster running(server, first);
  ASSERT_TRUE(eventually([&] { return progress_of(server, "first-solve")["state"] == "running"; }, 5s));

  auto twice = server.post_json("/calculate_route", first);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 409);
  EXPECT_EQ(json_body(twice)["message"], "A solve with request_id first-solve is already running.");

  Poster waiting(server,
                 {{"method", "LKH-3.0.10"}, {"points", random_plane_points(12)}, {"request_id", "second-solve"}});
  json queued;
  ASSERT_TRUE(eventually(
      [&] {
        queued = progress_of(server, "second-solve");
        return queued.is_object() && queued.contains("queue_place");
      },
      5s));
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["queue_place"], 1);
  EXPECT_EQ(queued["elapsed_seconds"], 0.0);

  server.post_json("/api/solve/first-solve/stop", json::object());
  running.join();
  waiting.join();
  EXPECT_EQ(running.status(), 200);
  EXPECT_EQ(waiting.status(), 200);
  EXPECT_FALSE(waiting.answer().contains("stopped_early")) << "only the stopped solve says so";
}

// The shortest tour by dynamic programming over subsets (n at most 13).
double optimal_tour_length(const json& points) {
  const int n = static_cast<int>(points.size());
  auto d = [&](int i, int j) {
    return std::hypot(points[i]["x"].get<double>() - points[j]["x"].get<double>(),
                      points[i]["y"].get<double>() - points[j]["y"].get<double>());
  };
  const double INF = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> best(1u << n, std::vector<double>(n, INF));
  best[1][0] = 0;
  for (unsigned set = 1; set < (1u << n); set += 2) {
    for (int last = 0; last < n; ++last) {
      if (best[set][last] == INF) continue;
      for (int next = 1; next < n; ++next) {
        if (set & (1u << next)) continue;
        double& to = best[set | (1u << next)][next];
        to = std::min(to, best[set][last] + d(last, next));
      }
    }
  }
  double shortest = INF;
  for (int last = 1; last < n; ++last) shortest = std::min(shortest, best[(1u << n) - 1][last] + d(last, 0));
  return shortest;
}

TEST(ProvenBound, AirToursCarryABoundBelowTheOptimumAndTheGapToIt) {
  TestServer server;
  for (const char* method : {"LKH-3.0.10", "Veranto Refined"}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(method) + " seed " + std::to_string(seed));
      const json points = random_plane_points(12, seed);
      auto res = server.post_json("/calculate_route", {{"method", method}, {"points", points}});
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      const json answer = json_body(res);
      ASSERT_TRUE(answer.contains("lower_bound")) << answer.dump();
      const double bound = answer["lower_bound"].get<double>();
      const double total = answer["total_distance"].get<double>();
      EXPECT_GT(bound, 0.0);
      EXPECT_LE(bound, optimal_tour_length(points) + 1e-6);
      EXPECT_NEAR(answer["gap_percent"].get<double>(), 100.0 * (total - bound) / bound, 1e-9);
      EXPECT_FALSE(answer.contains("stopped_early"));
    }
  }
  // No bound where none is proven: several vehicles.
  auto mtsp = server.post_json(
      "/calculate_route",
      {{"method", "LKH-3.0.10"}, {"points", random_plane_points(12)}, {"problem_type", "mtsp"}, {"vehicles", 2}});
  ASSERT_TRUE(mtsp);
  ASSERT_EQ(mtsp->status, 200) << mtsp->body;
  EXPECT_FALSE(json_body(mtsp).contains("lower_bound"));
}

}  // namespace
}  // namespace circuva::test
