// Benchmark runner for the LKH executable: solves TSPLIB instances (or generated ones) with
// given parameters, one child process per instance, and prints length, gap, time and peak
// memory per instance and in total. See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "solvers/lkh3/tsplib_io.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Instance {
  std::string name;
  std::string type;  // TSP / ATSP
  int n = 0;
  std::optional<int64_t> optimum;
  fs::path file;          // problem file; empty for generated instances
  int generate = 0;       // > 0: uniform random points of this count
  std::vector<std::pair<std::string, std::string>> extra;  // instance-specific parameters
  std::string label;      // shown instead of the name
  std::optional<int64_t> target;  // mTSP: the value to reach
};

struct Options {
  std::string preset;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> names;
  int min_n = 0, max_n = 1 << 30;
  std::string type;  // empty: both
  fs::path lkh = LKH_DEFAULT_PATH;
  fs::path tsplib = TSPLIB_DEFAULT_DIR;
  double timeout = 600;
  bool keep = false;
  double time_cap = 0;  // > 0: flag runs slower than this
};

[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "lkh_bench: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: lkh_bench [--preset default|thorough|timed|atsp|mtsp|scale] [--param KEY=VALUE]...\n"
               "                 [--min-n N] [--max-n N] [--type TSP|ATSP] [--lkh PATH] [--tsplib DIR]\n"
               "                 [--timeout SEC] [--keep] [instance names...]\n");
  std::exit(2);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Instance> library(const fs::path& dir) {
  std::vector<Instance> out;
  std::ifstream in(dir / "optima.tsv");
  if (!in) usage("cannot read " + (dir / "optima.tsv").string());
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Instance i;
    std::string ewt, ewf, opt;
    ls >> i.name >> i.type >> i.n >> ewt >> ewf >> opt;
    if (i.name.empty()) continue;
    i.optimum = std::stoll(opt);
    i.file = dir / (i.name + (i.type == "ATSP" ? ".atsp" : ".tsp"));
    if (fs::exists(i.file)) out.push_back(i);
  }
  std::sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) {
    return a.type != b.type ? a.type > b.type : a.n != b.n ? a.n < b.n : a.name < b.name;
  });
  return out;
}

struct Result {
  bool ok = false;
  std::string note;
  int64_t length = 0;
  int64_t objective = 0;  // mTSP: the objective value read from the solution file
  bool mtsp = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the child: what the run costs on a loaded machine
  long peak_kb = 0;
};

// Random points in a 1,000,000 x 1,000,000 square, written as an EUC_2D problem.
void write_random(const fs::path& file, int n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> c(0, 1e6);
  std::string s = "NAME : rand" + std::to_string(n) + "\nTYPE : TSP\nDIMENSION : " + std::to_string(n) +
                  "\nEDGE_WEIGHT_TYPE : EUC_2D\nNODE_COORD_SECTION\n";
  char buf[96];
  for (int i = 1; i <= n; ++i) {
    std::snprintf(buf, sizeof buf, "%d %.1f %.1f\n", i, c(rng), c(rng));
    s += buf;
  }
  s += "EOF\n";
  std::ofstream(file) << s;
}

Result run_one(const Options& o, const Instance& inst, const fs::path& work) {
  Result r;
  fs::create_directories(work);
  fs::path problem = inst.file;
  if (inst.generate > 0) {
    problem = work / "problem.tsp";
    write_random(problem, inst.generate, 12345);
  }
  bool mtsp = false;
  std::string par = "PROBLEM_FILE = " + fs::absolute(problem).string() + "\nOUTPUT_TOUR_FILE = out.tour\n";
  auto add = [&](const std::string& k, std::string v) {
    if (v == "n") v = std::to_string(inst.n);
    if (k == "SALESMEN") mtsp = true;
    par += k + " = " + v + "\n";
  };
  for (const auto& [k, v] : o.params) add(k, v);
  for (const auto& [k, v] : inst.extra) add(k, v);
  if (mtsp) par = "SPECIAL\nMTSP_SOLUTION_FILE = sol.txt\n" + par;
  std::ofstream(work / "run.par") << par;

  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    r.note = "fork failed";
    return r;
  }
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    int fd_out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fd_err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fd_in = open("/dev/null", O_RDONLY);
    dup2(fd_in, 0);
    dup2(fd_out, 1);
    dup2(fd_err, 2);
    std::string exe = o.lkh.string();
    execl(exe.c_str(), exe.c_str(), "run.par", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  bool termed = false;
  Clock::time_point term_at;
  while (true) {
    pid_t w = wait4(pid, &status, WNOHANG, &ru);
    if (w == pid) break;
    double el = std::chrono::duration<double>(Clock::now() - start).count();
    if (!termed && el > o.timeout) {
      kill(pid, SIGTERM);
      termed = true;
      term_at = Clock::now();
    } else if (termed && std::chrono::duration<double>(Clock::now() - term_at).count() > 5) {
      kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_kb = ru.ru_maxrss;
  r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (termed) r.note = "timeout ";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string err = slurp(work / "stderr.txt");
    if (!err.empty() && err.back() == '\n') err.pop_back();
    r.note += WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status)) + ": " + err;
    return r;
  }
  // Read the tour back and check it against the problem.
  std::string tour_text = slurp(work / "out.tour");
  int64_t length = -1;
  std::vector<int> tour;
  bool in = false;
  std::istringstream ts(tour_text);
  for (std::string l; std::getline(ts, l);) {
    if (l.rfind("COMMENT", 0) == 0 && l.find("Length") != std::string::npos) length = std::stoll(l.substr(l.find('=') + 1));
    else if (l == "TOUR_SECTION") in = true;
    else if (in && (l == "-1" || l == "EOF")) break;
    else if (in) tour.push_back(std::stoi(l) - 1);
  }
  r.length = length;
  r.mtsp = mtsp;
  try {
    circuva::engine::Problem p = circuva::lkh3::parse_problem(slurp(problem)).problem;
    if (!mtsp) {
      std::vector<int> seen(p.n, 0);
      bool perm = static_cast<int>(tour.size()) == p.n;
      for (int v : tour) perm = perm && v >= 0 && v < p.n && !seen[v]++;
      if (!perm) r.note += "INVALID TOUR ";
      else if (p.tour_cost(tour) != length) r.note += "WRONG LENGTH (actual " + std::to_string(p.tour_cost(tour)) + ") ";
    } else {
      // Objective from the solution file: total for MINSUM, longest route for MINMAX.
      int64_t sum = 0, longest = 0, largest = 0;
      std::istringstream ss(slurp(work / "sol.txt"));
      for (std::string l; std::getline(ss, l);) {
        auto h = l.find("(#");
        if (h == std::string::npos) continue;
        int64_t c = std::stoll(l.substr(l.find("Cost:") + 5));
        sum += c;
        longest = std::max(longest, c);
        largest = std::max<int64_t>(largest, std::stoll(l.substr(h + 2)));
      }
      std::string obj = "MINSUM";
      for (const auto& [k, v] : inst.extra)
        if (k == "MTSP_OBJECTIVE") obj = v;
      for (const auto& [k, v] : o.params)
        if (k == "MTSP_OBJECTIVE") obj = v;
      r.objective = obj == "MINMAX" ? longest : obj == "MINMAX_SIZE" ? largest : sum;
      if (sum != length) r.note += "WRONG LENGTH ";
    }
  } catch (const std::exception& e) {
    r.note += std::string("cannot check: ") + e.what();
  }
  r.ok = length >= 0;
  if (length < 0) r.note += "no tour";
  return r;
}

void set_param(std::vector<std::pair<std::string, std::string>>& ps, const std::string& k, const std::string& v) {
  for (auto& p : ps)
    if (p.first == k) {
      p.second = v;
      return;
    }
  ps.push_back({k, v});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::pair<std::string, std::string>> user_params;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--preset") o.preset = next();
    else if (a == "--param") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) usage("--param takes KEY=VALUE");
      user_params.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    } else if (a == "--min-n") o.min_n = std::stoi(next());
    else if (a == "--max-n") o.max_n = std::stoi(next());
    else if (a == "--type") o.type = next();
    else if (a == "--lkh") o.lkh = next();
    else if (a == "--tsplib") o.tsplib = next();
    else if (a == "--timeout") o.timeout = std::stod(next());
    else if (a == "--keep") o.keep = true;
    else if (a == "-h" || a == "--help") usage("");
    else if (!a.empty() && a[0] == '-') usage("unknown option " + a);
    else o.names.push_back(a);
  }
  if (!fs::exists(o.lkh)) usage("no LKH executable at " + o.lkh.string() + " (build the LKH target or pass --lkh)");

  std::vector<Instance> all = library(o.tsplib);
  std::vector<Instance> chosen;
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"MAX_TRIALS", "1"}, {"RUNS", "1"}, {"MOVE_TYPE", "5"}, {"PATCHING_C", "1"}, {"PATCHING_A", "1"},
      {"CANDIDATE_SET_TYPE", "DELAUNAY"}, {"MAX_CANDIDATES", "5"}, {"INITIAL_PERIOD", "100"},
      {"POPMUSIC_SOLUTIONS", "50"}};
  auto pick = [&](auto pred) {
    for (const auto& i : all)
      if (pred(i)) chosen.push_back(i);
  };
  if (o.preset.empty() || o.preset == "default") {
    o.params = defaults;
    if (o.names.empty()) pick([](const Instance& i) { return i.type == "TSP" && i.n >= 100; });
    o.time_cap = 0;
  } else if (o.preset == "thorough") {
    o.params = {{"MAX_TRIALS", "n"}, {"RUNS", "1"}};
    if (o.names.empty()) pick([](const Instance& i) { return i.type == "TSP" && ((i.n >= 100 && i.n <= 1000) || i.name == "pcb3038"); });
  } else if (o.preset == "timed") {
    o.params = {{"TIME_LIMIT", "10"}, {"RUNS", "1"}};
    if (o.names.empty()) pick([](const Instance& i) { return i.type == "TSP" && i.n > 3000; });
    o.time_cap = 10.5;  // the limit may be overrun by half a second at most
  } else if (o.preset == "atsp") {
    o.params = {{"MAX_TRIALS", "n"}, {"RUNS", "1"}};
    if (o.names.empty()) {
      for (const char* nm : {"br17", "ftv33", "ftv70", "ftv170", "kro124p", "rbg323", "rbg443"})
        pick([&](const Instance& i) { return i.name == nm; });
    }
  } else if (o.preset == "mtsp") {
    o.params = {{"RUNS", "1"}, {"MAX_TRIALS", "1"}};
    for (const auto& i : all) {
      if (i.name != "eil51") continue;
      Instance a = i;
      a.optimum.reset();
      a.extra = {{"SALESMEN", "3"}, {"MTSP_OBJECTIVE", "MINSUM"}};
      a.label = "eil51 m3 MINSUM";
      a.target = 447;
      chosen.push_back(a);
      a.extra = {{"SALESMEN", "3"}, {"MTSP_OBJECTIVE", "MINMAX"}};
      a.label = "eil51 m3 MINMAX";
      a.target = 167;
      chosen.push_back(a);
    }
    for (const char* obj : {"MINSUM", "MINMAX", "MINMAX_SIZE"}) {
      Instance g;
      g.name = "rand1000";
      g.type = "TSP";
      g.n = 1000;
      g.generate = 1000;
      g.label = std::string("rand1000 m20 ") + obj;
      g.extra = {{"SALESMEN", "20"}, {"MTSP_OBJECTIVE", obj}};
      chosen.push_back(g);
    }
    o.time_cap = 10;
  } else if (o.preset == "scale") {
    o.params = defaults;
    Instance g;
    g.name = "rand100000";
    g.type = "TSP";
    g.n = 100000;
    g.generate = 100000;
    chosen.push_back(g);
    o.time_cap = 60;
  } else {
    usage("unknown preset " + o.preset);
  }
  for (const auto& name : o.names) {
    bool found = false;
    for (const auto& i : all)
      if (i.name == name) chosen.push_back(i), found = true;
    if (!found) usage("no instance " + name + " in " + o.tsplib.string());
  }
  chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                              [&](const Instance& i) {
                                return i.n < o.min_n || i.n > o.max_n || (!o.type.empty() && i.type != o.type);
                              }),
               chosen.end());
  for (const auto& [k, v] : user_params) set_param(o.params, k, v);
  if (chosen.empty()) usage("no instances selected");

  fs::path root = fs::temp_directory_path() / ("lkh_bench_" + std::to_string(getpid()));
  // Run a private copy: a rebuild elsewhere replaces the executable at its fixed place, which
  // would make runs in the middle of a long benchmark fail.
  fs::create_directories(root);
  {
    std::error_code ec;
    fs::copy_file(o.lkh, root / "LKH", fs::copy_options::overwrite_existing, ec);
    if (ec) usage("cannot copy " + o.lkh.string() + ": " + ec.message());
    std::printf("LKH copied from %s\n", o.lkh.c_str());
    o.lkh = root / "LKH";
  }
  std::printf("LKH: %s\nParameters:", o.lkh.c_str());
  for (const auto& [k, v] : o.params) std::printf(" %s=%s", k.c_str(), v.c_str());
  std::printf("\n\n%-22s %7s %12s %12s %8s %9s %9s %9s  %s\n", "instance", "n", "optimum", "length", "gap %", "time s",
              "cpu s", "peak MB", "note");
  double total_time = 0, total_cpu = 0, sum_gap = 0;
  long peak = 0;
  int gaps = 0, failed = 0;
  std::map<std::string, std::pair<double, int>> band;  // size band -> (sum of gaps, count)
  for (const auto& inst : chosen) {
    std::string label = inst.label.empty() ? inst.name : inst.label;
    Result r = run_one(o, inst, root / label.substr(0, label.find(' ')) / std::to_string(&inst - chosen.data()));
    total_time += r.seconds;
    peak = std::max(peak, r.peak_kb);
    std::string opt = inst.optimum ? std::to_string(*inst.optimum) : inst.target ? "<=" + std::to_string(*inst.target) : "-";
    std::string gap = "-";
    std::string note = r.note;
    if (!r.ok) ++failed;
    if (r.ok && inst.optimum && *inst.optimum != 0) {
      double g = 100.0 * static_cast<double>(r.length - *inst.optimum) / static_cast<double>(*inst.optimum);
      char b[32];
      std::snprintf(b, sizeof b, "%.3f", g);
      gap = b;
      sum_gap += g;
      ++gaps;
      std::string key = inst.type == "ATSP" ? "ATSP" : inst.n <= 1000 ? "TSP 100-1000" : "TSP >1000";
      band[key].first += g;
      band[key].second += 1;
    }
    int64_t shown = r.mtsp ? r.objective : r.length;
    if (r.ok && inst.target) note += r.objective <= *inst.target ? "target met " : "TARGET MISSED ";
    if (o.time_cap > 0 && r.seconds > o.time_cap) note += "SLOW ";
    std::printf("%-22s %7d %12s %12lld %8s %9.2f %9.2f %9.1f  %s\n", label.c_str(), inst.n, opt.c_str(),
                static_cast<long long>(shown), gap.c_str(), r.seconds, r.cpu_seconds, r.peak_kb / 1024.0, note.c_str());
    total_cpu += r.cpu_seconds;
    std::fflush(stdout);
  }
  std::printf("\n");
  if (gaps > 0) std::printf("mean gap: %.3f %% over %d instances\n", sum_gap / gaps, gaps);
  for (const auto& [k, v] : band) std::printf("  %-14s mean gap %.3f %% (%d)\n", k.c_str(), v.first / v.second, v.second);
  std::printf("total time: %.2f s (cpu %.2f s)\npeak memory: %.1f MB\nfailed: %d\n", total_time, total_cpu, peak / 1024.0, failed);
  if (!o.keep) fs::remove_all(root);
  else std::printf("work directories kept under %s\n", root.c_str());
  return failed == 0 ? 0 : 1;
}
