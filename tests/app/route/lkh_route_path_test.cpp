// LKH route path with the real LKH executable and the OSRM stand-in.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/route/lkh_route_path.hpp"
#include "tests/support/osrm_standin.hpp"
#include "tests/support/test_files.hpp"

namespace circuva::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::OsrmStandin;

// The parameters as validated from a request that sets none of them.
const LkhParameters VALIDATED = {};

// The request the pipeline reads for the label "LKH-3.0.10" from `body` and `points`
// ({lat, lon} objects, or [x, y] / [x, y, z] arrays).
RouteRequest request_of(json body, const json& points, bool road) {
  json objects = json::array();
  for (const auto& p : points) {
    if (road) {
      objects.push_back(p);
    } else {
      json object = {{"x", p[0]}, {"y", p[1]}};
      if (p.size() == 3) object["z"] = p[2];
      objects.push_back(object);
    }
  }
  body["points"] = objects;
  // A method set by the caller is kept; only a missing one takes the default label.
  if (!body.contains("method")) body["method"] = "LKH-3.0.10";
  if (road) body["distance_type"] = "road";
  // Three coordinates on the first point mark the whole air request as three-dimensional.
  if (!road && !points.empty() && points[0].size() == 3) body["air_dimension"] = 3;
  return read_route_request(body, /*online_mode=*/false);
}

// The result as the map the assertions read: the runner's keys and the road geometry.
json result_map(const LkhRouteResult& r) {
  // The road geometry is kept apart from the runner's result, so it is merged in here for the
  // assertions.
  json map = r.result.to_dict();
  if (r.route_geometry) map["route_geometry"] = *r.route_geometry;
  return map;
}

json run_path(const LkhRouteContext& context, const json& body, const json& points, bool road) {
  return result_map(run_lkh_path(context, request_of(body, points, road), VALIDATED));
}

// The refusal message of a path run, or a note that it was not refused.
std::string refusal_of(const LkhRouteContext& context, const json& body, const json& points, bool road) {
  // Only RouteRefusal is caught; any other exception goes on to the caller, as the unreadable
  // limit test relies on.
  try {
    run_path(context, body, points, road);
  } catch (const RouteRefusal& refusal) {
    return refusal.what();
  }
  return "(not refused)";
}

json road_point(int node) {
  const auto& n = OsrmStandin::nodes()[node];
  return {{"lat", n.lat}, {"lon", n.lon}};
}

std::vector<GeoPoint> geo_points(const std::vector<int>& nodes) {
  std::vector<GeoPoint> out;
  // The legacy road method takes points directly rather than a request body, hence this second
  // form.
  for (int n : nodes) out.push_back({OsrmStandin::nodes()[n].lat, OsrmStandin::nodes()[n].lon});
  return out;
}

json road_points(const std::vector<int>& nodes) {
  json out = json::array();
  for (int n : nodes) out.push_back(road_point(n));
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LkhRoutePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source tree holds static/LKH-3.0.10, so the binary lookup finds the built executable
    // there.
    context_.app_dir = CIRCUVA_TEST_SOURCE_ROOT;
    // Left missing so tests can check whether a run created it: a refusal must not, a run must.
    context_.lkh_work_root = tmp_ / "state" / "lkh";  // missing: made on use
    context_.osrm.server_url = standin_.base_url();
    // OSRM diagnostics are collected so tests can count them and check their text.
    context_.osrm.diagnostic = [this](const std::string& line) { osrm_lines_.push_back(line); };
    const LkhBinary binary = resolve_lkh_binary(context_.app_dir);
    // Without the executable every LKH test would fail for an unrelated reason, so this stops the
    // test early.
    ASSERT_TRUE(fs::exists(binary.directory / binary.file_name))
        << "the LKH executable is built into static/LKH-3.0.10";
  }

  // Value of the closed tour through `indices` of `nodes`, from the stand-in's own paths.
  static double road_cycle(const std::vector<int>& nodes, const json& indices, bool durations) {
    // Indices are positions into nodes, and the modulo adds the leg from the last stop back to the
    // first. Distances come in metres and are turned into kilometres to match the road table.
    double total = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const int a = nodes[indices[k].get<int>()], b = nodes[indices[(k + 1) % indices.size()].get<int>()];
      total += durations ? *OsrmStandin::duration_s(a, b) : *OsrmStandin::distance_m(a, b) / 1000.0;
    }
    return total;
  }
  // Best closed tour value over all orders (few points only).
  static double best_road_cycle(const std::vector<int>& nodes, bool durations) {
    // Position 0 stays fixed and only the rest is permuted, since a closed tour has the same value
    // from any start; six nodes give 5! = 120 orders.
    std::vector<int> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    // Large enough that the first real tour replaces it.
    double best = 1e18;
    do {
      best = std::min(best, road_cycle(nodes, json(order), durations));
    } while (std::next_permutation(order.begin() + 1, order.end()));
    return best;
  }
  // n entries, n distinct values, lowest 0 and highest n-1 together prove a permutation of 0 to
  // n-1.
  static void expect_permutation(const json& indices, std::size_t n) {
    ASSERT_TRUE(indices.is_array());
    std::set<int> seen;
    for (const auto& i : indices) seen.insert(i.get<int>());
    EXPECT_EQ(indices.size(), n);
    EXPECT_EQ(seen.size(), n);
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), static_cast<int>(n) - 1);
  }
  // The parameter file LKH was given on the last run, read to see which settings reached it.
  std::string last_par() const { return read_file(context_.lkh_work_root / "last_problem.par"); }

  OsrmStandin standin_;
  // Declared before tmp_, so the directory exists when tmp_ is initialised from it.
  test::TempDir tmp_dir_{"lkh_route_path_test"};
  fs::path tmp_ = tmp_dir_.path();
  LkhRouteContext context_;
  std::vector<std::string> osrm_lines_;
};

// ---------- air ----------

TEST_F(LkhRoutePathTest, AirTriangleTotalIsTheExactTourLength) {
  const json body = {{"method", "LKH-3.0.10"}};
  const json points = json::parse("[[0,0],[3,0],[3,4]]");
  // A 3-4-5 triangle, so any closed tour is 3 + 4 + 5 = 12.
  const json r = run_path(context_, body, points, false);
  ASSERT_EQ(r["status"], "success") << r.dump();
  EXPECT_DOUBLE_EQ(r["total_distance"].get<double>(), 12.0);
  // Three points plus the return to the first.
  ASSERT_EQ(r["route"].size(), 4u);
  EXPECT_EQ(r["route"].front(), r["route"].back());
  expect_permutation(r["route_indices"], 3);
  EXPECT_FALSE(r.contains("route_geometry"));
  EXPECT_EQ(standin_.request_count(), 0u);
  // Air problems get candidate settings, with the defaults of the problem request map.
  EXPECT_NE(last_par().find("CANDIDATE_SET_TYPE = DELAUNAY"), std::string::npos) << last_par();
  EXPECT_NE(last_par().find("INITIAL_PERIOD = 100"), std::string::npos);
}

TEST_F(LkhRoutePathTest, AirMtspRouteCostsAreExactAndSumToTheTotal) {
  // Depot at the origin; two clusters far apart, so two vehicles split them.
  const json points = json::parse("[[0,0],[100,0],[100,3],[-100,0],[-100,4]]");
  // depot_index 1 names point 0, the origin, which every route's stop_indices begin with.
  const json body = {{"problem_type", "mtsp"}, {"vehicles", 2}, {"depot_index", 1}};
  const json r = run_path(context_, body, points, false);
  ASSERT_EQ(r["status"], "success") << r.dump();
  ASSERT_TRUE(r["routes"].is_array());
  double sum = 0;
  std::set<int> visited;
  for (const auto& route : r["routes"]) {
    ASSERT_GE(route["stop_indices"].size(), 1u);
    EXPECT_EQ(route["stop_indices"][0], 0);  // each route starts at the depot
    double expected = 0;
    const auto& stops = route["stop_indices"];
    for (std::size_t k = 0; k < stops.size(); ++k) {
      const auto& a = points[stops[k].get<int>()];
      const auto& b = points[stops[(k + 1) % stops.size()].get<int>()];
      expected += std::hypot(a[0].get<double>() - b[0].get<double>(), a[1].get<double>() - b[1].get<double>());
      visited.insert(stops[k].get<int>());
    }
    // A route holding only the depot has no leg to check, but its cost still goes into the sum.
    if (stops.size() >= 2) {
      EXPECT_NEAR(route["total_cost"].get<double>(), expected, 1e-9);
    }
    sum += route["total_cost"].get<double>();
  }
  // All five points, depot included, appear in some route.
  EXPECT_EQ(visited.size(), 5u);
  EXPECT_NEAR(r["total_distance"].get<double>(), sum, 1e-9);
  // Optimal split: 100 + 3 + sqrt(100^2+3^2) and 100 + 4 + sqrt(100^2+4^2).
  EXPECT_NEAR(sum, 207 + std::hypot(100, 3) + std::hypot(100, 4), 1e-6);
}

// ---------- road ----------

TEST_F(LkhRoutePathTest, RoadTspUnderDistanceAndDurationUsesTheMatrixTotalsAndAddsGeometry) {
  // One-way streets make this asymmetric; the best tours differ by objective.
  const std::vector<int> nodes = {0, 1, 5, 6, 2, 10};
  for (const bool durations : {false, true}) {
    SCOPED_TRACE(durations ? "duration_sec" : "distance_km");
    // Cleared each round so the two-request count below belongs to this run only.
    standin_.clear_requests();
    json body = {{"method", "LKH-3.0.10"}, {"distance_type", "road"}};
    // Mixed case is accepted for the objective.
    if (durations) body["road_objective"] = "Duration_Sec";  // read lower-cased
    const json r = run_path(context_, body, road_points(nodes), true);
    ASSERT_EQ(r["status"], "success") << r.dump();
    expect_permutation(r["route_indices"], nodes.size());
    const double expected = road_cycle(nodes, r["route_indices"], durations);
    EXPECT_NEAR(r["total_distance"].get<double>(), expected, 1e-9);
    // Six nodes are few enough to compare against every possible tour.
    EXPECT_NEAR(expected, best_road_cycle(nodes, durations), 1e-9) << "tour is not optimal";
    if (durations) {
      // Under durations the total is in seconds, so both keys carry the same number.
      EXPECT_EQ(r["total_duration_sec"], r["total_distance"]);
    } else {
      EXPECT_FALSE(r.contains("total_duration_sec"));
    }
    ASSERT_TRUE(r.contains("route_geometry")) << testing::PrintToString(osrm_lines_);
    // One feature per leg of the closed tour, which has as many legs as points.
    EXPECT_EQ(r["route_geometry"]["features"].size(), nodes.size());
    EXPECT_EQ(r["route"].size(), nodes.size() + 1);
    const auto requests = standin_.requests();
    // First the table, then the geometry request for the chosen tour.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find(durations ? "annotations=duration" : "annotations=distance"), std::string::npos);
    // rfind from position 0 returning 0 means the request starts with the route path.
    EXPECT_EQ(requests[1].rfind("/route/v1/driving/", 0), 0u);
    // No candidate settings reach LKH-3 for a road matrix.
    EXPECT_EQ(last_par().find("CANDIDATE_SET_TYPE"), std::string::npos) << last_par();
    EXPECT_EQ(last_par().find("MAX_CANDIDATES"), std::string::npos);
    EXPECT_EQ(last_par().find("INITIAL_PERIOD"), std::string::npos);
  }
  EXPECT_TRUE(osrm_lines_.empty()) << testing::PrintToString(osrm_lines_);
}

TEST_F(LkhRoutePathTest, RoadMtspRouteCostsComeFromTheMatrixIncludingTheReturn) {
  const std::vector<int> nodes = {0, 1, 2, 8, 9, 10};
  const json body = {{"distance_type", "road"}, {"problem_type", "mtsp"}, {"vehicles", 2}, {"depot_index", 1}};
  const json r = run_path(context_, body, road_points(nodes), true);
  ASSERT_EQ(r["status"], "success") << r.dump();
  ASSERT_TRUE(r["routes"].is_array());
  ASSERT_EQ(r["routes"].size(), 2u);
  std::set<int> visited;
  for (const auto& route : r["routes"]) {
    const auto& stops = route["stop_indices"];
    EXPECT_EQ(stops[0], 0);
    for (const auto& s : stops) visited.insert(s.get<int>());
    if (stops.size() >= 2) {
      // road_cycle closes each route, so the leg back to the depot is part of the cost checked
      // here.
      EXPECT_NEAR(route["total_cost"].get<double>(), road_cycle(nodes, stops, false), 1e-9);
    }
  }
  EXPECT_EQ(visited.size(), nodes.size());
}

TEST_F(LkhRoutePathTest, MatrixLimitRefusesWithoutAskingOsrm) {
  json many = json::array();
  // 251 points, one above the default limit of 250; spaced so the points differ.
  for (int i = 0; i < 251; ++i) many.push_back({{"lat", 48.1 + i * 1e-5}, {"lon", 11.5}});
  const json body = {{"distance_type", "road"}};
  EXPECT_EQ(refusal_of(context_, body, many, true),
            "Road matrix is too large for LKH (n=251). Limit: 250. Tip: Use Road mode with Elkai, or switch to Air "
            "mode for large instances.");

  // The limit is read from text as well as from a number.
  const json limited = {{"distance_type", "road"}, {"lkh_road_matrix_max_n", "3"}};
  EXPECT_EQ(refusal_of(context_, limited, road_points({0, 1, 2, 3}), true),
            "Road matrix is too large for LKH (n=4). Limit: 3. Tip: Use Road mode with Elkai, or switch to Air mode "
            "for large instances.");
  // Both refusals come before any table request and before the work root is made.
  EXPECT_EQ(standin_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(context_.lkh_work_root)) << "refused before anything ran";

  // A limit that is not a number is not a refusal: it ends the request as a failure.
  const json unreadable = {{"distance_type", "road"}, {"lkh_road_matrix_max_n", "many"}};
  EXPECT_ANY_THROW(run_path(context_, unreadable, road_points({0, 1}), true));
}

TEST_F(LkhRoutePathTest, OsrmFailuresRefuseTheMatrixOrDropOnlyTheGeometry) {
  const json body = {{"distance_type", "road"}};
  for (auto failure : {OsrmStandin::Failure::ERROR_STATUS, OsrmStandin::Failure::CODE_NOT_OK,
                       OsrmStandin::Failure::NULL_ENTRY, OsrmStandin::Failure::MISSING_KEY}) {
    // Each failure kind is applied to the table service only.
    standin_.fail(failure, OsrmStandin::Service::TABLE);
    EXPECT_EQ(refusal_of(context_, body, road_points({0, 1, 5}), true), "OSRM matrix failed (road).");
    // The legacy method reports the same failure as an error result rather than throwing.
    json legacy = result_map(run_legacy_road_method(context_, geo_points({0, 1, 5}), VALIDATED));
    EXPECT_EQ(legacy["status"], "error");
    EXPECT_EQ(legacy["message"], "Failed to get OSRM matrix.");
  }
  // One diagnostic line per failed table request: four failures, two runs each.
  EXPECT_EQ(osrm_lines_.size(), 8u);

  // Matrix fine, geometry refused: the tour goes out without geometry.
  standin_.reset();
  standin_.fail(OsrmStandin::Failure::CODE_NOT_OK, OsrmStandin::Service::ROUTE);
  const json r = run_path(context_, body, road_points({0, 1, 5}), true);
  EXPECT_EQ(r["status"], "success");
  EXPECT_TRUE(r.contains("total_distance"));
  EXPECT_FALSE(r.contains("route_geometry"));
  // The geometry failure is still reported as a diagnostic even though the run succeeds.
  EXPECT_EQ(osrm_lines_.back(), "Error in OSRM route response: Impossible route between points");
}

TEST_F(LkhRoutePathTest, LegacyRoadMethodMinimisesKilometresAndKeepsCandidateSettings) {
  const std::vector<int> nodes = {0, 1, 5, 6, 2};
  LkhParameters params = VALIDATED;
  // Unlike the new road path, the legacy method passes candidate settings through to LKH.
  params.candidate_set_type = "POPMUSIC";
  json r = result_map(run_legacy_road_method(context_, geo_points(nodes), params));
  ASSERT_EQ(r["status"], "success") << r.dump();
  expect_permutation(r["route_indices"], nodes.size());
  // Scale 1000 on kilometres: the runner's total is the tour in kilometres (to the metre).
  EXPECT_NEAR(r["total_distance"].get<double>(), road_cycle(nodes, r["route_indices"], false), 1e-9);
  EXPECT_NEAR(r["total_distance"].get<double>(), best_road_cycle(nodes, false), 1e-9);
  ASSERT_TRUE(r.contains("route_geometry"));
  EXPECT_EQ(r["route_geometry"]["features"].size(), nodes.size());
  // A real LKH run takes measurable time, so the elapsed time must be above zero.
  EXPECT_GT(r["calculation_time"].get<double>(), 0.0);
  EXPECT_NE(last_par().find("CANDIDATE_SET_TYPE = POPMUSIC"), std::string::npos) << last_par();
  const auto requests = standin_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The legacy method asks for distances by default.
  EXPECT_NE(requests[0].find("annotations=distance"), std::string::npos);
}

TEST_F(LkhRoutePathTest, LegacyRoadMethodFollowsAnExplicitDurationObjective) {
  const std::vector<int> nodes = {4, 5, 9, 8};
  // With a duration objective total_distance holds seconds, so it is compared to the best duration
  // tour.
  json r = result_map(run_legacy_road_method(context_, geo_points(nodes), VALIDATED, lkh::RoadObjective::DURATION_SEC));
  ASSERT_EQ(r["status"], "success") << r.dump();
  EXPECT_NEAR(r["total_distance"].get<double>(), best_road_cycle(nodes, true), 1e-9);
  EXPECT_NE(standin_.requests().at(0).find("annotations=duration"), std::string::npos);
}

// ---------- building blocks ----------

lkh::ProblemSpec spec_of(const json& body, const json& points, bool road, const LkhParameters& params = VALIDATED) {
  // Reads the options the same way the driver does before building the spec.
  const RouteRequest request = request_of(body, points, road);
  return lkh_problem_spec(request, params, read_lkh_problem_options(request), std::nullopt);
}

TEST(LkhProblemSpec, ParametersAsValidatedAndRoadDropsEveryCandidateSetting) {
  LkhParameters params = VALIDATED;
  params.move_type = 4;
  params.max_trials = 9;
  params.candidate_set_type = "QUADRANT";
  params.initial_period = 7;
  const json body = {{"problem_type", "TSP"}, {"vehicles", 3}};
  const lkh::ProblemSpec air = spec_of(body, json::parse("[[0,0],[1,0]]"), false, params);
  EXPECT_EQ(air.move_type, 4);
  // Asking for 3 vehicles does not change a TSP.
  EXPECT_EQ(air.vehicles, 1);  // a TSP has one vehicle
  EXPECT_EQ(air.max_trials, 9);
  EXPECT_EQ(air.candidate_set_type, "QUADRANT");
  // Not set above, so this is the default candidate count.
  EXPECT_EQ(air.max_candidates, 5);
  EXPECT_EQ(air.initial_period, 7);
  // Air uses scale 1, road scale 1000, so road kilometres reach LKH as whole metres.
  EXPECT_EQ(air.scale, 1);

  const lkh::ProblemSpec road = spec_of(body, road_points({0, 1}), true, params);
  EXPECT_FALSE(road.candidate_set_type);
  EXPECT_FALSE(road.max_candidates);
  EXPECT_FALSE(road.initial_period);
  EXPECT_EQ(road.max_trials, 9);
  EXPECT_EQ(road.scale, 1000);

  // An mTSP keeps the vehicles it asks for.
  EXPECT_EQ(spec_of({{"problem_type", "mtsp"}, {"vehicles", 3}}, json::parse("[[0,0],[1,0],[2,0]]"), false).vehicles,
            3);
  EXPECT_EQ(spec_of(json::object(), json::parse("[[0,0],[1,0]]"), false).max_trials, 1);
  EXPECT_EQ(spec_of(json::object(), json::parse("[[0,0],[1,0]]"), false).candidate_set_type, "DELAUNAY");
}

// The driver takes its choices only as text, and reads the vehicles of any problem that
// does not name a TSP.
TEST(LkhProblemOptions, StrictKeysThrowInTheDriversOrder) {
  const json points = json::parse("[[0,0],[1,0]]");
  // Each body holds two bad keys; the message names the one the driver reads first. A non-TSP
  // problem type reads vehicles and fails on it, and null is not accepted for depot_index.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"problem_type", nullptr}, {"distance_type", 5}}, "problem_type must be text, got null"},
      {{{"distance_type", false}, {"mtsp_objective", 1}}, "distance_type must be text, got false"},
      {{{"mtsp_objective", 1}, {"road_objective", 2}}, "mtsp_objective must be text, got 1"},
      {{{"road_objective", json::array()}, {"vehicles", "x"}}, "road_objective must be text, got []"},
      {{{"problem_type", "other"}, {"vehicles", "two"}}, "invalid integer for vehicles: \"two\""},
      {{{"depot_index", nullptr}, {"scale", "x"}}, "invalid integer for depot_index: null"},
      {{{"scale", "x"}}, "invalid integer for scale: \"x\""},
  };
  for (const auto& [body, message] : cases) {
    try {
      (void)read_lkh_problem_options(request_of(body, points, false));
      ADD_FAILURE() << "not refused: " << body.dump();
    } catch (const lkh::ConversionError& e) {
      EXPECT_EQ(e.what(), message) << body.dump();
    }
  }
  // A TSP does not read vehicles, so unreadable text there is not refused.
  EXPECT_NO_THROW(read_lkh_problem_options(request_of({{"problem_type", "TSP"}, {"vehicles", "two"}}, points, false)));
  EXPECT_THROW(read_lkh_problem_options(request_of({{"lkh_timeout", "soon"}}, points, false)), std::invalid_argument);
  // Looser keys are read without throwing: unreadable sizes become absent, number text is trimmed
  // and read, "on" reads as true, and a file name with a parent step is dropped.
  const LkhProblemOptions read = read_lkh_problem_options(request_of({{"mtsp_objective", "minmax_size"},
                                                                      {"mtsp_min_size", "x"},
                                                                      {"mtsp_max_size", "4"},
                                                                      {"time_limit", " 2.5 "},
                                                                      {"write_candidate_file", "on"},
                                                                      {"candidate_file_name", "../c.txt"},
                                                                      {"lkh_timeout", 7}},
                                                                     points, false));
  EXPECT_EQ(read.mtsp_objective, lkh::MtspObjective::MINMAX_SIZE);
  EXPECT_FALSE(read.mtsp_min_size);
  EXPECT_EQ(read.mtsp_max_size, 4);
  EXPECT_EQ(read.time_limit, 2.5);
  EXPECT_TRUE(read.write_candidate_file);
  EXPECT_FALSE(read.candidate_file_name);
  EXPECT_EQ(read.lkh_timeout, 7.0);
}

TEST(LkhTimeLimit, AbsentNullZeroAndEmptyGiveTheDefault) {
  // Absent, null, zero, empty text and false all fall back to 300 seconds; number text is trimmed
  // before reading.
  const std::vector<std::pair<json, double>> cases = {
      {json::object(), 300.0},           {{{"lkh_timeout", nullptr}}, 300.0}, {{{"lkh_timeout", 0}}, 300.0},
      {{{"lkh_timeout", ""}}, 300.0},    {{{"lkh_timeout", false}}, 300.0},   {{{"lkh_timeout", 2.5}}, 2.5},
      {{{"lkh_timeout", " 12 "}}, 12.0}, {{{"lkh_timeout", 30}}, 30.0},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read_time_limit_seconds(body, "lkh_timeout"), expected) << body.dump();
  }
  // Text that is not a finite number, and arrays, are refused.
  for (const json& bad : {json("soon"), json("inf"), json::array({1})}) {
    EXPECT_THROW(read_time_limit_seconds({{"lkh_timeout", bad}}, "lkh_timeout"), std::invalid_argument) << bad.dump();
  }
}

TEST(LkhMatrixSum, ClosedSumIncludesTheReturnAndRefusesBadIndices) {
  const lkh::DistanceMatrix m = {{0, 1, 10}, {2, 0, 3}, {20, 30, 0}};
  // 0 to 1 is 1, 1 to 2 is 3, and the return 2 to 0 is 20.
  EXPECT_EQ(closed_matrix_sum(m, {0, 1, 2}), 1 + 3 + 20);
  EXPECT_EQ(closed_matrix_sum(m, {0, 2, 1}), 10 + 30 + 2);
  // Two stops still count both directions: 10 there and 20 back.
  EXPECT_EQ(closed_matrix_sum(m, {0, 2}), 10 + 20);
  // Indices past the matrix or below zero are refused rather than read.
  EXPECT_THROW(closed_matrix_sum(m, {0, 3}), std::out_of_range);
  EXPECT_THROW(closed_matrix_sum(m, {0, -1}), std::out_of_range);
}

TEST(LkhBinaryLookup, FirstExistingCandidateElseTheFirst) {
  const test::TempDir dir("lkh_binary_lookup");
  const fs::path app = dir.path();
  const fs::path base = app / "static" / "LKH-3.0.10";

  // With no executable anywhere, the first candidate is returned, its directory made absolute.
  auto none = resolve_lkh_binary(app, false);
  EXPECT_EQ(none.directory, fs::absolute(base));
  EXPECT_EQ(none.file_name, "LKH");
  auto none_windows = resolve_lkh_binary(app, true);
  EXPECT_EQ(none_windows.file_name, "LKH-3.exe");

  // An older build in a subdirectory and a Windows name other than the first Windows candidate.
  fs::create_directories(base / "LKH-2.0.10");
  std::ofstream(base / "LKH-2.0.10" / "LKH") << "";
  std::ofstream(base / "LKH.exe") << "";
  // Without base/LKH, the first existing candidate is the one in LKH-2.0.10.
  auto older = resolve_lkh_binary(app, false);
  EXPECT_EQ(older.directory, base / "LKH-2.0.10");
  EXPECT_EQ(older.file_name, "LKH");
  // For Windows, LKH.exe in the base directory exists while LKH-3.exe does not, so it is chosen.
  auto windows = resolve_lkh_binary(app, true);
  EXPECT_EQ(windows.directory, base);
  EXPECT_EQ(windows.file_name, "LKH.exe");

  std::ofstream(base / "LKH") << "";
  // Once base/LKH exists it wins over the subdirectory build, so it comes earlier in the lookup.
  EXPECT_EQ(resolve_lkh_binary(app, false).directory, base);
}

TEST_F(LkhRoutePathTest, MissingExecutableEndsInTheRunnersMessage) {
  context_.app_dir = tmp_ / "empty_app";
  // A missing executable comes back as an error result, not as a thrown refusal.
  const json r = run_path(context_, json::object(), json::parse("[[0,0],[1,1]]"), false);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"],
            "LKH executable not found in " + (fs::absolute(tmp_ / "empty_app") / "static" / "LKH-3.0.10").string());
  // The work root is created before the executable is looked for, so it exists even though nothing
  // ran.
  EXPECT_TRUE(fs::is_directory(context_.lkh_work_root)) << "the work root is made on use";
}

}  // namespace
}  // namespace circuva::app
