// Runner tests against a real child process: the stand-in script standins/fake_lkh.sh,
// which reads the parameter file as LKH-3 does and behaves as the files next to it say. A
// Windows build runs only the pure functions here (the stand-in is a shell script); the runner
// with the real solver is tried by real_solver_test and driver_roundtrip_test there.
#include "lkh_multi_vehicle/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lkh_multi_vehicle/par_file_generator.hpp"

#ifndef SIGKILL
#define SIGKILL 9  // POSIX's number, which Windows' C library does not name
#endif

namespace fs = std::filesystem;
using namespace circuva::lkh;
using nlohmann::json;

namespace {

#ifndef _WIN32
// Reads the whole file as bytes; a missing file gives an empty string, because the failed stream
// yields nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file; the temporary stream is flushed and closed at the end of the
// statement.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The process state letter follows the last ')' and a space in /proc/<pid>/stat, since the command
// name in parentheses may itself contain ')'. A zombie ('Z') and a pid with no entry both count as
// not alive.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}
#endif

// Long enough for the stand-in to start and write its files on a busy machine.
constexpr double SHORT_LIMIT = 1.5;

// A three-node tour whose stated length of 999 differs from the true 20, so tests can tell
// recomputed totals from the file's.
const std::string TOUR123 = "COMMENT : Length = 999\nTOUR_SECTION\n1\n2\n3\n-1\nEOF\n";

// Three collinear points 5 apart: the closed tour 0-1-2-0 is 5 + 5 + 10 = 20.
PointList planar_three() { return {Point::air(0, 0), Point::air(3, 4), Point::air(6, 8)}; }
#ifndef _WIN32
std::vector<json> planar_three_values() { return {json::array({0, 0}), json::array({3, 4}), json::array({6, 8})}; }
#endif

// An air-distance TSP with every field but the points at its default.
ProblemSpec air_tsp(PointList points = planar_three()) {
  ProblemSpec s;
  s.points = std::move(points);
  return s;
}

#ifndef _WIN32
// A temporary LKH directory holding the stand-in under exe_name, and a work root beside it.
struct FakeLkh {
  fs::path root, lkh_dir, work_root;

  // mkdtemp replaces the XXXXXX in place and creates a uniquely named directory. The fake script
  // is copied under exe_name with mode 0755, unless install is false, which leaves the LKH
  // directory empty.
  explicit FakeLkh(const std::string& exe_name = "LKH", bool install = true) {
    std::string templ = (fs::temp_directory_path() / "circuva_lkh_XXXXXX").string();
    root = mkdtemp(templ.data());
    lkh_dir = root / "lkh";
    work_root = root / "work";
    fs::create_directories(lkh_dir);
    fs::create_directories(work_root);
    if (install) {
      fs::copy_file(FAKE_LKH_SCRIPT, lkh_dir / exe_name);
      fs::permissions(lkh_dir / exe_name, fs::perms(0755));
    }
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~FakeLkh() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Files written into the LKH directory steer the fake script; an empty file is enough where its
  // presence alone matters.
  void set(const std::string& name, const std::string& content = "") { write_file(lkh_dir / name, content); }
  // Reads back what the script recorded about its run, such as seen_args, seen_cwd and the files
  // it was given.
  std::string seen(const std::string& name) const { return read_file(lkh_dir / name); }
  // Always names the executable "LKH" and passes false for the last argument. The host tests show
  // that argument is the Windows-host flag.
  LKHRunner runner(double timeout = 20.0, bool force_unique = true) const {
    return LKHRunner(lkh_dir.string(), "LKH", timeout, force_unique, work_root.string(), false);
  }
  // Lists the run directories left under the work root; most tests expect none once a run ends.
  std::vector<fs::path> workdirs() const {
    std::vector<fs::path> dirs;
    for (auto& e : fs::directory_iterator(work_root)) {
      if (e.is_directory()) dirs.push_back(e.path());
    }
    return dirs;
  }
};

// ordered_json keeps insertion order, so this gives the keys in the order to_dict emitted them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A "workdir=..." line naming a run's directory under the work root.
bool names_a_workdir(const std::string& line, const fs::path& work_root) {
  // rfind(prefix, 0) tests for a prefix, and the rest must be exactly "work_" plus eight lowercase
  // hex digits.
  const std::string prefix = "workdir=" + work_root.string() + "/";
  return line.rfind(prefix, 0) == 0 && std::regex_match(line.substr(prefix.size()), std::regex("work_[0-9a-f]{8}"));
}

std::string fixture_text(const char* name) { return read_file(fs::path(LKH_FIXTURE_DIR) / name); }

// Four points with the first as the depot, leaving three customers to split among the vehicles.
ProblemSpec four_point_mtsp(int64_t vehicles) {
  ProblemSpec s;
  s.problem_type = ProblemType::MTSP;
  s.vehicles = vehicles;
  s.points = {Point::air(0, 0), Point::air(3, 4), Point::air(0, 4), Point::air(0, 2)};
  return s;
}

// A result without routes gives an empty list, so a TSP result compares equal to no routes.
std::vector<std::vector<int>> stops_of(const LKHResult& r) {
  std::vector<std::vector<int>> stops;
  for (const auto& route : r.routes.value_or(std::vector<VehicleRoute>{})) stops.push_back(route.stop_indices);
  return stops;
}

// Splits the multi-line error message so each diagnostic line can be compared on its own.
std::vector<std::string> message_lines(const LKHResult& r) {
  std::vector<std::string> lines;
  std::istringstream in(r.message.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
#endif

}  // namespace

#ifndef _WIN32

TEST(LKHRunner, InvalidSpecificationTouchesNoFiles) {
  FakeLkh fake;
  LKHResult r = fake.runner().run(air_tsp({Point::air(1, 1)}));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message, "At least 2 points are required.");
  EXPECT_TRUE(fake.workdirs().empty());
  EXPECT_FALSE(fs::exists(fake.work_root / "last_problem.par"));
  EXPECT_EQ(keys_of(r.to_dict()), (std::vector<std::string>{"status", "calculation_time", "message"}));

  ProblemSpec two_errors = air_tsp();
  two_errors.depot_index = 7;
  two_errors.distance_type = DistanceType::ROAD;
  EXPECT_EQ(fake.runner().run(two_errors).message,
            "For road distance, distance_matrix is required.; depot_index (7) must be between 1 and 3.");
}

TEST(LKHRunner, SuccessfulPlanarTour) {
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  fake.set("fake_stdout", "Time.total = 9.9 sec.\nsomething\n   Time.total = 0.52 sec.\nbye\n");
  LKHRunner runner = fake.runner();
  // Integers as the caller wrote them, to be answered as integers.
  const PointList given = points_from_json(planar_three_values(), DistanceType::AIR);
  LKHResult r = runner.run(air_tsp(given));
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  // Tour node ids count from 1, while route_indices are positions in points counting from 0.
  EXPECT_EQ(r.route_indices, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(r.route);
  // The route closes by repeating the first point, and it keeps the integer form of the given
  // coordinates.
  EXPECT_EQ(*r.route, (PointList{given[0], given[1], given[2], given[0]}));
  EXPECT_DOUBLE_EQ(*r.total_distance, 20.0);  // recomputed, not the 999 in the file
  // Only the last Time.total line counts, even when an earlier one differs, and leading spaces are
  // allowed.
  EXPECT_EQ(r.solver_time_seconds, 0.52);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.routes);
  EXPECT_GE(r.calculation_time, 0.0);

  auto d = r.to_dict();
  // to_dict emits its keys in this fixed order and leaves out unset fields such as timed_out and
  // routes.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"status", "calculation_time", "solver_time_seconds", "route",
                                                  "route_indices", "total_distance"}));
  EXPECT_EQ(d["route"].dump(), "[[0,0],[3,4],[6,8],[0,0]]");

  // How the executable was started and what it was given.
  EXPECT_EQ(fake.seen("seen_args"), "1\nproblem.par\n");
  // The child runs inside a fresh work_<8 hex> directory under the work root.
  const std::string cwd = fake.seen("seen_cwd");
  EXPECT_TRUE(std::regex_match(cwd, std::regex(".*/work/work_[0-9a-f]{8}\n"))) << cwd;
  // The parameter text must match the generator byte for byte. A copy stays in the work root as
  // last_problem.par after the run's directory is gone.
  const std::string par = ParFileGenerator::generate(air_tsp(), "problem.tsp", "solution.tour");
  EXPECT_EQ(fake.seen("seen.par"), par);
  EXPECT_EQ(read_file(fake.work_root / "last_problem.par"), par);
  EXPECT_EQ(fake.seen("seen_problem.tsp").substr(0, 23), "NAME : Circuva_Problem\n");
  // A run with a tour leaves no work directory behind.
  EXPECT_TRUE(fake.workdirs().empty());
}

TEST(LKHRunner, ExecutableLookupAndMissingExecutable) {
  {
    // With install false the LKH directory is empty, so the lookup finds nothing.
    FakeLkh empty("LKH", /*install=*/false);
    LKHResult r = empty.runner().run(air_tsp());
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, "LKH executable not found in " + empty.lkh_dir.string());
  }
  {
    // The caller's name is missing: the first of LKH-3.exe, LKH.exe, LKH that exists.
    FakeLkh fake("LKH.exe");
    fake.set("fake_tour", TOUR123);
    // A plain LKH exists here but would write no tour, so a success shows LKH.exe was chosen ahead
    // of it.
    write_file(fake.lkh_dir / "LKH", "#!/bin/sh\nexit 0\n");  // would produce no tour
    fs::permissions(fake.lkh_dir / "LKH", fs::perms(0755));
    LKHRunner runner(fake.lkh_dir.string(), "custom-name", 20.0, true, fake.work_root.string(), false);
    EXPECT_EQ(runner.run(air_tsp()).status, "success");
  }
  {
    // A relative LKH directory is made absolute against the current directory.
    LKHRunner runner("no/such/dir", "LKH", 5.0, true, std::nullopt, false);
    EXPECT_EQ(runner.lkh_directory(), (fs::current_path() / "no/such/dir").string());
    // Without a work root, the LKH directory itself serves as one.
    EXPECT_EQ(runner.work_root(), runner.lkh_directory());
  }
}

// A copied executable that has lost its execute bits is set back to 0755 and started, not refused.
TEST(LKHRunner, MissingExecuteBitIsRepaired) {
  FakeLkh fake;
  fs::permissions(fake.lkh_dir / "LKH", fs::perms(0644));
  fake.set("fake_tour", TOUR123);
  EXPECT_EQ(fake.runner().run(air_tsp()).status, "success");
  EXPECT_EQ(fs::status(fake.lkh_dir / "LKH").permissions() & fs::perms::all, fs::perms(0755));
}

// At the limit the child gets SIGTERM, reported as return code -15, the negated signal number. The
// message lists the cause, the code, the directory, and then each non-empty stream under its
// label; stderr was empty, so it is absent.
TEST(LKHRunner, TimeoutWithoutTourIsAnErrorWithDiagnostics) {
  FakeLkh fake;
  fake.set("fake_sleep", "30");
  fake.set("fake_stdout", "working\n");
  auto start = std::chrono::steady_clock::now();
  LKHResult r = fake.runner(SHORT_LIMIT).run(air_tsp());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The 30-second sleep is cut at the limit; the 4-second margin covers start-up and cleanup.
  EXPECT_LT(seconds, SHORT_LIMIT + 4.0);
  EXPECT_EQ(r.status, "error");
  auto lines = message_lines(r);
  ASSERT_EQ(lines.size(), 5u) << r.message.value_or("");
  EXPECT_TRUE(names_a_workdir(lines[2], fake.work_root)) << lines[2];
  // The directory name is random, so it is matched by pattern and then blanked before the rest is
  // compared.
  lines[2] = "workdir=";
  EXPECT_EQ(lines, (std::vector<std::string>{"LKH exceeded the 1.5-second timeout without producing a complete tour.",
                                             "return_code=-15", "workdir=", "stdout:", "working"}));
  EXPECT_FALSE(r.timed_out);  // the error result carries no timeout flag
  EXPECT_EQ(keys_of(r.to_dict()), (std::vector<std::string>{"status", "calculation_time", "message"}));
}

// The limit is printed in the shortest %g style: 0.25 stays 0.25 and 1.0 becomes 1.
TEST(LKHRunner, TimeoutMessageFormatsTheLimitLikePercentG) {
  FakeLkh fake;
  fake.set("fake_sleep", "30");
  LKHRunner quick(fake.lkh_dir.string(), "LKH", 0.25, true, fake.work_root.string(), false);
  EXPECT_EQ(message_lines(quick.run(air_tsp()))[0],
            "LKH exceeded the 0.25-second timeout without producing a complete tour.");
  LKHRunner whole(fake.lkh_dir.string(), "LKH", 1.0, true, fake.work_root.string(), false);
  EXPECT_EQ(message_lines(whole.run(air_tsp()))[0],
            "LKH exceeded the 1-second timeout without producing a complete tour.");
}

// A tour already on disk when the limit strikes is used. The result is a success with timed_out
// set, and to_dict then includes timed_out.
TEST(LKHRunner, TimeoutWithTourIsASuccessMarkedTimedOut) {
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  fake.set("fake_sleep", "30");
  LKHResult r = fake.runner(SHORT_LIMIT).run(air_tsp());
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.to_dict()["timed_out"], true);
  EXPECT_EQ(r.route_indices, (std::vector<int>{0, 1, 2}));
}

// The script traps SIGTERM here. After the grace period the runner sends SIGKILL, so the run lasts
// at least limit plus grace and reports -9.
TEST(LKHRunner, ChildIgnoringTermIsKilledAfterTheGrace) {
  FakeLkh fake;
  fake.set("fake_ignore_term");
  fake.set("fake_sleep", "30");
  LKHRunner runner = fake.runner(SHORT_LIMIT);
  runner.set_kill_grace_seconds(0.5);
  auto start = std::chrono::steady_clock::now();
  LKHResult r = runner.run(air_tsp());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, SHORT_LIMIT + 0.5);
  EXPECT_LT(seconds, SHORT_LIMIT + 4.0);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(message_lines(r).at(1), "return_code=-9");
  // The script records its own pid, so the test can confirm the child no longer runs.
  pid_t pid = std::stoi(fake.seen("seen_pid"));
  EXPECT_FALSE(process_alive(pid));

  fake.set("fake_tour", TOUR123);  // the same with a tour written before the kill
  r = runner.run(air_tsp());
  EXPECT_EQ(r.status, "success");
  EXPECT_TRUE(r.timed_out);
}

// The exit code only reaches the message. Without a tour, a nonzero code is an error listing the
// code and both streams, each trimmed and with its blank lines dropped.
TEST(LKHRunner, ExitStatusOnlyMattersForTheMessage) {
  FakeLkh fake;
  fake.set("fake_exit_code", "3");
  fake.set("fake_stderr", "  bad things\n");
  fake.set("fake_stdout", "\n  some output  \n\n");
  LKHResult r = fake.runner().run(air_tsp());
  EXPECT_EQ(r.status, "error");
  auto lines = message_lines(r);
  ASSERT_EQ(lines.size(), 7u) << r.message.value_or("");
  EXPECT_TRUE(names_a_workdir(lines[2], fake.work_root)) << lines[2];
  lines[2] = "workdir=";
  EXPECT_EQ(lines, (std::vector<std::string>{"LKH did not produce the expected output file.", "return_code=3",
                                             "workdir=", "stderr:", "bad things", "stdout:", "some output"}));

  fake.set("fake_tour", TOUR123);  // a tour file wins over a failing exit status
  r = fake.runner().run(air_tsp());
  EXPECT_EQ(r.status, "success");
}

// Invalid UTF-8 in the streams is replaced in the message, so both the message and its JSON dump
// stay valid.
TEST(LKHRunner, GarbageOutputIsToleratedAndStaysValidJson) {
  FakeLkh fake;
  fake.set("fake_stdout", "Time.total = soon\n\xFF\xFE garbage \xC3\n");
  fake.set("fake_stderr", std::string("\x00\x01\x80", 3));
  LKHResult r = fake.runner().run(air_tsp());
  EXPECT_EQ(r.status, "error");
  ASSERT_TRUE(r.message);
  EXPECT_NE(r.message->find("\xEF\xBF\xBD\xEF\xBF\xBD garbage \xEF\xBF\xBD"), std::string::npos);
  EXPECT_NO_THROW(r.to_dict().dump());

  // Unreadable lines around a complete tour are skipped.
  fake.set("fake_tour", "garbage\n\x01\x02\nTOUR_SECTION\n1\nxyz\n3\n\n2\n-1\n");
  r = fake.runner().run(air_tsp());
  EXPECT_EQ(r.status, "success") << r.message.value_or("");
  // Non-numeric and blank lines in the section are skipped, so ids 1, 3, 2 become indices 0, 2, 1.
  EXPECT_EQ(r.route_indices, (std::vector<int>{0, 2, 1}));
  EXPECT_FALSE(r.solver_time_seconds);  // the last Time.total line cannot be read

  // A tour file without a tour section holds no tour: an error, not an empty route.
  fake.set("fake_tour", "garbage\n\x01\x02\nTOUR_SECTION_NOT\n");
  r = fake.runner().run(air_tsp());
  EXPECT_EQ(r.status, "error");
  // With no section, no node is read, so all three are missing and the first one named is node 1.
  EXPECT_EQ(r.message, "LKH returned an invalid tour: 3 nodes are missing, the first is node 1.");
  EXPECT_FALSE(r.route);
}

// Each tour or solution must be complete before it becomes routes; any failure is an error with no
// route, routes or total. In an mTSP tour the depot, node 1, may repeat to split the tour. Ids
// above the point count, up to points + vehicles - 1 (5 here), are copies of the depot and may
// each appear once. A TSP allows no such ids. A solution file is checked even beside a valid tour,
// and its error decides the result.
TEST(LKHRunner, OnlyCompleteToursAndSolutionsAreSuccesses) {
  struct Case {
    const char* name;
    bool mtsp;
    const char* tour;  // nullptr: no tour file
    const char* solution;
    const char* message;  // nullptr: success
  };
  const Case cases[] = {
      {"tsp complete", false, "TOUR_SECTION\n2\n4\n1\n3\n-1\n", nullptr, nullptr},
      {"tsp missing node", false, "TOUR_SECTION\n1\n2\n4\n-1\n", nullptr,
       "LKH returned an invalid tour: node 3 is missing."},
      {"tsp repeated node", false, "TOUR_SECTION\n1\n2\n2\n3\n4\n-1\n", nullptr,
       "LKH returned an invalid tour: node 2 is visited 2 times."},
      {"tsp repeated instead of one", false, "TOUR_SECTION\n1\n2\n3\n1\n-1\n", nullptr,
       "LKH returned an invalid tour: node 1 is visited 2 times."},
      {"tsp id out of range", false, "TOUR_SECTION\n1\n2\n3\n4\n9\n-1\n", nullptr,
       "LKH returned an invalid tour: node id 9 lies outside 1..4."},
      {"tsp id zero", false, "TOUR_SECTION\n0\n1\n2\n3\n4\n-1\n", nullptr,
       "LKH returned an invalid tour: node id 0 lies outside 1..4."},
      {"tsp cut short", false, "TOUR_SECTION\n1\n2\n-1\n3\n4\n", nullptr,
       "LKH returned an invalid tour: 2 nodes are missing, the first is node 3."},
      {"mtsp tour split", true, "TOUR_SECTION\n1\n2\n1\n3\n4\n-1\n", nullptr, nullptr},
      {"mtsp tour without depot", true, "TOUR_SECTION\n2\n3\n4\n-1\n", nullptr,
       "LKH returned an invalid tour: the depot (node 1) is missing."},
      {"mtsp tour repeats a customer", true, "TOUR_SECTION\n1\n2\n1\n2\n3\n4\n-1\n", nullptr,
       "LKH returned an invalid tour: node 2 is visited 2 times."},
      {"mtsp tour with the depot's copy", true, "DIMENSION : 5\nTOUR_SECTION\n1\n2\n5\n3\n4\n-1\n", nullptr, nullptr},
      {"mtsp tour lists the copy twice", true, "TOUR_SECTION\n1\n2\n5\n3\n5\n4\n-1\n", nullptr,
       "LKH returned an invalid tour: node id 5, a copy of the depot, is listed 2 times."},
      {"mtsp tour id beyond the copies", true, "TOUR_SECTION\n1\n2\n5\n3\n4\n6\n-1\n", nullptr,
       "LKH returned an invalid tour: node id 6 lies outside 1..5."},
      {"tsp tour with a copy's id", false, "TOUR_SECTION\n1\n2\n3\n4\n5\n-1\n", nullptr,
       "LKH returned an invalid tour: node id 5 lies outside 1..4."},
      {"mtsp solution complete", true, nullptr, "1 2 1 (#1) Cost: 1\n1 4 3 1 (#2) Cost: 2\n", nullptr},
      {"mtsp solution misses a customer", true, nullptr, "1 2 1 (#1) Cost: 1\n1 4 1 (#1) Cost: 2\n",
       "LKH returned an invalid mTSP solution: node 3 is not served."},
      {"mtsp solution serves twice", true, nullptr, "1 2 3 1 (#2) Cost: 1\n1 4 3 1 (#2) Cost: 2\n",
       "LKH returned an invalid mTSP solution: node 3 is served 2 times."},
      {"mtsp solution back at the depot midway", true, nullptr, "1 2 1 3 4 1 (#3) Cost: 1\n",
       "LKH returned an invalid mTSP solution: route 1 returns to the depot before its end."},
      {"mtsp solution id out of range", true, nullptr, "1 2 3 4 7 1 (#4) Cost: 1\n",
       "LKH returned an invalid mTSP solution: node id 7 lies outside 1..4."},
      {"mtsp solution beside a valid tour", true, "TOUR_SECTION\n1\n2\n3\n4\n-1\n",
       "1 2 1 (#1) Cost: 1\n1 2 3 1 (#2) Cost: 2\n",
       "LKH returned an invalid mTSP solution: node 2 is served 2 times."},
  };
  for (const Case& c : cases) {
    FakeLkh fake;
    if (c.tour) fake.set("fake_tour", c.tour);
    if (c.solution) fake.set("fake_mtsp", c.solution);
    ProblemSpec s;
    s.points = {Point::air(0, 0), Point::air(3, 4), Point::air(0, 4), Point::air(0, 2)};
    if (c.mtsp) {
      s.problem_type = ProblemType::MTSP;
      s.vehicles = 2;
    }
    LKHResult r = fake.runner().run(s);
    if (!c.message) {
      EXPECT_EQ(r.status, "success") << c.name << ": " << r.message.value_or("");
      continue;
    }
    EXPECT_EQ(r.status, "error") << c.name;
    EXPECT_EQ(r.message.value_or(""), c.message) << c.name;
    EXPECT_FALSE(r.route || r.routes || r.total_distance) << c.name;
  }
}

// The script floods both streams; both are collected, and each one's text in the message is cut to
// 4000 characters.
TEST(LKHRunner, HugeOutputOnBothStreamsIsCollectedAndCut) {
  FakeLkh fake;
  fake.set("fake_huge", "3");
  LKHResult r = fake.runner().run(air_tsp());
  EXPECT_EQ(r.status, "error");
  auto lines = message_lines(r);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], std::string(4000, 'e'));
  EXPECT_EQ(lines[6], std::string(4000, 'o'));
}

// Six threads share one const runner. fake_identity_tour makes the script answer 1..n for the
// problem it received, so a run that read another run's files would come back with the wrong
// length.
TEST(LKHRunner, ConcurrentRunsUseTheirOwnDirectories) {
  FakeLkh fake;
  fake.set("fake_identity_tour");
  const LKHRunner runner = fake.runner();
  constexpr int THREADS = 6;
  std::vector<LKHResult> results(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      PointList points;
      for (int i = 0; i < 3 + t; ++i) points.push_back(Point::air(i, i * i));
      results[static_cast<size_t>(t)] = runner.run(air_tsp(points));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    const auto& r = results[static_cast<size_t>(t)];
    ASSERT_EQ(r.status, "success") << r.message.value_or("");
    std::vector<int> expected(static_cast<size_t>(3 + t));
    for (int i = 0; i < 3 + t; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(r.route_indices, expected) << "run " << t << " read another run's files";
  }
  EXPECT_TRUE(fake.workdirs().empty());
  // One complete parameter text, the last writer's.
  std::string last = read_file(fake.work_root / "last_problem.par");
  EXPECT_EQ(last, ParFileGenerator::generate(air_tsp(), "problem.tsp", "solution.tour"));
}

// With no tour file, an mTSP is answered from the solution file. Lines that do not parse are
// skipped, and each route starts at the depot even without a closing 1. Each cost is recomputed
// from the points instead of taken from "Cost:".
TEST(LKHRunner, MtspFromTheSolutionFileAlone) {
  FakeLkh fake;
  fake.set("fake_mtsp", "header line\n1 2 1 (#1) Cost: 10\n1 3 4 (#2) Cost: 20\n");
  ProblemSpec s;
  s.problem_type = ProblemType::MTSP;
  s.vehicles = 2;
  s.points = {Point::air(0, 0), Point::air(3, 4), Point::air(0, 1), Point::air(1, 1)};
  LKHResult r = fake.runner().run(s);
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_TRUE(fake.seen("seen.par").find("MTSP_SOLUTION_FILE = mtsp_solution.txt") != std::string::npos);
  ASSERT_TRUE(r.routes);
  ASSERT_EQ(r.routes->size(), 2u);
  EXPECT_EQ((*r.routes)[0].stop_indices, (std::vector<int>{0, 1}));
  EXPECT_DOUBLE_EQ((*r.routes)[0].total_cost, 10.0);  // air: cycle length 5 + 5, not the file's
  EXPECT_EQ((*r.routes)[1].stop_indices, (std::vector<int>{0, 2, 3}));
  // The cycle 0→2→3→0 has legs 1, 1 and √2.
  const double second = 1.0 + 1.0 + std::sqrt(2.0);
  EXPECT_DOUBLE_EQ((*r.routes)[1].total_cost, second);
  EXPECT_DOUBLE_EQ(*r.total_distance, 10.0 + second);
  // Air problems carry no duration total.
  EXPECT_FALSE(r.total_duration_sec);
  auto d = r.to_dict();
  // When the routes come from the solution file, route and route_indices are written as empty
  // arrays.
  EXPECT_EQ(d["route"], nlohmann::ordered_json::array());
  EXPECT_EQ(d["route_indices"], nlohmann::ordered_json::array());
  EXPECT_EQ(keys_of(d["routes"][0]), (std::vector<std::string>{"vehicle_id", "stop_indices", "stops", "total_cost"}));
}

// The tour is cut at each occurrence of node 1, giving one route per vehicle numbered from 1. The
// solution file has no usable line, so the tour decides.
TEST(LKHRunner, MtspTourSplitAtTheDepot) {
  FakeLkh fake;
  fake.set("fake_tour", "COMMENT : Length = 7000\nTOUR_SECTION\n1\n2\n3\n1\n4\n-1\n");
  fake.set("fake_mtsp", "no usable line\n");
  ProblemSpec s;
  s.problem_type = ProblemType::MTSP;
  s.vehicles = 2;
  s.points = {Point::air(0, 0), Point::air(3, 4), Point::air(0, 4), Point::air(0, 2)};
  LKHResult r = fake.runner().run(s);
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  ASSERT_EQ(r.routes->size(), 2u);
  EXPECT_EQ((*r.routes)[0].stop_indices, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ((*r.routes)[1].stop_indices, (std::vector<int>{0, 3}));
  EXPECT_EQ((*r.routes)[1].vehicle_id, 2);
  // 0→(3,4)→(0,4)→0 is 5 + 3 + 4 = 12, and 0→(0,2)→0 is 2 + 2 = 4.
  EXPECT_DOUBLE_EQ((*r.routes)[0].total_cost, 12.0);
  EXPECT_DOUBLE_EQ((*r.routes)[1].total_cost, 4.0);
  EXPECT_DOUBLE_EQ(*r.total_distance, 16.0);
  // route_indices keep the depot where the tour repeats it, and route adds the closing point,
  // giving six entries.
  EXPECT_EQ(r.route_indices, (std::vector<int>{0, 1, 2, 0, 3}));
  EXPECT_EQ(r.route->size(), 6u);

  // The same as a road problem: split routes cost 0.0, the total is the scaled length.
  s.distance_type = DistanceType::ROAD;
  s.scale = 1000;
  s.road_objective = RoadObjective::DURATION_SEC;
  s.distance_matrix = DistanceMatrix(4, std::vector<double>(4, 1.0));
  r = fake.runner().run(s);
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_DOUBLE_EQ((*r.routes)[0].total_cost, 0.0);
  // The total is the tour's stated Length over the scale, 7000 / 1000 = 7.0, while the duration
  // total comes out as 0.0.
  EXPECT_DOUBLE_EQ(*r.total_distance, 7.0);
  EXPECT_EQ(r.total_duration_sec, 0.0);
  EXPECT_TRUE(fake.workdirs().empty());
}

// LKH-3's own layout: 25 points and 3 vehicles on 27 nodes, the depot's copies 26 and 27 in
// the tour, the solution file naming the depot itself. The same routes come from either file.
TEST(LKHRunner, MtspTourOnLkh3sDepotCopies) {
  // Three routes that together cover all 25 points, each starting at index 0.
  const std::vector<std::vector<int>> routes = {
      {0, 13, 2, 21, 8, 16, 4}, {0, 1, 10, 24, 7, 18, 12}, {0, 5, 9, 20, 3, 23, 14, 6, 11, 15, 17, 19, 22}};
  std::vector<int> route_indices;
  for (const auto& route : routes) route_indices.insert(route_indices.end(), route.begin(), route.end());
  ProblemSpec s;
  s.problem_type = ProblemType::MTSP;
  s.vehicles = 3;
  // A 5-by-5 grid: point i sits at (i mod 5, i div 5).
  for (int i = 0; i < 25; ++i) s.points.push_back(Point::air(i % 5, i / 5));
  for (bool with_solution_file : {true, false}) {
    SCOPED_TRACE(with_solution_file ? "with the solution file" : "from the tour alone");
    FakeLkh fake;
    fake.set("fake_tour", fixture_text("tour_lkh3_mtsp.tour"));
    if (with_solution_file) fake.set("fake_mtsp", fixture_text("mtsp_lkh3_solution.txt"));
    LKHResult r = fake.runner().run(s);
    ASSERT_EQ(r.status, "success") << r.message.value_or("");
    EXPECT_EQ(stops_of(r), routes);
    EXPECT_EQ(r.route_indices, route_indices);
    ASSERT_TRUE(r.route);
    ASSERT_EQ(r.route->size(), route_indices.size() + 1);
    for (size_t k = 0; k < route_indices.size(); ++k) {
      // Each route point is the point at the matching index; the extra last entry closes the
      // route.
      EXPECT_EQ((*r.route)[k], s.points[static_cast<size_t>(route_indices[k])]);
    }
    double sum = 0;
    for (const auto& route : routes) sum += _air_cycle_distance(route, s.points);
    // The expected total is the sum of each route's closed air cycle.
    EXPECT_DOUBLE_EQ(*r.total_distance, sum);
  }
}

// A vehicle left without stops still has its copy of the depot in the tour; its route is dropped.
TEST(LKHRunner, MtspTourWithEmptyVehiclesOnDepotCopies) {
  struct Case {
    const char* ids;
    std::vector<std::vector<int>> routes;
  };
  // With three vehicles on four points, ids 5 and 6 are the depot's copies. A copy directly after
  // the depot or after another copy, or a copy at the very end, marks a vehicle with no stops.
  const Case cases[] = {
      {"1 2 5 3 6 4", {{0, 1}, {0, 2}, {0, 3}}}, {"1 2 5 6 3 4", {{0, 1}, {0, 2, 3}}},
      {"1 5 2 3 6 4", {{0, 1, 2}, {0, 3}}},      {"1 2 3 5 4 6", {{0, 1, 2}, {0, 3}}},
      {"1 5 6 2 3 4", {{0, 1, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    FakeLkh fake;
    std::string tour = "DIMENSION : 6\nTOUR_SECTION\n";
    // Turns the space-separated ids into one id per line.
    for (char ch : std::string(c.ids)) tour += ch == ' ' ? '\n' : ch;
    fake.set("fake_tour", tour + "\n-1\nEOF\n");
    LKHResult r = fake.runner().run(four_point_mtsp(3));
    ASSERT_EQ(r.status, "success") << r.message.value_or("");
    EXPECT_EQ(stops_of(r), c.routes);
    ASSERT_TRUE(r.route_indices);
    EXPECT_EQ(std::count(r.route_indices->begin(), r.route_indices->end(), 0), 3);  // the depot and its two copies
  }
}

// For road problems the tour's Length is divided by the scale: 12345 / 1000 = 12.345. The matrix
// goes into the problem file multiplied by the scale as integers, so 6.1 becomes 6100.
TEST(LKHRunner, RoadTotalsUseTheScale) {
  FakeLkh fake;
  fake.set("fake_tour", "COMMENT : Length = 12345\nTOUR_SECTION\n2\n1\n-1\n");
  ProblemSpec s;
  s.distance_type = DistanceType::ROAD;
  s.scale = 1000;
  s.points = points_from_json({json{{"lat", 1.5}, {"lon", 2.5}}, json{{"lat", 3}, {"lon", 4}}}, DistanceType::ROAD);
  s.distance_matrix = DistanceMatrix{{0, 6.1}, {6.2, 0}};
  LKHResult r = fake.runner().run(s);
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_DOUBLE_EQ(*r.total_distance, 12.345);
  // Road points come back in the JSON form they were given in; the tour 2 1 starts the route at
  // the second point.
  EXPECT_EQ(r.to_dict()["route"].dump(), R"([{"lat":3,"lon":4},{"lat":1.5,"lon":2.5},{"lat":3,"lon":4}])");
  EXPECT_NE(fake.seen("seen_problem.tsp").find("\n0 6100\n6200 0\n"), std::string::npos);

  // Road mTSP answered from its solution file in seconds: both totals are the route sum.
  fake.set("fake_tour", "");
  // Removing the tour file leaves the solution file as the only answer.
  fs::remove(fake.lkh_dir / "fake_tour");
  // Solution costs are divided by the scale: 1500 and 2500 give 1.5 and 2.5, so both totals are
  // 4.0.
  fake.set("fake_mtsp", "1 2 (#1) Cost: 1500\n1 3 (#2) Cost: 2500\n");
  s.problem_type = ProblemType::MTSP;
  s.vehicles = 2;
  s.road_objective = RoadObjective::DURATION_SEC;
  s.points.push_back(Point::geo(0, 0));
  s.distance_matrix = DistanceMatrix(3, std::vector<double>(3, 1.0));
  r = fake.runner().run(s);
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_DOUBLE_EQ(*r.total_distance, 4.0);
  EXPECT_DOUBLE_EQ(*r.total_duration_sec, 4.0);
  EXPECT_DOUBLE_EQ((*r.routes)[0].total_cost, 1.5);
}

// A requested candidate file is named in the parameter file and parsed after the run. The file
// holds a count line, then per node its id, a second field, the number of candidates, and pairs of
// candidate id and alpha, ending at -1. Each node keeps at most the width's first pairs, with ids
// converted to 0-based indices.
TEST(LKHRunner, CandidateFileIsReadBack) {
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  fake.set("fake_candidates", "3\n1 0 2 2 10 3 20\n2 0 1 1 5\n3 0 2 1 0 2 7\n-1\n");
  ProblemSpec s = air_tsp();
  s.write_candidate_file = true;
  s.candidate_file_name = "cands.txt";
  s.max_candidates = 1;
  LKHResult r = fake.runner().run(s);
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_NE(fake.seen("seen.par").find("\nCANDIDATE_FILE = cands.txt\n"), std::string::npos);
  // Width 1 keeps only each node's first pair, so node 1's candidate 2 with alpha 10 becomes edge
  // 0→1.
  EXPECT_EQ(r.candidate_edges, (std::vector<std::vector<int>>{{1}, {0}, {0}}));  // width from max_candidates
  EXPECT_EQ(r.candidate_alpha, (std::vector<std::vector<int64_t>>{{10}, {5}, {0}}));
  ASSERT_TRUE(r.candidate_file_path);
  EXPECT_EQ(fs::path(*r.candidate_file_path).filename(), "cands.txt");
  EXPECT_EQ(keys_of(r.to_dict()).back(), "candidate_file_path");

  s.candidate_file_max_width = 5;  // takes precedence over max_candidates
  s.candidate_file_name.reset();   // default name
  r = fake.runner().run(s);
  // Width 5 keeps every listed pair: node 1's candidates 2 and 3 become indices 1 and 2.
  EXPECT_EQ(r.candidate_edges, (std::vector<std::vector<int>>{{1, 2}, {0}, {0, 1}}));
  EXPECT_NE(fake.seen("seen.par").find("\nCANDIDATE_FILE = candidates.txt\n"), std::string::npos);

  fs::remove(fake.lkh_dir / "fake_candidates");  // not written: no candidate keys at all
  r = fake.runner().run(s);
  EXPECT_EQ(r.status, "success");
  EXPECT_FALSE(r.candidate_edges || r.candidate_alpha || r.candidate_file_path);
}

// LKH_KEEP_WORKDIR keeps the run directory only when it is exactly "1", whatever the outcome;
// "yes", "11" and an empty value all count as off.
TEST(LKHRunner, KeepWorkdirOnlyForExactlyOne) {
  struct Case {
    const char* value;
    size_t kept;
  };
  for (const Case& c : {Case{"1", 1u}, Case{"yes", 0u}, Case{"11", 0u}, Case{"", 0u}}) {
    ::setenv("LKH_KEEP_WORKDIR", c.value, 1);
    for (bool with_tour : {true, false}) {
      FakeLkh fake;
      if (with_tour) fake.set("fake_tour", TOUR123);
      EXPECT_EQ(fake.runner().run(air_tsp()).status, with_tour ? "success" : "error");
      EXPECT_EQ(fake.workdirs().size(), c.kept) << c.value << (with_tour ? " success" : " error");
    }
  }
  ::unsetenv("LKH_KEEP_WORKDIR");
}

// The environment is read when the runner is made; the option decides from then on.
TEST(LKHRunner, KeepWorkdirIsReadOnceAndCanBeSet) {
  ::unsetenv("LKH_KEEP_WORKDIR");
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  LKHRunner runner = fake.runner();
  EXPECT_FALSE(runner.keep_workdir());
  ::setenv("LKH_KEEP_WORKDIR", "1", 1);
  // Setting the variable after construction does not affect this runner, but a newly made runner
  // reads it.
  EXPECT_EQ(runner.run(air_tsp()).status, "success");
  EXPECT_TRUE(fake.workdirs().empty());
  EXPECT_TRUE(fake.runner().keep_workdir());
  ::unsetenv("LKH_KEEP_WORKDIR");

  // set_keep_workdir overrides whatever the environment gave at construction.
  runner.set_keep_workdir(true);
  EXPECT_EQ(runner.run(air_tsp()).status, "success");
  EXPECT_EQ(fake.workdirs().size(), 1u);
}

// The directory holds the caller's points until the run ends, whatever its outcome.
TEST(LKHRunner, NoOutcomeLeavesItsWorkDirectory) {
  // The second matrix row is empty, so writing the problem file fails inside the run.
  ProblemSpec bad_matrix;
  bad_matrix.distance_type = DistanceType::ROAD;
  bad_matrix.points = PointList(2, Point::geo(0, 0));
  bad_matrix.distance_matrix = DistanceMatrix{{0, 1}, {}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // for the stand-in
    bool install;
    double timeout;
    ProblemSpec spec;
    const char* status;
  };
  const Case cases[] = {
      {"tour", {{"fake_tour", TOUR123}}, true, 20.0, air_tsp(), "success"},
      {"no tour, failing exit status", {{"fake_exit_code", "3"}}, true, 20.0, air_tsp(), "error"},
      {"timeout without a tour", {{"fake_sleep", "30"}}, true, SHORT_LIMIT, air_tsp(), "error"},
      {"invalid tour", {{"fake_tour", "TOUR_SECTION\n1\n2\n-1\n"}}, true, 20.0, air_tsp(), "error"},
      {"executable not found", {}, false, 20.0, air_tsp(), "error"},
      {"problem file not written", {}, true, 20.0, bad_matrix, "error"},
      {"mtsp answered by the solution file alone",
       {{"fake_mtsp", "1 2 1 (#1) Cost: 1\n1 4 3 1 (#2) Cost: 2\n"}},
       true,
       20.0,
       four_point_mtsp(2),
       "success"},
      {"invalid mtsp solution", {{"fake_mtsp", "1 2 1 (#1) Cost: 1\n"}}, true, 20.0, four_point_mtsp(2), "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLkh fake("LKH", c.install);
    for (const auto& [name, content] : c.files) fake.set(name, content);
    LKHResult r = fake.runner(c.timeout).run(c.spec);
    EXPECT_EQ(r.status, c.status) << r.message.value_or("");
    // With keeping off, the run directory is gone after every outcome.
    EXPECT_TRUE(fake.workdirs().empty());
  }
}

TEST(LKHRunner, WorkDirectoryIsPrivateFromTheStart) {
  // With umask 0 nothing masks the modes, so the 0700 directory and 0600 files come from the
  // runner itself. Keeping the directory lets the test look inside.
  const mode_t old_mask = ::umask(0);  // nothing taken away: the modes are the runner's own
  ::setenv("LKH_KEEP_WORKDIR", "1", 1);
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  LKHResult r = fake.runner().run(air_tsp());
  ::unsetenv("LKH_KEEP_WORKDIR");
  ::umask(old_mask);
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  auto dirs = fake.workdirs();
  ASSERT_EQ(dirs.size(), 1u);
  // symlink_status reads the entry itself, so a link would show its own mode rather than its
  // target's.
  auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(dirs[0]), fs::perms::owner_all);
  EXPECT_EQ(mode(dirs[0] / "problem.tsp"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(dirs[0] / "problem.par"), fs::perms::owner_read | fs::perms::owner_write);
}

// Only directories directly under the work root named like a run's and older than the limit go;
// links are neither followed nor removed.
TEST(SweepStaleWorkdirs, RemovesOnlyOldRunDirectories) {
  enum Kind { DIRECTORY, PLAIN_FILE, SYMLINK };
  struct Case {
    const char* name;
    Kind kind;
    std::chrono::hours age;
    bool removed;
  };
  using std::chrono::hours;
  // Only entries named "work_" plus exactly eight lowercase hex digits that are real directories
  // and old enough are removed. Upper-case hex, seven or nine digits, a non-hex letter, a prefix,
  // a plain file and a link are all kept. Ages of 25 and 48 hours go, while 23 and 0 hours stay.
  const Case cases[] = {
      {"work_0123abcd", DIRECTORY, hours(48), true},  {"work_89abcdef", DIRECTORY, hours(0), false},
      {"work_00000000", DIRECTORY, hours(25), true},  {"work_0123ABCD", DIRECTORY, hours(48), false},
      {"work_0123abc", DIRECTORY, hours(48), false},  {"work_0123abcde", DIRECTORY, hours(48), false},
      {"work_0123abcg", DIRECTORY, hours(48), false}, {"xwork_0123abcd", DIRECTORY, hours(48), false},
      {"other", DIRECTORY, hours(48), false},         {"work_deadbeef", PLAIN_FILE, hours(48), false},
      {"work_feedface", SYMLINK, hours(48), false},   {"work_00c0ffee", DIRECTORY, hours(23), false},
  };
  // Sets the entry's own times (a link's, not its target's) to `age` ago.
  const auto set_age = [](const fs::path& path, std::chrono::hours age) {
    const auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const timespec times[2] = {{then, 0}, {then, 0}};
    // AT_SYMLINK_NOFOLLOW sets a link's own times, and both the access and modification times get
    // the same instant.
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  };
  FakeLkh fake;
  const fs::path outside = fake.root / "outside";  // where the link points: old, full, and kept
  fs::create_directories(outside);
  write_file(outside / "keep", "x");
  // The link's target is old too, so only the rule against following links keeps it.
  ASSERT_TRUE(set_age(outside, hours(48)));
  for (const Case& c : cases) {
    const fs::path path = fake.work_root / c.name;
    if (c.kind == DIRECTORY) {
      fs::create_directories(path / "inner");
      write_file(path / "inner" / "problem.tsp", "x");
    } else if (c.kind == PLAIN_FILE) {
      write_file(path, "x");
    } else {
      fs::create_directory_symlink(outside, path);
    }
    ASSERT_TRUE(set_age(path, c.age)) << c.name;
  }
  size_t expected = 0;
  for (const Case& c : cases) expected += c.removed ? 1 : 0;
  // The return value is the number of entries removed, which must match the cases marked for
  // removal.
  EXPECT_EQ(sweep_stale_workdirs(fake.work_root.string()), expected);
  for (const Case& c : cases) {
    // symlink_status checks the entry itself, so a kept link counts as present.
    EXPECT_EQ(fs::exists(fs::symlink_status(fake.work_root / c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // A shorter limit takes the younger ones too; a missing root has nothing to sweep.
  EXPECT_EQ(sweep_stale_workdirs(fake.work_root.string(), hours(12)), 1u);
  // At 12 hours the 23-hour directory goes too, while the fresh one stays.
  EXPECT_FALSE(fs::exists(fake.work_root / "work_00c0ffee"));
  EXPECT_TRUE(fs::exists(fake.work_root / "work_89abcdef"));
  EXPECT_EQ(sweep_stale_workdirs((fake.root / "missing").string()), 0u);
}

// Exceptions inside a run become error results instead of escaping run. The message starts with
// "Error running LKH: ", and a further line tells where the failure happened.
TEST(LKHRunner, FailuresBecomeErrorRunningLkh) {
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  // The work root is a file: no work directory can be made.
  write_file(fake.root / "file_root", "x");
  LKHRunner blocked(fake.lkh_dir.string(), "LKH", 5.0, true, (fake.root / "file_root").string(), false);
  LKHResult r = blocked.run(air_tsp());
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.message->rfind("Error running LKH: ", 0), 0u) << *r.message;
  EXPECT_NE(r.message->find('\n'), std::string::npos);  // followed by where it failed

  // A malformed matrix row fails in the writer.
  ProblemSpec road;
  road.distance_type = DistanceType::ROAD;
  road.points = PointList(2, Point::geo(0, 0));
  road.distance_matrix = DistanceMatrix{{0, 1}, {}};
  r = fake.runner().run(road);
  // The writer's own message follows the prefix and names the bad row by its index counting from
  // 0.
  EXPECT_EQ(r.message->rfind("Error running LKH: distance_matrix row 1", 0), 0u) << *r.message;

  // A directory in the executable's place cannot be started.
  FakeLkh dir_exe("LKH", false);
  // The lookup finds an entry named LKH, but a directory cannot be started.
  fs::create_directories(dir_exe.lkh_dir / "LKH");
  r = dir_exe.runner().run(air_tsp());
  EXPECT_EQ(r.message->rfind("Error running LKH: ", 0), 0u) << *r.message;
}

// With the Windows-host flag, no forcing and an air TSP, the run uses fixed file names directly in
// the LKH directory and writes text with CR LF line ends. Nothing is removed there afterwards.
TEST(LKHRunner, LegacyDesktopFileModeOnAWindowsHost) {
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  // Windows host, not forced, air TSP: fixed names in the LKH directory, CR LF text.
  LKHRunner runner(fake.lkh_dir.string(), "LKH-3.exe", 20.0, false, fake.work_root.string(), true);
  LKHResult r = runner.run(air_tsp());
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_EQ(fake.seen("seen_args"), "1\nLKH_tsp.par\n");
  EXPECT_EQ(fake.seen("seen_cwd"), fake.lkh_dir.string() + "\n");
  const std::string par = fake.seen("LKH_tsp.par");
  // Only the defaulted keys appear, each line ended by CR LF except the last.
  EXPECT_EQ(par,
            "PROBLEM_FILE = LKH_tsp.tsp\r\nOUTPUT_TOUR_FILE = LKH_best.tsp\r\nMOVE_TYPE = 5\r\n"
            "PATCHING_C = 0\r\nPATCHING_A = 0\r\nRUNS = 1\r\nPOPMUSIC_SOLUTIONS = 50\r\n"
            "TRACE_LEVEL = 1");
  EXPECT_EQ(read_file(fake.work_root / "last_problem.par"), par);
  EXPECT_NE(fake.seen("LKH_tsp.tsp").find("EOF"), std::string::npos);
  EXPECT_TRUE(fs::exists(fake.lkh_dir / "LKH_best.tsp"));  // nothing removed in this mode
  EXPECT_TRUE(fake.workdirs().empty());
  EXPECT_TRUE(fs::exists(fake.lkh_dir / "LKH"));

  // A candidate file named like the executable must not make the run delete it.
  ProblemSpec named_exe = air_tsp();
  named_exe.write_candidate_file = true;
  // A requested name that matches the executable is replaced by candidates.txt, so the run cannot
  // overwrite or delete the executable.
  named_exe.candidate_file_name = "LKH";
  r = runner.run(named_exe);
  EXPECT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_TRUE(fs::exists(fake.lkh_dir / "LKH"));
  EXPECT_NE(fake.seen("seen.par").find("CANDIDATE_FILE = candidates.txt"), std::string::npos);

  // Forced unique directories on the same host: the normal names, CR LF still.
  LKHRunner forced(fake.lkh_dir.string(), "LKH-3.exe", 20.0, true, fake.work_root.string(), true);
  r = forced.run(air_tsp());
  ASSERT_EQ(r.status, "success") << r.message.value_or("");
  EXPECT_EQ(fake.seen("seen_args"), "1\nproblem.par\n");
  EXPECT_NE(fake.seen("seen.par").find("problem.tsp\r\n"), std::string::npos);
}

#endif

// These pure functions hold the host-dependent choices. Legacy files are used only on a Windows
// host, unforced, for an air TSP. CR LF text is used only on Windows, and the default directory
// uses the host's separator.
TEST(HostChoices, PureFunctionsOfTheHostFlag) {
  ProblemSpec tsp_air = air_tsp();
  ProblemSpec mtsp = air_tsp();
  mtsp.problem_type = ProblemType::MTSP;
  ProblemSpec road = air_tsp();
  road.distance_type = DistanceType::ROAD;
  EXPECT_TRUE(use_legacy_desktop_tsp_files(true, false, tsp_air));
  EXPECT_FALSE(use_legacy_desktop_tsp_files(false, false, tsp_air));
  EXPECT_FALSE(use_legacy_desktop_tsp_files(true, true, tsp_air));
  EXPECT_FALSE(use_legacy_desktop_tsp_files(true, false, mtsp));
  EXPECT_FALSE(use_legacy_desktop_tsp_files(true, false, road));

  EXPECT_EQ(host_text("a\nb\n", true), "a\r\nb\r\n");
  EXPECT_EQ(host_text("a\nb\n", false), "a\nb\n");
  // host_return_code takes an exit code or a signal; off Windows a signal death gives minus the
  // signal number.
  EXPECT_EQ(host_return_code(std::nullopt, SIGTERM, false), -15);
  EXPECT_EQ(host_return_code(std::nullopt, SIGKILL, false), -9);
  // On a Windows host a signal-ended run reports 1, while a real exit code passes through
  // unchanged.
  EXPECT_EQ(host_return_code(std::nullopt, SIGTERM, true), 1);
  EXPECT_EQ(host_return_code(4, std::nullopt, true), 4);
  EXPECT_EQ(default_lkh_directory(true), "static\\LKH-3.0.10");
  EXPECT_EQ(default_lkh_directory(false), "static/LKH-3.0.10");

  // Legacy names include neither an mTSP solution file nor a candidate file.
  auto legacy = run_file_names(true, tsp_air);
  EXPECT_EQ(legacy.problem_file, "LKH_tsp.tsp");
  EXPECT_EQ(legacy.par_file, "LKH_tsp.par");
  EXPECT_EQ(legacy.tour_file, "LKH_best.tsp");
  EXPECT_FALSE(legacy.mtsp_file || legacy.candidate_file);
  auto normal = run_file_names(false, mtsp);
  EXPECT_EQ(normal.mtsp_file, "mtsp_solution.txt");

  // A requested candidate file name never names the run's own files or the executable.
  ProblemSpec cands = air_tsp();
  cands.write_candidate_file = true;
  // The executable's given name is protected, along with the three names the lookup tries.
  for (const char* name : {"problem.tsp", "problem.par", "solution.tour", "last_problem.par", "LKH", "LKH.exe",
                           "LKH-3.exe", "my-solver"}) {
    cands.candidate_file_name = name;
    EXPECT_EQ(run_file_names(false, cands, "my-solver").candidate_file, "candidates.txt") << name;
  }
  // The legacy names are protected only in legacy mode; elsewhere they are ordinary names and are
  // kept.
  for (const char* name : {"LKH_tsp.tsp", "LKH_tsp.par", "LKH_best.tsp"}) {
    cands.candidate_file_name = name;
    EXPECT_EQ(run_file_names(true, cands).candidate_file, "candidates.txt") << name;
    EXPECT_EQ(run_file_names(false, cands).candidate_file, name) << name;
  }
  mtsp.write_candidate_file = true;
  // For mTSP the solution file's name is reserved too, while an unrelated name is kept.
  mtsp.candidate_file_name = "mtsp_solution.txt";
  EXPECT_EQ(run_file_names(false, mtsp).candidate_file, "candidates.txt");
  mtsp.candidate_file_name = "cands.txt";
  EXPECT_EQ(run_file_names(false, mtsp).candidate_file, "cands.txt");
}

#ifndef _WIN32
TEST(LKHRunnerParts, SolverTimeAirCycleCleanupAndSizing) {
  struct Case {
    const char* out;
    std::optional<double> expected;
  };
  // Only the last Time.total line counts, so an unreadable last line gives nothing even after a
  // good one. Carriage returns and leading spaces are tolerated, "sec." may be missing, and a
  // colon instead of "=" is not read.
  const Case cases[] = {
      {"Time.total = 0.52 sec.\n", 0.52},
      {"a\r\n Time.total = 3 sec.\r\nlast\r\n", 3.0},
      {"Time.total = 1.0 sec.\nTime.total = x sec.\n", std::nullopt},  // only the last counts
      {"Time.total = \n", std::nullopt},
      {"Time.total: 5\n", std::nullopt},
      {"", std::nullopt},
      {"Time.total = 7", 7.0},
  };
  for (const auto& c : cases) EXPECT_EQ(LKHRunner::_parse_solver_time(c.out), c.expected) << c.out;

  // The third point is 3D, while the others have only x and y.
  PointList pts = {Point::air(0, 0), Point::air(3, 4), Point::air(0, 0, 12), Point::air(6, 8)};
  // The closed cycle includes the way back, so two points 5 apart give 10.
  EXPECT_DOUBLE_EQ(_air_cycle_distance({0, 1}, pts), 10.0);  // twice the distance
  // A single stop has no edges.
  EXPECT_DOUBLE_EQ(_air_cycle_distance({0}, pts), 0.0);
  // A missing z counts as 0, so (3,4,0) to (0,0,12) is √(9 + 16 + 144) = 13, and the round trip is
  // 26.
  EXPECT_DOUBLE_EQ(_air_cycle_distance({1, 2}, pts), 26.0);  // missing z counts as 0
  // 5 + 5 + 10 = 20.
  EXPECT_DOUBLE_EQ(_air_cycle_distance({0, 1, 3}, pts), 20.0);

  FakeLkh fake;
  LKHRunner runner = fake.runner();
  // Cleanup refuses the LKH directory, so the executable survives.
  runner._cleanup_workdir(fake.lkh_dir.string());  // never the LKH directory
  EXPECT_TRUE(fs::exists(fake.lkh_dir / "LKH"));
  // Creates a fresh directory named "work_" plus eight lowercase hex digits under the work root.
  std::string dir = runner._get_unique_workdir();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(std::regex_match(fs::path(dir).filename().string(), std::regex("work_[0-9a-f]{8}")));
  write_file(fs::path(dir) / "x", "y");
  // A run directory is removed together with its contents.
  runner._cleanup_workdir(dir);
  EXPECT_FALSE(fs::exists(dir));
}

#endif

// The estimate is in MiB, and even zero points cost a fixed 56 bytes. get_road_matrix_limit maps a
// budget in megabytes to a point count. The default gives 8095, whose estimate is just above 500,
// a budget of 1 gives 362, and 0 gives 0.
TEST(RoadMatrixSizing, EstimateAndLimit) {
  EXPECT_NEAR(estimate_road_matrix_memory_mb(250), 0.49, 0.005);
  EXPECT_NEAR(estimate_road_matrix_memory_mb(1000), 7.68, 0.005);
  EXPECT_DOUBLE_EQ(estimate_road_matrix_memory_mb(0), 56.0 / 1048576.0);
  EXPECT_EQ(get_road_matrix_limit(), 8095);
  EXPECT_EQ(get_road_matrix_limit(1), 362);
  EXPECT_EQ(get_road_matrix_limit(0), 0);
  EXPECT_GT(estimate_road_matrix_memory_mb(get_road_matrix_limit()), 500.0);  // just above the budget
}

#ifndef _WIN32
// solve_with_lkh reads the points and params under the same rules as from_request, runs the solver
// and returns the result dict. Params in either spelling reach the parameter file.
TEST(SolveWithLkh, OneCallEntry) {
  FakeLkh fake;
  fake.set("fake_tour", TOUR123);
  SolveOptions options;
  options.lkh_directory = fake.lkh_dir.string();
  options.timeout = 20.0;
  options.params = {{"moveType", "3"},
                    {"max_trials", 7},
                    {"candidate_set_type", "quadrant"},
                    {"time_limit", "12.5"},
                    {"write_candidate_file", ""}};
  auto d = solve_with_lkh(planar_three_values(), options);
  ASSERT_EQ(d["status"], "success") << d.dump();
  EXPECT_EQ(d["total_distance"], 20.0);
  const std::string par = fake.seen("seen.par");
  for (const char* line : {"MOVE_TYPE = 3", "MAX_TRIALS = 7", "CANDIDATE_SET_TYPE = QUADRANT", "TIME_LIMIT = 12.5"}) {
    EXPECT_NE(par.find(line), std::string::npos) << line;
  }
  // An empty write_candidate_file counts as false, so no CANDIDATE_FILE line is written.
  EXPECT_EQ(par.find("CANDIDATE_FILE"), std::string::npos);
  // The work root is the LKH directory; the run's directory is gone again.
  EXPECT_TRUE(fs::exists(fake.lkh_dir / "last_problem.par"));

  SolveOptions road = options;
  road.distance_type = "ROAD";
  road.params = json::object();
  road.distance_matrix = DistanceMatrix{{0, 1.25}, {1.5, 0}, {2, 2}};
  // Road points may be empty objects; only the matrix shape is checked against them.
  auto rd = solve_with_lkh({json::object(), json::object(), json::object()}, road);
  EXPECT_EQ(rd["status"], "error");  // a two-column matrix for three points
  road.distance_matrix = DistanceMatrix{{0, 1.25, 1}, {1.5, 0, 1}, {2, 2, 0}};
  rd = solve_with_lkh({json::object(), json::object(), json::object()}, road);
  EXPECT_EQ(rd["status"], "success") << rd.dump();
  // The road scale defaults to 1000, so 1.25 is written as 1250.
  EXPECT_NE(fake.seen("seen_problem.tsp").find("\n0 1250 1000\n"), std::string::npos);  // scale 1000

  // An unknown value in any of these four option fields throws, instead of falling back to a
  // default as request keys do.
  for (auto bad : {&SolveOptions::problem_type, &SolveOptions::distance_type, &SolveOptions::mtsp_objective,
                   &SolveOptions::road_objective}) {
    SolveOptions o = options;
    o.*bad = "nonsense";
    EXPECT_THROW(solve_with_lkh(planar_three_values(), o), ConversionError);
  }
  SolveOptions bad_int = options;
  // Strict integer params still throw when unreadable.
  bad_int.params = {{"runs", "many"}};
  EXPECT_THROW(solve_with_lkh(planar_three_values(), bad_int), ConversionError);

  SolveOptions missing;  // default directory, relative to the current one
  missing.lkh_directory = (fake.root / "nowhere").string();
  auto m = solve_with_lkh(planar_three_values(), missing);
  // A missing executable comes back as an error result, not an exception.
  EXPECT_EQ(m["message"], "LKH executable not found in " + (fake.root / "nowhere").string());
}
#endif
