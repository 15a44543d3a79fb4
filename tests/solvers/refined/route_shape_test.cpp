// Open routes and fixed ends through the refined solver's library: every shape answers the
// shortest path of that shape (on the exact distances, checked against a dynamic programme over
// subsets written here), in both modes and on both the exact small-problem path and the search;
// progress lines carry the route as answered; a closed tour with a start is the same tour listed
// from there; malformed shapes are refused naming their field.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvers/refined/solve.hpp"

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

using Points = std::vector<std::vector<double>>;

// Deterministic for a given seed, with coordinates uniform in [-1000, 1000).
Points random_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> c(-1000, 1000);
  Points pts(n, std::vector<double>(2));
  for (auto& p : pts) p = {c(rng), c(rng)};
  return pts;
}

// Plain 2D Euclidean distance; every test in this file uses EXACT_2D points.
double dist(const Points& pts, int a, int b) { return std::hypot(pts[a][0] - pts[b][0], pts[a][1] - pts[b][1]); }

// Sums the consecutive edges. `closed` adds the edge from the last point back to the first, so the
// same route can be measured as a path or as a tour.
double route_length(const Points& pts, const std::vector<int>& route, bool closed) {
  double total = 0;
  for (size_t k = 0; k + 1 < route.size(); ++k) total += dist(pts, route[k], route[k + 1]);
  if (closed) total += dist(pts, route.back(), route.front());
  return total;
}

// The shortest path through every point, from `start` and to `end` where given: the shortest
// path ending at j through each subset, from every allowed first point.
double shortest_path(const Points& pts, std::optional<int> start, std::optional<int> end) {
  // `best[s * n + j]` holds the shortest path visiting exactly the point set `s` and ending at
  // `j`. Only the allowed first points start at 0: with start 0 and n = 3, only `best[1*3+0]` is
  // seeded. Each larger set is built from a smaller one, so ascending `s` sees every predecessor
  // first.
  const int n = static_cast<int>(pts.size());
  const size_t full = size_t{1} << n;
  constexpr double INF = std::numeric_limits<double>::infinity();
  // There are 2^n * n entries and about 2^n * n^2 steps. At the largest n used, 15, that is
  // 491,520 doubles, about 3.9 MB.
  std::vector<double> best(full * n, INF);
  for (int j = 0; j < n; ++j)
    if (!start || *start == j) best[(size_t{1} << j) * n + j] = 0;
  for (size_t s = 1; s < full; ++s)
    for (int j = 0; j < n; ++j) {
      const double here = best[s * n + j];
      if (here == INF) continue;
      for (int k = 0; k < n; ++k)
        if (!(s >> k & 1)) {
          double& next = best[(s | size_t{1} << k) * n + k];
          next = std::min(next, here + dist(pts, j, k));
        }
    }
  double out = INF;
  for (int j = 0; j < n; ++j)
    if (!end || *end == j) out = std::min(out, best[(full - 1) * n + j]);
  return out;
}

json request(const Points& pts, const char* mode, const json& shape, const json& runtime = json::object()) {
  json problem = {{"metric", "EXACT_2D"}, {"points", pts}};
  // A discarded value leaves route_shape out of the problem. A null shape is written as null, so
  // both forms can be tested.
  if (!shape.is_discarded()) problem["route_shape"] = shape;
  return {{"schema_version", 1},   {"job_id", "0123456789abcdef01234567"},
          {"problem", problem},    {"solver_mode", mode},
          {"profile", "balanced"}, {"runtime", runtime}};
}

json no_shape() { return json(json::value_t::discarded); }

// Missing ends are written as explicit nulls, not left out, so null is tested as "no fixed end".
json open_shape(std::optional<int> start, std::optional<int> end) {
  json s = {{"return_to_start", false}};
  s["start"] = start ? json(*start) : json(nullptr);
  s["end"] = end ? json(*end) : json(nullptr);
  return s;
}

// The answer's route: every point once, the fixed ends in place.
std::vector<int> checked_route(const json& answer, size_t n, std::optional<int> start, std::optional<int> end) {
  // `at` throws if the answer has no route, which fails the test.
  std::vector<int> route = answer.at("route_indices").get<std::vector<int>>();
  std::vector<int> sorted = route, all(n);
  std::sort(sorted.begin(), sorted.end());
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(sorted, all);
  // When the length is wrong, the mismatch above is already reported. Returning here keeps
  // `front()` and `back()` off an empty route.
  if (route.size() != n) return route;
  if (start) EXPECT_EQ(route.front(), *start);
  if (end) EXPECT_EQ(route.back(), *end);
  return route;
}

struct Ends {
  const char* name;
  std::optional<int> start, end;
};
// Indices 1, 2, 4 and 5 exist in every point set used with these ends, the smallest having 7
// points.
const Ends ENDS[] = {{"free ends", std::nullopt, std::nullopt},
                     {"start", 4, std::nullopt},
                     {"end", std::nullopt, 2},
                     {"start and end", 1, 5}};

TEST(RefinedRouteShape, OpenRoutesAreTheShortestPathsOfTheirShape) {
  // 7 and 11 points: the exact programme with the extra node; 12 and 15: the search.
  for (int n : {7, 11, 12, 15})
    for (const Ends& e : ENDS)
      for (const char* mode : {"refined", "hybrid_refined"}) {
        SCOPED_TRACE(std::to_string(n) + " points, " + e.name + ", " + mode);
        const Points pts = random_points(n, 100 + n);
        const json answer =
            circuva::refined::solve(request(pts, mode, open_shape(e.start, e.end)), SteadyClock::now(), nullptr);
        const std::vector<int> route = checked_route(answer, pts.size(), e.start, e.end);
        const double length = route_length(pts, route, false);
        const double optimum = shortest_path(pts, e.start, e.end);
        // Compared with the subset programme on the same exact distances, to a relative 1e-9.
        EXPECT_NEAR(length, optimum, 1e-9 * optimum);
        const auto scale = static_cast<double>(answer.at("scale").get<int64_t>());
        // The scaled cost must be the route length times the scale, rounded to the nearest
        // integer.
        EXPECT_EQ(answer.at("cost_scaled").get<int64_t>(), std::llround(length * scale));
        EXPECT_EQ(answer.at("return_to_start"), false);
        EXPECT_FALSE(answer.contains("lower_bound"));
        // The end reason separates the two paths: "exact" up to 11 points and "converged" above.
        EXPECT_EQ(answer.at("diagnostics").at("end_reason"), n <= 11 ? "exact" : "converged");
      }
}

TEST(RefinedRouteShape, ProgressLinesCarryTheRouteAsAnswered) {
  const Points pts = random_points(150, 7);
  // Each case gives a shape, the ends its route must keep and whether its cost is measured as a
  // closed tour. A shape holding only a start is closed.
  const struct {
    const char* name;
    json shape;
    std::optional<int> start, end;
    bool closed;
  } cases[] = {{"open, free ends", open_shape(std::nullopt, std::nullopt), std::nullopt, std::nullopt, false},
               {"open, start and end", open_shape(10, 120), 10, 120, false},
               {"open, end", open_shape(std::nullopt, 0), std::nullopt, 0, false},
               {"closed from a start", {{"start", 123}}, 123, std::nullopt, true}};
  for (const auto& c : cases)
    for (const char* mode : {"refined", "hybrid_refined"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      // Progress goes to a temporary file, which is rewound and read whole after the solve.
      std::FILE* progress = std::tmpfile();
      ASSERT_NE(progress, nullptr);
      const json answer = circuva::refined::solve(request(pts, mode, c.shape), SteadyClock::now(), nullptr, progress);
      const auto scale = static_cast<double>(answer.at("scale").get<int64_t>());
      std::rewind(progress);
      std::string text;
      for (int ch; (ch = std::fgetc(progress)) != EOF;) text += static_cast<char>(ch);
      std::fclose(progress);
      int tours = 0, bounds = 0;
      double last_cost = 0;
      size_t from = 0;
      // Splits the text on newlines; text after the last newline is not parsed.
      for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        const json line = json::parse(text.substr(from, at - from));
        if (line.at("progress") == "lower_bound") {
          ++bounds;
          continue;
        }
        last_cost = line.at("cost").get<double>();
        if (!line.contains("tour")) continue;
        ++tours;
        const std::vector<int> route = checked_route({{"route_indices", line.at("tour")}}, pts.size(), c.start, c.end);
        // Each carried tour must keep its ends and cost its own length, within one scaled unit.
        EXPECT_NEAR(line.at("cost").get<double>(), route_length(pts, route, c.closed), 1.0 / scale);
      }
      EXPECT_GT(tours, 0);
      // Compared exactly: the last improvement line's cost is the answer's scaled cost divided
      // back.
      EXPECT_EQ(last_cost, answer.at("cost_scaled").get<double>() / scale);
      checked_route(answer, pts.size(), c.start, c.end);
      EXPECT_EQ(answer.at("return_to_start"), c.closed);
      // The closed tour's bound does not hold for an open route: none is reported or answered.
      if (!c.closed) {
        EXPECT_EQ(bounds, 0);
        EXPECT_FALSE(answer.contains("lower_bound"));
      }
    }
}

TEST(RefinedRouteShape, AClosedTourWithAStartIsTheSameTourListedFromThere) {
  for (int n : {9, 60}) {
    const Points pts = random_points(n, 40 + n);
    // The unshaped solve gives the reference tour that each shaped answer is compared with.
    const json plain = circuva::refined::solve(request(pts, "refined", no_shape()), SteadyClock::now(), nullptr);
    const std::vector<int> tour = plain.at("route_indices").get<std::vector<int>>();
    const struct {
      const char* name;
      json shape;
      int start;
    } cases[] = {{"start", {{"start", 5}}, 5},
                 {"return_to_start and equal end", {{"return_to_start", true}, {"start", 3}, {"end", 3}}, 3}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(n) + " points, " + c.name);
      const json answer = circuva::refined::solve(request(pts, "refined", c.shape), SteadyClock::now(), nullptr);
      const std::vector<int> route = checked_route(answer, pts.size(), c.start, std::nullopt);
      std::vector<int> rotated = tour;
      // Rotates the reference tour so the start comes first. Starts 5 and 3 exist for both 9 and
      // 60 points, so `find` always hits.
      std::rotate(rotated.begin(), std::find(rotated.begin(), rotated.end(), c.start), rotated.end());
      EXPECT_EQ(route, rotated);
      // Listing the same tour from another point keeps its cost, and its lower bound stays
      // reported.
      EXPECT_EQ(answer.at("cost_scaled"), plain.at("cost_scaled"));
      EXPECT_EQ(answer.at("return_to_start"), true);
      EXPECT_TRUE(answer.contains("lower_bound"));
    }
  }
}

TEST(RefinedRouteShape, AnAbsentOrNullShapeAnswersAsBefore) {
  const Points pts = random_points(60, 3);
  const json absent = circuva::refined::solve(request(pts, "refined", no_shape()), SteadyClock::now(), nullptr);
  const json null = circuva::refined::solve(request(pts, "refined", nullptr), SteadyClock::now(), nullptr);
  // Neither form reports return_to_start; that key appears only when a shape is given.
  for (const json* a : {&absent, &null}) EXPECT_FALSE(a->contains("return_to_start"));
  EXPECT_EQ(absent.at("route_indices"), null.at("route_indices"));
  EXPECT_EQ(absent.at("cost_scaled"), null.at("cost_scaled"));
  std::vector<std::string> keys_absent, keys_null;
  for (auto it = absent.begin(); it != absent.end(); ++it) keys_absent.push_back(it.key());
  for (auto it = null.begin(); it != null.end(); ++it) keys_null.push_back(it.key());
  // Object keys iterate in sorted order, so this compares the two answers' key sets.
  EXPECT_EQ(keys_absent, keys_null);
}

TEST(RefinedRouteShape, MalformedShapesAreRefusedNamingTheirField) {
  const Points pts = random_points(10, 1);
  const struct {
    const char* name;
    json shape;
    const char* field;
    // Most cases use the shared 10-point set. A case needing more points sets its own count.
    int points = 10;
  } cases[] = {
      {"not an object", json::array({1}), "problem.route_shape"},
      {"unknown key", {{"begin", 1}}, "problem.route_shape.begin"},
      {"return_to_start not a boolean", {{"return_to_start", "no"}}, "problem.route_shape.return_to_start"},
      {"return_to_start null", {{"return_to_start", nullptr}}, "problem.route_shape.return_to_start"},
      {"start a fraction", {{"start", 1.5}}, "problem.route_shape.start"},
      {"start a string", {{"start", "1"}}, "problem.route_shape.start"},
      {"start a boolean", {{"start", true}}, "problem.route_shape.start"},
      {"start negative", {{"start", -1}}, "problem.route_shape.start"},
      {"start past the points", {{"start", 10}}, "problem.route_shape.start"},
      {"start huge", {{"start", 18446744073709551615ULL}}, "problem.route_shape.start"},
      {"end past the points", open_shape(std::nullopt, 12), "problem.route_shape.end"},
      {"closed tour ending elsewhere", {{"start", 1}, {"end", 2}}, "problem.route_shape.end"},
      {"closed tour with only an end", {{"end", 2}}, "problem.route_shape.end"},
      {"open route ending at its start", open_shape(4, 4), "problem.route_shape.end"},
      {"open route too large", open_shape(std::nullopt, std::nullopt), "problem.route_shape", 5001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the 5001-point case, a fresh random set from seed 2 replaces the shared points.
    const Points p = c.points == 10 ? pts : random_points(c.points, 2);
    try {
      circuva::refined::solve(request(p, "refined", c.shape), SteadyClock::now(), nullptr);
      // A solve that returns normally is a failure. An exception of another type escapes the catch
      // and also fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const circuva::refined::ProtocolError& e) {
      EXPECT_EQ(e.code, "invalid_input");
      EXPECT_EQ(e.field, c.field);
    }
  }
}

}  // namespace
