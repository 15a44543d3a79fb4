// The LKH executable as a real child process: files in, files out, time limit, SIGTERM, errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "solvers/lkh3/tsplib_io.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace circuva;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

struct ChildRun {
  int exit_code = -1;
  int signal = 0;
  double seconds = 0;
  std::string out, err;
};

class LkhExe : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lkh3_exe_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts LKH in the work directory with stdout/stderr going to files.
  pid_t start(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s{LKH_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string old = fs::current_path();
    fs::current_path(dir_);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, LKH_EXE, &fa, nullptr, argv.data(), environ);
    fs::current_path(old);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    started_ = Clock::now();
    return pid;
  }

  // Waits for the child; kills it after `timeout` seconds (a hang is a failure).
  ChildRun finish(pid_t pid, double timeout = 60) {
    ChildRun r;
    int status = 0;
    while (true) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::duration<double>(Clock::now() - started_).count() > timeout) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "LKH did not finish within " << timeout << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = slurp(dir_ / "stdout.txt");
    r.err = slurp(dir_ / "stderr.txt");
    return r;
  }

  ChildRun run(const std::string& par, double timeout = 60) {
    put(dir_ / "run.par", par);
    return finish(start({"run.par"}), timeout);
  }

  std::string write_points(const std::string& name, int n, uint32_t seed, const std::string& extra_header = "",
                           const std::string& tail = "") {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> c(0, 10000);
    std::ostringstream s;
    s << "NAME : " << name << "\nTYPE : TSP\n"
      << extra_header << "DIMENSION : " << n << "\nEDGE_WEIGHT_TYPE : EUC_2D\nNODE_COORD_SECTION\n";
    for (int i = 1; i <= n; ++i) s << i << " " << c(rng) << " " << c(rng) << "\n";
    s << tail << "EOF\n";
    put(dir_ / name, s.str());
    return name;
  }

  std::string write_matrix(const std::string& name, int n, uint32_t seed, const std::string& extra_header,
                           const std::string& tail) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> c(1, 1000);
    std::ostringstream s;
    s << "NAME : " << name << "\nTYPE : ATSP\n"
      << extra_header << "DIMENSION : " << n
      << "\nEDGE_WEIGHT_TYPE : EXPLICIT\nEDGE_WEIGHT_FORMAT : FULL_MATRIX\nEDGE_WEIGHT_SECTION\n";
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) s << (i == j ? 0 : c(rng)) << (j + 1 < n ? " " : "\n");
    }
    s << tail << "EOF\n";
    put(dir_ / name, s.str());
    return name;
  }

  engine::Problem problem(const std::string& name) { return lkh3::parse_problem(slurp(dir_ / name)).problem; }

  // Tour file as the planner reads it: length from the COMMENT line, ids after TOUR_SECTION.
  std::pair<int64_t, std::vector<int>> read_tour(const std::string& name) {
    std::string text = slurp(dir_ / name);
    EXPECT_NE(text.find("\n-1\nEOF\n"), std::string::npos) << "incomplete tour file";
    int64_t len = -1;
    std::vector<int> ids;
    bool in = false;
    for (const auto& l : lines_of(text)) {
      if (l.rfind("COMMENT", 0) == 0 && l.find("Length") != std::string::npos)
        len = std::stoll(l.substr(l.find('=') + 1));
      else if (l == "TOUR_SECTION")
        in = true;
      else if (in && (l == "-1" || l == "EOF"))
        break;
      else if (in)
        ids.push_back(std::stoi(l) - 1);
    }
    return {len, ids};
  }

  // An mTSP tour file as LKH-3 numbers it, on n + m - 1 nodes: the depot's id first, each later
  // visit of the depot as the next of its copies n+1..n+m-1 (0-based: n..n+m-2), each listed
  // once. Read back with the copies as the depot.
  std::pair<int64_t, std::vector<int>> read_mtsp_tour(const std::string& name, int n, int depot, int salesmen) {
    const std::string dimension = "\nDIMENSION : " + std::to_string(n + salesmen - 1) + "\n";
    EXPECT_NE(slurp(dir_ / name).find(dimension), std::string::npos) << "no line" << dimension;
    auto [len, ids] = read_tour(name);
    EXPECT_EQ(ids.empty() ? -1 : ids.front(), depot);
    int next_copy = n;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] < n) {
        EXPECT_TRUE(k == 0 || ids[k] != depot) << "the depot's own id again at " << k;
        continue;
      }
      EXPECT_EQ(ids[k], next_copy) << "not the next copy of the depot at " << k;
      next_copy = ids[k] + 1;
      ids[k] = depot;
    }
    EXPECT_EQ(next_copy, n + salesmen - 1) << "not every copy of the depot is listed";
    return {len, ids};
  }

  fs::path dir_;
  Clock::time_point started_;
};

void expect_permutation(const std::vector<int>& tour, int n) {
  std::vector<int> sorted = tour;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  EXPECT_EQ(sorted, all);
}

// A tour file's content as a solution of `p`: a TSP tour lists every node once; an mTSP tour
// with `routes` routes lists the depot (node 0, first) once per route and every other node once.
// The length is the sum of the routes' costs.
void expect_solution(const engine::Problem& p, const std::vector<int>& tour, int64_t len, int routes) {
  ASSERT_FALSE(tour.empty());
  EXPECT_EQ(std::count(tour.begin(), tour.end(), tour.front()), routes);
  std::vector<int> nodes = tour;
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  EXPECT_EQ(tour.size(), static_cast<size_t>(p.n + routes - 1));
  expect_permutation(nodes, p.n);
  int64_t sum = 0;
  std::vector<int> route;
  for (size_t i = 0; i <= tour.size(); ++i) {
    if (i == tour.size() || (tour[i] == tour.front() && !route.empty())) {
      sum += p.tour_cost(route);
      route.clear();
    }
    if (i < tour.size()) route.push_back(tour[i]);
  }
  EXPECT_EQ(len, sum);
}

TEST_F(LkhExe, TspRunWritesTourAndCandidates) {
  write_points("p.tsp", 120, 3);
  ChildRun r =
      run("PROBLEM_FILE = p.tsp\nOUTPUT_TOUR_FILE = out.tour\nCANDIDATE_FILE = cand.txt\nMOVE_TYPE = 5\n"
          "RUNS = 1\nMAX_TRIALS = 10\nCANDIDATE_SET_TYPE = DELAUNAY\nMAX_CANDIDATES = 5\nTRACE_LEVEL = 1");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = lines_of(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().rfind("Time.total = ", 0), 0u) << out.back();
  auto [len, tour] = read_tour("out.tour");
  expect_permutation(tour, 120);
  EXPECT_EQ(len, problem("p.tsp").tour_cost(tour));

  auto cand = lines_of(slurp(dir_ / "cand.txt"));
  ASSERT_GE(cand.size(), 122u);
  EXPECT_EQ(cand[0], "120");
  EXPECT_EQ(cand[121], "-1");
  for (int i = 1; i <= 120; ++i) {
    std::istringstream ls(cand[i]);
    int id, dad, count;
    ls >> id >> dad >> count;
    EXPECT_EQ(id, i);
    EXPECT_GT(count, 0);
    int to;
    int64_t alpha;
    int pairs = 0;
    while (ls >> to >> alpha) {
      EXPECT_NE(to, i);
      EXPECT_GE(to, 1);
      EXPECT_LE(to, 120);
      ++pairs;
    }
    EXPECT_EQ(pairs, count);
  }
}

TEST_F(LkhExe, TourLengthIsTheCostInProblemUnitsForEveryKind) {
  write_matrix("a.atsp", 40, 12, "", "");
  put(dir_ / "e.tsp",
      "NAME : e\nTYPE : TSP\nDIMENSION : 4\nEDGE_WEIGHT_TYPE : EXACT_2D\nNODE_COORD_SECTION\n"
      "1 0 0\n2 1.5 0\n3 1.5 2\n4 0 2\nEOF\n");
  struct Case {
    std::string file;
    int n;
    int64_t known;
    bool note;
  };  // known: optimum, or -1
  const Case cases[] = {{"a.atsp", 40, -1, true}, {"e.tsp", 4, 7000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ChildRun r = run("PROBLEM_FILE = " + c.file +
                     "\nOUTPUT_TOUR_FILE = out.tour\nRUNS = 1\nMAX_TRIALS = 5\nCANDIDATE_SET_TYPE = DELAUNAY\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A geometric candidate set on a matrix falls back to ALPHA with a note instead of failing.
    EXPECT_EQ(r.out.find("using ALPHA") != std::string::npos, c.note) << r.out;
    auto [len, tour] = read_tour("out.tour");
    expect_permutation(tour, c.n);
    EXPECT_EQ(len, problem(c.file).tour_cost(tour));  // directed cost for the ATSP
    if (c.known >= 0) {
      EXPECT_EQ(len, c.known);
    }  // EXACT_2D: three decimals kept
  }
}

TEST_F(LkhExe, MtspRunWritesTourAndSolutionFile) {
  struct Case {
    bool matrix;
    const char* objective;
    int salesmen;
    std::string sizes;
    int lo, hi;
  };
  const Case cases[] = {
      {false, "MINSUM", 3, "", 1, 1 << 30},
      {false, "MINMAX", 4, "MTSP_MIN_SIZE = 5\nMTSP_MAX_SIZE = 20\n", 5, 20},
      {true, "MINMAX_SIZE", 3, "MTSP_MIN_SIZE = 0\n", 0, 1 << 30},
      {false, "MINSUM", 1, "", 1, 1 << 30},  // one vehicle: a plain tour, still reported per vehicle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objective);
    const int n = 60, depot = 7;
    std::string head = "VEHICLES : " + std::to_string(c.salesmen) + "\n";
    std::string tail = "DEPOT_SECTION\n" + std::to_string(depot) + "\n-1\n";
    std::string name = c.matrix ? write_matrix("m.atsp", n, 4, head, tail) : write_points("m.tsp", n, 4, head, tail);
    ChildRun r =
        run("SPECIAL\nPROBLEM_FILE = " + name + "\nOUTPUT_TOUR_FILE = out.tour\nMTSP_OBJECTIVE = " + c.objective +
            "\nSALESMEN = " + std::to_string(c.salesmen) + "\n" + c.sizes +
            "MTSP_SOLUTION_FILE = sol.txt\nRUNS = 1\nMAX_TRIALS = 1\nSEED = 3\nTRACE_LEVEL = 1");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    engine::Problem p = problem(name);
    auto [len, tour] = read_mtsp_tour("out.tour", n, depot - 1, c.salesmen);
    EXPECT_EQ(std::count(tour.begin(), tour.end(), depot - 1), c.salesmen);
    EXPECT_EQ(tour.front(), depot - 1);
    std::vector<int> seen(n, 0);
    int64_t total = 0;
    int routes = 0;
    for (const auto& l : lines_of(slurp(dir_ / "sol.txt"))) {
      if (l.find("(#") == std::string::npos) continue;
      ++routes;
      std::istringstream ls(l.substr(0, l.find("(#")));
      std::vector<int> ids;
      for (int v; ls >> v;) ids.push_back(v - 1);
      ASSERT_GE(ids.size(), 2u);
      EXPECT_EQ(ids.front(), depot - 1);
      EXPECT_EQ(ids.back(), depot - 1);
      int k = std::stoi(l.substr(l.find("(#") + 2));
      EXPECT_EQ(k, static_cast<int>(ids.size()) - 2);
      EXPECT_GE(k, c.lo);
      EXPECT_LE(k, c.hi);
      ids.pop_back();
      for (size_t i = 1; i < ids.size(); ++i) ++seen[ids[i]];
      int64_t cost = std::stoll(l.substr(l.find("Cost:") + 5));
      EXPECT_EQ(cost, ids.size() < 2 ? 0 : p.tour_cost(ids));
      total += cost;
    }
    EXPECT_EQ(routes, c.salesmen);
    for (int v = 0; v < n; ++v) EXPECT_EQ(seen[v], v == depot - 1 ? 0 : 1);
    EXPECT_EQ(len, total);
  }
}

TEST_F(LkhExe, SameSeedSameTour) {
  write_points("p.tsp", 40, 8, "", "DEPOT_SECTION\n1\n-1\n");
  const std::string par =
      "SPECIAL\nPROBLEM_FILE = p.tsp\nOUTPUT_TOUR_FILE = out.tour\nMTSP_OBJECTIVE = MINMAX\n"
      "SALESMEN = 3\nRUNS = 1\nSEED = 42\n";
  ASSERT_EQ(run(par).exit_code, 0);
  std::string first = slurp(dir_ / "out.tour");
  ASSERT_EQ(run(par).exit_code, 0);
  EXPECT_EQ(slurp(dir_ / "out.tour"), first);
}

TEST_F(LkhExe, TimeLimitIsRespected) {
  // Far more search than the limit allows, for a TSP and an mTSP.
  write_points("big.tsp", 3000, 5);
  write_points("m.tsp", 400, 6, "", "DEPOT_SECTION\n1\n-1\n");
  const std::string pars[] = {
      "PROBLEM_FILE = big.tsp\nOUTPUT_TOUR_FILE = out.tour\nRUNS = 100\nMAX_TRIALS = 1000000\nTIME_LIMIT = 1.5\n",
      "SPECIAL\nPROBLEM_FILE = m.tsp\nOUTPUT_TOUR_FILE = out.tour\nSALESMEN = 5\nMTSP_OBJECTIVE = MINMAX\n"
      "RUNS = 5\nMAX_TRIALS = 1000000000\nTIME_LIMIT = 1.5\n",
  };
  // Without the limit these runs would not end within the child's 30 s: ending at all is the
  // check on the limit (how close to it is measured in bench/, not on a shared machine here).
  // What it leaves must be a complete solution: every node once (the depot once per route) and
  // the stated length its cost.
  const std::pair<std::string, int> problems[] = {{"big.tsp", 1}, {"m.tsp", 5}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(problems[k].first);
    fs::remove(dir_ / "out.tour");
    ChildRun r = run(pars[k], 30);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const engine::Problem p = problem(problems[k].first);
    auto [len, tour] = read_mtsp_tour("out.tour", p.n, 0, problems[k].second);
    expect_solution(p, tour, len, problems[k].second);
  }
}

// Without MAX_TRIALS a time-limited run goes on with trials until the limit (one trial per node
// otherwise); a given MAX_TRIALS still bounds it. The count comes from the run's summary line.
// How many trials fit in the limit depends on the machine's load, so the unbounded run is
// checked by its length: 60 trials on 60 points take a few milliseconds.
TEST_F(LkhExe, TrialsWithoutMaxTrialsLastUntilTheTimeLimit) {
  write_points("p.tsp", 60, 21);
  struct Case {
    std::string extra;
    int least, most;  // bounds on the trials of the run
    double seconds;   // least length of the run
  };
  const Case cases[] = {
      {"TIME_LIMIT = 1\n", 1, std::numeric_limits<int>::max(), 0.9},
      {"TIME_LIMIT = 1\nMAX_TRIALS = 30\n", 1, 30, 0},
      {"", 60, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ChildRun r = run("PROBLEM_FILE = p.tsp\nOUTPUT_TOUR_FILE = out.tour\nRUNS = 1\n" + c.extra, 30);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t at = r.out.find("Trials = ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const int trials = std::stoi(r.out.substr(at + 9));
    EXPECT_GE(trials, c.least);
    EXPECT_LE(trials, c.most);
    EXPECT_GE(r.seconds, c.seconds);
    auto [len, tour] = read_tour("out.tour");
    expect_solution(problem("p.tsp"), tour, len, 1);
  }
}

// A very large input with a limit far too short for the whole preprocessing still leaves a
// complete tour.
TEST_F(LkhExe, ShortLimitOnALargeInputStillGivesAValidTour) {
  write_points("huge.tsp", 60000, 12);
  ChildRun r =
      run("PROBLEM_FILE = huge.tsp\nOUTPUT_TOUR_FILE = out.tour\nRUNS = 1\nMAX_TRIALS = 1000000\n"
          "CANDIDATE_SET_TYPE = DELAUNAY\nTIME_LIMIT = 1\n",
          60);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto [len, tour] = read_tour("out.tour");
  expect_solution(problem("huge.tsp"), tour, len, 1);
}

TEST_F(LkhExe, SigtermWritesBestTourAndExitsPromptly) {
  write_points("m.tsp", 300, 9, "", "DEPOT_SECTION\n1\n-1\n");
  put(dir_ / "run.par",
      "SPECIAL\nPROBLEM_FILE = m.tsp\nOUTPUT_TOUR_FILE = out.tour\nSALESMEN = 4\n"
      "MTSP_SOLUTION_FILE = sol.txt\nRUNS = 1\nMAX_TRIALS = 1000000000\n");
  pid_t pid = start({"run.par"});
  // Let it find a first solution, then ask it to stop.
  for (int i = 0; i < 400 && !fs::exists(dir_ / "out.tour"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto asked = Clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // A billion trials: without the signal the run would outlast the 30 s given here. The bound
  // on the reaction is loose because the machine running the tests may be loaded.
  ChildRun r = finish(pid, 30);
  double after = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_LT(after, 10.0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto [len, tour] = read_mtsp_tour("out.tour", 300, 0, 4);
  expect_solution(problem("m.tsp"), tour, len, 4);
  EXPECT_EQ(lines_of(r.out).back().rfind("Time.total = ", 0), 0u);
  EXPECT_NE(r.out.find("\nRun 1: Cost = "), std::string::npos) << r.out;
}

// The progress lines of a single tour, in their order, with and without OPTIMUM and SCALE, on
// rounded and exact distances: the ascent's bound, every new best tour, the end of every run
// and the bound on the unrounded distances, which no tour undercuts.
TEST_F(LkhExe, ProgressLinesComeInOrderWithTheBounds) {
  struct Case {
    const char* weights;
    std::string extra;  // parameter lines
    bool optimum;
  };
  const Case cases[] = {{"EUC_2D", "", false},
                        {"EUC_2D", "SCALE = 100\n", true},
                        {"EXACT_2D", "", true},
                        {"CEIL_2D", "TRACE_LEVEL = 1\n", false}};
  const int n = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.weights) + " " + c.extra);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> coord(0, 1000);
    std::ostringstream text;
    text << "NAME : p\nTYPE : TSP\nDIMENSION : " << n << "\nEDGE_WEIGHT_TYPE : " << c.weights
         << "\nNODE_COORD_SECTION\n";
    for (int i = 1; i <= n; ++i) text << i << " " << coord(rng) << " " << coord(rng) << "\n";
    put(dir_ / "p.tsp", text.str() + "EOF\n");
    // An optimum below any tour, so that the search does not stop at it.
    const int64_t optimum = 1000;
    const ChildRun r =
        run("PROBLEM_FILE = p.tsp\nOUTPUT_TOUR_FILE = out.tour\nRUNS = 2\nMAX_TRIALS = 100\n"
            "TRACE_LEVEL = 0\n" +
            c.extra + (c.optimum ? "OPTIMUM = " + std::to_string(optimum) + "\n" : ""));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string gap2 = c.optimum ? ", Gap = -?[0-9]+\\.[0-9]{2}%" : "";
    const std::string gap4 = c.optimum ? ", Gap = -?[0-9]+\\.[0-9]{4}%" : "";
    const std::regex lower("Lower bound = (-?[0-9]+\\.[0-9])" + gap2 + ", Ascent time = [0-9]+\\.[0-9]{2} sec\\.");
    const std::regex better("\\* ([0-9]+): Cost = ([0-9]+)" + gap4 + ", Time = ([0-9]+\\.[0-9]{2}) sec\\.");
    const std::regex run_end("Run ([0-9]+): Cost = ([0-9]+), .*");
    const std::regex exact("Lower bound of the exact distances = ([0-9]+\\.[0-9]+)");
    int lower_at = -1, first_better = -1, exact_at = -1, summary_at = -1, runs = 0;
    double ascent_bound = 0, exact_bound = 0, last_time = 0;
    int64_t last_cost = std::numeric_limits<int64_t>::max();
    const auto out = lines_of(r.out);
    for (int k = 0; k < static_cast<int>(out.size()); ++k) {
      std::smatch m;
      if (std::regex_match(out[k], m, lower)) {
        EXPECT_EQ(lower_at, -1) << "a second ascent line";
        lower_at = k, ascent_bound = std::stod(m[1]);
      } else if (std::regex_match(out[k], m, better)) {
        if (first_better < 0) first_better = k;
        const int64_t cost = std::stoll(m[2]);
        EXPECT_LT(cost, last_cost) << out[k];
        EXPECT_GE(std::stod(m[3]), last_time) << out[k];
        last_cost = cost, last_time = std::stod(m[3]);
      } else if (std::regex_match(out[k], m, run_end)) {
        EXPECT_EQ(std::stoi(m[1]), ++runs);
        // The run's best is the last line before it when the run found a new best at all.
        if (runs == 1) {
          EXPECT_EQ(std::stoll(m[2]), last_cost) << "the run's last new best was not printed";
        }
      } else if (std::regex_match(out[k], m, exact)) {
        // Repeated as the bound rises: each higher than the one before.
        EXPECT_GT(std::stod(m[1]), exact_bound) << out[k];
        exact_at = k, exact_bound = std::stod(m[1]);
      } else if (out[k].rfind("Cost = ", 0) == 0) {
        summary_at = k;
      } else {
        EXPECT_TRUE(out[k].find("Lower bound") == std::string::npos && out[k].rfind("* ", 0) != 0 &&
                    out[k].rfind("Run ", 0) != 0)
            << "malformed: " << out[k];
      }
    }
    ASSERT_GE(lower_at, 0) << r.out;
    ASSERT_GT(first_better, lower_at) << r.out;
    EXPECT_EQ(runs, 2) << r.out;
    ASSERT_GE(exact_at, 0) << r.out;
    EXPECT_LT(exact_at, summary_at) << r.out;
    EXPECT_LE(ascent_bound, static_cast<double>(last_cost));
    // The exact bound is in the file's units whatever SCALE and the weight type: no tour's
    // unrounded length is below it, and the ascent's penalties make it tight.
    auto [len, tour] = read_tour("out.tour");
    EXPECT_EQ(len, last_cost);
    const engine::Problem p = problem("p.tsp");
    double exact_length = 0;
    for (int k = 0; k < n; ++k) {
      const int a = tour[k], b = tour[(k + 1) % n];
      exact_length += std::hypot(p.x[a] - p.x[b], p.y[a] - p.y[b]);
    }
    EXPECT_LE(exact_bound, exact_length);
    EXPECT_GT(exact_bound, 0.97 * exact_length);
  }
}

// A parameter file as people keep them for LKH-3: comments, SPECIAL, qualifier words, keywords
// this solver does not act on, OPTIMUM and DEPOT, and an mTSP objective.
TEST_F(LkhExe, ParameterFileWrittenForLkh3RunsUnchanged) {
  const int n = 50, depot = 9;
  write_points("m.tsp", n, 21);
  ChildRun r =
      run("# mTSP with a depot other than node 1\nSPECIAL\nPROBLEM_FILE = m.tsp\n"
          "OUTPUT_TOUR_FILE = out.tour\nMTSP_SOLUTION_FILE = sol.txt\nSALESMEN = 3\n"
          "MTSP_OBJECTIVE = MINMAX\nDEPOT = 9\nMAX_CANDIDATES = 6 SYMMETRIC\nMOVE_TYPE = 5 SPECIAL\n"
          "PATCHING_C = 3\nPATCHING_A = 2\nOPTIMUM = 1\nGAIN_CRITERION = YES\nPOPULATION_SIZE = 10\n"
          "# trailing comment\nRUNS = 1\nMAX_TRIALS = 20\nSEED = 5\nTRACE_LEVEL = 1\nEOF\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Note: GAIN_CRITERION is read but not acted on"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Note: POPULATION_SIZE is read but not acted on"), std::string::npos) << r.out;
  engine::Problem p = problem("m.tsp");
  auto [len, tour] = read_mtsp_tour("out.tour", n, depot - 1, 3);
  EXPECT_EQ(std::count(tour.begin(), tour.end(), depot - 1), 3);
  std::vector<int> served = tour;
  served.erase(std::remove(served.begin(), served.end(), depot - 1), served.end());
  served.push_back(depot - 1);
  expect_permutation(served, n);
  int64_t sum = 0;
  for (const auto& l : lines_of(slurp(dir_ / "sol.txt"))) {
    if (l.find("(#") == std::string::npos) continue;
    std::istringstream ls(l.substr(0, l.find("(#")));
    std::vector<int> ids;
    for (int v; ls >> v;) ids.push_back(v - 1);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids.front(), depot - 1);
    ids.pop_back();
    sum += p.tour_cost(ids);
  }
  EXPECT_EQ(len, sum);
}

// INITIAL_TOUR_FILE is where the search starts; OPTIMUM ends it as soon as a tour that good is
// known (here at once: without it, a billion trials would run into the test's time-out).
TEST_F(LkhExe, InitialTourFileAndOptimumAreActedOn) {
  const int n = 200;
  write_points("p.tsp", n, 33);
  engine::Problem p = problem("p.tsp");
  std::vector<int> start(n);
  for (int i = 0; i < n; ++i) start[i] = (i * 7) % n;  // 7 and 200 are coprime: a permutation
  put(dir_ / "start.tour", lkh3::format_tour("start", start, p.tour_cost(start), n));
  ChildRun r =
      run("PROBLEM_FILE = p.tsp\nOUTPUT_TOUR_FILE = out.tour\nTOUR_FILE = copy.tour\n"
          "INITIAL_TOUR_FILE = start.tour\nOPTIMUM = 999999999\nRUNS = 1\nMAX_TRIALS = 1000000000\n",
          30);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Initial tour: cost = " + std::to_string(p.tour_cost(start)) + "\n"), std::string::npos)
      << r.out;
  auto [len, tour] = read_tour("out.tour");
  expect_permutation(tour, n);
  EXPECT_EQ(len, p.tour_cost(tour));
  EXPECT_LT(len, p.tour_cost(start));
  EXPECT_EQ(slurp(dir_ / "copy.tour"), slurp(dir_ / "out.tour"));
}

// An open route as the planner's LKH path writes it: the points plus an extra last node, 0 to
// the nodes that may end the route and M = 2 * largest + 1 to the others; symmetric distances as
// TYPE : TSP with a full matrix, road-like asymmetric ones as ATSP (arc x -> extra free where x
// may end the route, extra -> x where x may start it). At the planner's defaults the tour cut at
// the extra node is the shortest path of the shape (every order tried here).
TEST_F(LkhExe, OpenRouteFilesGiveTheShortestPathOfTheirShape) {
  constexpr int n = 9;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> c(0, 1000);
  std::vector<std::pair<double, double>> pts(n);
  for (auto& p : pts) p = {c(rng), c(rng)};
  // Symmetric: rounded distances; asymmetric: one direction dearer by a node-dependent toll.
  auto cost = [&](bool asymmetric, int a, int b) {
    const double d = std::hypot(pts[a].first - pts[b].first, pts[a].second - pts[b].second);
    return static_cast<int64_t>(std::floor(d + 0.5)) + (asymmetric && a < b ? 37 * (b % 4) : 0);
  };
  const struct {
    const char* name;
    int start, end;  // -1: free
  } shapes[] = {{"free ends", -1, -1}, {"start", 2, -1}, {"end", -1, 6}, {"start and end", 8, 0}};
  for (bool asymmetric : {false, true})
    for (const auto& sh : shapes) {
      SCOPED_TRACE(std::string(asymmetric ? "ATSP, " : "TSP, ") + sh.name);
      auto may_start = [&](int x) { return sh.start < 0 || sh.start == x; };
      auto may_end = [&](int x) { return sh.end < 0 || sh.end == x; };
      int64_t largest = 0;
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
          if (a != b) largest = std::max(largest, cost(asymmetric, a, b));
      const int64_t blocked = 2 * largest + 1;
      auto entry = [&](int a, int b) -> int64_t {
        if (a == b) return 0;
        if (a < n && b < n) return cost(asymmetric, a, b);
        const int x = a < n ? a : b;
        // Symmetric: either end of the route may lie next to the extra node.
        const bool free = asymmetric ? (a < n ? may_end(x) : may_start(x))
                                     : (sh.start < 0 && sh.end < 0) || x == sh.start || x == sh.end;
        return free ? 0 : blocked;
      };
      std::ostringstream f;
      f << "NAME : x\nCOMMENT : Generated by Circuva (open route)\nTYPE : " << (asymmetric ? "ATSP" : "TSP")
        << "\nDIMENSION : " << n + 1
        << "\nEDGE_WEIGHT_TYPE : EXPLICIT\nEDGE_WEIGHT_FORMAT : FULL_MATRIX\nEDGE_WEIGHT_SECTION\n";
      for (int a = 0; a <= n; ++a)
        for (int b = 0; b <= n; ++b) f << entry(a, b) << (b < n ? " " : "\n");
      f << "EOF\n";
      put(dir_ / "open.tsp", f.str());
      ChildRun r =
          run("PROBLEM_FILE = open.tsp\nOUTPUT_TOUR_FILE = out.tour\nMOVE_TYPE = 5\nPATCHING_C = 1\nPATCHING_A = 1\n"
              "RUNS = 1\nPOPMUSIC_SOLUTIONS = 50\nMAX_CANDIDATES = 5\nINITIAL_PERIOD = 100\nMAX_TRIALS = 1\n"
              "TRACE_LEVEL = 1");
      ASSERT_EQ(r.exit_code, 0) << r.err;
      auto [len, tour] = read_tour("out.tour");
      expect_permutation(tour, n + 1);
      const auto at = std::find(tour.begin(), tour.end(), n);
      ASSERT_NE(at, tour.end());
      std::vector<int> route(at + 1, tour.end());
      route.insert(route.end(), tour.begin(), at);
      if (!asymmetric && ((sh.start >= 0 && route.front() != sh.start) || (sh.start < 0 && route.back() != sh.end)))
        std::reverse(route.begin(), route.end());
      if (sh.start >= 0) EXPECT_EQ(route.front(), sh.start);
      if (sh.end >= 0) EXPECT_EQ(route.back(), sh.end);
      auto path_cost = [&](const std::vector<int>& p) {
        int64_t total = 0;
        for (size_t k = 0; k + 1 < p.size(); ++k) total += cost(asymmetric, p[k], p[k + 1]);
        return total;
      };
      std::vector<int> order(n);
      std::iota(order.begin(), order.end(), 0);
      int64_t best = std::numeric_limits<int64_t>::max();
      do {
        if (may_start(order.front()) && may_end(order.back())) best = std::min(best, path_cost(order));
      } while (std::next_permutation(order.begin(), order.end()));
      EXPECT_EQ(path_cost(route), best);
      // The tour's length: the path and the blocked edge every tour of a one-ended symmetric shape takes.
      const bool one_end = !asymmetric && ((sh.start >= 0) != (sh.end >= 0));
      EXPECT_EQ(len, best + (one_end ? blocked : 0));
    }
}

TEST_F(LkhExe, FaultsGiveOneLineOnStderrAndNonZeroExit) {
  write_points("p.tsp", 10, 1);
  write_points("v.tsp", 5, 1, "VEHICLES : 6\n", "DEPOT_SECTION\n1\n-1\n");
  put(dir_ / "bad.tsp",
      "NAME : bad\nTYPE : TSP\nDIMENSION : 3\nEDGE_WEIGHT_TYPE : EUC_2D\nNODE_COORD_SECTION\n1 0 0\n2 x 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string par;
    std::string fault;
  };
  const Case cases[] = {
      {{}, "", "usage"},
      {{"missing.par"}, "", "missing.par"},
      {{"run.par"}, "PROBLEM_FILE = p.tsp\nWHATEVER = 3\n", "unknown keyword 'WHATEVER'"},
      {{"run.par"}, "PROBLEM_FILE = nothere.tsp\n", "nothere.tsp"},
      {{"run.par"}, "PROBLEM_FILE = bad.tsp\n", "bad number 'x'"},
      {{"run.par"}, "PROBLEM_FILE = p.tsp\nSALESMEN = 11\n", "more salesmen (11)"},
      {{"run.par"}, "PROBLEM_FILE = v.tsp\n", "more salesmen (6)"},
      {{"run.par"},
       "PROBLEM_FILE = p.tsp\nSALESMEN = 2\nMTSP_MIN_SIZE = 4\nMTSP_MAX_SIZE = 3\n",
       "MTSP_MIN_SIZE (4) is greater"},
      {{"run.par"},
       "PROBLEM_FILE = p.tsp\nOUTPUT_TOUR_FILE = nodir/out.tour\nRUNS = 1\nMAX_TRIALS = 1\n",
       "nodir/out.tour"},
      {{"run.par"}, "PROBLEM_FILE = p.tsp\nDEPOT = 11\n", "DEPOT 11"},
      {{"run.par"}, "PROBLEM_FILE = p.tsp\nINITIAL_TOUR_FILE = nothere.tour\n", "nothere.tour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    put(dir_ / "run.par", c.par);
    ChildRun r = finish(start(c.args), 30);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
    auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_NE(err[0].find(c.fault), std::string::npos) << err[0];
  }
}

}  // namespace
