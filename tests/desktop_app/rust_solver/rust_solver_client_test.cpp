// The refined solver client against stand-in executables: finding the executable, the
// request lines, the single-line rule, the protocol checks, time limits, cancellation and
// the schema cache.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "desktop_app/rust_solver/rust_solver_client.hpp"
#include "tests/support/refined_standin.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::rust_solver {
namespace {

namespace fs = std::filesystem;
using test::RefinedStandin;
using test::TempDir;

// The map is moved into the lambda, so the lookup owns it and stays valid after the caller's map
// is gone; a name not in the map gives nullopt, as an unset variable would.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs `action` and returns the RustSolverError it must throw.
template <typename Action>
RustSolverError expect_error(Action action) {
  // If `action` returns normally the test is marked failed, and an error with code and message
  // "none" is returned so the caller's checks still run and fail on it.
  try {
    action();
  } catch (const RustSolverError& error) {
    return error;
  }
  ADD_FAILURE() << "no RustSolverError";
  return RustSolverError("none", "none");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the process still runs (an unreaped zombie counts as ended), waiting up to two
// seconds for it to go.
bool still_running(pid_t pid) {
  // The state letter is the character two after the last ')', since the command name inside the
  // parentheses may itself hold ')' or spaces; a read with no ')' or state Z counts as ended, and
  // the loop polls every 20 ms until two seconds pass.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    bool running = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    if (!running) return false;
    if (seconds_since(start) > 2.0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Every ClientTest is skipped on Windows before its body runs.
    GTEST_SKIP() << "the stand-in solver is a shell script (the real solver runs in refined_protocol_test and "
                    "refined_real_solver_test)";
#endif
  }
  RustSolverClient client(std::map<std::string, std::string> env = {}) {
    // Each call builds a fresh client over the temporary app folder, with no configured
    // executable, no resource folder and only the given variables visible, so one case's
    // environment never reaches the next client.
    return RustSolverClient(app_dir_.path(), std::nullopt, std::nullopt, env_of(std::move(env)));
  }
  TempDir app_dir_{"refined-client"};
  // standin_ is declared after app_dir_, and members are built in declaration order, so the folder
  // exists when standin_ is built from its path.
  RefinedStandin standin_{app_dir_.path()};
};

struct AnswerCase {
  std::string name;
  std::string stdout_text;
  int exit_code;
  std::string code;     // expected error code, empty: success
  std::string message;  // expected message, or its beginning when it ends in "*"
  // field is the text field the error must carry; a numeric field in the answer is expected to be
  // dropped.
  std::optional<std::string> field;
  // exit_status is the exit code the error must carry, empty for the schema and capabilities
  // checks on a success answer.
  std::optional<int> exit_status;
};

TEST_F(ClientTest, SettingsAnswersFollowTheSingleLineRuleAndTheProtocol) {
  const std::string ok = R"({"schema_version":1,"status":"success","capabilities":{"a":1}})";
  // The table traces the error kinds: a wrong count of non-blank lines or a JSON shape problem
  // gives incompatible_solver with the exit code; a non-zero exit with a success answer, or a
  // failure answer without a text code or with a non-object error, gives solver_failure; a failure
  // answer with a code passes code, message and text field through even under schema_version 7.
  const std::vector<AnswerCase> cases = {
      {"blank lines around", "\n  \r\n" + ok + "\n\n", 0, "", "", {}, {}},
      {"no output",
       "",
       0,
       "incompatible_solver",
       "Rust solver returned 0 non-empty stdout lines; expected one JSON response.",
       {},
       0},
      {"two lines",
       ok + "\n" + ok + "\n",
       0,
       "incompatible_solver",
       "Rust solver returned 2 non-empty stdout lines; expected one JSON response.",
       {},
       0},
      {"not json", "{\"schema_version\":1,\n", 3, "incompatible_solver", "Rust solver returned invalid JSON: *", {}, 3},
      {"not an object", "[1,2]\n", 0, "incompatible_solver", "Rust solver response must be a JSON object.", {}, 0},
      {"success answer, exit 1", ok + "\n", 1, "solver_failure", "Veranto Refined Rust solver failed.", {}, 1},
      {"failure answer with field",
       R"({"schema_version":1,"status":"error","error":{"code":"invalid_settings","message":"bad beam","field":"overrides.refined.beam_width"}})",
       2, "invalid_settings", "bad beam", "overrides.refined.beam_width", 2},
      {"failure answer, numeric field, other version",
       R"({"schema_version":7,"status":"error","error":{"code":"invalid_input","message":"no","field":3}})",
       0,
       "invalid_input",
       "no",
       {},
       0},
      {"failure without code",
       R"({"schema_version":1,"status":"failed","error":{"code":false,"message":""}})",
       0,
       "solver_failure",
       "Veranto Refined Rust solver failed.",
       {},
       0},
      {"error not an object",
       R"({"schema_version":1,"status":"error","error":"boom"})",
       4,
       "solver_failure",
       "Veranto Refined Rust solver failed.",
       {},
       4},
      {"schema version 2",
       R"({"schema_version":2,"status":"success","capabilities":{}})",
       0,
       "incompatible_solver",
       "Rust solver protocol version does not match the desktop application.",
       {},
       {}},
      {"schema version as text",
       R"({"schema_version":"1","status":"success","capabilities":{}})",
       0,
       "incompatible_solver",
       "Rust solver protocol version does not match the desktop application.",
       {},
       {}},
      {"no capabilities",
       R"({"schema_version":1,"status":"success","capabilities":[]})",
       0,
       "incompatible_solver",
       "Rust solver settings response does not contain a capabilities object.",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // standin_ answers settings with this stdout and exit code and writes a padded stderr line, so
    // the trimmed "trace of <name>" can be checked below.
    standin_.answer("settings", c.stdout_text, c.exit_code);
    standin_.stderr_text("settings", "  trace of " + c.name + "\n");
    auto solver = client();
    if (c.code.empty()) {
      EXPECT_EQ(solver.settings_schema()["capabilities"], OrderedJson({{"a", 1}}));
      continue;
    }
    RustSolverError error = expect_error([&] { solver.settings_schema(); });
    EXPECT_EQ(error.code, c.code);
    // A message ending in "*" is a pattern: the error must start with the text before the star and
    // be longer than the pattern itself.
    if (c.message.back() == '*') {
      EXPECT_EQ(error.message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << error.message;
      EXPECT_GT(error.message.size(), c.message.size());
    } else {
      EXPECT_EQ(error.message, c.message);
    }
    EXPECT_EQ(std::string(error.what()), error.message);
    EXPECT_EQ(error.field, c.field);
    EXPECT_EQ(error.exit_code, c.exit_status);
    // Standard error is carried exactly when the process's own answer was at fault.
    EXPECT_EQ(error.stderr_text, c.exit_status ? "trace of " + c.name : "");
    // The public form holds only status, code, message and, when present, field; stderr and the
    // exit code stay out of it.
    OrderedJson expected_public = {{"status", "error"}, {"code", c.code}, {"message", error.message}};
    if (c.field) expected_public["field"] = *c.field;
    EXPECT_EQ(error.to_public_dict(), expected_public);
  }
}

// Only well-formed progress objects with numbers count: the two improvements give best 110, count
// 2 and tour [2,0,1], and the bound gives 100.25; a cost as text, a negative or fractional tour
// index, a null bound, an unknown kind, no kind, plain text, cut-off JSON and an empty line all
// leave the progress unchanged.
TEST(RefinedProgress, ProgressLinesOnStandardErrorReachTheProgressAndOthersDoNot) {
  SolveProgress progress;
  for (const char* line : {
           R"({"progress":"improvement","cost":120.5,"elapsed_seconds":0.2})",
           R"({"progress":"lower_bound","lower_bound":100.25,"elapsed_seconds":0.3})",
           R"({"progress":"improvement","cost":110,"elapsed_seconds":0.5,"tour":[2,0,1]})",
           // Not progress, or not usable: each is left alone.
           R"({"progress":"improvement","cost":"105"})",
           R"({"progress":"improvement","cost":104,"tour":[0,-1,2]})",
           R"({"progress":"improvement","cost":104,"tour":[0,1.5,2]})",
           R"({"progress":"lower_bound","lower_bound":null})",
           R"({"progress":"something new","cost":1})",
           R"({"cost":1})",
           R"(refined_tsp_cli: a diagnostic line)",
           R"({"progress":"improvement","cost":)",
           "",
       }) {
    report_progress_line(line, progress);
  }
  const SolveProgress::Snapshot s = progress.snapshot(true);
  EXPECT_EQ(s.best_length, 110.0);
  EXPECT_EQ(s.improvements, 2u);
  EXPECT_EQ(s.best_tour, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(s.lower_bound, 100.25);
  // A lower_bound line is taken as a proven bound.
  EXPECT_TRUE(s.lower_bound_proven);
}

TEST(RustSolverErrorTest, StatusFollowsTheCode) {
  // Codes about the request give 400, a missing or mismatched solver 503, cancellation and timeout
  // 504, and failures and any unknown code 500.
  const std::vector<std::pair<std::string, int>> cases = {{"invalid_json", 400},       {"invalid_input", 400},
                                                          {"invalid_settings", 400},   {"unsupported_problem", 400},
                                                          {"solver_unavailable", 503}, {"incompatible_solver", 503},
                                                          {"cancelled", 504},          {"solver_timeout", 504},
                                                          {"solver_failure", 500},     {"invalid_solver_result", 500},
                                                          {"something_new", 500}};
  for (const auto& [code, status] : cases) {
    EXPECT_EQ(RustSolverError(code, "m").http_status(), status) << code;
  }
  // An empty field string is left out of the public form, the same as no field at all.
  RustSolverError empty_field("invalid_input", "m", std::string());
  EXPECT_FALSE(empty_field.to_public_dict().contains("field"));
}

TEST_F(ClientTest, ResolveSendsTheRefinedSectionInOneAsciiLine) {
  auto solver = client();
  OrderedJson refined = {{"runtime", {{"seed", 3}, {"max_seconds", nullptr}}},
                         {"overrides", {{"refined", {{"label", "Zürich"}}}}},
                         {"profile", "heavy"}};
  OrderedJson answer = solver.resolve_settings(refined);
  EXPECT_EQ(answer["effective_settings"], RefinedStandin::resolve_answer()["effective_settings"]);
  EXPECT_EQ(standin_.seen_stdin("resolve"),
            "{\"schema_version\":1,\"profile\":\"heavy\",\"overrides\":{\"refined\":{\"label\":\"Z\\u00fcrich\"}},"
            "\"runtime\":{\"seed\":3,\"max_seconds\":null}}\n");

  solver.resolve_settings(OrderedJson::object());
  // An empty section still sends all three keys: profile null, and overrides and runtime as empty
  // objects.
  EXPECT_EQ(standin_.seen_stdin("resolve"),
            "{\"schema_version\":1,\"profile\":null,\"overrides\":{},\"runtime\":{}}\n");

  // A number in effective_settings counts as no effective settings.
  standin_.answer_json("resolve", {{"schema_version", 1}, {"status", "success"}, {"effective_settings", 5}});
  RustSolverError error = expect_error([&] { solver.resolve_settings(OrderedJson::object()); });
  EXPECT_EQ(error.code, "incompatible_solver");
  EXPECT_EQ(error.message, "Rust solver did not return effective settings.");
}

TEST_F(ClientTest, SolveSendsTheProblemInItsOwnFolder) {
  standin_.answer_json("solve", {{"schema_version", 1}, {"status", "success"}, {"route_indices", {0, 2, 1}}});
  auto solver = client();
  // Each point has three coordinates; with dimension 2 only the first two are sent under EXACT_2D,
  // with 3 all three under EXACT_3D, and every coordinate goes out as a real, so 0 becomes 0.0 and
  // 1e-7 becomes 1e-07.
  std::vector<SolverPoint> points = {{0, 0.5, 9}, {1e-7, 2, 9}, {3, 4, 9}};
  OrderedJson refined = {
      {"profile", "fast"}, {"overrides", {{"adapter", OrderedJson::object()}}}, {"runtime", {{"seed", 1}}}};
  // In the sent lkh object, given values such as runs 3 and move_type 4 replace the defaults, keys
  // outside its fixed list are dropped, and the candidate set type comes from its own argument;
  // with an empty object move_type becomes 5.
  OrderedJson lkh = {
      {"runs", 3}, {"candidate_set_type", "ALPHA"}, {"air_edge_weight_type", "EUC_2D"}, {"move_type", 4}};
  OrderedJson answer = solver.solve("0123456789abcdef01234567", points, 2, refined, "hybrid_refined", "POPMUSIC", lkh);
  EXPECT_EQ(answer["route_indices"], OrderedJson({0, 2, 1}));
  EXPECT_EQ(standin_.seen_stdin("solve"),
            "{\"schema_version\":1,\"job_id\":\"0123456789abcdef01234567\",\"problem\":{\"metric\":\"EXACT_2D\","
            "\"points\":[[0.0,0.5],[1e-07,2.0],[3.0,4.0]]},\"solver_mode\":\"hybrid_refined\","
            "\"candidate_set_type\":\"POPMUSIC\",\"lkh\":{\"move_type\":4,\"patching_c\":1,\"patching_a\":1,"
            "\"runs\":3,\"max_trials\":1,\"max_candidates\":5,\"initial_period\":100,\"popmusic_solutions\":50},"
            "\"profile\":\"fast\",\"overrides\":{\"adapter\":{}},\"runtime\":{\"seed\":1}}\n");
  EXPECT_EQ(test::read_file(standin_.folder() / "seen_args"), "1\nsolve-json\n");
  // The working folder is compared after canonical resolution on both sides, so it must be
  // standin_'s own folder and not the caller's.
  EXPECT_EQ(test::read_file(standin_.folder() / "seen_cwd"), fs::canonical(standin_.folder()).string() + "\n");

  solver.solve("0123456789abcdef01234567", points, 3, refined, "refined", "DELAUNAY", OrderedJson::object());
  OrderedJson request = standin_.seen_request("solve");
  EXPECT_EQ(request["problem"]["metric"], "EXACT_3D");
  EXPECT_EQ(request["problem"]["points"][2], nlohmann::json({3.0, 4.0, 9.0}));
  EXPECT_EQ(request["solver_mode"], "refined");
  EXPECT_EQ(request["lkh"]["move_type"], 5);
}

TEST_F(ClientTest, SolveTimeLimitComesFromTheEnvironmentOrTheBudget) {
  const OrderedJson none = nullptr;
  struct Case {
    std::optional<std::string> env;
    OrderedJson runtime;
    double limit;
  };
  // A parsed environment value wins, trimmed and raised to at least 1 (0 gives 1.0); an empty or
  // unparsable value falls back to max_seconds plus 30 (120 gives 150, 0.5 gives 30.5); a missing,
  // null, non-positive or non-numeric max_seconds, or a runtime that is not an object, gives 7200.
  const std::vector<Case> cases = {
      {"0", {{"max_seconds", 120}}, 1.0},
      {" 2.5 ", none, 2.5},
      {"45", {{"max_seconds", 120}}, 45.0},
      {"abc", {{"max_seconds", 120}}, 150.0},
      {"", {{"max_seconds", 0.5}}, 30.5},
      {std::nullopt, {{"max_seconds", 120}}, 150.0},
      {std::nullopt, {{"max_seconds", nullptr}}, 7200.0},
      {std::nullopt, {{"max_seconds", 0}}, 7200.0},
      {std::nullopt, {{"max_seconds", -5}}, 7200.0},
      {std::nullopt, {{"max_seconds", "60"}}, 7200.0},
      {std::nullopt, {{"max_seconds", true}}, 7200.0},
      {std::nullopt, none, 7200.0},
      {std::nullopt, OrderedJson::array({1}), 7200.0},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.env) env[HARD_TIMEOUT_ENV] = *c.env;
    EXPECT_DOUBLE_EQ(client(env).solve_timeout(c.runtime), c.limit) << c.env.value_or("(unset)") << " " << c.runtime;
  }
}

TEST_F(ClientTest, HangingSolveIsKilledWithItsChildrenAtTheHardLimit) {
  standin_.hang("solve");
  standin_.stderr_text("solve", "\n working on it \n");
  // standin_ hangs on solve and leaves a process in the background; the value "0" sets the limit
  // to 1.0 second, as the table above shows.
  auto solver = client({{HARD_TIMEOUT_ENV, "0"}});
  auto start = std::chrono::steady_clock::now();
  RustSolverError error = expect_error([&] {
    solver.solve("0123456789abcdef01234567", {{0, 0}, {1, 1}, {2, 0}}, 2, OrderedJson::object(), "refined", "DELAUNAY",
                 OrderedJson::object());
  });
  // Under 4 seconds, so the run was ended at the 1 second limit and did not wait for the hang.
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_EQ(error.code, "solver_timeout");
  EXPECT_EQ(error.message, "Veranto Refined exceeded the 1.0 second process limit.");
  EXPECT_EQ(error.http_status(), 504);
  // Stderr is trimmed of blanks and newlines on both sides, and the timeout error carries no exit
  // code.
  EXPECT_EQ(error.stderr_text, "working on it");
  EXPECT_FALSE(error.exit_code);
  auto background = standin_.background_pid();
  ASSERT_TRUE(background);
  // The background process must be gone too, so the limit ends the solver's children and not only
  // the solver.
  EXPECT_FALSE(still_running(*background)) << "the solver's child outlived it";
}

TEST_F(ClientTest, CancelAllKillsRunningSolvesWhileOtherCommandsGoOn) {
  auto solver = client();
  // With nothing running, cancel_all does nothing and throws nothing.
  solver.cancel_all();  // nothing runs: nothing happens
  standin_.hang("solve");
  auto solving = std::async(std::launch::async, [&] {
    return expect_error([&] {
      solver.solve("0123456789abcdef01234567", {{0, 0}, {1, 1}, {2, 0}}, 2, OrderedJson::object(), "refined",
                   "DELAUNAY", OrderedJson::object());
    });
  });
  auto start = std::chrono::steady_clock::now();
  // Waits up to 10 seconds for standin_ to record that solve started, so cancel_all below has a
  // running solve to act on.
  while (!standin_.started("solve") && seconds_since(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(standin_.started("solve"));
  // The running solve holds no lock: other commands run meanwhile.
  EXPECT_EQ(solver.settings_schema()["status"], "success");
  // 200 ms later the solve still runs, so the settings call neither waited for it nor ended it.
  EXPECT_EQ(solving.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  solver.cancel_all();
  ASSERT_EQ(solving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  RustSolverError error = solving.get();
  // The killed process wrote no answer line, so the solve reports the ordinary zero-lines error,
  // with the SIGKILL exit code on POSIX.
  EXPECT_EQ(error.code, "incompatible_solver");
  EXPECT_EQ(error.message, "Rust solver returned 0 non-empty stdout lines; expected one JSON response.");
#ifndef _WIN32
  EXPECT_EQ(error.exit_code, -SIGKILL);
#endif
  ASSERT_TRUE(standin_.background_pid());
  EXPECT_FALSE(still_running(*standin_.background_pid()));

  // Later commands still start.
  fs::remove(standin_.folder() / "hang_solve");
  // With the hang marker removed, solve answers again, so cancel_all leaves nothing behind that
  // blocks new solves.
  standin_.answer_json("solve", {{"schema_version", 1}, {"status", "success"}});
  EXPECT_NO_THROW(solver.solve("0123456789abcdef01234567", {{0, 0}, {1, 1}, {2, 0}}, 2, OrderedJson::object(),
                               "refined", "DELAUNAY", OrderedJson::object()));
}

TEST_F(ClientTest, SchemaIsCachedUntilTheExecutableChanges) {
  auto solver = client();
  OrderedJson first = solver.settings_schema();
  // Changing the returned copy must not touch the cache: the second call equals standin_'s answer
  // and the executable ran only once.
  first["capabilities"] = "changed by a caller";
  OrderedJson second = solver.settings_schema();
  EXPECT_EQ(second, RefinedStandin::settings_answer());
  EXPECT_EQ(standin_.calls().size(), 1u);

  // A rebuilt executable (new modification time) is asked again.
  auto modified = fs::last_write_time(standin_.executable());
  fs::last_write_time(standin_.executable(), modified + std::chrono::seconds(5));
  solver.settings_schema();
  EXPECT_EQ(standin_.calls().size(), 2u);
  solver.settings_schema();
  EXPECT_EQ(standin_.calls().size(), 2u);
  // Passing true forces a new run even when the modification time has not changed.
  solver.settings_schema(true);
  EXPECT_EQ(standin_.calls().size(), 3u);

  // A failed run leaves the cache alone.
  standin_.answer("settings", "oops\n");
  fs::last_write_time(standin_.executable(), modified + std::chrono::seconds(9));
  EXPECT_EQ(expect_error([&] { solver.settings_schema(); }).code, "incompatible_solver");
  // The failed run counts as a fourth call and throws; the cache is kept as it was.
  EXPECT_EQ(standin_.calls().size(), 4u);
}

TEST_F(ClientTest, SelfCheckAppliesTheProtocolCheck) {
  // self_check starts the executable with --self-check, sends nothing on stdin and applies the
  // same schema_version check, so version 0 fails as incompatible_solver.
  standin_.answer_json("self_check", {{"schema_version", 1}, {"status", "success"}, {"checks", 3}});
  auto solver = client();
  EXPECT_EQ(solver.self_check()["checks"], 3);
  EXPECT_EQ(standin_.calls().back(), "--self-check");
  EXPECT_EQ(standin_.seen_stdin("self_check"), "");
  standin_.answer_json("self_check", {{"schema_version", 0}, {"status", "success"}});
  EXPECT_EQ(expect_error([&] { solver.self_check(); }).code, "incompatible_solver");
}

class ExecutableSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the cases are the POSIX host's: bare names beside .exe ones, execute bits, symbolic links";
#endif
  }
  fs::path put(const fs::path& relative) {
    // Writes a small script at the path under the root and returns its canonical path, the form
    // executable_path is compared against.
    fs::path file = root_.path() / relative;
    test::write_file(file, "#!/bin/sh\n", true);
    return fs::canonical(file);
  }
  fs::path app() const { return root_.path() / "app"; }
  TempDir root_{"refined-search"};
};

TEST_F(ExecutableSearchTest, CandidatesComeInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::map<std::string, std::string> env;
    std::string expected;  // relative to the root
  };
  // Order per the rows: an existing environment path first, then the runtime folder with the other
  // runtime name before refined_tsp_cli and ".exe" before bare names, then the release build, then
  // the debug build only when allowed; a missing or blank environment value is skipped and the
  // search goes on.
  const std::vector<Case> cases = {
      {"runtime folder", {"app/runtime/solver/refined_tsp_cli"}, {}, "app/runtime/solver/refined_tsp_cli"},
      {".exe names before bare names",
       {"app/runtime/solver/refined_tsp_cli", "app/runtime/solver/refined_tsp_cli.exe"},
       {},
       "app/runtime/solver/refined_tsp_cli.exe"},
      {"packaged name first",
       {"app/runtime/solver/refined_tsp_cli", "app/runtime/solver/veranto_circuva"},
       {},
       "app/runtime/solver/veranto_circuva"},
      {"release build",
       {"app/refined_rust/target/release/refined_tsp_cli"},
       {},
       "app/refined_rust/target/release/refined_tsp_cli"},
      {"debug build when allowed",
       {"app/refined_rust/target/debug/refined_tsp_cli"},
       {{ALLOW_DEBUG_ENV, " 1 "}},
       "app/refined_rust/target/debug/refined_tsp_cli"},
      {"environment first",
       {"app/runtime/solver/refined_tsp_cli", "elsewhere/solver"},
       {{EXECUTABLE_ENV, "  ROOT/elsewhere/solver \n"}},
       "elsewhere/solver"},
      {"missing environment path does not stop the search",
       {"app/runtime/solver/refined_tsp_cli"},
       {{EXECUTABLE_ENV, "ROOT/nowhere/solver"}},
       "app/runtime/solver/refined_tsp_cli"},
      {"blank environment value is no candidate",
       {"app/runtime/solver/refined_tsp_cli"},
       {{EXECUTABLE_ENV, "  "}},
       "app/runtime/solver/refined_tsp_cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no app or elsewhere folder, so files from an earlier case cannot be
    // found.
    fs::remove_all(root_.path() / "app");
    fs::remove_all(root_.path() / "elsewhere");
    for (const auto& file : c.present) put(file);
    std::map<std::string, std::string> env;
    for (auto [key, value] : c.env) {
      // "ROOT" is replaced by the temporary root, known only at run time; the blanks around the
      // value stay, so trimming is tested too.
      if (auto at = value.find("ROOT"); at != std::string::npos) value.replace(at, 4, root_.path().string());
      env[key] = value;
    }
    RustSolverClient solver(app(), std::nullopt, std::nullopt, env_of(env));
    EXPECT_EQ(solver.executable_path(), fs::canonical(root_.path() / c.expected));
  }
}

TEST_F(ExecutableSearchTest, NotFoundNamesEveryPathExaminedOnce) {
  put("app/refined_rust/target/debug/refined_tsp_cli");  // no candidate without the debug switch
  fs::path missing = root_.path() / "nowhere" / "solver";
  RustSolverClient solver(app(), std::nullopt, app(),
                          env_of({{EXECUTABLE_ENV, missing.string()}, {ALLOW_DEBUG_ENV, "yes"}}));
  RustSolverError error = expect_error([&] { solver.executable_path(); });
  EXPECT_EQ(error.code, "solver_unavailable");
  EXPECT_EQ(error.http_status(), 503);
  const std::string prefix = "Veranto Refined Rust solver was not found. Searched: ";
  ASSERT_EQ(error.message.rfind(prefix, 0), 0u);
  std::vector<std::string> listed;
  std::string rest = error.message.substr(prefix.size());
  // The string is split at each ", "; the last piece runs to the end, since a length of npos minus
  // start reaches past it.
  for (size_t start = 0;;) {
    size_t comma = rest.find(", ", start);
    listed.push_back(rest.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  // The environment path, then both runtime names and the release build, each with and
  // without ".exe": the resource directory equals the application directory and is listed once.
  EXPECT_EQ(listed.size(), 1u + 3 * 2);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), missing.string()), 1);
  const fs::path app_dir = fs::canonical(app());
  for (const char* name : {"runtime/solver/refined_tsp_cli", "runtime/solver/refined_tsp_cli.exe",
                           "runtime/solver/veranto_circuva", "refined_rust/target/release/refined_tsp_cli.exe"}) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), (app_dir / name).string()), 1) << name;
  }
  // "yes" does not allow the debug build, unlike " 1 " above, so no debug path is listed.
  EXPECT_EQ(error.message.find("debug"), std::string::npos);
}

TEST_F(ExecutableSearchTest, PathsAreExpandedMadeAbsoluteAndResolved) {
  fs::path real = put("home/tools/solver");
  fs::create_directories(root_.path() / "links");
  fs::create_symlink(real, root_.path() / "links" / "solver");
  fs::path relative = fs::relative(root_.path() / "links" / "solver", fs::current_path());

  // "~" expands through the HOME given to the lookup, not the process's own environment.
  RustSolverClient from_home(app(), std::nullopt, std::nullopt,
                             env_of({{EXECUTABLE_ENV, "~/tools/solver"}, {"HOME", (root_.path() / "home").string()}}));
  EXPECT_EQ(from_home.executable_path(), real);
  // A relative value is taken from the current folder and the link is followed to the real file.
  RustSolverClient from_relative(app(), std::nullopt, std::nullopt, env_of({{EXECUTABLE_ENV, relative.string()}}));
  EXPECT_EQ(from_relative.executable_path(), real);
  // A path passed as the second argument is resolved the same way, following the link.
  RustSolverClient configured(app(), root_.path() / "links" / "solver", std::nullopt, env_of({}));
  EXPECT_EQ(configured.executable_path(), real);
}

TEST_F(ExecutableSearchTest, AFileThatCannotRunIsUnavailable) {
  fs::path file = root_.path() / "app" / "runtime" / "solver" / "refined_tsp_cli";
  test::write_file(file, "not a program\n");
#ifndef _WIN32
  ::chmod(file.c_str(), 0600);
#endif
  RustSolverClient solver(app(), std::nullopt, std::nullopt, env_of({}));
  // A file that exists but cannot run is still chosen; the error comes when starting it, and it
  // carries no exit code.
  RustSolverError error = expect_error([&] { solver.settings_schema(); });
  EXPECT_EQ(error.code, "solver_unavailable");
  EXPECT_EQ(error.message.rfind("Unable to start Veranto Refined Rust solver: ", 0), 0u) << error.message;
  EXPECT_FALSE(error.exit_code);
}

}  // namespace
}  // namespace circuva::rust_solver
