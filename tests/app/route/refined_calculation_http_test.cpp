// The refined labels of /calculate_route and the refined settings endpoints through HTTP on
// the real server, with the refined solver stand-in: two-point tours, solve results and
// their checks, request settings, the error answers, and settings that round-trip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/route/refined_calculation.hpp"
#include "desktop_app/rust_solver/rust_solver_client.hpp"
#include "tests/app/route/refined_http_support.hpp"
#include "tests/support/refined_standin.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using circuva::test::air_points;
using circuva::test::json_answer;
using circuva::test::JsonAnswer;
using circuva::test::RefinedStandin;
using circuva::test::TempDir;
using circuva::test::TestServer;
using Json = nlohmann::json;

// A successful solve reply as the solver prints it. The route, cost and scale are Json so the
// tests can pass wrong types such as strings, floats or null. The planner reports cost_scaled /
// scale as the distance: 12345 / 1000 = 12.345.
Json solve_answer(Json route_indices, Json cost_scaled = 12345, Json scale = 1000) {
  return {{"schema_version", 1},
          {"status", "success"},
          {"route_indices", std::move(route_indices)},
          {"cost_scaled", std::move(cost_scaled)},
          {"scale", std::move(scale)},
          {"job_id", "0123456789abcdef01234567"},
          {"profile", "balanced"},
          {"engine_version", "standin-1"},
          {"elapsed_seconds", 0.25},
          {"effective_settings", {{"iterations", 10}}},
          {"diagnostics", {{"generations", 3}}}};
}

// Starts from the default settings and changes only the profile and lkh.move_type, so any refusal
// comes from the fields a test sets afterwards.
Json settings_document(const std::string& profile, int move_type) {
  Json document = circuva::settings::DEFAULT_SETTINGS();
  document["veranto_refined"]["profile"] = profile;
  document["lkh"]["move_type"] = move_type;
  return document;
}

class RefinedHttp : public ::testing::Test {
 protected:
  // Points the server's solver path variable at the executable built by standin_.
  static TestServer::Options options(const fs::path& executable) {
    TestServer::Options o;
    o.env["VERANTO_REFINED_TSP_PATH"] = executable.string();
    return o;
  }
  // Each helper turns the raw reply into a JsonAnswer, a status plus a parsed body.
  JsonAnswer calculate(const Json& body) { return json_answer(server_.post_json("/calculate_route", body)); }
  JsonAnswer get(const std::string& path) { return json_answer(server_.get(path)); }
  JsonAnswer save(const Json& body) { return json_answer(server_.post_json("/api/refined/settings", body)); }
  // The file where the server keeps saved settings, under its local app data folder.
  fs::path settings_file() const { return server_.local_app_data() / "Veranto" / "Circuva" / "settings_methods.json"; }

  // Members are built in this order, each from the one before, and destroyed in reverse, so the
  // server stops before the solver directory goes.
  TempDir solver_dir_{"refined-http"};
  RefinedStandin standin_{solver_dir_.path()};
  TestServer server_{options(standin_.executable())};
};

// With two points the only tour is there and back, so the total is twice the gap. (1,1) to (4,5)
// is 5, giving 10; (0,0,0) to (1,2,2) is 3 in three dimensions, giving 6. cost_scaled is total ×
// 1000 at scale 1000.
TEST_F(RefinedHttp, TwoPointsGiveTheTourWithoutASolve) {
  struct Case {
    Json request;
    double total;
    Json route;
  };
  const std::vector<Case> cases = {
      {{{"method", "Veranto Refined"}, {"points", air_points({{1, 1}, {4, 5}})}},
       10.0,
       Json::parse(R"([{"x":1.0,"y":1.0,"z":0.0},{"x":4.0,"y":5.0,"z":0.0},{"x":1.0,"y":1.0,"z":0.0}])")},
      {{{"method", "LKH + Veranto Refined"}, {"air_dimension", 3}, {"points", air_points({{0, 0, 0}, {1, 2, 2}})}},
       6.0,
       Json::parse(R"([{"x":0.0,"y":0.0,"z":0.0},{"x":1.0,"y":2.0,"z":2.0},{"x":0.0,"y":0.0,"z":0.0}])")},
  };
  for (const auto& c : cases) {
    JsonAnswer a = calculate(c.request);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["route"], c.route);
    EXPECT_DOUBLE_EQ(a.body["total_distance"].get<double>(), c.total);
    // air_dimension is read from the request but not echoed in the answer.
    EXPECT_FALSE(a.body.contains("air_dimension"));
    const Json& details = a.body["route_details"];
    EXPECT_EQ(details["route_indices"], Json({0, 1}));
    EXPECT_EQ(details["cost_scaled"], static_cast<int>(c.total * 1000));
    EXPECT_EQ(details["scale"], 1000);
    EXPECT_EQ(details["diagnostics"], Json({{"two_point_direct", true}}));
    EXPECT_EQ(details["profile"], "balanced");
    EXPECT_EQ(details["engine_version"], "standin-1");
    EXPECT_EQ(details["effective_settings"], Json(RefinedStandin::resolve_answer()["effective_settings"]));
    EXPECT_EQ(details["solver_backend"], "rust_refined_lkh_3_0_10");
    EXPECT_THAT(details["job_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{24}"));
    // No solve runs, so the solver time is zero, while the end-to-end time equals the envelope's
    // calculation_time.
    EXPECT_EQ(details["timing"]["solver_time_seconds"], 0.0);
    EXPECT_EQ(details["timing"]["scope"], "backend_end_to_end");
    EXPECT_EQ(details["timing"]["backend_end_to_end_seconds"], a.body["calculation_time"]);
  }
  // The settings were checked by the solver each time; no solve ran.
  EXPECT_EQ(standin_.calls(), std::vector<std::string>({"resolve-settings-json", "resolve-settings-json"}));
}

TEST_F(RefinedHttp, SolveResultsBecomeTheClosedTourInTheEnvelope) {
  struct Case {
    std::string method;
    std::string solver_mode;
    std::string method_used;
  };
  const std::vector<Case> cases = {{"Veranto Refined", "refined", "Veranto Refined"},
                                   {"LKH + Veranto Refined", "hybrid_refined", "LKH + Veranto Refined"},
                                   {"LKH + Veranto Polish", "hybrid_refined", "LKH + Veranto Refined"},
                                   {"LKH + Veranto Escape Polish", "hybrid_refined", "LKH + Veranto Refined"}};
  // The solver answers {2, 0, 1}. The planner rotates it to start at index 0, giving {0, 1, 2}.
  standin_.answer_json("solve", solve_answer({2, 0, 1}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The third point comes twice: one duplicate is removed before the solve.
    JsonAnswer a = calculate({{"method", c.method}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}, {3, 4}})}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["route"],
              Json::parse(R"([{"x":0.0,"y":0.0,"z":0.0},{"x":3.0,"y":0.0,"z":0.0},{"x":3.0,"y":4.0,"z":0.0},
                              {"x":0.0,"y":0.0,"z":0.0}])"));
    // The total comes from 12345 / 1000, not from the geometry, whose tour would be 3 + 4 + 5 =
    // 12.
    EXPECT_DOUBLE_EQ(a.body["total_distance"].get<double>(), 12.345);
    const Json& details = a.body["route_details"];
    EXPECT_EQ(details["route_indices"], Json({0, 1, 2}));
    EXPECT_EQ(details["method_requested"], c.method);
    // The three LKH-first method names all send solver_mode hybrid_refined and report the same
    // method_used.
    EXPECT_EQ(details["method_used"], c.method_used);
    EXPECT_EQ(details["num_points"], 3);
    EXPECT_EQ(details["input_points"], 4);
    EXPECT_EQ(details["duplicate_points_removed"], 1);
    EXPECT_EQ(details["cost_scaled"], 12345);
    EXPECT_EQ(details["job_id"], "0123456789abcdef01234567");
    EXPECT_EQ(details["diagnostics"], Json({{"generations", 3}}));
    EXPECT_EQ(details["effective_settings"], Json({{"iterations", 10}}));
    EXPECT_EQ(details["timing"]["solver_time_seconds"], 0.25);
    // The envelope has exactly five top-level keys.
    EXPECT_EQ(a.body.size(), 5u);

    Json request = standin_.seen_request("solve");
    EXPECT_EQ(request["solver_mode"], c.solver_mode);
    // The solver receives only the three distinct points, as an EXACT_2D problem.
    EXPECT_EQ(request["problem"], Json::parse(R"({"metric":"EXACT_2D","points":[[0.0,0.0],[3.0,0.0],[3.0,4.0]]})"));
    EXPECT_EQ(request["candidate_set_type"], "DELAUNAY");
    EXPECT_EQ(request["profile"], "balanced");
    EXPECT_THAT(request["job_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{24}"));
  }
}

TEST_F(RefinedHttp, ResultsOutsideTheContractAreRefused) {
  const std::string permutation = "Rust solver returned an invalid route permutation.";
  // Each reply is refused: a repeated index, too few indices, float or bool entries, an index past
  // the last point, a negative index, a string in place of the array, a zero, negative or string
  // scale, and a null cost.
  const std::vector<std::pair<Json, std::string>> cases = {
      {solve_answer({0, 1, 1}), permutation},
      {solve_answer({0, 1}), permutation},
      {solve_answer({0, 1.0, 2}), permutation},
      {solve_answer({0, true, 2}), permutation},
      {solve_answer({0, 1, 3}), permutation},
      {solve_answer({0, -1, 2}), permutation},
      {solve_answer("0,1,2"), permutation},
      {solve_answer({2, 0, 1}, 12345, 0), "Rust solver returned an invalid metric scale."},
      {solve_answer({2, 0, 1}, 12345, -1000), "Rust solver returned an invalid metric scale."},
      {solve_answer({2, 0, 1}, 12345, "1000"), "Rust solver returned an invalid metric scale."},
      {solve_answer({2, 0, 1}, nullptr), "Rust solver returned an invalid tour cost."},
  };
  // Every refusal answers 500 with invalid_solver_result and the fixed message for its kind, never
  // the solver's own data.
  for (const auto& [answer, message] : cases) {
    standin_.answer_json("solve", answer);
    JsonAnswer a = calculate({{"method", "Veranto Refined"}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}})}});
    EXPECT_EQ(a.status, 500) << answer;
    EXPECT_EQ(a.body, Json({{"status", "error"}, {"code", "invalid_solver_result"}, {"message", message}})) << answer;
  }
  // A fractional cost and scale are cut toward zero.
  standin_.answer_json("solve", solve_answer({1, 2, 0}, 24690.9, 2000.7));
  JsonAnswer a = calculate({{"method", "Veranto Refined"}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}})}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["route_details"]["cost_scaled"], 24690);
  EXPECT_EQ(a.body["route_details"]["scale"], 2000);
  EXPECT_DOUBLE_EQ(a.body["total_distance"].get<double>(), 12.345);
}

TEST_F(RefinedHttp, RequestSettingsAreCheckedAndUsedForThatRequestOnly) {
  const Json points = air_points({{0, 0}, {3, 0}, {3, 4}});
  // Zero runs is outside the accepted range of 1 to 20.
  Json bad_runs = settings_document("heavy", 5);
  bad_runs["lkh"]["runs"] = 0;
  // A non-object setting is refused with 400 and names the field.
  JsonAnswer a = calculate({{"method", "Veranto Refined"}, {"points", points}, {"versioned_method_settings", "fast"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Json({{"status", "error"},
                          {"code", "invalid_settings"},
                          {"field", "versioned_method_settings"},
                          {"message", "must be an object"}}));
  a = calculate({{"method", "Veranto Refined"}, {"points", points}, {"versioned_method_settings", bad_runs}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["field"], "lkh.runs");
  EXPECT_EQ(a.body["message"], "must be between 1 and 20");
  // Both refusals happen before any solver process starts.
  EXPECT_TRUE(standin_.calls().empty()) << "no solver process for refused settings";

  standin_.answer_json("solve", solve_answer({0, 1, 2}));
  Json heavy = settings_document("heavy", 4);
  // The candidate set type is trimmed and upper-cased, so " popmusic " reaches the solver as
  // "POPMUSIC".
  heavy["lkh"]["candidate_set_type"] = " popmusic ";
  a = calculate({{"method", "Veranto Refined"}, {"points", points}, {"versioned_method_settings", heavy}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json request = standin_.seen_request("solve");
  EXPECT_EQ(request["profile"], "heavy");
  EXPECT_EQ(request["lkh"]["move_type"], 4);
  EXPECT_EQ(request["candidate_set_type"], "POPMUSIC");
  EXPECT_FALSE(fs::exists(settings_file())) << "request settings are never saved";
  // A null member counts as absent: the store's settings.
  a = calculate({{"method", "Veranto Refined"}, {"points", points}, {"versioned_method_settings", nullptr}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(standin_.seen_request("solve")["profile"], "balanced");
}

TEST_F(RefinedHttp, SolverFailuresAnswerByTheirCodeAndReachOnlyTheLog) {
  const Json request = {{"method", "Veranto Refined"}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}})}};
  // The solver reports an error and exits with code 2. The planner answers 400 with the solver's
  // code, message and field.
  standin_.answer_json(
      "solve",
      {{"schema_version", 1},
       {"status", "error"},
       {"error",
        {{"code", "invalid_settings"}, {"message", "beam too wide"}, {"field", "overrides.refined.beam_width"}}}},
      2);
  // The solver's stderr, like its exit code, goes only to the log line checked below, never to the
  // body.
  standin_.stderr_text("solve", "secret trace\n");
  testing::internal::CaptureStderr();
  JsonAnswer a = calculate(request);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Json({{"status", "error"},
                          {"code", "invalid_settings"},
                          {"message", "beam too wide"},
                          {"field", "overrides.refined.beam_width"}}));
  EXPECT_NE(log.find("Rust Refined failure code=invalid_settings exit=2 stderr=secret trace"), std::string::npos)
      << log;

  // Each raw output maps to a status and code: unsupported_problem to 400, cancelled to 504, an
  // error without its error object to 500 solver_failure, and output of two lines or
  // schema_version 2 to 503 incompatible_solver.
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases = {
      {"{\"schema_version\":1,\"status\":\"error\",\"error\":{\"code\":\"unsupported_problem\",\"message\":\"no\"}}\n",
       {400, "unsupported_problem"}},
      {"{\"schema_version\":1,\"status\":\"error\",\"error\":{\"code\":\"cancelled\",\"message\":\"stop\"}}\n",
       {504, "cancelled"}},
      {"{\"schema_version\":1,\"status\":\"error\"}\n", {500, "solver_failure"}},
      {"two\nlines\n", {503, "incompatible_solver"}},
      {"{\"schema_version\":2,\"status\":\"success\"}\n", {503, "incompatible_solver"}},
  };
  for (const auto& [output, expected] : cases) {
    standin_.answer("solve", output, 0);
    a = calculate(request);
    EXPECT_EQ(a.status, expected.first) << output;
    EXPECT_EQ(a.body["code"], expected.second) << output;
    EXPECT_EQ(a.body["status"], "error");
    // In these cases the answer has no field, and the stderr text never appears in the body.
    EXPECT_FALSE(a.body.contains("field"));
    EXPECT_EQ(a.body.dump().find("secret"), std::string::npos);
  }
}

TEST(RefinedHttpTimeLimit, AHangingSolveAnswers504) {
  TempDir solver_dir("refined-http");
  RefinedStandin standin(solver_dir.path());
  standin.hang("solve");
  TestServer::Options o;
  o.env["VERANTO_REFINED_TSP_PATH"] = standin.executable().string();
  // With the hard timeout variable at 0, the answer names a 1.0 second process limit.
  o.env["TSP_RUST_SOLVER_HARD_TIMEOUT_SECONDS"] = "0";
  TestServer server(o);
  JsonAnswer a = json_answer(server.post_json(
      "/calculate_route", {{"method", "Veranto Refined"}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}})}}));
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, Json({{"status", "error"},
                          {"code", "solver_timeout"},
                          {"message", "Veranto Refined exceeded the 1.0 second process limit."}}));
}

TEST_F(RefinedHttp, ShutdownKillsRunningSolves) {
  standin_.hang("solve");
  // The request runs on another thread because the solve hangs until the server shuts down.
  auto pending = std::async(std::launch::async, [&] {
    return calculate({{"method", "Veranto Refined"}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}})}});
  });
  auto start = std::chrono::steady_clock::now();
  // Polls every 20 ms for up to 10 s until the solve has started, so the shutdown reaches a
  // running process rather than a pending request.
  while (!standin_.started("solve") && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(standin_.started("solve"));
  JsonAnswer shutdown = json_answer(server_.post_json("/shutdown", Json::object()));
  EXPECT_EQ(shutdown.status, 200);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  JsonAnswer a = pending.get();
  // A killed solve answers 503 incompatible_solver.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["code"], "incompatible_solver");
}

TEST_F(RefinedHttp, SchemaIsServedFromTheCacheWhileTheSolverIsUnchanged) {
  JsonAnswer a = get("/api/refined/settings-schema");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, Json(RefinedStandin::settings_answer()));
  // The second read is served without calling the solver again, since only one settings-json call
  // was made.
  EXPECT_EQ(get("/api/refined/settings-schema").body, a.body);
  EXPECT_EQ(standin_.calls(), std::vector<std::string>({"settings-json"}));

  // The solver's next settings reply has no capabilities object.
  standin_.answer("settings", "{\"schema_version\":1,\"status\":\"success\"}\n");
  // Moving the executable's write time forward by 3 s makes the cached schema stale, so the next
  // read runs the solver again and gets the incomplete reply.
  fs::last_write_time(standin_.executable(), fs::last_write_time(standin_.executable()) + std::chrono::seconds(3));
  a = get("/api/refined/settings-schema");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body["message"], "Rust solver settings response does not contain a capabilities object.");
}

TEST_F(RefinedHttp, SettingsReadShowsTheSolversView) {
  JsonAnswer a = get("/api/refined/settings");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["status"], "success");
  EXPECT_EQ(a.body["settings"], Json(circuva::settings::DEFAULT_SETTINGS()));
  EXPECT_EQ(a.body["effective_settings"], Json(RefinedStandin::resolve_answer()["effective_settings"]));
  EXPECT_EQ(a.body["capabilities"], Json(RefinedStandin::settings_answer()["capabilities"]));
  EXPECT_EQ(a.body["migration_notes"], Json::array());
  EXPECT_EQ(a.body["execution_enabled"], true);
  // A settings read calls the solver twice, resolving the settings first and then fetching the
  // schema.
  EXPECT_EQ(standin_.calls(), std::vector<std::string>({"resolve-settings-json", "settings-json"}));

  // A legacy file reports the notes of its migration.
  circuva::test::write_file(settings_file(), R"({"selectedMethod": "Veranto Fast", "colour": "red"})");
  a = get("/api/refined/settings");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["settings"]["veranto_refined"]["profile"], "fast");
  EXPECT_EQ(a.body["migration_notes"], Json({"Retired legacy settings without equivalent Rust semantics: colour"}));
  // The resolve request already carries the migrated profile.
  EXPECT_EQ(standin_.seen_request("resolve")["profile"], "fast");

  // A root that is not an object is refused with 400, naming the file as the field.
  circuva::test::write_file(settings_file(), "[]");
  a = get("/api/refined/settings");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Json({{"status", "error"},
                          {"code", "invalid_settings"},
                          {"field", "settings_methods.json"},
                          {"message", "root value must be an object"}}));
}

TEST_F(RefinedHttp, SavedSettingsAreUsedByTheNextCalculation) {
  Json document = settings_document("heavy", 4);
  // Saving normalizes the lower-case candidate set to "ALPHA", and the file holds exactly the
  // settings returned.
  document["lkh"]["candidate_set_type"] = "alpha";
  document["veranto_refined"]["overrides"]["refined"] = {{"beam_width", 8}};
  JsonAnswer a = save({{"settings", document}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["settings"]["lkh"]["candidate_set_type"], "ALPHA");
  EXPECT_EQ(a.body["effective_settings"], Json(RefinedStandin::resolve_answer()["effective_settings"]));
  EXPECT_EQ(standin_.seen_request("resolve")["overrides"]["refined"], Json({{"beam_width", 8}}));
  const std::string saved = circuva::test::read_file(settings_file());
  EXPECT_EQ(Json::parse(saved), a.body["settings"]);

  // The document itself as the body saves the same.
  JsonAnswer same = save(document);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.body["settings"], a.body["settings"]);
  EXPECT_EQ(circuva::test::read_file(settings_file()), saved);

  // The next calculation uses the saved profile, overrides, move type and candidate set without
  // any request settings.
  standin_.answer_json("solve", solve_answer({0, 2, 1}));
  JsonAnswer route = calculate({{"method", "LKH + Veranto Refined"}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}})}});
  ASSERT_EQ(route.status, 200) << route.body;
  Json request = standin_.seen_request("solve");
  EXPECT_EQ(request["profile"], "heavy");
  EXPECT_EQ(request["overrides"]["refined"], Json({{"beam_width", 8}}));
  EXPECT_EQ(request["lkh"]["move_type"], 4);
  EXPECT_EQ(request["candidate_set_type"], "ALPHA");
  EXPECT_EQ(get("/api/refined/settings").body["settings"], a.body["settings"]);
}

TEST_F(RefinedHttp, RefusedSavesLeaveTheFileAsItWas) {
  // A first save sets the baseline file that every refused save below must leave unchanged.
  ASSERT_EQ(save(settings_document("fast", 3)).status, 200);
  const std::string before = circuva::test::read_file(settings_file());
  const Json not_an_object = {
      {"status", "error"}, {"code", "invalid_settings"}, {"message", "Settings request must be a JSON object."}};
  for (const std::string& body : {std::string(R"({"settings": null})"), std::string("[1, 2]"), std::string("{ broken"),
                                  std::string(R"({"settings": "fast"})")}) {
    JsonAnswer a = json_answer(server_.post("/api/refined/settings", body, "application/json"));
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, not_an_object) << body;
  }
  JsonAnswer a = json_answer(server_.post("/api/refined/settings", settings_document("heavy", 4).dump(), "text/plain"));
  EXPECT_EQ(a.body, not_an_object);

  Json bad = settings_document("heavy", 4);
  // 21 runs is one above the accepted maximum of 20.
  bad["lkh"]["runs"] = 21;
  a = save(bad);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["field"], "lkh.runs");
  // The calls are counted here so the check below sees exactly one more solver call for the save
  // the solver refuses.
  const size_t calls = standin_.calls().size();

  // This time the solver's resolve step refuses the settings. Its code, message and field become
  // the 400 answer, and nothing is written.
  standin_.answer_json(
      "resolve",
      {{"schema_version", 1},
       {"status", "error"},
       {"error", {{"code", "invalid_settings"}, {"message", "unknown key"}, {"field", "overrides.refined.x"}}}},
      2);
  a = save(settings_document("heavy", 4));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Json({{"status", "error"},
                          {"code", "invalid_settings"},
                          {"message", "unknown key"},
                          {"field", "overrides.refined.x"}}));
  EXPECT_EQ(standin_.calls().size(), calls + 1);
  EXPECT_EQ(circuva::test::read_file(settings_file()), before);
}

TEST(RefinedHttpMissingSolver, EveryRefinedRouteAnswers503) {
  TempDir empty_app("refined-missing");
  TestServer::Options o;
  // The client is rebuilt on an empty directory with no explicit paths, so no solver executable
  // can be found.
  o.before_start = [&](circuva::app::AppContext& ctx, httplib::Server&) {
    ctx.rust_solver_client = std::make_unique<circuva::rust_solver::RustSolverClient>(empty_app.path(), std::nullopt,
                                                                                      std::nullopt, ctx.config.env);
  };
  TestServer server(o);
  std::vector<JsonAnswer> answers = {
      json_answer(server.post_json("/calculate_route",
                                   {{"method", "Veranto Refined"}, {"points", air_points({{1, 1}, {4, 5}})}})),
      json_answer(server.post_json(
          "/calculate_route", {{"method", "LKH + Veranto Refined"}, {"points", air_points({{0, 0}, {3, 0}, {3, 4}})}})),
      json_answer(server.get("/api/refined/settings-schema")),
      json_answer(server.get("/api/refined/settings")),
      json_answer(server.post_json("/api/refined/settings", circuva::settings::DEFAULT_SETTINGS())),
  };
  // Each of the five answers is 503 solver_unavailable, with a message that starts with the
  // not-found text and the list of places searched.
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["code"], "solver_unavailable");
    EXPECT_EQ(a.body["message"].get<std::string>().rfind("Veranto Refined Rust solver was not found. Searched: ", 0),
              0u);
  }
  // The failed save does not create the settings file.
  EXPECT_FALSE(fs::exists(server.local_app_data() / "Veranto" / "Circuva" / "settings_methods.json"));
}

}  // namespace
