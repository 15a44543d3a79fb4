// Open routes on the closed-tour engine: the tour through the nodes plus the extra node, cut
// there, is the shortest path of every shape (free ends, a fixed start, a fixed end, both), for
// points, symmetric and asymmetric matrices, through the search and through Held and Karp's
// programme; against every path tried. Shapes the reduction cannot take are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "solvers/engine/held_karp.hpp"
#include "solvers/engine/route_shape.hpp"

namespace circuva::engine {
namespace {

using test_fixtures::random_matrix;
using test_fixtures::random_points;

// The first field, false, marks the route as open; unset ends are free.
RouteShape open_shape(std::optional<int> start, std::optional<int> end) { return {false, start, end}; }

// The path's own edges, summed here.
template <class Cost>
auto path_length(const std::vector<int>& path, Cost cost) {
  // The sum takes the cost's own type, so the helper serves integer costs and double distances
  // alike.
  decltype(cost(0, 0)) total = 0;
  // No closing edge is added: only consecutive pairs are summed, and an empty path gives 0.
  for (size_t k = 0; k + 1 < path.size(); ++k) total += cost(path[k], path[k + 1]);
  return total;
}

bool honours(const std::vector<int>& path, const RouteShape& shape) {
  // An unset end imposes nothing.
  return (!shape.start || path.front() == *shape.start) && (!shape.end || path.back() == *shape.end);
}

// The shortest path of the shape among all n! orders.
template <class Cost>
auto brute_force_path(int n, const RouteShape& shape, Cost cost) {
  // Starting from the sorted order lets next_permutation visit all n! orders once; 8 nodes give
  // 40320 and 9 give 362880.
  std::vector<int> path(n);
  std::iota(path.begin(), path.end(), 0);
  // Starts at the type's maximum, so any path of the shape replaces it.
  auto best = std::numeric_limits<decltype(cost(0, 0))>::max();
  do {
    if (honours(path, shape)) best = std::min(best, path_length(path, cost));
  } while (std::next_permutation(path.begin(), path.end()));
  return best;
}

struct ShapeCase {
  std::string name;
  Problem problem;
  std::optional<int> start, end;
};

std::vector<ShapeCase> shape_cases() {
  // Three kinds of problem with four shapes each give 12 cases.
  const Problem points = random_points(8, 11, Metric::EXACT_2D);
  const Problem symmetric = random_matrix(8, 12, true);
  const Problem asymmetric = random_matrix(8, 13, false);
  std::vector<ShapeCase> out;
  for (const auto& [kind, p] : {std::pair{"points", points}, {"symmetric", symmetric}, {"asymmetric", asymmetric}}) {
    out.push_back({std::string(kind) + " free ends", p, std::nullopt, std::nullopt});
    out.push_back({std::string(kind) + " start", p, 3, std::nullopt});
    out.push_back({std::string(kind) + " end", p, std::nullopt, 5});
    out.push_back({std::string(kind) + " start and end", p, 6, 1});
  }
  return out;
}

TEST(RouteShape, TheSearchOnTheExtraNodeFindsTheShortestPathOfEveryShape) {
  for (const ShapeCase& c : shape_cases()) {
    SCOPED_TRACE(c.name);
    const RouteShape shape = open_shape(c.start, c.end);
    const Problem& p = c.problem;
    const auto cost = [&p](int a, int b) { return p.cost(a, b); };
    const int64_t best = brute_force_path(p.n, shape, cost);
    const ShapedProblem shaped = open_route_problem(p, shape);
    // The reduction adds exactly one extra node.
    ASSERT_EQ(shaped.problem.n, p.n + 1);
    // The shaped problem must keep the input's symmetry.
    EXPECT_EQ(shaped.symmetric, p.is_symmetric());
    SearchParams sp;
    sp.runs = 3;
    const TourResult r = solve_tsp(shaped.problem, sp);
    // The tour is cut at the extra node and turned to the shape's fixed ends, using the symmetry
    // flag.
    const std::vector<int> path = open_route_from_tour(r.tour, shape, shaped.symmetric);
    ASSERT_TRUE(follows_shape(path, p.n, shape));
    EXPECT_EQ(path_length(path, cost), best);
    // route_cost must agree with the edge sum.
    EXPECT_EQ(route_cost(p, path, shape), best);
    // The tour pays the path and the extra node's edges every tour of the shape pays.
    EXPECT_EQ(r.cost, best + shaped.fixed_cost);
  }
}

TEST(RouteShape, HeldKarpOnTheExtraNodeFindsTheShortestPathOnExactDistances) {
  const Problem pts = random_points(9, 21, Metric::EXACT_2D);
  const int n = pts.n;
  // Real distances with no rounding: the Held-Karp path is compared within a relative 1e-9.
  std::vector<double> d(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) d[i * n + j] = std::hypot(pts.x[i] - pts.x[j], pts.y[i] - pts.y[j]);
  const auto cost = [&](int a, int b) { return d[a * n + b]; };
  // The last case fixes a start with a higher index than its end.
  const struct {
    const char* name;
    std::optional<int> start, end;
  } cases[] = {{"free ends", std::nullopt, std::nullopt},
               {"start", 0, std::nullopt},
               {"end", std::nullopt, 8},
               {"start and end", 2, 7},
               {"end before start", 7, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteShape shape = open_shape(c.start, c.end);
    const double best = brute_force_path(n, shape, cost);
    // Held-Karp runs on n + 1 nodes: the n points plus the extra node.
    const HeldKarpTour hk = held_karp_tour(n + 1, open_route_distances(n, d, shape));
    const std::vector<int> path = open_route_from_tour(hk.tour, shape);
    ASSERT_TRUE(follows_shape(path, n, shape));
    EXPECT_NEAR(path_length(path, cost), best, 1e-9 * best);
  }
}

TEST(RouteShape, ToursAreCutAtTheExtraNodeAndTurnedToTheirFixedEnds) {
  // In the tours below the highest index is the extra node; cutting {2, 4, 0, 3, 1} at 4 leaves 0,
  // 3, 1, 2, and a symmetric tour may be reversed to put a fixed end in place.
  const struct {
    const char* name;
    std::vector<int> tour;
    RouteShape shape;
    bool symmetric;
    std::vector<int> route;
  } cases[] = {
      {"free ends keep the tour's direction",
       {2, 4, 0, 3, 1},
       open_shape(std::nullopt, std::nullopt),
       true,
       {0, 3, 1, 2}},
      {"a fixed start comes first", {2, 4, 0, 3, 1}, open_shape(2, std::nullopt), true, {2, 1, 3, 0}},
      {"a fixed end comes last", {2, 4, 0, 3, 1}, open_shape(std::nullopt, 0), true, {2, 1, 3, 0}},
      {"both fixed ends", {1, 0, 3, 4, 2}, open_shape(3, 2), true, {3, 0, 1, 2}},
      {"an asymmetric tour keeps its direction", {2, 4, 0, 3, 1}, open_shape(0, std::nullopt), false, {0, 3, 1, 2}},
      {"a blocked start is moved to the front", {2, 4, 0, 3, 1}, open_shape(3, std::nullopt), true, {3, 0, 1, 2}},
      {"blocked ends are moved into place", {2, 4, 0, 3, 1}, open_shape(1, 3), false, {1, 0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An asymmetric tour is never reversed, because that would change its cost.
    EXPECT_EQ(open_route_from_tour(c.tour, c.shape, c.symmetric), c.route);
  }
  // tour_from rotates the tour to begin at the given node, keeping its direction.
  EXPECT_EQ(tour_from({3, 1, 0, 2}, 0), (std::vector<int>{0, 2, 3, 1}));
  // A tour of three entries that holds 3 is refused.
  EXPECT_THROW(open_route_from_tour({0, 1, 3}, open_shape(std::nullopt, std::nullopt)), std::invalid_argument);
}

TEST(RouteShape, ShapesTheReductionCannotTakeAreRefused) {
  const Problem p = random_points(6, 5);
  const struct {
    const char* name;
    RouteShape shape;
  } cases[] = {{"closed tour", RouteShape{true, 1, std::nullopt}},
               {"start equals end", open_shape(2, 2)},
               {"start out of range", open_shape(6, std::nullopt)},
               {"negative end", open_shape(std::nullopt, -1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cost-matrix reduction and the distance reduction must refuse the same shapes.
    EXPECT_THROW(open_route_problem(p, c.shape), std::invalid_argument);
    EXPECT_THROW(open_route_distances(p.n, std::vector<double>(p.n * p.n, 1.0), c.shape), std::invalid_argument);
  }
  const struct {
    const char* name;
    std::vector<int> route;
    RouteShape shape;
    bool follows;
  } routes[] = {{"a permutation", {1, 0, 2}, open_shape(std::nullopt, std::nullopt), true},
                {"a node twice", {1, 1, 2}, open_shape(std::nullopt, std::nullopt), false},
                {"too short", {1, 0}, open_shape(std::nullopt, std::nullopt), false},
                {"wrong start", {1, 0, 2}, open_shape(0, std::nullopt), false},
                {"wrong end", {1, 0, 2}, open_shape(std::nullopt, 0), false},
                {"a closed tour has no end", {1, 0, 2}, RouteShape{true, 1, 0}, true}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    // With n = 3 a route must hold each of 0..2 once; a closed shape ignores its end.
    EXPECT_EQ(follows_shape(r.route, 3, r.shape), r.follows);
  }
}

}  // namespace
}  // namespace circuva::engine
