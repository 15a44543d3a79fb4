/*
 * Tests LKHOutputParser's readers for tour, candidate and mTSP result files, its tour splitter,
 * and tour_fault. Most inputs are fixtures under LKH_FIXTURE_DIR; the depot-copy test writes its
 * own tour file into a temporary directory named after the process. Points come from points(n), so
 * each expected index can be checked against the point at that index.
 */
#include "lkh_multi_vehicle/output_parser.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace circuva::lkh;
using nlohmann::json;

namespace {

std::string fixture(const char* name) { return std::string(LKH_FIXTURE_DIR) + "/" + name; }

// Point i is geo(i, -i), which is different for every index, so comparing points confirms which
// index was chosen.
PointList points(int n) {
  PointList p;
  for (int i = 0; i < n; ++i) p.push_back(Point::geo(i, -i));
  return p;
}

std::vector<int> indices_of(const VehicleRoute& r) { return r.stop_indices; }

}  // namespace

TEST(ParseTourFile, ReadsIdsAndLength) {
  PointList pts = points(3);
  TourFileResult t = LKHOutputParser::parse_tour_file(fixture("tour_basic.tour"), pts);
  // The indices are 0-based, and the points follow those indices in the same order.
  EXPECT_EQ(t.indices, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(t.points, (PointList{pts[0], pts[2], pts[1]}));
  EXPECT_EQ(t.length, 2345.0);
}

TEST(ParseTourFile, ToleratesMalformedLinesAndCrLf) {
  // 7 is beyond five points, "abc" and "0" are dropped, the last valid length wins, and
  // nothing after -1 is read.
  TourFileResult t = LKHOutputParser::parse_tour_file(fixture("tour_messy.tour"), points(5));
  EXPECT_EQ(t.indices, (std::vector<int>{1, 0}));
  EXPECT_EQ(t.length, 17.0);

  // Without a tour section no indices are read, but the length still is.
  t = LKHOutputParser::parse_tour_file(fixture("tour_no_section.tour"), points(3));
  EXPECT_TRUE(t.indices.empty());
  EXPECT_EQ(t.length, 5.0);

  t = LKHOutputParser::parse_tour_file(fixture("tour_mtsp.tour"), points(5));
  // Without depot or vehicle arguments the mTSP tour is kept as written.
  EXPECT_EQ(t.indices, (std::vector<int>{0, 1, 2, 0, 3, 4}));  // the depot stays repeated

  // A missing tour file throws, while the candidate and mTSP readers below return empty results
  // instead.
  EXPECT_THROW(LKHOutputParser::parse_tour_file(fixture("no_such.tour"), points(3)), std::runtime_error);
}

// LKH-3 solves an mTSP with m vehicles on n + m - 1 nodes; its tour names the depot's copies
// n+1..n+m-1, read as the depot. Four points here, so with three vehicles 5 and 6 are copies.
TEST(ParseTourFile, DepotCopiesOfAnMtspTour) {
  // In each case ids are 1-based file ids, indices are the expected 0-based output, and fault is
  // the expected tour_fault text, or nullopt when the tour is sound.
  struct Case {
    const char* name;
    const char* ids;  // the tour section, one id a line
    std::optional<int> depot;
    int64_t vehicles;
    std::vector<int> indices;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {"copies", "1 2 5 3 6 4", 0, 3, {0, 1, 0, 2, 0, 3}, std::nullopt},
      {"copies of another depot", "3 1 5 2 4", 2, 2, {2, 0, 2, 1, 3}, std::nullopt},
      {"empty route between copies", "1 2 5 6 3 4", 0, 3, {0, 1, 0, 0, 2, 3}, std::nullopt},
      {"copy ending the tour", "1 2 3 5 4 6", 0, 3, {0, 1, 2, 0, 3, 0}, std::nullopt},
      {"depot id repeated instead", "1 2 1 3 1 4", 0, 3, {0, 1, 0, 2, 0, 3}, std::nullopt},
      {"copy listed twice",
       "1 2 5 3 5 4",
       0,
       3,
       {0, 1, 0, 2, 0, 3},
       "node id 5, a copy of the depot, is listed 2 times"},
      {"id above the copies", "1 2 5 3 7 4", 0, 3, {0, 1, 0, 2, 3}, "node id 7 lies outside 1..6"},
      {"customer twice", "1 2 5 2 6 3 4", 0, 3, {0, 1, 0, 1, 0, 2, 3}, "node 2 is visited 2 times"},
      {"customer missing", "1 2 5 6 4", 0, 3, {0, 1, 0, 0, 3}, "node 3 is missing"},
      {"one vehicle has no copies", "1 2 3 4 5", 0, 1, {0, 1, 2, 3}, "node id 5 lies outside 1..4"},
      {"tsp has no copies", "1 2 3 4 5", std::nullopt, 3, {0, 1, 2, 3}, "node id 5 lies outside 1..4"},
  };
  // The process id in the name keeps concurrently running test processes from sharing a file.
  const auto dir = std::filesystem::temp_directory_path() / ("circuva_tours_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const PointList pts = points(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "NAME : p\nTYPE : TOUR\nTOUR_SECTION\n";
    // Each space becomes a newline, so every id sits on a line of its own.
    for (char ch : std::string(c.ids)) text += ch == ' ' ? '\n' : ch;
    std::ofstream(dir / "t.tour") << text << "\n-1\nEOF\n";
    // For "copies", with 4 points and 3 vehicles, ids 5 and 6 map to depot 0: 1 2 5 3 6 4 gives
    // 0,1,0,2,0,3.
    TourFileResult t = LKHOutputParser::parse_tour_file((dir / "t.tour").string(), pts, c.depot, c.vehicles);
    EXPECT_EQ(t.indices, c.indices);
    ASSERT_EQ(t.points.size(), t.indices.size());
    for (size_t k = 0; k < t.indices.size(); ++k) EXPECT_EQ(t.points[k], pts[static_cast<size_t>(t.indices[k])]);
    // An id above the allowed range is dropped from the indices but still reported, as "id above
    // the copies" shows: 7 is missing from the indices while the fault names it.
    EXPECT_EQ(tour_fault(t, 4, c.depot), c.fault);
  }
  std::filesystem::remove_all(dir);
}

TEST(ParseCandidateFile, RowsWidthsAndSkips) {
  struct Case {
    const char* file;
    int64_t n;
    std::optional<int64_t> width;
    std::vector<std::vector<int>> rows;
    std::vector<std::vector<int64_t>> alpha;
  };
  // A missing width, 0 or a negative width all leave rows whole; width 1 keeps only the first
  // candidate and its alpha. A missing file still gives n empty rows, and n = 0 gives none.
  const Case cases[] = {
      {"candidates_basic.txt", 3, std::nullopt, {{1, 2}, {0}, {}}, {{10, 20}, {5}, {}}},
      {"candidates_basic.txt", 3, 1, {{1}, {0}, {}}, {{10}, {5}, {}}},
      {"candidates_basic.txt", 3, 0, {{1, 2}, {0}, {}}, {{10, 20}, {5}, {}}},
      {"candidates_basic.txt", 3, -2, {{1, 2}, {0}, {}}, {{10, 20}, {5}, {}}},
      // Self pair and repeated node skipped, the count then used up; a broken pair ends a
      // line; lines after -1 are never read.
      {"candidates_messy.txt", 3, std::nullopt, {{1}, {}, {0}}, {{10}, {}, {4}}},
      {"candidates_wrong_dim.txt", 3, std::nullopt, {{}, {}, {}}, {{}, {}, {}}},
      {"missing.txt", 2, std::nullopt, {{}, {}}, {{}, {}}},
      {"candidates_basic.txt", 0, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " n=" + std::to_string(c.n));
    CandidateRows r = LKHOutputParser::parse_candidate_file(fixture(c.file), c.n, c.width);
    EXPECT_EQ(r.candidates, c.rows);
    EXPECT_EQ(r.alpha, c.alpha);
  }
  // An empty path still yields one row per node, two here.
  EXPECT_EQ(LKHOutputParser::parse_candidate_file("", 2).candidates.size(), 2u);
}

TEST(ParseMtspResultFile, RoutesCostsAndNumbering) {
  PointList pts = points(6);
  // Scale 1 and depot id 1 (index 0).
  auto routes = LKHOutputParser::parse_mtsp_result_file(fixture("mtsp_solution.txt"), pts, 1, 1);
  ASSERT_EQ(routes.size(), 5u);
  const std::vector<std::vector<int>> expected_stops = {{0, 5, 3}, {0, 5, 3}, {0, 5}, {0, 1}, {0, 3}};
  const std::vector<double> expected_costs = {111.0, 50.0, 9.0, 12.0, 8.0};
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(i);
    // Vehicle ids run 1..5 with no gap for the skipped line.
    EXPECT_EQ(routes[i].vehicle_id, static_cast<int64_t>(i + 1));  // the skipped line uses no number
    EXPECT_EQ(indices_of(routes[i]), expected_stops[i]);
    EXPECT_DOUBLE_EQ(routes[i].total_cost, expected_costs[i]);
    ASSERT_EQ(routes[i].stops.size(), expected_stops[i].size());
    for (size_t k = 0; k < routes[i].stops.size(); ++k) {
      EXPECT_EQ(routes[i].stops[k], pts[static_cast<size_t>(expected_stops[i][k])]);
    }
  }
  auto scaled = LKHOutputParser::parse_mtsp_result_file(fixture("mtsp_solution.txt"), pts, 1000, 1);
  // The cost is divided by the scale, 111 / 1000 = 0.111; scale 0 leaves it as written.
  EXPECT_DOUBLE_EQ(scaled[0].total_cost, 0.111);
  auto zero_scale = LKHOutputParser::parse_mtsp_result_file(fixture("mtsp_solution.txt"), pts, 0, 1);
  EXPECT_DOUBLE_EQ(zero_scale[0].total_cost, 111.0);

  // Depot 4 (index 3): "1 6 4 1" is not closed at the depot, so 4 goes in front.
  auto other_depot = LKHOutputParser::parse_mtsp_result_file(fixture("mtsp_solution.txt"), pts, 1, 4);
  // Depot id 4 is index 3, and it becomes the first stop of each route.
  EXPECT_EQ(indices_of(other_depot[0]), (std::vector<int>{3, 0, 5, 3, 0}));
  EXPECT_EQ(indices_of(other_depot[1]), (std::vector<int>{3, 5, 3}));

  // An absent file or a file in tour format gives an empty list instead of throwing.
  EXPECT_TRUE(LKHOutputParser::parse_mtsp_result_file(fixture("absent.txt"), pts).empty());
  EXPECT_TRUE(LKHOutputParser::parse_mtsp_result_file(fixture("tour_basic.tour"), pts).empty());
}

TEST(SplitTourByDepot, Table) {
  struct Case {
    std::vector<int> indices;
    int depot;
    std::vector<std::vector<int>> expected;
  };
  // Each route starts with the depot. Depot -1 returns the tour whole as one route, and an empty
  // tour gives one empty route.
  const Case cases[] = {
      {{0, 1, 2, 0, 3, 4}, 0, {{0, 1, 2}, {0, 3, 4}}},
      {{2, 0, 1}, 0, {{0, 2}, {0, 1}}},
      {{1, 2}, 0, {{0, 1, 2}}},
      {{0, 0}, 0, {{0, 0, 0}}},
      {{0, 1, 0, 0, 2}, 0, {{0, 1}, {0, 2}}},
      {{3, 1, 2}, -1, {{3, 1, 2}}},
      {{}, 0, {{}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LKHOutputParser::split_tour_by_depot(c.indices, c.depot, 99), c.expected);
  }
}
