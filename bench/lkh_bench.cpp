// Benchmark runner for the LKH executable: solves TSPLIB instances (or generated ones) with
// given parameters, one child process per instance, and prints length, gap, time and peak
// memory per instance and in total. See bench/README.md.
#include <algorithm>
#include <cctype>
#include <charconv>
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
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/optima.hpp"
#include "solvers/lkh3/tsplib_io.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Instance {
  std::string name;
  std::string type;  // TSP / ATSP
  int n = 0;
  std::optional<int64_t> optimum;
  // Either `file` names a TSPLIB problem or `generate` is positive and run_one writes random
  // points into the work directory; `n` is also what a parameter value of "n" expands to.
  fs::path file;                                           // problem file; empty for generated instances
  int generate = 0;                                        // > 0: uniform random points of this count
  std::vector<std::pair<std::string, std::string>> extra;  // instance-specific parameters
  std::string label;                                       // shown instead of the name
  std::optional<int64_t> target;                           // mTSP: the value to reach
  // Takes precedence over Options::time_cap when positive; the "limit" preset sets it per
  // instance.
  double time_cap = 0;                                     // > 0: flag the run when it takes longer (else the preset's)
};

struct Options {
  std::string preset;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> names;
  // The upper bound of 1 << 30 lets every size through unless --max-n lowers it.
  int min_n = 0, max_n = 1 << 30;
  std::string type;  // empty: both
  fs::path lkh = LKH_DEFAULT_PATH;
  fs::path tsplib = TSPLIB_DEFAULT_DIR;
  double timeout = 600;
  bool keep = false;
  double time_cap = 0;  // > 0: flag runs slower than this
};

// Every usage error ends the process with status 2, which differs from the status 1 that main
// returns for failed runs.
[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "lkh_bench: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: lkh_bench [--preset default|thorough|timed|atsp|mtsp|scale|limit] [--param KEY=VALUE]...\n"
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

// Orders TSP before ATSP (descending type string), then by size, then by name, so output groups
// small TSP instances first.
std::vector<Instance> library(const fs::path& dir) {
  std::vector<Instance> out;
  try {
    for (const circuva::bench::KnownInstance& k : circuva::bench::read_known_instances(dir)) {
      Instance i;
      i.name = k.name;
      i.type = k.type;
      i.n = k.n;
      i.optimum = k.optimum;
      i.file = k.file;
      out.push_back(i);
    }
  } catch (const std::runtime_error& e) {
    usage(e.what());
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
  // The fixed seed passed by run_one makes rand<n> the same point set on every run, so lengths
  // stay comparable between runs.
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

// Surrounding whitespace is trimmed and the rest must be one whole integer: " 42 " gives 42, while
// "42x", "" and "4 2" give nullopt.
std::optional<int64_t> parse_int(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Edge cost from the TSPLIB definitions, written out here rather than taken from the engine, so
// that a fault in the engine's own distance function cannot hide in the figures.
int64_t edge_cost(const circuva::engine::Problem& p, int i, int j) {
  using circuva::engine::Metric;
  // Problems without coordinates leave dx and dy at 0; only EXPLICIT ignores them and reads the
  // matrix.
  const double dx = p.has_coordinates() ? p.x[i] - p.x[j] : 0;
  const double dy = p.has_coordinates() ? p.y[i] - p.y[j] : 0;
  const double dz = p.z.empty() ? 0 : p.z[i] - p.z[j];
  switch (p.metric) {
    case Metric::EUC_2D:
      return std::llround(std::sqrt(dx * dx + dy * dy));
    case Metric::EUC_3D:
      return std::llround(std::sqrt(dx * dx + dy * dy + dz * dz));
    case Metric::EXACT_2D:
      return std::llround(1000.0 * std::sqrt(dx * dx + dy * dy));
    case Metric::EXACT_3D:
      return std::llround(1000.0 * std::sqrt(dx * dx + dy * dy + dz * dz));
    case Metric::CEIL_2D:
      return static_cast<int64_t>(std::ceil(std::sqrt(dx * dx + dy * dy)));
    case Metric::ATT: {
      // The rounded value is raised by one when rounding went below r: r = 3.2 gives 4, and r =
      // 3.7 also gives 4.
      const double r = std::sqrt((dx * dx + dy * dy) / 10.0);
      const int64_t t = std::llround(r);
      return static_cast<double>(t) < r ? t + 1 : t;
    }
    case Metric::GEO: {
      auto rad = [](double v) {
        // The integer part is kept and the fractional part is scaled by 5/3, so v = 12.30 becomes
        // 12.5 before the conversion to radians.
        const double deg = std::trunc(v);
        return 3.141592 * (deg + 5.0 * (v - deg) / 3.0) / 180.0;
      };
      const double q1 = std::cos(rad(p.y[i]) - rad(p.y[j]));
      const double q2 = std::cos(rad(p.x[i]) - rad(p.x[j]));
      const double q3 = std::cos(rad(p.x[i]) + rad(p.x[j]));
      // Adding 1.0 before the cast truncates, so the distance is never below the floor of the
      // computed arc plus one.
      return static_cast<int64_t>(6378.388 * std::acos(0.5 * ((1.0 + q1) * q2 - (1.0 - q1) * q3)) + 1.0);
    }
    case Metric::EXPLICIT:
      // The matrix is read row-major with n entries per row.
      return p.matrix[static_cast<size_t>(i) * p.n + j];
  }
  // Reached only for a metric value outside the switch, which then costs nothing.
  return 0;
}

int64_t cycle_cost(const circuva::engine::Problem& p, const std::vector<int>& cycle) {
  int64_t sum = 0;
  // The modulo closes the cycle from the last node back to the first; an empty cycle costs 0.
  for (size_t k = 0; k < cycle.size(); ++k) sum += edge_cost(p, cycle[k], cycle[(k + 1) % cycle.size()]);
  return sum;
}

// The length on the tour file's COMMENT line and its 0-based node sequence.
struct TourFile {
  std::optional<int64_t> length;
  std::vector<int> nodes;
  std::string fault;
};

// Node ids in the file are 1-based and must lie in 1..n; they are stored 0-based. Fault texts end
// in a space because callers append them to a run's note.
TourFile read_tour(const std::string& text, int n) {
  TourFile t;
  bool in = false;
  std::istringstream ts(text);
  for (std::string l; std::getline(ts, l);) {
    // Strips the carriage return of CRLF files so that the exact comparisons with "TOUR_SECTION"
    // and "-1" still match.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.rfind("COMMENT", 0) == 0 && l.find("Length") != std::string::npos) {
      // The length is whatever follows the first '='; with no '=' the substring is empty and the
      // length stays nullopt.
      t.length = parse_int(std::string_view(l).substr(l.find('=') == std::string::npos ? l.size() : l.find('=') + 1));
    } else if (l == "TOUR_SECTION") {
      in = true;
    } else if (in && (l == "-1" || l == "EOF")) {
      return t;
    } else if (in) {
      auto id = parse_int(l);
      if (!id || *id < 1 || *id > n) {
        t.fault = "bad node line '" + l + "' ";
        return t;
      }
      t.nodes.push_back(static_cast<int>(*id - 1));
    }
  }
  // Reached only when the text ends without a -1 or EOF terminator line.
  t.fault = in ? "tour not closed by -1 " : "no tour ";
  return t;
}

// A TSP tour: a permutation of all nodes whose reported length is its recomputed cost.
std::string verify_tour(const circuva::engine::Problem& p, const std::string& text, int64_t* length) {
  TourFile t = read_tour(text, p.n);
  if (!t.fault.empty()) return t.fault;
  if (!t.length) return "no length on the tour file ";
  std::vector<char> seen(p.n, 0);
  // With exactly n entries and no repeat, the loop below proves every node appears once.
  if (static_cast<int>(t.nodes.size()) != p.n) return "INVALID TOUR (" + std::to_string(t.nodes.size()) + " nodes) ";
  for (int v : t.nodes)
    if (seen[v]++) return "INVALID TOUR (node " + std::to_string(v + 1) + " twice) ";
  *length = cycle_cost(p, t.nodes);
  // The reported length must equal the cost recomputed with this file's own edge_cost, not just be
  // close to it.
  if (*length != *t.length) return "WRONG LENGTH (reported " + std::to_string(*t.length) + ") ";
  return "";
}

struct MtspLimits {
  int depot = 0;
  int salesmen = 1;
  // A max_size of 0 would reject every route; run_one always supplies the problem size when
  // MTSP_MAX_SIZE is not given.
  int64_t min_size = 1, max_size = 0;
  std::string objective;
};

// An mTSP solution: `salesmen` routes from the depot back to it, every other node served once,
// sizes within the limits, each route's cost and size as written, and the tour file holding the
// same total. `objective` gets the value of the objective recomputed from the routes.
std::string verify_mtsp(const circuva::engine::Problem& p, const MtspLimits& lim, const std::string& solution,
                        const std::string& tour_text, int64_t* total, int64_t* objective) {
  std::vector<char> served(p.n, 0);
  int routes = 0;
  int64_t sum = 0, longest = 0, largest = 0;
  std::istringstream ss(solution);
  for (std::string l; std::getline(ss, l);) {
    // Only lines with both "(#" and "Cost:" count as routes, in the shape "ids... (#size) Cost:
    // c"; every other line is skipped.
    const auto hash = l.find("(#"), cost_at = l.find("Cost:");
    if (hash == std::string::npos || cost_at == std::string::npos) continue;
    ++routes;
    const std::string where = "route " + std::to_string(routes) + ": ";
    std::vector<int> ids;
    std::istringstream is(l.substr(0, hash));
    for (std::string w; is >> w;) {
      auto id = parse_int(w);
      if (!id || *id < 1 || *id > p.n) return where + "bad node '" + w + "' ";
      ids.push_back(static_cast<int>(*id - 1));
    }
    if (ids.size() < 2 || ids.front() != lim.depot || ids.back() != lim.depot)
      return where + "does not run from the depot back to it ";
    // Drops the closing depot so cycle_cost closes the route itself: "1 5 7 1 (#2) Cost: 30" with
    // depot 0 becomes [0, 4, 6], two stops.
    ids.pop_back();
    // Starts at 1 to skip the leading depot; a depot in the middle of a route or a node already
    // served on another route fails here.
    for (size_t k = 1; k < ids.size(); ++k)
      if (ids[k] == lim.depot || served[ids[k]]++)
        return where + "node " + std::to_string(ids[k] + 1) + " served twice ";
    const auto close = l.find(')', hash);
    // The size is the text between "(#" and the next ')'; with no ')' the empty string makes the
    // check below fail.
    const auto size = parse_int(close == std::string::npos ? "" : l.substr(hash + 2, close - hash - 2));
    const auto stops = static_cast<int64_t>(ids.size()) - 1;
    if (!size || *size != stops) return where + "size field does not match its " + std::to_string(stops) + " stops ";
    if (stops < lim.min_size || stops > lim.max_size)
      return where + std::to_string(stops) + " stops, outside the limits ";
    const int64_t c = cycle_cost(p, ids);
    const auto written = parse_int(l.substr(cost_at + 5));
    if (!written || *written != c) return where + "WRONG COST (actual " + std::to_string(c) + ") ";
    sum += c;
    longest = std::max(longest, c);
    largest = std::max(largest, stops);
  }
  if (routes != lim.salesmen)
    return std::to_string(routes) + " routes for " + std::to_string(lim.salesmen) + " salesmen ";
  for (int v = 0; v < p.n; ++v)
    if (v != lim.depot && !served[v]) return "node " + std::to_string(v + 1) + " not served ";
  // The tour file numbers the depot's later visits as its copies n+1 .. n+m-1: a permutation of those.
  const int dimension = p.n + lim.salesmen - 1;
  // For n = 51 and 3 salesmen the tour file must list 1..53, where 52 and 53 stand for the depot's
  // second and third visits.
  TourFile t = read_tour(tour_text, dimension);
  if (!t.fault.empty()) return "tour file: " + t.fault;
  std::vector<bool> listed(static_cast<size_t>(dimension), false);
  for (int v : t.nodes) {
    if (listed[static_cast<size_t>(v)]) return "tour file lists node " + std::to_string(v + 1) + " twice ";
    listed[static_cast<size_t>(v)] = true;
  }
  if (static_cast<int>(t.nodes.size()) != dimension)
    return "tour file does not list all of 1.." + std::to_string(dimension) + " ";
  // A tour file without a length (nullopt) also fails this comparison.
  if (t.length != sum) return "tour file length is not the routes' total " + std::to_string(sum) + " ";
  *total = sum;
  *objective = lim.objective == "MINMAX" ? longest : lim.objective == "MINMAX_SIZE" ? largest : sum;
  return "";
}

// Writes run.par into `work`, runs the executable as a child with a polled timeout, then checks
// its output files; `ok` is set only when the check passes.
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
  // A value of "n" becomes the instance size, so MAX_TRIALS=n on a 280-node instance is written as
  // 280. Options parameters come before instance parameters, and a key given in both is written
  // twice.
  auto add = [&](const std::string& k, std::string v) {
    if (v == "n") v = std::to_string(inst.n);
    if (k == "SALESMEN") mtsp = true;
    par += k + " = " + v + "\n";
  };
  for (const auto& [k, v] : o.params) add(k, v);
  for (const auto& [k, v] : inst.extra) add(k, v);
  // The SPECIAL line and the solution file name are put first in the parameter file, and only when
  // some parameter set SALESMEN.
  if (mtsp) par = "SPECIAL\nMTSP_SOLUTION_FILE = sol.txt\n" + par;
  std::ofstream(work / "run.par") << par;

  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    r.note = "fork failed";
    return r;
  }
  if (pid == 0) {
    // Running in `work` makes the relative out.tour, sol.txt and output files land there; a failed
    // chdir or exec exits 127, which the parent reports like any nonzero exit.
    if (chdir(work.c_str()) != 0) _exit(127);
    int fd_out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fd_err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard input comes from /dev/null so that the child cannot wait on the terminal.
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
    // Polls every 2 ms without blocking so the timeout can be enforced; wait4 also fills `ru` with
    // the child's resource usage.
    pid_t w = wait4(pid, &status, WNOHANG, &ru);
    if (w == pid) break;
    double el = std::chrono::duration<double>(Clock::now() - start).count();
    // SIGTERM goes out once after o.timeout seconds; if the child is still alive 5 seconds later,
    // SIGKILL is sent again on every poll until it ends.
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
  // Taken as kilobytes, the unit that the field name and the MB printout assume.
  r.peak_kb = ru.ru_maxrss;
  r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // A signal or a nonzero exit fails the run; the note carries the signal number or the exit code
  // with the child's stderr text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string err = slurp(work / "stderr.txt");
    if (!err.empty() && err.back() == '\n') err.pop_back();
    r.note += WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status)) + ": " + err;
    return r;
  }
  // A child that exited cleanly after the bench's SIGTERM still counts as failed, since the run
  // did not finish on its own.
  if (termed) {
    r.note += "stopped by the bench";
    return r;
  }
  // Nothing the solver reports is taken on trust: the figures come from the files it wrote,
  // checked against the problem and recomputed here.
  try {
    const circuva::lkh3::ProblemFile pf = circuva::lkh3::parse_problem(slurp(problem));
    std::string objective = "MINSUM";
    std::optional<int64_t> min_size, max_size;
    // Defaults to the problem's vehicle count, or 1; a SALESMEN value that does not parse becomes
    // 0, so the route count check fails.
    int salesmen = pf.vehicles > 0 ? pf.vehicles : 1;
    auto visit = [&](const std::vector<std::pair<std::string, std::string>>& ps) {
      for (const auto& [k, v] : ps) {
        if (k == "MTSP_OBJECTIVE") objective = v;
        if (k == "MTSP_MIN_SIZE") min_size = parse_int(v);
        if (k == "MTSP_MAX_SIZE") max_size = parse_int(v);
        if (k == "SALESMEN") salesmen = static_cast<int>(parse_int(v).value_or(0));
      }
    };
    // Instance parameters are visited last, so they override the same keys from the options.
    visit(o.params);
    visit(inst.extra);
    r.mtsp = mtsp;
    std::string fault;
    if (!mtsp) {
      fault = verify_tour(pf.problem, slurp(work / "out.tour"), &r.length);
      r.objective = r.length;
    } else {
      // When not given, the depot is node 0, the minimum size is 1 and the maximum is the node
      // count.
      MtspLimits lim{pf.depots.empty() ? 0 : pf.depots.front(), salesmen, min_size.value_or(1),
                     max_size.value_or(pf.problem.n), objective};
      fault = verify_mtsp(pf.problem, lim, slurp(work / "sol.txt"), slurp(work / "out.tour"), &r.length, &r.objective);
    }
    r.note += fault;
    r.ok = fault.empty();
  } catch (const std::exception& e) {
    r.note += std::string("cannot check: ") + e.what();
  }
  return r;
}

// n uniform random points (the same ones on every run), written as an EUC_2D problem.
Instance random_instance(int n) {
  Instance g;
  g.name = "rand" + std::to_string(n);
  g.type = "TSP";
  g.n = n;
  g.generate = n;
  return g;
}

// Replaces the value of an existing key in place, or appends a new key, so parameter order is
// kept.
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
    if (a == "--preset")
      o.preset = next();
    else if (a == "--param") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) usage("--param takes KEY=VALUE");
      user_params.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    } else if (a == "--min-n")
      o.min_n = std::stoi(next());
    else if (a == "--max-n")
      o.max_n = std::stoi(next());
    else if (a == "--type")
      o.type = next();
    else if (a == "--lkh")
      o.lkh = next();
    else if (a == "--tsplib")
      o.tsplib = next();
    else if (a == "--timeout")
      o.timeout = std::stod(next());
    else if (a == "--keep")
      o.keep = true;
    else if (a == "-h" || a == "--help")
      usage("");
    else if (!a.empty() && a[0] == '-')
      usage("unknown option " + a);
    else
      o.names.push_back(a);
  }
  // The path is checked before anything is read, since every run depends on it.
  if (!fs::exists(o.lkh)) usage("no LKH executable at " + o.lkh.string() + " (build the LKH target or pass --lkh)");

  std::vector<Instance> all = library(o.tsplib);
  std::vector<Instance> chosen;
  // Shared by the default, limit and scale presets.
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"MAX_TRIALS", "1"},         {"RUNS", "1"},
      {"MOVE_TYPE", "5"},          {"PATCHING_C", "1"},
      {"PATCHING_A", "1"},         {"CANDIDATE_SET_TYPE", "DELAUNAY"},
      {"MAX_CANDIDATES", "5"},     {"INITIAL_PERIOD", "100"},
      {"POPMUSIC_SOLUTIONS", "50"}};
  auto pick = [&](auto pred) {
    for (const auto& i : all)
      if (pred(i)) chosen.push_back(i);
  };
  if (o.preset.empty() || o.preset == "default") {
    o.params = defaults;
    // Named instances disable the preset's own selection here; they are added after the presets.
    if (o.names.empty()) pick([](const Instance& i) { return i.type == "TSP" && i.n >= 100; });
    o.time_cap = 0;
  } else if (o.preset == "thorough") {
    o.params = {{"MAX_TRIALS", "n"}, {"RUNS", "1"}};
    if (o.names.empty())
      pick([](const Instance& i) { return i.type == "TSP" && ((i.n >= 100 && i.n <= 1000) || i.name == "pcb3038"); });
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
    // Each eil51 yields two runs that differ only in objective; the optimum is cleared so these
    // rows show a target instead of a gap.
    for (const auto& i : all) {
      if (i.name != "eil51") continue;
      Instance a = i;
      a.optimum.reset();
      a.extra = {{"SALESMEN", "3"}, {"MTSP_OBJECTIVE", "MINSUM"}};
      a.label = "eil51 m3 MINSUM";
      a.target = 443;
      chosen.push_back(a);
      a.extra = {{"SALESMEN", "3"}, {"MTSP_OBJECTIVE", "MINMAX"}};
      a.label = "eil51 m3 MINMAX";
      a.target = 159;
      chosen.push_back(a);
    }
    // These generated runs have neither optimum nor target, so only the checks and the 10 s time
    // cap apply.
    for (const char* obj : {"MINSUM", "MINMAX", "MINMAX_SIZE"}) {
      Instance g = random_instance(1000);
      g.label = std::string("rand1000 m20 ") + obj;
      g.extra = {{"SALESMEN", "20"}, {"MTSP_OBJECTIVE", obj}};
      chosen.push_back(g);
    }
    o.time_cap = 10;
  } else if (o.preset == "limit") {
    // The time limit on a very large input: each run must end within half a second of it.
    o.params = defaults;
    for (const char* limit : {"0.5", "2", "3", "5"}) {
      Instance g = random_instance(200000);
      g.label = std::string("rand200000 limit ") + limit;
      g.extra = {{"TIME_LIMIT", limit}};
      // A TIME_LIMIT of 0.5 gives a cap of 1.0 s; anything slower is flagged SLOW.
      g.time_cap = std::stod(limit) + 0.5;
      chosen.push_back(g);
    }
  } else if (o.preset == "scale") {
    o.params = defaults;
    chosen.push_back(random_instance(100000));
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
  // The size and type filters apply to named and generated instances as well as preset picks.
  chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                              [&](const Instance& i) {
                                return i.n < o.min_n || i.n > o.max_n || (!o.type.empty() && i.type != o.type);
                              }),
               chosen.end());
  // Applied after the preset, so --param RUNS=5 replaces the preset's RUNS=1 instead of adding a
  // second entry.
  for (const auto& [k, v] : user_params) set_param(o.params, k, v);
  if (chosen.empty()) usage("no instances selected");

  // A directory per process id keeps parallel bench runs apart.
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
  int gaps = 0;
  std::vector<std::string> failures;
  std::map<std::string, std::pair<double, int>> band;  // size band -> (sum of gaps, count)
  for (const auto& inst : chosen) {
    std::string label = inst.label.empty() ? inst.name : inst.label;
    // The directory is the label's first word plus the instance's index in `chosen`, so the four
    // "rand200000 limit" runs each get their own directory.
    Result r = run_one(o, inst, root / label.substr(0, label.find(' ')) / std::to_string(&inst - chosen.data()));
    // A run that failed its check counts in no figure; it is listed and makes the exit status.
    if (r.ok) {
      total_time += r.seconds;
      total_cpu += r.cpu_seconds;
      peak = std::max(peak, r.peak_kb);
    } else {
      failures.push_back(label + ": " + r.note);
    }
    // The column shows the optimum, "<=target" for the mTSP targets, or "-".
    std::string opt = inst.optimum  ? std::to_string(*inst.optimum)
                      : inst.target ? "<=" + std::to_string(*inst.target)
                                    : "-";
    std::string gap = "-";
    std::string note = r.ok ? r.note : "FAILED " + r.note;
    // A gap needs a passing run and a nonzero optimum: length 430 on optimum 426 gives 100 * 4 /
    // 426 = 0.939 %.
    if (r.ok && inst.optimum && *inst.optimum != 0) {
      double g = 100.0 * static_cast<double>(r.length - *inst.optimum) / static_cast<double>(*inst.optimum);
      char b[32];
      std::snprintf(b, sizeof b, "%.3f", g);
      gap = b;
      sum_gap += g;
      ++gaps;
      // ATSP is one band; TSP splits at 1000 nodes.
      std::string key = inst.type == "ATSP" ? "ATSP" : inst.n <= 1000 ? "TSP 100-1000" : "TSP >1000";
      band[key].first += g;
      band[key].second += 1;
    }
    // mTSP rows show the recomputed objective, other rows the tour length.
    const std::string shown = r.ok ? std::to_string(r.mtsp ? r.objective : r.length) : "-";
    if (r.ok && inst.target) note += r.objective <= *inst.target ? "target met " : "TARGET MISSED ";
    const double cap = inst.time_cap > 0 ? inst.time_cap : o.time_cap;
    if (cap > 0 && r.seconds > cap) note += "SLOW ";
    std::printf("%-22s %7d %12s %12s %8s %9.2f %9.2f %9.1f  %s\n", label.c_str(), inst.n, opt.c_str(), shown.c_str(),
                gap.c_str(), r.seconds, r.cpu_seconds, r.peak_kb / 1024.0, note.c_str());
    std::fflush(stdout);
  }
  std::printf("\n");
  if (gaps > 0) std::printf("mean gap: %.3f %% over %d instances\n", sum_gap / gaps, gaps);
  for (const auto& [k, v] : band)
    std::printf("  %-14s mean gap %.3f %% (%d)\n", k.c_str(), v.first / v.second, v.second);
  std::printf("total time: %.2f s (cpu %.2f s)\npeak memory: %.1f MB\nfailed: %zu\n", total_time, total_cpu,
              peak / 1024.0, failures.size());
  for (const auto& f : failures) std::printf("  FAILED %s\n", f.c_str());
  // The work directories, including the private executable copy, are removed unless --keep was
  // given.
  if (!o.keep)
    fs::remove_all(root);
  else
    std::printf("work directories kept under %s\n", root.c_str());
  // Exits 1 when any run failed its check, so scripts can rely on the exit status.
  return failures.empty() ? 0 : 1;
}
