// The route's shape as a request names it, and the dummy node that turns an open route into a
// closed tour: the shortest tour through the dummy, cut there, is the shortest path of the shape.
#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/route/route_shape.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;

// A request body and its expected outcome: when refusal is null, read_route_shape must accept it
// and give these fields; otherwise it must throw RouteShapeError with a message starting with
// refusal. The expected start and end are unique-point indices, not posted ones.
struct ShapeCase {
  const char* name;
  json body;
  bool several_vehicles;
  // Expected shape (unique indices), or the start of the refusal.
  bool return_to_start;
  std::optional<std::size_t> start, end;
  const char* refusal;
};

// Posted points 0..5; posted 4 repeats posted 1, so both are unique point 1.
const std::vector<std::size_t> POSTED_UNIQUE = {0, 1, 2, 3, 1, 4};

// Taken case by case: "2" as a string and 2.0 are read as indices, while 1.5, true, -1 and 6 are
// refused. Posted 5 becomes unique 4 and posted 4 becomes unique 1, so posted 1 and 4 name the
// same point.
TEST(ReadRouteShape, ReadsValidShapesAndRefusesTheRestInWords) {
  const ShapeCase cases[] = {
      {"absent", json::object(), false, true, {}, {}, nullptr},
      {"nulls", {{"return_to_start", nullptr}, {"start_index", nullptr}}, false, true, {}, {}, nullptr},
      {"closed start", {{"start_index", 3}}, false, true, 3, {}, nullptr},
      {"closed end equal to start", {{"start_index", 2}, {"end_index", "2"}}, false, true, 2, {}, nullptr},
      {"open free", {{"return_to_start", false}}, false, false, {}, {}, nullptr},
      {"open a to b", {{"return_to_start", false}, {"start_index", 0}, {"end_index", 5}}, false, false, 0, 4, nullptr},
      {"duplicate is the point", {{"return_to_start", false}, {"end_index", 4}}, false, false, {}, 1, nullptr},
      {"whole real", {{"return_to_start", false}, {"start_index", 2.0}}, false, false, 2, {}, nullptr},
      {"open mtsp", {{"return_to_start", false}}, true, false, {}, {}, nullptr},
      {"not a boolean", {{"return_to_start", "no"}}, false, true, {}, {}, "return_to_start must be true or false"},
      {"fraction", {{"start_index", 1.5}}, false, true, {}, {}, "start_index must be the index"},
      {"out of range", {{"start_index", 6}}, false, true, {}, {}, "start_index must be the index"},
      {"negative", {{"end_index", -1}, {"return_to_start", false}}, false, true, {}, {}, "end_index must be the index"},
      {"flag as index", {{"start_index", true}}, false, true, {}, {}, "start_index must be the index"},
      {"closed end alone", {{"end_index", 2}}, false, true, {}, {}, "end_index needs an open route"},
      {"open same point",
       {{"return_to_start", false}, {"start_index", 1}, {"end_index", 4}},
       false,
       true,
       {},
       {},
       "start_index and end_index name the same point"},
      {"ends with vehicles", {{"start_index", 0}}, true, true, {}, {}, "start_index and end_index are not used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal) {
      try {
        read_route_shape(c.body, POSTED_UNIQUE, c.several_vehicles);
        // Reached only when no exception was thrown, so a case that should have been refused fails
        // here.
        ADD_FAILURE() << "not refused";
      } catch (const RouteShapeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
      }
      continue;
    }
    const RouteShape shape = read_route_shape(c.body, POSTED_UNIQUE, c.several_vehicles);
    EXPECT_EQ(shape.return_to_start, c.return_to_start);
    EXPECT_EQ(shape.start, c.start);
    EXPECT_EQ(shape.end, c.end);
    // sent follows whether the body has any key at all, so the "nulls" case counts as sent even
    // though every value is null.
    EXPECT_EQ(shape.sent, !c.body.empty());
  }
}

// The open length read from row to column, with no closing edge.
double path_length(const lkh::DistanceMatrix& m, const std::vector<int>& path) {
  double total = 0;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) total += m[path[k]][path[k + 1]];
  return total;
}

// The shortest path of the shape, by trying every order.
double best_path(const lkh::DistanceMatrix& m, const RouteShape& shape) {
  std::vector<int> order(m.size());
  std::iota(order.begin(), order.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  do {
    if (keeps_shape(order, shape)) best = std::min(best, path_length(m, order));
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// The shortest closed tour through every node (node 0 first), by trying every order.
std::vector<int> best_tour(const lkh::DistanceMatrix& m) {
  std::vector<int> order(m.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<int> best;
  double best_length = std::numeric_limits<double>::infinity();
  do {
    const double length = path_length(m, order) + m[order.back()][order.front()];
    if (length < best_length) best_length = length, best = order;
  } while (std::next_permutation(order.begin() + 1, order.end()));
  return best;
}

// Costs are rounded to whole numbers, so lengths add up exactly and EXPECT_DOUBLE_EQ holds. The
// symmetric case copies m[j][i] from rows already filled, since j < i. With the dummy there are
// seven nodes, and the tour cut at the dummy must match the best path of each of the five end
// pairs.
TEST(OpenRouteByDummyNode, ShortestTourThroughTheDummyIsTheShortestPathOfEveryShape) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> cost(1, 100);
  const std::size_t n = 6;
  for (bool symmetric : {true, false}) {
    for (int instance = 0; instance < 3; ++instance) {
      lkh::DistanceMatrix m(n, std::vector<double>(n, 0));
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          if (i != j) m[i][j] = symmetric && j < i ? m[j][i] : std::round(cost(rng));
      const std::optional<std::size_t> none;
      const std::pair<std::optional<std::size_t>, std::optional<std::size_t>> ends[] = {
          {none, none}, {2, none}, {none, 4}, {1, 5}, {5, 0}};
      for (const auto& [start, end] : ends) {
        SCOPED_TRACE(testing::Message() << "symmetric " << symmetric << " instance " << instance << " start "
                                        << start.value_or(99) << " end " << end.value_or(99));
        RouteShape shape;
        shape.return_to_start = false;
        shape.start = start;
        shape.end = end;
        const lkh::DistanceMatrix with_dummy = matrix_with_dummy(m, shape, symmetric);
        ASSERT_EQ(with_dummy.size(), n + 1);
        const std::vector<int> path = path_from_dummy_tour(best_tour(with_dummy), n, shape, symmetric);
        ASSERT_EQ(path.size(), n);
        EXPECT_TRUE(keeps_shape(path, shape));
        EXPECT_DOUBLE_EQ(path_length(m, path), best_path(m, shape));
      }
    }
  }
}

TEST(OpenRouteByDummyNode, ToursThatAreNoToursOrBreakTheShapeAreRefused) {
  RouteShape shape;
  shape.return_to_start = false;
  shape.start = 0;
  // With n = 3 the dummy is node 3; {0, 1, 2} has no dummy and {0, 1, 1, 3} repeats node 1, so
  // neither is a tour.
  EXPECT_THROW(path_from_dummy_tour({0, 1, 2}, 3, shape, true), std::invalid_argument);        // no dummy
  EXPECT_THROW(path_from_dummy_tour({0, 1, 1, 3}, 3, shape, true), std::invalid_argument);     // repeated
  // With the asymmetric flag a tour cannot be read backwards, so this cut at the dummy gives 2
  // then 0, and the path does not start at 0.
  EXPECT_THROW(path_from_dummy_tour({0, 1, 3, 2}, 3, shape, false), std::invalid_argument);    // 0 not first
  // Cut at the dummy, the tour gives 2, 1, 0; because the symmetric flag allows reading it the
  // other way, the path is reversed so that it starts at the fixed start 0.
  EXPECT_EQ(path_from_dummy_tour({3, 2, 1, 0}, 3, shape, true), (std::vector<int>{0, 1, 2}));  // turned round
  // The rotation keeps the cyclic order and only moves 0 to the front.
  EXPECT_EQ(rotated_to({4, 2, 0, 1}, 0), (std::vector<int>{0, 1, 4, 2}));
}

}  // namespace
}  // namespace circuva::app
