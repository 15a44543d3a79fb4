// The /calculate_route pipeline as a plain function: refusals in pipeline order, parameter
// reading and validation, the settings file merge, the `method_settings` record and the
// envelope. Runs that reach a solver are covered over HTTP (calculate_route_http_test).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/route/route_calculation.hpp"
#include "desktop_app/settings/method_settings_store.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using circuva::app::build_route_envelope;
using circuva::app::calculate_route;
using circuva::app::GeoPoint;
using circuva::app::LkhParameters;
using circuva::app::LkhRouteResult;
using circuva::app::MethodSettingsRecord;
using circuva::app::normalize_lkh_air_edge_weight_type;
using circuva::app::RouteAnswer;
using circuva::app::RouteCalculationServices;
using circuva::app::RouteRefusal;
using circuva::app::RouteRequest;
using circuva::app::RouteShape;
using circuva::rust_solver::SolverPoint;
using circuva::settings::MethodSettingsStore;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// An unsuccessful run, with its message when one is given.
LkhRouteResult failed_run(std::optional<std::string> message = std::nullopt) {
  // Builds an error result with the given message or none; no route is set.
  LkhRouteResult run;
  run.result.status = "error";
  run.result.message = std::move(message);
  return run;
}

// The exact refusal text the pipeline must answer for mTSP in online mode.
const char* const ONLINE_MTSP =
    "Multi-vehicle (mTSP) routing is available only in the desktop application. The online version does not "
    "support mTSP.";

// Fixture giving each test a fresh temporary directory, a MethodSettingsStore over
// settings_methods.json in that directory, an empty MethodSettingsRecord, and fake services. The
// fakes record what reaches them so that tests can check the pipeline's output without running any
// solver.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // The file need not exist yet; tests that want one call write_settings before run.
    store_ = std::make_unique<MethodSettingsStore>(dir_ / "settings_methods.json");
    services_.settings_store = store_.get();
    services_.method_settings = &record_;
    // No case here may reach a solver; those run over HTTP against the real one.
    services_.lkh_path = [this](const RouteRequest& request, const LkhParameters& params) -> LkhRouteResult {
      ++solver_calls_;
      last_body_ = request.body;
      last_params_ = params.to_map();
      last_points_ = Json(circuva::lkh::points_json(request.point_list()));
      last_road_ = request.road;
      throw RouteRefusal("test: solver not available");
    };
    // The legacy road fake returns a failed result instead of throwing, but it still counts as a
    // solver call.
    services_.legacy_road_method = [this](const std::vector<GeoPoint>&, const LkhParameters&) {
      ++solver_calls_;
      return failed_run("test: solver not available");
    };
    // The refined fake keeps its inputs and answers 503. Tests check that this status is passed
    // through unchanged, which proves the refined path's answer is used as the final answer.
    services_.refined_route = [this](const std::vector<SolverPoint>& points, int air_dimension, const RouteShape& shape,
                                     OJson details, const std::string& method_used, const Json& settings) {
      last_shape_ = shape;
      ++refined_calls_;
      // As coordinate lists, z only in three dimensions.
      last_points_ = Json::array();
      for (const SolverPoint& p : points) {
        // Recording 2- or 3-element lists by air_dimension lets tests compare against literal
        // coordinate arrays.
        last_points_.push_back(air_dimension == 3 ? Json{p.x, p.y, p.z} : Json{p.x, p.y});
      }
      last_air_dimension_ = air_dimension;
      last_details_ = std::move(details);
      last_method_used_ = method_used;
      last_settings_ = settings;
      return RouteAnswer{503, OJson{{"status", "error"}, {"message", "test: refined solver not available"}}};
    };
  }

  // The default ofstream mode truncates the file, so each call replaces the whole file. The stream
  // closes at the end of the scope, before the next run reads it.
  void write_settings(const std::string& text) {
    std::ofstream out(dir_ / "settings_methods.json");
    out << text;
  }

  // Calls calculate_route directly with the fake services, without any HTTP.
  RouteAnswer run(const Json& body) { return calculate_route(body, services_); }

  circuva::test::TempDir temp_{"route-calculation-test"};
  fs::path dir_;
  std::unique_ptr<MethodSettingsStore> store_;
  MethodSettingsRecord record_;
  RouteCalculationServices services_;
  int solver_calls_ = 0;
  int refined_calls_ = 0;
  Json last_body_, last_params_, last_points_;
  int last_air_dimension_ = 0;
  OJson last_details_;
  std::string last_method_used_;
  RouteShape last_shape_;
  Json last_settings_;
  bool last_road_ = false;
};

// A 3-4-5 right triangle: three distinct air points with no z.
Json air_points() { return Json::parse(R"([{"x": 0, "y": 0}, {"x": 3, "y": 0}, {"x": 3, "y": 4}])"); }
// Two distinct road points in {lat, lon} form.
Json road_points() { return Json::parse(R"([{"lat": 48.1, "lon": 11.5}, {"lat": 48.2, "lon": 11.6}])"); }

// ---------------------------------------------------------------- refusals in pipeline order

struct RefusalCase {
  // name becomes the generated test name. online sets services_.online_mode for that case only.
  const char* name;
  const char* body;
  const char* message;
  bool online = false;
};

class PipelineRefusal : public Pipeline, public ::testing::WithParamInterface<RefusalCase> {};

// Every refusal must answer 400 with exactly status and message, and neither fake may be reached.
TEST_P(PipelineRefusal, AnswersTheFirstFailingStep) {
  const RefusalCase& c = GetParam();
  services_.online_mode = c.online;
  const auto before = record_.snapshot();
  RouteAnswer answer = run(Json::parse(c.body));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, (OJson{{"status", "error"}, {"message", c.message}}));
  EXPECT_EQ(solver_calls_, 0);
  EXPECT_EQ(refined_calls_, 0);
  // rfind at position 0 tests for the prefix. For parameter refusals the record must be unchanged,
  // so a request value is never stored when validation fails.
  if (std::string(c.message).rfind("Invalid parameter value", 0) == 0) {
    EXPECT_EQ(record_.snapshot(), before);
  }
}

// The cases follow the pipeline's order: body shape, mTSP, points, uniqueness, refined distance
// type, parameters, scale, method. Pairs pin the order within a step. runs "two" is reported ahead
// of an out-of-range moveType 9, so every conversion comes before any bound. An edge weight of GEO
// comes before bounds. candidateSetType comes before maxCandidates. "1.0" equals 1 after
// conversion, so two posted points leave one unique point. In online mode mTSP is refused even
// before the points are checked.
INSTANTIATE_TEST_SUITE_P(
    FailureTable, PipelineRefusal,
    ::testing::Values(
        RefusalCase{"empty_object", "{}", "Not enough points to calculate route."},
        RefusalCase{"null_body", "null", "Not enough points to calculate route."},
        RefusalCase{"array_body", "[1, 2, 3]", "Not enough points to calculate route."},
        RefusalCase{"online_mtsp_before_points", R"({"problem_type": "MTSP", "method": "LKH-3.0.10"})", ONLINE_MTSP,
                    true},
        RefusalCase{"online_mtsp_valid_request",
                    R"({"problem_type": "mtsp", "method": "LKH-3.0.10", "vehicles": 2,
                        "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}, {"x": 1, "y": 1}]})",
                    ONLINE_MTSP, true},
        RefusalCase{"mtsp_other_method", R"({"problem_type": "mtsp", "method": "Veranto Refined"})",
                    "Multi-vehicle mTSP is supported only by LKH-3.0.10."},
        RefusalCase{"mtsp_no_method", R"({"problem_type": "mtsp", "points": []})",
                    "Multi-vehicle mTSP is supported only by LKH-3.0.10."},
        RefusalCase{"one_point", R"({"method": "LKH-3.0.10", "points": [{"x": 1, "y": 2}]})",
                    "Not enough points to calculate route."},
        RefusalCase{"road_coordinate_text",
                    R"({"distance_type": "ROAD", "points": [{"lat": "abc", "lon": 1}, {"lat": 1, "lon": 2}]})",
                    "Invalid coordinate format in point data for Road Distance: could not convert string to float: "
                    "'abc'"},
        RefusalCase{"road_conversion_before_missing_key",
                    R"({"distance_type": "road", "points": [{"lat": 1}, {"lat": 2, "lon": null}]})",
                    "Invalid coordinate format in point data for Road Distance: a coordinate must be a number or a "
                    "numeric string, got null"},
        RefusalCase{"road_entry_not_object", R"({"distance_type": "road", "points": [[1, 2], {"lat": 1, "lon": 2}]})",
                    "Invalid coordinate format in point data for Road Distance: point 0 is not an object: [1,2]"},
        RefusalCase{"road_missing_lon", R"j({"method": "Elkai (Road Distance)",
                                           "points": [{"lat": 1, "lon": 2}, {"lat": 1.5, "x": 0}, {"lon": 3}]})j",
                    R"(Invalid point data format for Road Distance. Point missing lat or lon key: {"lat":1.5,"x":0})"},
        RefusalCase{"air_coordinate_text", R"({"points": [{"x": "1,5", "y": 0}, {"x": 2, "y": 0}]})",
                    "Invalid coordinate format in point data: could not convert string to float: '1,5'"},
        RefusalCase{"air_z_null_in_3d", R"({"air_dimension": 3, "points": [{"x": 1, "y": 0, "z": null},
                                                                           {"x": 2, "y": 0}]})",
                    "Invalid coordinate format in point data: a coordinate must be a number or a numeric string, "
                    "got null"},
        RefusalCase{"air_missing_y", R"({"points": [{"x": 1, "y": 0}, {"x": 1}, {"y": 2}]})",
                    R"(Invalid point data format. Point missing x or y key: {"x":1})"},
        RefusalCase{"lat_lon_for_air", R"({"points": [{"lat": 1, "lon": 0}, {"lat": 2, "lon": 0}]})",
                    R"(Invalid point data format. Point missing x or y key: {"lat":1,"lon":0})"},
        RefusalCase{"equal_points", R"({"method": "LKH-3.0.10", "points": [{"x": 1, "y": 2}, {"x": "1.0", "y": 2}]})",
                    "Not enough unique points to calculate route."},
        RefusalCase{"equal_road_points",
                    R"({"distance_type": "road", "points": [{"lat": 1, "lon": 2}, {"lat": "1", "lon": 2.0}]})",
                    "Not enough unique points to calculate route."},
        RefusalCase{"refined_road_point_message_first",
                    R"({"method": "Veranto Refined", "distance_type": "road", "points": [{"lat": 1}, {"lat": 2}]})",
                    R"(Invalid point data format for Road Distance. Point missing lat or lon key: {"lat":1})"},
        RefusalCase{"refined_road", R"({"method": "Veranto Refined", "distance_type": "road",
                                       "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})",
                    "Veranto Refined is available only for AIR distance."},
        RefusalCase{"legacy_polish_road", R"({"method": "LKH + Veranto Polish", "distance_type": "road",
                                             "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})",
                    "LKH + Veranto Refined is available only for AIR distance."},
        RefusalCase{"move_type_bound", R"({"method": "Other", "moveType": 7,
                                          "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Invalid parameter value: moveType must be between 3 and 5"},
        RefusalCase{"conversion_before_earlier_bound",
                    R"({"method": "LKH-3.0.10", "moveType": 9, "runs": "two",
                        "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Invalid parameter value: runs must be an integer, got 'two'"},
        RefusalCase{"null_parameter_is_a_conversion_failure",
                    R"({"method": "LKH-3.0.10", "popmusicSolutions": null,
                        "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Invalid parameter value: popmusicSolutions must be an integer, got null"},
        RefusalCase{"edge_weight_before_bounds",
                    R"({"method": "LKH-3.0.10", "moveType": 9, "lkhAirEdgeWeightType": "GEO",
                        "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Invalid parameter value: lkhAirEdgeWeightType must be EUC_2D or EXACT_2D"},
        RefusalCase{"bounds_in_table_order",
                    R"({"method": "LKH-3.0.10", "candidateSetType": "GREEDY", "maxCandidates": 0,
                        "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Invalid parameter value: candidateSetType is not supported"},
        RefusalCase{"max_trials_bound", R"({"method": "LKH-3.0.10", "maxTrials": "1000001",
                                           "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Invalid parameter value: maxTrials must be between 1 and 1000000"},
        RefusalCase{"fraction_text_is_not_an_integer", R"({"method": "LKH-3.0.10", "initialPeriod": "4.0",
                                                          "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Invalid parameter value: initialPeriod must be an integer, got '4.0'"},
        // The record keeps its moveType: the scale is refused before parameters are stored.
        RefusalCase{"road_scale_zero", R"({"method": "LKH-3.0.10", "distance_type": "road", "scale": 0,
                                          "moveType": 3, "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})",
                    "Invalid parameter value: scale must be a positive integer"},
        RefusalCase{"road_scale_negative", R"({"method": "LKH-3.0.10", "distance_type": "road", "scale": -1000,
                                              "moveType": 3, "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})",
                    "Invalid parameter value: scale must be a positive integer"},
        RefusalCase{"road_scale_negative_text",
                    R"({"method": "LKH-3.0.10", "distance_type": "road", "scale": "-5",
                        "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})",
                    "Invalid parameter value: scale must be a positive integer"},
        RefusalCase{"road_scale_not_a_number", R"({"method": "LKH-3.0.10", "distance_type": "road", "scale": "lots",
                                                  "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})",
                    "Invalid parameter value: scale must be a positive integer"},
        RefusalCase{"road_scale_null", R"({"method": "LKH-3.0.10", "distance_type": "road", "scale": null,
                                          "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})",
                    "Invalid parameter value: scale must be a positive integer"},
        RefusalCase{"road_mtsp_scale_below_one",
                    R"({"method": "LKH-3.0.10", "distance_type": "road", "problem_type": "mtsp", "vehicles": 2,
                        "scale": 0.5, "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}, {"lat": 3, "lon": 2}]})",
                    "Invalid parameter value: scale must be a positive integer"},
        RefusalCase{"unknown_method", R"({"method": "Simulated Annealing",
                                         "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Unknown method."},
        RefusalCase{"no_method", R"({"points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})", "Unknown method."},
        RefusalCase{"method_not_text", R"({"method": 3, "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})",
                    "Unknown method."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Points sent as an object are not one of the listed refusals: the test expects an exception to
// escape calculate_route.
TEST_F(Pipeline, PointsThatAreNotAnArrayEndInTheGenericFailure) {
  EXPECT_ANY_THROW(run(Json::parse(R"({"method": "LKH-3.0.10", "points": {"a": 1, "b": 2}})")));
}

// Outside online mode the same mTSP request reaches the LKH fake, and its thrown message becomes
// the answer.
TEST_F(Pipeline, MtspIsServedOutsideTheOnlineVersion) {
  services_.online_mode = false;
  RouteAnswer answer = run(Json::parse(R"({"problem_type": "mtsp", "method": "LKH-3.0.10", "vehicles": 2,
      "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}, {"x": 1, "y": 1}]})"));
  EXPECT_EQ(solver_calls_, 1);  // reached the LKH path
  EXPECT_EQ(answer.body["message"], "test: solver not available");
}

// All four refined labels go to refined_route. The two legacy labels are reported as LKH + Veranto
// Refined. versioned_method_settings are forwarded unchanged. The record takes runs 4 from the
// file, never the request's 7.
TEST_F(Pipeline, RefinedLabelsGoToTheRefinedPathAndLeaveTheRecord) {
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"runs": 4}})");
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"Veranto Refined", "Veranto Refined"},
      {"LKH + Veranto Refined", "LKH + Veranto Refined"},
      {"LKH + Veranto Polish", "LKH + Veranto Refined"},
      {"LKH + Veranto Escape Polish", "LKH + Veranto Refined"}};
  for (const auto& [label, used] : labels) {
    Json points = air_points();
    // The added point has the same x and y as the third point, but its z of 9 makes it distinct in
    // 3-D, so all 4 posted points stay unique.
    points.push_back({{"x", 3}, {"y", 4}, {"z", 9}});
    Json body = {{"method", label},
                 {"points", points},
                 {"runs", 7},
                 {"air_dimension", 3},
                 {"versioned_method_settings", {{"lkh", {{"runs", 2}}}}}};
    RouteAnswer answer = run(body);
    // The refined path's answer is the answer.
    EXPECT_EQ(answer.status, 503) << label;
    EXPECT_EQ(answer.body["message"], "test: refined solver not available");
    // Air points without z arrive with z 0.0 when air_dimension is 3.
    EXPECT_EQ(last_points_, Json::parse("[[0.0, 0.0, 0.0], [3.0, 0.0, 0.0], [3.0, 4.0, 0.0], [3.0, 4.0, 9.0]]"));
    EXPECT_EQ(last_air_dimension_, 3);
    EXPECT_EQ(last_method_used_, used);
    EXPECT_EQ(last_details_, (OJson{{"method_requested", label},
                                    {"method_used", used},
                                    {"num_points", 4},
                                    {"input_points", 4},
                                    {"unique_points", 4},
                                    {"duplicate_points_removed", 0}}));
    EXPECT_EQ(last_settings_, Json({{"lkh", {{"runs", 2}}}}));
    // The pipeline still refreshed the record from the file; the request's own 7 never reaches it.
    EXPECT_EQ(record_.snapshot()["runs"], 4);
  }
  EXPECT_EQ(refined_calls_, 4);
  // None of these bodies had return_to_start or end_index, and the shape is reported as not sent.
  EXPECT_FALSE(last_shape_.sent);
  // Without versioned_method_settings the settings arrive as null, and without air_dimension the
  // dimension is 2.
  run({{"method", "Veranto Refined"}, {"points", air_points()}});
  EXPECT_TRUE(last_settings_.is_null());
  EXPECT_EQ(last_air_dimension_, 2);
  EXPECT_EQ(solver_calls_, 0);
  // The shape reaches the solver in unique points: posted 3 repeats posted 0.
  Json repeated = air_points();
  repeated.push_back(repeated[0]);
  // Four posted points, where index 3 repeats index 0. After deduplication the open tour's
  // end_index 3 must arrive as unique index 0, with no start set.
  run({{"method", "Veranto Refined"}, {"points", repeated}, {"return_to_start", false}, {"end_index", 3}});
  EXPECT_TRUE(last_shape_.is_open());
  EXPECT_EQ(last_shape_.end, 0u);
  EXPECT_FALSE(last_shape_.start.has_value());
}

// ---------------------------------------------------------------- what reaches the LKH path

TEST_F(Pipeline, LkhPathGetsMergedBodyValidatedParametersAndUniquePoints) {
  // The file supplies move_type 3, candidate_set_type alpha and max_trials 20. The body's own
  // moveType 4 must win over the file.
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {},
                     "lkh": {"move_type": 3, "candidate_set_type": "alpha", "max_trials": 20}})");
  // air_dimension "3" as text still selects 3-D, and x "3" converts to a number. The first point
  // gets z 0, so the last two points equal it and only two unique points remain.
  Json body = Json::parse(R"({"method": "LKH-3.0.10", "moveType": 4, "distance_type": "air",
      "air_dimension": "3", "points": [{"x": 0, "y": 0}, {"x": "3", "y": 0, "z": 1}, {"x": 0, "y": 0, "z": 0},
      {"x": 0, "y": 0, "z": 0.0}]})");
  RouteAnswer answer = run(body);
  ASSERT_EQ(solver_calls_, 1);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["message"], "test: solver not available");
  EXPECT_FALSE(last_road_);
  EXPECT_EQ(last_points_, Json::parse("[[0.0, 0.0, 0.0], [3.0, 0.0, 1.0]]"));
  // The validated map holds every parameter: moveType from the body, maxTrials from the file,
  // ALPHA upper-cased, and the keys set by neither the body nor the file at their defaults.
  EXPECT_EQ(last_params_, Json::parse(R"({"moveType": 4, "patchingC": 1, "patchingA": 1, "runs": 1,
      "maxTrials": 20, "candidateSetType": "ALPHA", "lkhAirEdgeWeightType": "EUC_2D", "maxCandidates": 5,
      "initialPeriod": 100, "popmusicSolutions": 50})"));
  EXPECT_EQ(last_body_["moveType"], 4);    // the body keeps its own value
  EXPECT_EQ(last_body_["maxTrials"], 20);  // missing keys come from the file
  // The merged body keeps the air_dimension text as posted; only its use is converted.
  EXPECT_EQ(last_body_["air_dimension"], "3");
}

TEST_F(Pipeline, RoadPointsAreRebuiltAndDeduplicated) {
  // "Road" with a capital letter is still a road request. Extra keys such as name are dropped, and
  // the third point equals the first once converted, so the fake sees two {lat, lon} points.
  Json body = Json::parse(R"({"method": "LKH-3.0.10", "distance_type": "Road", "points": [
      {"lat": "48.1", "lon": 11.5, "name": "a"}, {"lat": 48.2, "lon": 11.6}, {"lat": 48.1, "lon": "11.5"}]})");
  run(body);
  ASSERT_EQ(solver_calls_, 1);
  EXPECT_TRUE(last_road_);
  EXPECT_EQ(last_points_, Json::parse(R"([{"lat": 48.1, "lon": 11.5}, {"lat": 48.2, "lon": 11.6}])"));
}

TEST_F(Pipeline, SecondDimensionIgnoresZAndUnusableDimensionsGiveTwo) {
  // An unusable air_dimension gives two dimensions, whether it is out of range, text, null, zero
  // or a fraction. In 2-D z is never read, so even "junk" causes no conversion refusal.
  for (const char* dim : {"5", "\"three\"", "null", "0", "2.9"}) {
    Json body = Json::parse(std::string(R"({"method": "LKH-3.0.10", "air_dimension": )") + dim +
                            R"(, "points": [{"x": 0, "y": 0, "z": "junk"}, {"x": 1, "y": 0, "z": 5}]})");
    run(body);
    EXPECT_EQ(last_points_, Json::parse("[[0.0, 0.0], [1.0, 0.0]]")) << dim;
  }
}

TEST_F(Pipeline, ElkaiLabelMakesARoadRequest) {
  // The Elkai label makes a road request even when distance_type says air, so lat/lon points are
  // accepted and a solver fake is reached.
  RouteAnswer answer =
      run(Json{{"method", "Elkai (Road Distance)"}, {"distance_type", "air"}, {"points", road_points()}});
  EXPECT_EQ(solver_calls_, 1);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["message"], "test: solver not available");
}

// Only a road problem on the LKH path multiplies its matrix by the scale; elsewhere the
// key is not read and any value passes on to the solver.
struct ScalePassCase {
  const char* name;
  const char* body;
};

class ScalePassesOn : public Pipeline, public ::testing::WithParamInterface<ScalePassCase> {};

// Each case must pass the scale check and reach a solver fake.
TEST_P(ScalePassesOn, ToTheSolver) {
  RouteAnswer answer = run(Json::parse(GetParam().body));
  EXPECT_EQ(solver_calls_, 1);
  EXPECT_EQ(answer.body["message"], "test: solver not available");
}

// Scale is checked only on road requests for the LKH method. An air request with 0 or -1000, and
// an Elkai road request with 0, all pass unchecked.
INSTANTIATE_TEST_SUITE_P(
    ScaleTable, ScalePassesOn,
    ::testing::Values(ScalePassCase{"road_scale_one", R"({"method": "LKH-3.0.10", "distance_type": "road", "scale": 1,
                                           "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})"},
                      ScalePassCase{"air_scale_zero", R"({"method": "LKH-3.0.10", "scale": 0,
                                           "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
                      ScalePassCase{"air_scale_negative", R"({"method": "LKH-3.0.10", "scale": -1000,
                                               "points": [{"x": 0, "y": 0}, {"x": 1, "y": 0}]})"},
                      ScalePassCase{"elkai_road_scale_zero", R"j({"method": "Elkai (Road Distance)", "scale": 0,
                                           "points": [{"lat": 1, "lon": 2}, {"lat": 2, "lon": 2}]})j"}),
    [](const ::testing::TestParamInfo<ScalePassCase>& info) { return std::string(info.param.name); });

TEST_F(Pipeline, UnsuccessfulResultWithoutMessage) {
  // A failed result with no message must still answer 400 with the generic text.
  services_.legacy_road_method = [](const std::vector<GeoPoint>&, const LkhParameters&) { return failed_run(); };
  RouteAnswer answer = run(Json{{"method", "Elkai (Road Distance)"}, {"points", road_points()}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body["message"], "An unknown error occurred during calculation.");
}

// A refusal or failure with something more to say answers it under "detail", and only then.
TEST_F(Pipeline, DetailIsAnsweredOnlyWhenThereIsOne) {
  struct Case {
    const char* method;
    std::string detail;
    const char* answer;
  };
  // An empty detail must leave the key out entirely, and a non-empty one follows message.
  // Comparing dump() text checks key order as well as content.
  const std::vector<Case> cases = {
      {"LKH-3.0.10", "", R"({"status":"error","message":"OSRM matrix failed (road)."})"},
      {"LKH-3.0.10", "Point 2 has no road.",
       R"({"status":"error","message":"OSRM matrix failed (road).","detail":"Point 2 has no road."})"},
      {"Elkai (Road Distance)", "", R"({"status":"error","message":"Failed to get OSRM matrix."})"},
      {"Elkai (Road Distance)", "The server could not be reached.",
       R"({"status":"error","message":"Failed to get OSRM matrix.","detail":"The server could not be reached."})"},
  };
  for (const Case& c : cases) {
    // Both fakes capture c by reference, and c stays alive through the run in the same iteration.
    // Each iteration installs new fakes over the previous ones.
    services_.lkh_path = [&c](const RouteRequest&, const LkhParameters&) -> LkhRouteResult {
      throw RouteRefusal("OSRM matrix failed (road).", c.detail);
    };
    services_.legacy_road_method = [&c](const std::vector<GeoPoint>&, const LkhParameters&) {
      LkhRouteResult run = failed_run("Failed to get OSRM matrix.");
      run.failure_detail = c.detail;
      return run;
    };
    const RouteAnswer answer = run(Json{{"method", c.method}, {"distance_type", "road"}, {"points", road_points()}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.dump(), c.answer);
  }
}

// ---------------------------------------------------------------- parameters and the record

struct AcceptCase {
  const char* key;
  const char* value;   // JSON
  const char* stored;  // JSON, as it lands in the record
};

// Readable test names: the key and the value sent.
void PrintTo(const AcceptCase& c, std::ostream* os) {
  // Strips the quotes from the JSON value, so candidateSetType with "delaunay pure" prints as
  // candidateSetType=delaunay pure.
  std::string value = c.value;
  std::erase(value, '"');
  *os << c.key << "=" << value;
}

class ParameterReading : public Pipeline, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(ParameterReading, ValidatedValueReachesTheRecord) {
  const AcceptCase& c = GetParam();
  // With an unknown method the run ends in the Unknown method refusal. The record still holds the
  // validated value, so parameters are stored before the method is checked.
  Json body = {{"method", "not a method"}, {"points", air_points()}};
  body[c.key] = Json::parse(c.value);
  RouteAnswer answer = run(body);
  ASSERT_EQ(answer.body["message"], "Unknown method.");
  // The snake_case alias is stored under its camelCase record key.
  const std::string record_key = std::string(c.key) == "lkh_air_edge_weight_type" ? "lkhAirEdgeWeightType" : c.key;
  EXPECT_EQ(Json(record_.snapshot()[record_key]), Json::parse(c.stored)) << c.key << " = " << c.value;
}

// The accepted forms: a fraction is cut to its integer (4.9 to 4), spaces and a plus sign are
// allowed in numeric text, booleans become 1 and 0, and set names are upper-cased. Edge weight
// spellings, including 3-D ones and null, map to EUC_2D or EXACT_2D.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParameterReading,
    ::testing::Values(AcceptCase{"moveType", "4.9", "4"}, AcceptCase{"moveType", "\" 3 \"", "3"},
                      AcceptCase{"moveType", "\"+4\"", "4"}, AcceptCase{"patchingC", "true", "1"},
                      AcceptCase{"patchingA", "false", "0"}, AcceptCase{"runs", "20", "20"},
                      AcceptCase{"maxTrials", "1000000", "1000000"},
                      AcceptCase{"candidateSetType", "\"nearest-neighbor\"", "\"NEAREST-NEIGHBOR\""},
                      AcceptCase{"candidateSetType", "\"delaunay pure\"", "\"DELAUNAY PURE\""},
                      AcceptCase{"lkhAirEdgeWeightType", "\"euclidean\"", "\"EUC_2D\""},
                      AcceptCase{"lkhAirEdgeWeightType", "\"EUC-3D\"", "\"EUC_2D\""},
                      AcceptCase{"lkhAirEdgeWeightType", "\" exact float \"", "\"EXACT_2D\""},
                      AcceptCase{"lkhAirEdgeWeightType", "null", "\"EUC_2D\""},
                      AcceptCase{"lkh_air_edge_weight_type", "\"exact\"", "\"EXACT_2D\""},
                      AcceptCase{"maxCandidates", "100", "100"}, AcceptCase{"popmusicSolutions", "1", "1"}));

TEST(NormalizeEdgeWeightType, SpellingsAndRefusals) {
  for (const char* v : {"EUC", "euclidean", "euc2d", "EUC_2D", "euc 3d", "EUC-3D", "", "0", "false"}) {
    // "0" and "false" are sent as a JSON number and a boolean rather than text; like the empty
    // string, they map to EUC_2D.
    Json value = std::string(v) == "0" ? Json(0) : std::string(v) == "false" ? Json(false) : Json(v);
    EXPECT_EQ(normalize_lkh_air_edge_weight_type(value), "EUC_2D") << v;
  }
  for (const char* v : {"EXACT", "exact_float", "Exact-Float", "exact2d", "EXACT_3D", " exact 3d "}) {
    EXPECT_EQ(normalize_lkh_air_edge_weight_type(Json(v)), "EXACT_2D") << v;
  }
  // Each value must throw invalid_argument with the fixed message. ADD_FAILURE is reached only
  // when no exception is thrown.
  for (Json v : {Json("GEO"), Json("ATT"), Json(2), Json(true), Json("EUC__2D")}) {
    try {
      normalize_lkh_air_edge_weight_type(v);
      ADD_FAILURE() << v;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "lkhAirEdgeWeightType must be EUC_2D or EXACT_2D");
    }
  }
}

// The file is read again on every request. Its move_type 3 fills the record when the body is
// silent, a request's 4 is written back, the next silent request returns to 3, and a rewrite to 5
// takes effect on the following request.
TEST_F(Pipeline, SettingsFileDecidesMissingKeysAndRefreshesTheRecord) {
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"move_type": 3}})");
  Json body = {{"method", "?"}, {"points", air_points()}};
  run(body);
  EXPECT_EQ(record_.snapshot()["moveType"], 3);
  body["moveType"] = 4;
  run(body);
  EXPECT_EQ(record_.snapshot()["moveType"], 4);  // validated request value written back
  // the next request starts from the file again
  body.erase("moveType");
  run(body);
  EXPECT_EQ(record_.snapshot()["moveType"], 3);
  // a change to the file counts from the next request on
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"move_type": 5}})");
  run(body);
  EXPECT_EQ(record_.snapshot()["moveType"], 5);
}

TEST_F(Pipeline, EdgeWeightAliasInTheRequestIsNotOverriddenByTheFile) {
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"air_edge_weight_type": "EUC_2D"}})");
  // The request's snake_case alias must outrank the file's air_edge_weight_type. The merged body
  // does not gain the camelCase key.
  run(Json{{"method", "LKH-3.0.10"}, {"points", air_points()}, {"lkh_air_edge_weight_type", "exact"}});
  ASSERT_EQ(solver_calls_, 1);
  EXPECT_EQ(last_params_["lkhAirEdgeWeightType"], "EXACT_2D");
  EXPECT_FALSE(last_body_.contains("lkhAirEdgeWeightType"));
}

TEST_F(Pipeline, BrokenSettingsFileWarnsAndFallsBackToTheRecord) {
  // The first run stores the request's 6 in the record; that value becomes the fallback once the
  // file breaks.
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"runs": 3}})");
  Json body = {{"method", "?"}, {"points", air_points()}, {"runs", 6}};
  run(body);
  ASSERT_EQ(record_.snapshot()["runs"], 6);

  write_settings("{ not json");
  body.erase("runs");
  // Captures stdout so the test can check that exactly one warning line is printed for the
  // unreadable file, and that the run still ends at Unknown method.
  testing::internal::CaptureStdout();
  RouteAnswer answer = run(body);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.body["message"], "Unknown method.");
  EXPECT_EQ(out.rfind("Warning: unable to load persisted method settings from settings_methods.json: "
                      "settings_methods.json: ",
                      0),
            0u)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  // the last validated value serves as the fallback
  EXPECT_EQ(record_.snapshot()["runs"], 6);

  // a structurally invalid file names its field
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"runs": 99}})");
  testing::internal::CaptureStdout();
  run(body);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Warning: unable to load persisted method settings from settings_methods.json: lkh.runs: must be "
            "between 1 and 20\n");
}

TEST_F(Pipeline, FailedValidationLeavesTheRecordAsTheSettingsFileSetIt) {
  // The file sets patching_a 2, while the request sends patchingA 4 and an invalid
  // popmusicSolutions 0. The record keeps 2, so request values are written only after every
  // parameter validates.
  write_settings(R"({"settings_schema_version": 2, "veranto_refined": {}, "lkh": {"patching_a": 2}})");
  RouteAnswer answer =
      run(Json{{"method", "LKH-3.0.10"}, {"points", air_points()}, {"patchingA", 4}, {"popmusicSolutions", 0}});
  EXPECT_EQ(answer.body["message"], "Invalid parameter value: popmusicSolutions must be between 1 and 100");
  EXPECT_EQ(record_.snapshot()["patchingA"], 2);
  EXPECT_EQ(solver_calls_, 0);
}

TEST(MethodSettingsRecordTest, StartsWithTheDefaults) {
  // A fresh record, the default parameter map and the legacy view of the default settings must all
  // be equal.
  MethodSettingsRecord record;
  EXPECT_EQ(record.snapshot(), LkhParameters{}.to_map());
  EXPECT_EQ(LkhParameters{}.to_map(), circuva::settings::lkh_legacy_view(circuva::settings::DEFAULT_SETTINGS()));
}

// ---------------------------------------------------------------- envelope

OJson details() { return OJson{{"method_requested", "LKH-3.0.10"}, {"method_used", "LKH-3.0.10"}}; }

// The driver's points for coordinate lists and {lat, lon} records, integers kept as written.
circuva::lkh::PointList points_of(const Json& points) {
  // Reading with the ROAD distance type lets both coordinate lists and {lat, lon} records pass
  // through.
  return circuva::lkh::points_from_json({points.begin(), points.end()}, circuva::lkh::DistanceType::ROAD);
}

// A successful run with the route, routes and fields given.
LkhRouteResult run_of(const Json& route, std::vector<circuva::lkh::VehicleRoute> routes = {}) {
  // A null route leaves the result without a route, and an empty vector leaves it without routes.
  // This lets tests build either a single-route or a multi-vehicle result.
  LkhRouteResult run;
  run.result.status = "success";
  if (!route.is_null()) run.result.route = points_of(route);
  if (!routes.empty()) run.result.routes = std::move(routes);
  return run;
}

// One vehicle's route: id, stop indices, stops and cost, in that order.
circuva::lkh::VehicleRoute vehicle(int64_t id, std::vector<int> indices, const Json& stops, double cost) {
  return {id, std::move(indices), points_of(stops), cost};
}

TEST(RouteEnvelope, AirRouteEntriesAreNormalised) {
  // A geographic point has no place in an air route.
  LkhRouteResult result = run_of(Json::parse(R"([[0, 0], [3, 0], [3, 4, 7], {"lat": 1, "lon": 2}, [0, 0, 2]])"));
  result.result.total_distance = 12.0;
  result.result.calculation_time = 0.25;
  result.result.solver_time_seconds = 0.01;
  // The last argument, 0.5, becomes calculation_time and backend_end_to_end_seconds. The result's
  // own 0.25 appears only as runner_time_seconds.
  OJson env2 = build_route_envelope(result, false, 2, details(), 0.5);
  EXPECT_EQ(env2["route"], OJson::parse(R"([{"x": 0, "y": 0, "z": 0}, {"x": 3, "y": 0, "z": 0},
      {"x": 3, "y": 4, "z": 0}, {"x": 0, "y": 0, "z": 0}])"));
  OJson env3 = build_route_envelope(result, false, 3, details(), 0.5);
  EXPECT_EQ(env3["route"][2], OJson::parse(R"({"x": 3, "y": 4, "z": 7})"));
  EXPECT_EQ(env3["route"][3], OJson::parse(R"({"x": 0, "y": 0, "z": 2})"));
  EXPECT_EQ(env3["air_dimension"], 3);
  EXPECT_EQ(env2["status"], "success");
  EXPECT_EQ(env2["total_distance"], 12.0);
  EXPECT_EQ(env2["calculation_time"], 0.5);
  EXPECT_EQ(env2["route_details"]["timing"], OJson::parse(R"({"scope": "backend_end_to_end",
      "backend_end_to_end_seconds": 0.5, "solver_time_seconds": 0.01, "runner_time_seconds": 0.25})"));
  // Without a timeout there is no notice. Routes, geometry and duration appear only when the
  // result has them.
  EXPECT_FALSE(env2["route_details"].contains("notice"));
  EXPECT_FALSE(env2.contains("routes"));
  EXPECT_FALSE(env2.contains("route_geometry"));
  EXPECT_FALSE(env2.contains("total_duration_sec"));
}

TEST(RouteEnvelope, RoutesNormaliseAirStopsAndKeepTheirKeyOrder) {
  // No route gives an empty route array and a total_distance of 0. The vehicles' air stops are
  // normalised like a single route.
  LkhRouteResult result = run_of(Json(), {vehicle(1, {0, 1}, Json::parse("[[0, 0], [3, 0]]"), 6),
                                          vehicle(2, {0, 2}, Json::parse(R"([[0, 0], [3, 4, 1]])"), 10)});
  result.result.calculation_time = 0.125;
  OJson env = build_route_envelope(result, false, 2, details(), 1.0);
  EXPECT_EQ(env["route"], OJson::array());
  EXPECT_EQ(env["total_distance"], 0);
  ASSERT_EQ(env["routes"].size(), 2u);
  EXPECT_EQ(env["routes"][0]["stops"], OJson::parse(R"([{"x": 0, "y": 0, "z": 0}, {"x": 3, "y": 0, "z": 0}])"));
  EXPECT_EQ(env["routes"][1]["stops"][1], OJson::parse(R"({"x": 3, "y": 4, "z": 0})"));
  EXPECT_EQ(build_route_envelope(result, false, 3, details(), 1.0)["routes"][1]["stops"][1],
            OJson::parse(R"({"x": 3, "y": 4, "z": 1})"));
  EXPECT_EQ(env["routes"][1]["total_cost"], 10);
  // The dump fixes both the key order and the cost as a double, so 6 prints as 6.0.
  EXPECT_EQ(env["routes"][0].dump(),
            R"({"stop_indices":[0,1],"stops":[{"x":0,"y":0,"z":0},{"x":3,"y":0,"z":0}],"total_cost":6.0,)"
            R"("vehicle_id":1})");
  // Timing leaves out solver_time_seconds when the result never set it.
  EXPECT_EQ(env["route_details"]["timing"], OJson::parse(R"({"scope": "backend_end_to_end",
      "backend_end_to_end_seconds": 1.0, "runner_time_seconds": 0.125})"));
}

TEST(RouteEnvelope, RoadResultPassesUnchangedWithGeometryAndTimeout) {
  const Json route = Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": 3, "lon": 4}, {"lat": 1, "lon": 2}])");
  // On a road result the route and routes pass through as lat/lon and no air_dimension is added.
  // Duration and geometry are copied, and timed_out adds both a timing flag and a notice.
  LkhRouteResult result = run_of(route, {vehicle(1, {}, Json::parse(R"([{"lat": 1, "lon": 2}])"), 0)});
  result.result.total_distance = 410.0;
  result.result.total_duration_sec = 410.0;
  result.result.calculation_time = 2.0;
  result.result.timed_out = true;
  result.route_geometry = Json::parse(R"({"type": "FeatureCollection", "features": []})");
  OJson env = build_route_envelope(result, true, 2, details(), 2.5);
  EXPECT_EQ(Json(env["route"]), route);
  EXPECT_EQ(
      Json(env["routes"]),
      Json::parse(R"([{"vehicle_id": 1, "stop_indices": [], "stops": [{"lat": 1, "lon": 2}], "total_cost": 0.0}])"));
  EXPECT_FALSE(env.contains("air_dimension"));
  EXPECT_EQ(env["total_duration_sec"], 410.0);
  EXPECT_EQ(Json(env["route_geometry"]), *result.route_geometry);
  EXPECT_EQ(env["route_details"]["timing"]["timed_out"], true);
  EXPECT_EQ(env["route_details"]["notice"],
            "LKH reached its timeout; the best complete tour written before termination was returned.");
  EXPECT_EQ(env["route_details"]["method_used"], "LKH-3.0.10");
}

TEST(RouteEnvelope, WarningsFollowTheGeometryOnlyWhenThereAreAny) {
  const Json route = Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": 3, "lon": 4}, {"lat": 1, "lon": 2}])");
  // warnings appears only when the list is non-empty. Removing it leaves exactly the dump of the
  // quiet envelope.
  LkhRouteResult result = run_of(route, {});
  result.route_geometry = Json::parse(R"({"type": "FeatureCollection", "features": []})");
  const OJson quiet = build_route_envelope(result, true, 2, details(), 1.0);
  EXPECT_FALSE(quiet.contains("warnings"));
  result.warnings = {"Point 2 lies far from the road."};
  OJson warned = build_route_envelope(result, true, 2, details(), 1.0);
  EXPECT_EQ(Json(warned["warnings"]), Json::array({"Point 2 lies far from the road."}));
  std::vector<std::string> keys;
  for (const auto& item : warned.items()) keys.push_back(item.key());
  // A difference of 1 in position places warnings right after route_geometry.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "warnings") - std::find(keys.begin(), keys.end(), "route_geometry"), 1);
  warned.erase("warnings");
  EXPECT_EQ(warned.dump(), quiet.dump());
}

}  // namespace
