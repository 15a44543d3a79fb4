// The refined solver executable as the planner meets it: one child process per command, one
// JSON line in, exactly one JSON line out, exit status by outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"

using nlohmann::json;

namespace {

// Everything one child run leaves behind. Only `exit_code` and `lines` are used to judge the
// outcome. `answer` is a null json unless stdout held exactly one non-blank line. If that one line
// is not JSON, `answer` is a discarded value, so an `is_object()` check on it fails.
struct CliRun {
  std::optional<int> exit_code;
  std::vector<std::string> lines;      // non-empty stdout lines
  std::vector<std::string> err_lines;  // non-empty stderr lines
  json answer;                         // the single line, parsed (null when there is not exactly one)
  double seconds = 0;
};

// Starts REFINED_CLI with `command` as its only argument, feeds it `input` when given and waits up
// to `timeout` seconds. The same timeout also bounds the write. A failed spawn or a child that
// does not end is reported with EXPECT rather than ASSERT, so the caller still gets a CliRun.
// After a failed spawn that CliRun is empty, and the caller's own check of `lines.size()` then
// fails.
CliRun run_cli(const std::string& command, const std::optional<std::string>& input, double timeout = 120) {
  circuva::ProcessOptions opt;
  opt.argv = {REFINED_CLI, command};
  opt.pipe_stdin = true;
  std::string error;
  auto child = circuva::ChildProcess::spawn(opt, &error);
  EXPECT_TRUE(child) << error;
  CliRun r;
  if (!child) return r;
  if (input) child->write_stdin(*input, timeout);
  // Closed even when there is no input, so a child reading standard input meets end of input
  // instead of waiting for more.
  child->close_stdin();
  EXPECT_TRUE(child->wait_for(timeout)) << command << " did not end";
  r.seconds = child->elapsed_seconds();
  r.exit_code = child->exit_code();
  std::istringstream out(child->take_stdout());
  for (std::string line; std::getline(out, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) r.lines.push_back(line);
  // With exceptions off, a malformed line yields a discarded value instead of throwing out of the
  // helper.
  if (r.lines.size() == 1) r.answer = json::parse(r.lines[0], nullptr, false);
  std::istringstream err(child->take_stderr());
  for (std::string line; std::getline(err, line);)
    if (!line.empty()) r.err_lines.push_back(line);
  return r;
}

// A minimal resolve-settings-json request. `update` replaces top-level keys whole and does not
// merge them. For example, passing `{"overrides": {"refined": {...}}}` replaces the empty
// overrides object with that one.
json settings_request(json extra = json::object()) {
  json r = {{"schema_version", 1}, {"profile", "balanced"}, {"overrides", json::object()}, {"runtime", json::object()}};
  r.update(extra);
  return r;
}

// Deterministic for a given seed, with coordinates uniform in [-500, 500). Any `dim` other than 3
// gives 2D points. The braced list evaluates its two `c(rng)` calls left to right, so the x and y
// order is fixed.
std::vector<std::vector<double>> random_points(int n, int dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> c(-500, 500);
  std::vector<std::vector<double>> pts;
  for (int i = 0; i < n; ++i) {
    std::vector<double> p{c(rng), c(rng)};
    if (dim == 3) p.push_back(c(rng));
    pts.push_back(p);
  }
  return pts;
}

// A solve-json request whose job id is 24 lowercase hex characters. The error cases vary this id
// to probe its format. The metric is EXACT_3D only when `dim` is 3. The default runtime gives a
// 5-second budget.
json solve_request(const json& points, int dim = 2, const std::string& mode = "refined",
                   json runtime = {{"max_seconds", 5}}) {
  return {{"schema_version", 1},
          {"job_id", "0123456789abcdef01234567"},
          {"problem", {{"metric", dim == 3 ? "EXACT_3D" : "EXACT_2D"}, {"points", points}}},
          {"solver_mode", mode},
          {"candidate_set_type", "DELAUNAY"},
          {"lkh",
           {{"move_type", 5},
            {"patching_c", 1},
            {"patching_a", 1},
            {"runs", 1},
            {"max_trials", 1},
            {"max_candidates", 5},
            {"initial_period", 100},
            {"popmusic_solutions", 50}}},
          {"profile", "fast"},
          {"overrides", json::object()},
          {"runtime", runtime}};
}

// Checks a success answer of solve-json against the points sent: a permutation whose length
// matches cost_scaled / scale.
void expect_valid_solution(const CliRun& r, const std::vector<std::vector<double>>& pts) {
  ASSERT_EQ(r.lines.size(), 1u);
  ASSERT_EQ(r.exit_code, 0) << r.lines[0];
  const json& a = r.answer;
  ASSERT_EQ(a["status"], "success") << a.dump();
  EXPECT_EQ(a["schema_version"], 1);
  EXPECT_EQ(a["job_id"], "0123456789abcdef01234567");
  // Sorting a copy and comparing it with 0..n-1 rejects duplicate, missing and out-of-range
  // indices in one pass.
  std::vector<int> tour = a["route_indices"].get<std::vector<int>>();
  ASSERT_EQ(tour.size(), pts.size());
  std::vector<int> sorted = tour;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], static_cast<int>(i));
  double length = 0;
  // The length of the closed tour: the `% tour.size()` adds the edge from the last point back to
  // the first.
  for (size_t k = 0; k < tour.size(); ++k) {
    const auto& p = pts[tour[k]];
    const auto& q = pts[tour[(k + 1) % tour.size()]];
    double s = 0;
    for (size_t d = 0; d < p.size(); ++d) s += (p[d] - q[d]) * (p[d] - q[d]);
    length += std::sqrt(s);
  }
  // Both values must be JSON integers, not merely numbers that happen to be whole, before they are
  // read as doubles.
  ASSERT_TRUE(a["scale"].is_number_integer());
  ASSERT_TRUE(a["cost_scaled"].is_number_integer());
  const double scale = a["scale"].get<double>();
  EXPECT_GT(scale, 0);
  // The tolerance is relative 1e-6 plus one scaled unit. For a length of 20000 at scale 1000, the
  // tolerance is 0.02 + 0.001. The added 1/scale covers the rounding of short tours into integers.
  EXPECT_NEAR(a["cost_scaled"].get<double>() / scale, length, 1e-6 * length + 1.0 / scale);
  for (const char* key : {"effective_settings", "diagnostics"}) EXPECT_TRUE(a[key].is_object()) << key;
  EXPECT_TRUE(a["engine_version"].is_string());
  EXPECT_TRUE(a["elapsed_seconds"].is_number());
  EXPECT_TRUE(a["diagnostics"]["generations"].is_number_integer());
}

// settings-json takes no input. Its capabilities object must describe each profile, the four named
// groups, the runtime keys and the worker defaults.
TEST(RefinedProtocol, SettingsJsonDescribesEveryProfileGroupAndRuntimeKey) {
  const CliRun r = run_cli("settings-json", std::nullopt);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.exit_code, 0);
  const json& a = r.answer;
  EXPECT_EQ(a["schema_version"], 1);
  EXPECT_EQ(a["status"], "success");
  const json& caps = a["capabilities"];
  for (const char* p : {"fast", "balanced", "heavy"}) EXPECT_TRUE(caps["profiles"][p]["description"].is_string()) << p;
  for (const char* g : {"refined", "candidate_graph", "adapter", "lkh_cooperation"})
    ASSERT_TRUE(caps["groups"][g]["keys"].is_object()) << g;
  for (const char* k : {"runs", "iterations", "no_improvement_limit", "beam_width", "candidates_per_state",
                        "moves_per_candidate", "acceptance_tolerance"})
    EXPECT_TRUE(caps["groups"]["refined"]["keys"].contains(k)) << k;
  // Checks every key of every group, including keys not named above. Each needs a type, a default,
  // a non-empty description and a default for each of the three profiles. Numeric keys also need a
  // minimum no larger than their maximum.
  for (const auto& [gname, group] : caps["groups"].items())
    for (const auto& [kname, key] : group["keys"].items()) {
      EXPECT_TRUE(key["type"].is_string()) << gname << "." << kname;
      EXPECT_TRUE(key.contains("default")) << gname << "." << kname;
      EXPECT_FALSE(key["description"].get<std::string>().empty()) << gname << "." << kname;
      if (key["type"] == "integer" || key["type"] == "number") {
        EXPECT_LE(key["minimum"].get<double>(), key["maximum"].get<double>()) << gname << "." << kname;
      }
      for (const char* p : {"fast", "balanced", "heavy"}) EXPECT_TRUE(key["profile_defaults"].contains(p));
    }
  for (const char* k : {"seed", "seed_count", "max_seconds"})
    EXPECT_TRUE(caps["runtime"][k]["description"].is_string()) << k;
  // Worker counts default to the string "auto", not a number. The resolve test below expects them
  // turned into concrete counts.
  for (const char* k : {"run", "batch", "lkh"}) EXPECT_EQ(caps["runtime"]["workers"][k]["default"], "auto");
}

TEST(RefinedProtocol, ResolveFillsTheProfileAndKeepsOverrides) {
  const CliRun caps = run_cli("settings-json", std::nullopt);
  // The refined keys as advertised by settings-json. This ties the resolved defaults below to what
  // the capabilities promise.
  const json& refined_keys = caps.answer["capabilities"]["groups"]["refined"]["keys"];

  const CliRun plain = run_cli("resolve-settings-json", settings_request().dump());
  ASSERT_EQ(plain.exit_code, 0);
  const json& eff = plain.answer["effective_settings"];
  EXPECT_EQ(eff["profile"], "balanced");
  // With no overrides, each advertised refined key must resolve to its balanced default. Adding a
  // key to the capabilities without resolving it fails here.
  for (const auto& [k, key] : refined_keys.items())
    EXPECT_EQ(eff["overrides"]["refined"][k], key["profile_defaults"]["balanced"]) << k;
  EXPECT_EQ(eff["runtime"]["seed"], 1);
  // An absent budget stays null rather than taking a number, and the seed falls to 1.
  EXPECT_TRUE(eff["runtime"]["max_seconds"].is_null());
  // "auto" workers come back as counts of at least 1.
  for (const char* w : {"run", "batch", "lkh"}) EXPECT_GE(eff["runtime"]["workers"][w].get<int>(), 1);
  EXPECT_TRUE(plain.answer["engine_version"].is_string());

  // A heavy profile with partial overrides. The candidate type " delaunay " has surrounding spaces
  // and lower case, and the resolver must answer it as "DELAUNAY".
  const json req = settings_request({{"profile", "heavy"},
                                     {"overrides",
                                      {{"refined", {{"beam_width", 5}, {"acceptance_tolerance", 0.01}}},
                                       {"candidate_graph", {{"type", " delaunay "}}}}},
                                     {"runtime", {{"seed", 7}, {"max_seconds", 3.5}, {"workers", {{"run", 2}}}}}});
  const CliRun tuned = run_cli("resolve-settings-json", req.dump());
  ASSERT_EQ(tuned.exit_code, 0) << tuned.lines.at(0);
  const json& e2 = tuned.answer["effective_settings"];
  EXPECT_EQ(e2["profile"], "heavy");
  EXPECT_EQ(e2["overrides"]["refined"]["beam_width"], 5);
  EXPECT_DOUBLE_EQ(e2["overrides"]["refined"]["acceptance_tolerance"].get<double>(), 0.01);
  // A refined key left unset must take the heavy default, so overrides sit on top of the chosen
  // profile rather than replacing it.
  EXPECT_EQ(e2["overrides"]["refined"]["no_improvement_limit"],
            refined_keys["no_improvement_limit"]["profile_defaults"]["heavy"]);
  EXPECT_EQ(e2["overrides"]["candidate_graph"]["type"], "DELAUNAY");
  EXPECT_EQ(e2["runtime"]["seed"], 7);
  EXPECT_DOUBLE_EQ(e2["runtime"]["max_seconds"].get<double>(), 3.5);
  EXPECT_EQ(e2["runtime"]["workers"]["run"], 2);
}

// One malformed request and the error it must draw. An empty `field` means the error object must
// not carry a "field" key at all.
struct ErrorCase {
  const char* name;
  const char* command;
  std::string input;
  const char* code;
  const char* field;  // "" when the error names none
};

TEST(RefinedProtocol, BadRequestsGetTheErrorObjectAndNonZeroExit) {
  // Copies `base`, sets `value` at the pointer (creating missing objects on the way, as for
  // "/overrides/tuning") and returns the text.
  auto with = [](json base, const json::json_pointer& ptr, json value) {
    base[ptr] = std::move(value);
    return base.dump();
  };
  const auto pts = random_points(5, 2, 1);
  const json solve = solve_request(pts);
  const json settings = settings_request();
  // Points written as raw text, for values that JSON cannot hold.
  auto raw_points = [&](const std::string& text) {
    std::string body = with(solve, "/problem/points"_json_pointer, "POINTS");
    return body.replace(body.find("\"POINTS\""), 8, text);
  };
  // Unparseable text and the non-finite values above are invalid_json. The 1e300 coordinate parses
  // as JSON but is still refused, as invalid_input on its point. Each case pairs its code with the
  // exact dotted field path, with array indices in brackets.
  const std::vector<ErrorCase> cases = {
      {"not json", "resolve-settings-json", "{profile: fast", "invalid_json", ""},
      {"empty input", "solve-json", "", "invalid_json", ""},
      {"NaN is not JSON", "solve-json", raw_points("[[0,0],[1,NaN],[2,2]]"), "invalid_json", ""},
      {"infinite coordinate", "solve-json", raw_points("[[0,0],[1,1e999],[2,2]]"), "invalid_json", ""},
      {"not an object", "resolve-settings-json", "[1,2]", "invalid_input", ""},
      {"schema version 2", "resolve-settings-json", with(settings, "/schema_version"_json_pointer, 2),
       "incompatible_solver", "schema_version"},
      {"schema version missing in solve", "solve-json",
       [&] {
         // Drops schema_version entirely: a missing version must draw the same incompatible_solver
         // code as a wrong one.
         json s = solve;
         s.erase("schema_version");
         return s.dump();
       }(),
       "incompatible_solver", "schema_version"},
      {"unknown profile", "resolve-settings-json", with(settings, "/profile"_json_pointer, "turbo"), "invalid_settings",
       "profile"},
      {"unknown group", "resolve-settings-json", with(settings, "/overrides/tuning"_json_pointer, json::object()),
       "invalid_settings", "overrides.tuning"},
      {"unknown refined key", "resolve-settings-json", with(settings, "/overrides/refined/beam"_json_pointer, 3),
       "invalid_settings", "overrides.refined.beam"},
      {"beam width out of range", "resolve-settings-json",
       with(settings, "/overrides/refined/beam_width"_json_pointer, 1), "invalid_settings",
       "overrides.refined.beam_width"},
      {"beam width not an integer", "resolve-settings-json",
       with(settings, "/overrides/refined/beam_width"_json_pointer, 8.5), "invalid_settings",
       "overrides.refined.beam_width"},
      {"boolean is no integer", "resolve-settings-json", with(settings, "/overrides/refined/runs"_json_pointer, true),
       "invalid_settings", "overrides.refined.runs"},
      {"bad candidate type", "resolve-settings-json",
       with(settings, "/overrides/candidate_graph/type"_json_pointer, "GRID"), "invalid_settings",
       "overrides.candidate_graph.type"},
      {"negative budget", "resolve-settings-json", with(settings, "/runtime/max_seconds"_json_pointer, -1),
       "invalid_settings", "runtime.max_seconds"},
      {"zero workers", "resolve-settings-json", with(settings, "/runtime/workers/run"_json_pointer, 0),
       "invalid_settings", "runtime.workers.run"},
      {"unknown runtime key", "resolve-settings-json", with(settings, "/runtime/threads"_json_pointer, 2),
       "invalid_settings", "runtime.threads"},
      {"point with text", "solve-json",
       with(solve, "/problem/points"_json_pointer, json::parse(R"([[0,0],[1,"2"],[3,1]])")), "invalid_input",
       "problem.points[1]"},
      {"point with one number", "solve-json",
       with(solve, "/problem/points"_json_pointer, json::parse("[[0,0],[1,1],[3]]")), "invalid_input",
       "problem.points[2]"},
      {"points not an array", "solve-json", with(solve, "/problem/points"_json_pointer, "many"), "invalid_input",
       "problem.points"},
      {"huge coordinate", "solve-json",
       with(solve, "/problem/points"_json_pointer, json::parse("[[0,0],[1e300,1],[3,1]]")), "invalid_input",
       "problem.points[1]"},
      {"two points", "solve-json", with(solve, "/problem/points"_json_pointer, json::parse("[[0,0],[1,1]]")),
       "invalid_input", "problem.points"},
      {"short job id", "solve-json", with(solve, "/job_id"_json_pointer, "abc123"), "invalid_input", "job_id"},
      {"upper-case job id", "solve-json", with(solve, "/job_id"_json_pointer, "0123456789ABCDEF01234567"),
       "invalid_input", "job_id"},
      {"job id a number", "solve-json", with(solve, "/job_id"_json_pointer, 12), "invalid_input", "job_id"},
      {"unknown metric", "solve-json", with(solve, "/problem/metric"_json_pointer, "GEO"), "unsupported_problem",
       "problem.metric"},
      {"unknown mode", "solve-json", with(solve, "/solver_mode"_json_pointer, "polish"), "invalid_input",
       "solver_mode"},
      {"lkh move type out of range", "solve-json", with(solve, "/lkh/move_type"_json_pointer, 7), "invalid_settings",
       "lkh.move_type"},
      {"bad candidate set type", "solve-json", with(solve, "/candidate_set_type"_json_pointer, "NEAREST"),
       "invalid_settings", "candidate_set_type"},
      {"unknown override in solve", "solve-json", with(solve, "/overrides/adapter/scale"_json_pointer, 10),
       "invalid_settings", "overrides.adapter.scale"},
      {"unknown command", "solve", solve.dump(), "invalid_input", ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A newline is appended to every input, so "empty input" sends a lone line break, and "not
    // json" still ends its line. Each case gets 30 seconds.
    const CliRun r = run_cli(c.command, c.input + "\n", 30);
    ASSERT_EQ(r.lines.size(), 1u);
    ASSERT_TRUE(r.answer.is_object()) << r.lines[0];
    // `value_or(0)` makes a run with no exit code count as a failure instead of passing.
    EXPECT_NE(r.exit_code.value_or(0), 0);
    EXPECT_EQ(r.answer["schema_version"], 1);
    EXPECT_EQ(r.answer["status"], "error");
    EXPECT_EQ(r.answer["error"]["code"], c.code) << r.lines[0];
    EXPECT_FALSE(r.answer["error"]["message"].get<std::string>().empty());
    // Tests the first character: an empty field string means the error must omit "field".
    if (*c.field)
      EXPECT_EQ(r.answer["error"]["field"], c.field) << r.lines[0];
    else
      EXPECT_FALSE(r.answer["error"].contains("field")) << r.lines[0];
  }
}

TEST(RefinedProtocol, SolvesInBothModesAndDimensions) {
  for (int dim : {2, 3})
    for (const char* mode : {"refined", "hybrid_refined"}) {
      // Four solves: 2D and 3D in each of the two modes, each on 60 points from its own seed.
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(dim) + "D");
      const auto pts = random_points(60, dim, 11 + dim);
      const CliRun r = run_cli("solve-json", solve_request(pts, dim, mode).dump() + "\n");
      expect_valid_solution(r, pts);
      EXPECT_EQ(r.answer["profile"], "fast");
      EXPECT_EQ(r.answer["effective_settings"]["profile"], "fast");
      EXPECT_EQ(r.answer["diagnostics"]["mode"], mode);
      // The LKH seed cost appears in diagnostics in hybrid_refined mode and is absent in refined
      // mode.
      EXPECT_EQ(r.answer["diagnostics"].contains("lkh_seed_cost_scaled"), std::string(mode) == "hybrid_refined");
    }
}

TEST(RefinedProtocol, BlankLinesAroundTheRequestAndDuplicatePointsAreAccepted) {
  auto pts = random_points(20, 2, 5);
  // Two extra copies of point 3 give 22 points, three of them at one place, so the tour has
  // zero-length edges.
  pts.push_back(pts[3]);
  pts.push_back(pts[3]);
  // Two blank lines before the request and three after must still count as a single request with a
  // single answer line.
  const CliRun r = run_cli("solve-json", "\n\n" + solve_request(pts).dump() + "\n\n\n");
  expect_valid_solution(r, pts);
}

TEST(RefinedProtocol, ThreePointsAndCollinearPointsSolve) {
  const std::vector<std::vector<double>> three = {{0, 0}, {3, 0}, {0, 4}};
  const CliRun r = run_cli("solve-json", solve_request(three).dump());
  expect_valid_solution(r, three);
  // The 3-4-5 right triangle, whose only tour has perimeter 3 + 4 + 5 = 12. The comparison is
  // exact, so the scaled cost must divide back to it.
  EXPECT_EQ(r.answer["cost_scaled"].get<double>() / r.answer["scale"].get<double>(), 12.0);
  std::vector<std::vector<double>> line;
  // Since 7 and 30 share no factor, (i*7) % 30 visits each of 0..29 once, in scrambled order. For
  // i = 0, 1, 2 the points fall at 0, 7 and 14.
  for (int i = 0; i < 30; ++i) line.push_back({static_cast<double>((i * 7) % 30), 0.0});
  const CliRun l = run_cli("solve-json", solve_request(line).dump());
  expect_valid_solution(l, line);
  // All 30 points lie on the x axis from 0 to 29, so the best closed tour runs out and back: 2 *
  // 29 = 58.
  EXPECT_NEAR(l.answer["cost_scaled"].get<double>() / l.answer["scale"].get<double>(), 58.0, 1e-9);
}

TEST(RefinedProtocol, KeepsItsTimeBudgetOnALargeProblem) {
  const auto pts = random_points(8000, 2, 9);
  // 8000 points, the heavy profile and a 0.5-second budget, so the deadline rather than the search
  // must end the run.
  json req = solve_request(pts, 2, "refined", {{"max_seconds", 0.5}});
  req["profile"] = "heavy";  // its own budget for 8,000 points would be over a minute
  const CliRun r = run_cli("solve-json", req.dump());
  expect_valid_solution(r, pts);
  // The answer must say the deadline stopped it and must still be a full, correctly costed tour.
  EXPECT_EQ(r.answer["diagnostics"]["stop_reason"], "deadline");
  // Generous slack: the machine running the tests may be busy with other work.
  EXPECT_LT(r.seconds, 0.5 + 2.0);
}

TEST(RefinedProtocol, TerminationAnswersTheBestTourSoFar) {
  const auto pts = random_points(3000, 2, 21);
  circuva::ProcessOptions opt;
  opt.argv = {REFINED_CLI, "solve-json"};
  opt.pipe_stdin = true;
  bool improved = false;
  // Sets the flag once any stderr line reports an improvement, which means a first tour exists.
  opt.on_stderr_line = [&improved](std::string_view line) {
    improved = improved || line.find("\"progress\":\"improvement\"") != std::string_view::npos;
  };
  std::string error;
  auto child = circuva::ChildProcess::spawn(opt, &error);
  ASSERT_TRUE(child) << error;
  // A 600-second budget, so only the termination below can end the solve within the test's limits.
  ASSERT_TRUE(child->write_stdin(solve_request(pts, 2, "refined", {{"max_seconds", 600}}).dump() + "\n", 30));
  child->close_stdin();
  // Mid-solve: once it has told of a first tour.
  for (int k = 0; k < 600 && !improved; ++k)
    ASSERT_FALSE(child->wait_for(0.1)) << "a 600-second budget should not end by itself";
  ASSERT_TRUE(improved) << "no improvement line within a minute";
  // Terminated mid-solve, the child must still write one answer line, holding its best tour so
  // far.
  child->terminate();
  ASSERT_TRUE(child->wait_for(20.0));
  CliRun r;
  r.exit_code = child->exit_code();
  std::istringstream out(child->take_stdout());
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) r.lines.push_back(line);
  ASSERT_EQ(r.lines.size(), 1u);
  // Parsed with exceptions on, so a malformed answer throws and fails the test.
  r.answer = json::parse(r.lines[0]);
  expect_valid_solution(r, pts);
  // `value` reads false when the key is absent, so the flag must be present and true.
  EXPECT_EQ(r.answer.value("stopped_early", false), true) << r.lines[0];
}

// The JSON lines on standard error while a solve runs, in both modes and dimensions: new best
// tours (shorter each time, now and then with the tour itself) and the proven lower bound (higher
// each time), in the order of their times, and the answer's lower_bound, the last one, below its
// length.
TEST(RefinedProtocol, ProgressLinesAndTheLowerBound) {
  for (int dim : {2, 3})
    for (const char* mode : {"refined", "hybrid_refined"}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(dim) + "D");
      const auto pts = random_points(1500, dim, 30 + dim);
      // 1500 points, a 3-second budget, for each of four mode and dimension pairs.
      const CliRun r = run_cli("solve-json", solve_request(pts, dim, mode, {{"max_seconds", 3}}).dump() + "\n");
      expect_valid_solution(r, pts);
      const json& a = r.answer;
      const double scale = a["scale"].get<double>();
      const double length = a["cost_scaled"].get<double>() / scale;
      // A run that ended under its own budget must not carry the early-stop flag at all.
      EXPECT_FALSE(a.contains("stopped_early"));
      ASSERT_TRUE(a.contains("lower_bound")) << r.lines[0];
      const double bound = a["lower_bound"].get<double>();
      EXPECT_LE(bound, length);
      // The bound must stay at or below the answer's length and within 10% of it. For example, a
      // tour of length 40000 needs a bound above 36000.
      EXPECT_GT(bound, 0.9 * length);
      // The cost starts at infinity so the first improvement passes the decreasing check. The
      // bound starts at 0, so the first reported bound must be positive.
      double last_elapsed = 0, last_cost = std::numeric_limits<double>::infinity(), last_bound = 0;
      int improvements = 0, bounds = 0, tours = 0;
      for (const std::string& line : r.err_lines) {
        const json p = json::parse(line, nullptr, false);
        ASSERT_TRUE(p.is_object()) << line;
        ASSERT_TRUE(p["elapsed_seconds"].is_number()) << line;
        const double elapsed = p["elapsed_seconds"].get<double>();
        // Times must not go backwards across all lines, whichever kind they are.
        EXPECT_GE(elapsed, last_elapsed) << line;
        last_elapsed = elapsed;
        if (p["progress"] == "lower_bound") {
          // Each one higher than the one before; the last is the answer's.
          const double b = p["lower_bound"].get<double>();
          EXPECT_GT(b, last_bound) << line;
          last_bound = b;
          ++bounds;
          continue;
        }
        // Any line that is not a lower bound must be an improvement. A third kind fails the test.
        ASSERT_EQ(p["progress"], "improvement") << line;
        ++improvements;
        const double cost = p["cost"].get<double>();
        EXPECT_LT(cost, last_cost) << line;
        last_cost = cost;
        if (!p.contains("tour")) continue;
        ++tours;
        // A permutation of the points whose exact length is the cost (to 1 / scale).
        std::vector<int> tour = p["tour"].get<std::vector<int>>();
        ASSERT_EQ(tour.size(), pts.size());
        std::vector<int> sorted = tour;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], static_cast<int>(i));
        double exact = 0;
        for (size_t k = 0; k < tour.size(); ++k) {
          const auto& u = pts[tour[k]];
          const auto& v = pts[tour[(k + 1) % tour.size()]];
          double s = 0;
          for (size_t d = 0; d < u.size(); ++d) s += (u[d] - v[d]) * (u[d] - v[d]);
          exact += std::sqrt(s);
        }
        // The tolerance is relative 1e-9 plus half a scaled unit, tighter than the answer check,
        // since the cost and the tour come from one line.
        EXPECT_NEAR(cost, exact, 1e-9 * exact + 0.5 / scale);
      }
      EXPECT_GE(bounds, 1);
      // Compared exactly: the final answer repeats the last bound line unchanged.
      EXPECT_EQ(last_bound, bound);
      EXPECT_GE(improvements, 1);
      EXPECT_GE(tours, 1) << "the first improvement line carries its tour";
      // The last line of a new best is the answer's tour.
      EXPECT_NEAR(last_cost, length, 1e-9 * length);
    }
}

TEST(RefinedProtocol, SelfCheckSucceeds) {
  // The self-check flag takes no input. It must answer success with a map of named checks.
  const CliRun r = run_cli("--self-check", std::nullopt);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.answer["status"], "success");
  EXPECT_EQ(r.answer["schema_version"], 1);
  for (const auto& [name, ok] : r.answer["checks"].items()) EXPECT_TRUE(ok.get<bool>()) << name;
  // Without this, an empty "checks" object would pass the loop above.
  EXPECT_FALSE(r.answer["checks"].empty());
}

}  // namespace
