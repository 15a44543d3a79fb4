// Road-like asymmetric benchmark for the LKH executable: random street grids with one-way
// streets, slow stretches and closed blocks, stops at random crossings, the matrix of shortest
// road distances between them written as the planner writes a road problem (TYPE: ATSP,
// EXPLICIT, FULL_MATRIX) and solved with the planner's road parameter file. Every tour is
// verified (a permutation of the stops, length recomputed here). See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Matrix = std::vector<std::vector<int64_t>>;

// A g x g grid of crossings, blocks of 60-180 m. The outer ring and every fourth street are
// two-way avenues; any other street is one-way (a random direction) with probability 0.4. A
// tenth of the side-street blocks are slow or winding (length x 2-4), one in twelve is closed.
// Stops are distinct random crossings of the part of the grid every crossing can reach and be
// reached from. Distances: Dijkstra over the directed grid, in metres (so the triangle
// inequality holds exactly, as in a routing server's table).
Matrix road_matrix(int stops, uint64_t seed) {
  // Mixing the size into the seed gives each (stops, seed) pair its own grid, the same on every
  // run, so road150 with seed 1 and road400 with seed 1 are unrelated grids.
  std::mt19937_64 rng(seed * 1000003ULL + static_cast<uint64_t>(stops));
  // Both bounds are inclusive: uni(60, 180) can return 60 or 180.
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  int g = 4;
  while (g * g < stops * 3) ++g;
  const int nodes = g * g;
  // Crossings are numbered row by row, so (r, c) with g = 22 is r * 22 + c.
  auto id = [g](int r, int c) { return r * g + c; };
  std::vector<std::vector<std::pair<int, int64_t>>> out(static_cast<size_t>(nodes)), in(static_cast<size_t>(nodes));
  // With g = 22 the avenues are the streets 0, 4, 8, 12, 16, 20 and 21.
  auto avenue = [g](int k) { return k == 0 || k == g - 1 || k % 4 == 0; };
  // dir: 0 two-way, +1 towards higher index, -1 towards lower.
  std::vector<int> row_dir(static_cast<size_t>(g)), col_dir(static_cast<size_t>(g));
  for (int k = 0; k < g; ++k) {
    // This parses as (avenue(k) || !chance(0.4)) ? 0 : ..., and the short-circuit skips both draws
    // for avenues. Changing the avenue rule therefore shifts every later random draw, and with it
    // every grid and stop choice for the same seed.
    row_dir[static_cast<size_t>(k)] = avenue(k) || !chance(0.4) ? 0 : (chance(0.5) ? 1 : -1);
    col_dir[static_cast<size_t>(k)] = avenue(k) || !chance(0.4) ? 0 : (chance(0.5) ? 1 : -1);
  }
  // Each edge is stored twice: in `out` for Dijkstra and the forward search, and reversed in `in`
  // for the backward search.
  auto add = [&](int a, int b, int64_t len) {
    out[static_cast<size_t>(a)].push_back({b, len});
    in[static_cast<size_t>(b)].push_back({a, len});
  };
  // The base length is drawn before the closure test, so a closed block still consumes a draw. A
  // side street is closed (no edge either way) with probability 1/12; otherwise, one time in ten,
  // it is slowed by a factor of 2.0-4.0 in tenths with integer division, for example 100 * 27 / 10
  // = 270.
  auto block = [&](int a, int b, int dir, bool main) {
    int64_t len = uni(60, 180);
    if (!main) {
      if (chance(1.0 / 12)) return;
      if (chance(0.1)) len = len * uni(20, 40) / 10;
    }
    // dir 0 adds both directions, with the reverse lane 0-15 m longer; dir +1 adds only a to b and
    // dir -1 only b to a. Both of those have the plain drawn length.
    if (dir >= 0) add(a, b, len);
    if (dir <= 0) add(b, a, len + (dir == 0 ? uni(0, 15) : 0));  // lanes differ a little
  };
  // Horizontal blocks take their row's direction and avenue status, and vertical blocks those of
  // their column. Avenues always have dir 0 and are never closed or slowed.
  for (int r = 0; r < g; ++r)
    for (int c = 0; c + 1 < g; ++c) block(id(r, c), id(r, c + 1), row_dir[static_cast<size_t>(r)], avenue(r));
  for (int c = 0; c < g; ++c)
    for (int r = 0; r + 1 < g; ++r) block(id(r, c), id(r + 1, c), col_dir[static_cast<size_t>(c)], avenue(c));

  // Depth-first search from crossing 0 returning the crossings it marks. Over `out` these are the
  // crossings reachable from 0; over `in` they are the ones that can reach 0.
  auto reach = [&](const std::vector<std::vector<std::pair<int, int64_t>>>& adj) {
    std::vector<char> seen(static_cast<size_t>(nodes), 0);
    std::vector<int> stack{0};
    seen[0] = 1;
    while (!stack.empty()) {
      int v = stack.back();
      stack.pop_back();
      for (auto [w, l] : adj[static_cast<size_t>(v)])
        if (!seen[static_cast<size_t>(w)]) seen[static_cast<size_t>(w)] = 1, stack.push_back(w);
    }
    return seen;
  };
  // A crossing in both sets can reach and be reached from 0, so any two pool crossings reach each
  // other and no matrix entry stays INT64_MAX. Crossing 0 is a corner of the outer ring, which is
  // all two-way, never closed avenue, so the ring is always in the pool.
  const auto fwd = reach(out), bwd = reach(in);
  std::vector<int> pool;
  for (int v = 0; v < nodes; ++v)
    if (fwd[static_cast<size_t>(v)] && bwd[static_cast<size_t>(v)]) pool.push_back(v);
  // Shuffling and keeping the first `stops` entries picks distinct crossings.
  std::shuffle(pool.begin(), pool.end(), rng);
  if (static_cast<int>(pool.size()) < stops) throw std::runtime_error("grid too small");
  pool.resize(static_cast<size_t>(stops));

  // The diagonal stays 0 because each stop's Dijkstra starts at distance 0.
  Matrix m(static_cast<size_t>(stops), std::vector<int64_t>(static_cast<size_t>(stops), 0));
  std::vector<int64_t> dist(static_cast<size_t>(nodes));
  // One Dijkstra per stop. All lengths are at least 60, so the algorithm applies, and the
  // resulting shortest paths keep the triangle inequality exactly.
  for (int i = 0; i < stops; ++i) {
    std::fill(dist.begin(), dist.end(), INT64_MAX);
    using Item = std::pair<int64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> pq;
    dist[static_cast<size_t>(pool[static_cast<size_t>(i)])] = 0;
    pq.push({0, pool[static_cast<size_t>(i)]});
    while (!pq.empty()) {
      auto [d, v] = pq.top();
      pq.pop();
      // Lazy deletion: an entry whose distance was improved after it was pushed is stale and
      // skipped.
      if (d > dist[static_cast<size_t>(v)]) continue;
      for (auto [w, l] : out[static_cast<size_t>(v)])
        if (d + l < dist[static_cast<size_t>(w)]) dist[static_cast<size_t>(w)] = d + l, pq.push({d + l, w});
    }
    // Row i holds the distances from stop i to every stop j, so m[i][j] and m[j][i] generally
    // differ.
    for (int j = 0; j < stops; ++j)
      m[static_cast<size_t>(i)][static_cast<size_t>(j)] = dist[static_cast<size_t>(pool[static_cast<size_t>(j)])];
  }
  return m;
}

std::string atsp_text(const Matrix& m, const std::string& name) {
  std::string s = "NAME : " + name + "\nCOMMENT : Generated by Circuva (Road Distance)\nTYPE : ATSP\nDIMENSION : " +
                  std::to_string(m.size()) +
                  "\nEDGE_WEIGHT_TYPE : EXPLICIT\nEDGE_WEIGHT_FORMAT : FULL_MATRIX\nEDGE_WEIGHT_SECTION\n";
  for (size_t i = 0; i < m.size(); ++i) {
    for (size_t j = 0; j < m.size(); ++j) {
      if (j) s += ' ';
      // The diagonal is written as 0 whatever m holds.
      s += std::to_string(i == j ? 0 : m[i][j]);
    }
    s += '\n';
  }
  return s + "EOF\n";
}

// If the file cannot be opened, nothing is inserted and the result is an empty string. For a
// missing best-known file, this leaves the table empty.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// ok is set only after the tour passed verification. `note` holds the reason otherwise. `seconds`
// is wall time from fork to reaping, and `cpu` is the child's user + system time.
struct Run {
  bool ok = false;
  std::string note;
  int64_t length = 0;
  double seconds = 0, cpu = 0;
};

// The planner's road parameter file (candidate settings left out), plus any extra lines.
Run solve(const fs::path& lkh, const fs::path& work, const Matrix& m, const std::string& name,
          const std::vector<std::string>& extra) {
  Run r;
  // Every file is written with a relative name inside `work`, which the child makes its current
  // directory before exec.
  fs::create_directories(work);
  std::ofstream(work / "problem.atsp") << atsp_text(m, name);
  std::string par =
      "PROBLEM_FILE = problem.atsp\nOUTPUT_TOUR_FILE = out.tour\nMOVE_TYPE = 5\nPATCHING_C = 1\nPATCHING_A = 1\n"
      "RUNS = 1\nPOPMUSIC_SOLUTIONS = 50\nMAX_TRIALS = 1\n";
  // Extra lines follow the base lines, so a key given with --param or by the best-known mode
  // appears twice in run.par.
  for (const auto& e : extra) par += e + "\n";
  par += "TRACE_LEVEL = 1\n";
  std::ofstream(work / "run.par") << par;
  // Timing starts after the problem and parameter files are written, so writing them is not
  // counted.
  const auto start = Clock::now();
  const pid_t pid = fork();
  // The comma expression sets the note and then returns r with ok still false.
  if (pid < 0) return r.note = "fork failed", r;
  if (pid == 0) {
    // Exit status 127, whether from a failed chdir or a failed exec, shows up in the parent as
    // "solver failed".
    if (chdir(work.c_str()) != 0) _exit(127);
    const int fd = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The solver's stdout and stderr both go to work/stdout.txt, which remains there with --keep.
    dup2(fd, 1);
    dup2(fd, 2);
    execl(lkh.c_str(), lkh.c_str(), "run.par", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  // wait4 blocks until the child ends and fills `ru` with that child's own resource usage.
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Adds the seconds and the microseconds of user and system time separately; for example, 1 s +
  // 400000 µs and 0 s + 100000 µs give 1.5 s.
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r.note = "solver failed", r;
  // Verify: every stop once, the length recomputed from the matrix equals the reported one.
  const int n = static_cast<int>(m.size());
  // The reported length is the number after '=' on a COMMENT line mentioning Length. TOUR_SECTION
  // starts the 1-based node list, and -1 ends it; trailing carriage returns are stripped first.
  std::istringstream ts(slurp(work / "out.tour"));
  std::vector<int> tour;
  std::optional<int64_t> reported;
  bool in = false, closed = false;
  for (std::string l; std::getline(ts, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.rfind("COMMENT", 0) == 0 && l.find("Length") != std::string::npos && l.find('=') != std::string::npos)
      reported = std::stoll(l.substr(l.find('=') + 1));
    else if (l == "TOUR_SECTION")
      in = true;
    else if (in && l == "-1") {
      closed = true;
      break;
    } else if (in && !l.empty())
      tour.push_back(std::stoi(l) - 1);
  }
  std::vector<char> seen(static_cast<size_t>(n), 0);
  // A tour without the closing -1 counts as wrong-sized even if it lists n stops.
  if (!closed || static_cast<int>(tour.size()) != n) return r.note = "tour has wrong size", r;
  for (int v : tour) {
    if (v < 0 || v >= n || seen[static_cast<size_t>(v)]) return r.note = "tour is no permutation", r;
    seen[static_cast<size_t>(v)] = 1;
  }
  // The sum includes the edge from the last stop back to the first through (k + 1) % n.
  for (int k = 0; k < n; ++k)
    r.length += m[static_cast<size_t>(tour[static_cast<size_t>(k)])]
                 [static_cast<size_t>(tour[static_cast<size_t>((k + 1) % n)])];
  // A missing Length comment fails the run just like a mismatch does.
  if (!reported || *reported != r.length) return r.note = "reported length differs from the recomputed one", r;
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{150, 400};
  int instances = 3;
  std::vector<std::string> extra;
  fs::path lkh = LKH_DEFAULT_PATH;
  fs::path best_file = ROAD_BEST_DEFAULT;
  int best_seeds = 0, best_trials = 1;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--sizes") {
      sizes.clear();
      std::istringstream s(next());
      for (std::string t; std::getline(s, t, ',');) sizes.push_back(std::stoi(t));
    } else if (a == "--instances") {
      instances = std::stoi(next());
    } else if (a == "--param") {
      std::string kv = next();
      const auto eq = kv.find('=');
      extra.push_back(eq == std::string::npos ? kv : kv.substr(0, eq) + " = " + kv.substr(eq + 1));
    } else if (a == "--lkh") {
      lkh = next();
    } else if (a == "--best-known") {
      // A positive value switches from benchmarking to computing best-known lengths, and the
      // benchmark columns are never printed.
      best_seeds = std::stoi(next());
    } else if (a == "--best-trials") {
      best_trials = std::stoi(next());
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: road_bench [--sizes 150,400] [--instances 3] [--param KEY=VALUE]... [--lkh PATH] "
                   "[--best-known SEEDS [--best-trials F]] [--keep]\n");
      return 2;
    }
  }
  // Blank lines and lines starting with '#' are skipped, and lines that do not read as a name and
  // a number are ignored. A later line with the same name overwrites an earlier one.
  std::map<std::string, int64_t> best;
  {
    std::istringstream s(slurp(best_file));
    for (std::string l; std::getline(s, l);) {
      if (l.empty() || l[0] == '#') continue;
      std::istringstream ls(l);
      std::string name;
      int64_t len = 0;
      if (ls >> name >> len) best[name] = len;
    }
  }
  // Made absolute because the child changes directory before exec.
  lkh = fs::absolute(lkh);  // the solver runs in its work directory
  char tmpl[] = "/tmp/road_bench.XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the directory just created.
  if (!mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;
  int failed = 0;
  // Keyed by size; gaps only receive instances named in the best-known table.
  std::map<int, std::vector<double>> gaps, secs, cpus;
  std::printf("%-14s %6s %12s %12s %8s %8s %8s\n", "instance", "n", "length", "best-known", "gap %", "wall s", "cpu s");
  for (int n : sizes) {
    for (int s = 1; s <= instances; ++s) {
      // The instance seed is s, so road150_s2 is always the same matrix. The name is also the key
      // looked up in the best-known table.
      const std::string name = "road" + std::to_string(n) + "_s" + std::to_string(s);
      const Matrix m = road_matrix(n, static_cast<uint64_t>(s));
      // Each seed runs in its own directory name_b<seed> with MAX_TRIALS = F x n, for example 150
      // trials for n = 150 and F = 1. --param lines are not applied here. The shortest length goes
      // to stdout as "name<TAB>length", the format the best-known reader accepts, while per-seed
      // progress goes to stderr.
      if (best_seeds > 0) {
        // Best-known: MAX_TRIALS = F n with seeds 1..best_seeds, the shortest verified tour.
        int64_t b = INT64_MAX;
        for (int seed = 1; seed <= best_seeds; ++seed) {
          Run r = solve(lkh, root / (name + "_b" + std::to_string(seed)), m, name,
                        {"MAX_TRIALS = " + std::to_string(best_trials * n), "SEED = " + std::to_string(seed)});
          if (!r.ok) {
            std::printf("%s seed %d FAILED: %s\n", name.c_str(), seed, r.note.c_str());
            ++failed;
            continue;
          }
          std::fprintf(stderr, "%s seed %d: %lld (%.1f s)\n", name.c_str(), seed, static_cast<long long>(r.length),
                       r.seconds);
          b = std::min(b, r.length);
        }
        // If every seed failed, no line is printed for the instance.
        if (b != INT64_MAX) std::printf("%s\t%lld\n", name.c_str(), static_cast<long long>(b));
        std::fflush(stdout);
        continue;
      }
      const Run r = solve(lkh, root / name, m, name, extra);
      if (!r.ok) {
        std::printf("%-14s %6d FAILED: %s\n", name.c_str(), n, r.note.c_str());
        ++failed;
        continue;
      }
      const auto it = best.find(name);
      std::string bk = "-", gap = "-";
      if (it != best.end()) {
        // A tour of 10300 against a best-known 10000 gives 3.000; a tour shorter than the
        // best-known gives a negative gap.
        const double gp = 100.0 * static_cast<double>(r.length - it->second) / static_cast<double>(it->second);
        gaps[n].push_back(gp);
        bk = std::to_string(it->second);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", gp);
        gap = buf;
      }
      secs[n].push_back(r.seconds);
      cpus[n].push_back(r.cpu);
      std::printf("%-14s %6d %12lld %12s %8s %8.3f %8.3f\n", name.c_str(), n, static_cast<long long>(r.length),
                  bk.c_str(), gap.c_str(), r.seconds, r.cpu);
      std::fflush(stdout);
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    // An empty list gives 0, so a size with no best-known entries reports a mean gap of 0.000.
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  };
  if (best_seeds == 0)
    for (int n : sizes)
      std::printf("n=%-5d mean gap %.3f %%  mean wall %.3f s  mean cpu %.3f s\n", n, mean(gaps[n]), mean(secs[n]),
                  mean(cpus[n]));
  // Without --keep, all work directories go, including their problem, parameter, tour and stdout
  // files.
  if (!keep) fs::remove_all(root);
  if (failed) std::printf("%d run(s) FAILED\n", failed);
  // Exit status 1 when any run failed verification or the solver, counting best-known runs too.
  return failed ? 1 : 0;
}
