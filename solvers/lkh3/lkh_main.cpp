// LKH-compatible front end: `LKH <parameter file>`. Reads the parameter and problem files,
// runs the engine, and writes the tour, mTSP solution and candidate files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "solvers/console_stop.hpp"
#include "solvers/engine/bound.hpp"
#include "solvers/engine/bound_thread.hpp"
#include "solvers/engine/mtsp.hpp"
#include "solvers/engine/solver.hpp"
#include "solvers/lkh3/tsplib_io.hpp"

namespace {

using namespace circuva;
using Clock = std::chrono::steady_clock;

// Taken before main so that the time limit covers everything the process does.
const Clock::time_point g_start = Clock::now();
std::atomic<bool> g_stop{false};
std::atomic<bool> g_done{false};     // the search has returned; the main thread writes the result
std::atomic<bool> g_written{false};  // the result files and the closing lines are out
// How long after TIME_LIMIT the process ends even when the search has not returned yet.
constexpr double HARD_STOP_GRACE = 0.25;

#ifndef _WIN32
extern "C" void on_signal(int) { g_stop.store(true); }
#endif

double seconds_since_start() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

// Lines come from the search, the progress and bound threads and the hard stop: one at a time,
// each flushed at once (the planner reads them as they come).
std::mutex g_say_mutex;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_say_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "LKH: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

std::string fmt_seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Six significant digits (every digit before the point when there are more), rounded down, so
// that the printed value is still a lower bound.
std::string bound_text(double v) {
  const int digits = std::abs(v) < 1 ? 1 : static_cast<int>(std::floor(std::log10(std::abs(v)))) + 1;
  const int decimals = std::max(0, 6 - digits);
  const double unit = std::pow(10.0, decimals);
  return fixed(std::floor(v * unit) / unit, decimals);
}

// The progress lines of a single tour, as LKH-3 prints them:
//   Lower bound = 7542.0, Gap = 0.12%, Ascent time = 0.50 sec.   (Gap only with an OPTIMUM)
//   * 3: Cost = 7598, Gap = 0.7424%, Time = 0.61 sec.             (a new best tour of a run)
//   Run 1: Cost = 7554, Trials = 1000, Time = 1.20 sec.           (the engine's end of a run)
// New best tours come in bursts: at most one line per THROTTLE_SECONDS, the last one of a burst
// printed by a watcher thread when no later one follows, and always before the run's line.
class Progress {
 public:
  static constexpr double THROTTLE_SECONDS = 0.1;

  explicit Progress(std::optional<int64_t> optimum) : optimum_(optimum), watcher_([this] { watch(); }) {}
  ~Progress() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    wake_.notify_all();
    watcher_.join();
  }

  void ascent(double bound, double seconds) {
    std::string line = "Lower bound = " + fixed(bound, 1);
    if (optimum_ && bound != 0)
      line += ", Gap = " + fixed(100.0 * (static_cast<double>(*optimum_) - bound) / bound, 2) + "%";
    say(line + ", Ascent time = " + fixed(seconds, 2) + " sec.");
  }

  void improvement(int trial, int64_t cost) {
    std::string line = "* " + std::to_string(trial) + ": Cost = " + std::to_string(cost);
    if (optimum_ && *optimum_ != 0)
      line +=
          ", Gap = " + fixed(100.0 * static_cast<double>(cost - *optimum_) / static_cast<double>(*optimum_), 4) + "%";
    const double now = seconds_since_start();
    line += ", Time = " + fixed(now, 2) + " sec.";
    std::lock_guard<std::mutex> lock(mu_);
    if (now - last_ >= THROTTLE_SECONDS) {
      pending_.clear();
      last_ = now;
      say(line);
    } else {
      pending_ = std::move(line);
    }
  }

  // The last new best tour, if it is still waiting, then the line.
  void run_line(const std::string& line) {
    flush();
    say(line);
  }

  void flush() {
    std::lock_guard<std::mutex> lock(mu_);
    flush_locked();
  }

 private:
  void flush_locked() {
    if (pending_.empty()) return;
    say(pending_);
    pending_.clear();
    last_ = seconds_since_start();
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closing_) {
      wake_.wait_for(lock, std::chrono::duration<double>(THROTTLE_SECONDS));
      if (!pending_.empty() && seconds_since_start() - last_ >= THROTTLE_SECONDS) flush_locked();
    }
  }

  const std::optional<int64_t> optimum_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::string pending_;
  double last_ = -1e9;
  bool closing_ = false;
  std::thread watcher_;  // last: started once the rest is ready
};

// How long the end of the search waits for a bound still being computed.
constexpr double EXACT_BOUND_WAIT = 1.0;

// Splits one tour that begins every route with the depot into routes.
std::vector<std::vector<int>> split_routes(const std::vector<int>& tour, int depot) {
  std::vector<std::vector<int>> routes;
  for (int v : tour) {
    if (v == depot || routes.empty()) routes.push_back({depot});
    if (v != depot) routes.back().push_back(v);
  }
  return routes;
}

int64_t route_cost(const engine::Problem& p, const std::vector<int>& route) {
  if (route.size() < 2) return 0;
  return p.tour_cost(route);
}

// Writes the result files for the best tour so far. Improvements can come quickly on large
// problems, so intermediate versions are written at most a few times a second; the final
// version is always written.
class ResultWriter {
 public:
  ResultWriter(const lkh3::Parameters& par, const lkh3::ProblemFile& pf, bool mtsp, int depot,
               engine::MtspObjective objective)
      : par_(par), pf_(pf), mtsp_(mtsp), depot_(depot), objective_(objective) {}

  void offer(const std::vector<int>& tour, int64_t cost) {
    std::lock_guard<std::mutex> lock(mu_);
    best_ = tour;
    if (!mtsp_) {  // a single tour is written from the depot (node 1 unless a depot is given)
      auto at = std::find(best_.begin(), best_.end(), depot_);
      if (at != best_.end()) std::rotate(best_.begin(), at, best_.end());
    }
    best_cost_ = cost;
    have_ = true;
    double now = seconds_since_start();
    if (now - last_write_ >= 0.25 || g_stop.load())
      write_locked(now);
    else
      pending_ = true;
  }

  bool has_tour() {
    std::lock_guard<std::mutex> lock(mu_);
    return have_;
  }

  // Final write. Returns false (with the reason in `error`) when a file cannot be written.
  bool finish(std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!have_) return true;
    write_locked(seconds_since_start());
    if (!error_.empty()) *error = error_;
    return error_.empty();
  }

 private:
  void write_locked(double now) {
    last_write_ = now;
    pending_ = false;
    std::string err;
    for (const std::string* file : {&par_.output_tour_file, &par_.tour_file})
      if (!file->empty() &&
          !lkh3::write_file_atomic(
              *file, lkh3::format_tour(pf_.name, best_, best_cost_, pf_.problem.n, mtsp_ ? depot_ : -1), &err))
        error_ = err;
    if (!par_.mtsp_solution_file.empty()) {
      auto routes = split_routes(best_, depot_);
      std::vector<int64_t> costs;
      for (const auto& r : routes) costs.push_back(route_cost(pf_.problem, r));
      if (!lkh3::write_file_atomic(par_.mtsp_solution_file,
                                   lkh3::format_mtsp_solution(pf_.name, objective_, routes, costs), &err))
        error_ = err;
    }
  }

  const lkh3::Parameters& par_;
  const lkh3::ProblemFile& pf_;
  bool mtsp_;
  int depot_;
  engine::MtspObjective objective_;
  std::mutex mu_;
  std::vector<int> best_;
  int64_t best_cost_ = 0;
  bool have_ = false, pending_ = false;
  double last_write_ = -1e9;
  std::string error_;
};

#ifdef _WIN32
// Windows has no SIGTERM: the console's events stop the search the same way.
void install_signal_handlers() { circuva::solvers::stop_on_console_events(g_stop, g_written); }
#else
void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}
#endif

lkh3::Parameters read_parameters(const char* path) {
  try {
    return lkh3::parse_parameters(lkh3::read_text_file(path));
  } catch (const std::exception& e) {
    die(std::string("parameter file ") + path + ": " + e.what());
  }
}

lkh3::ProblemFile read_problem(const std::string& path) {
  try {
    return lkh3::parse_problem(lkh3::read_text_file(path));
  } catch (const std::exception& e) {
    die("problem file " + path + ": " + e.what());
  }
}

// Costs in units of 1/SCALE: coordinates (for Euclidean and ceiling distances) or weights
// are multiplied. ATT and GEO distances are not linear in their coordinates.
void apply_scale(lkh3::ProblemFile& pf, int scale) {
  const auto m = static_cast<double>(scale);
  engine::Problem& P = pf.problem;
  using engine::Metric;
  if (P.metric == Metric::EXPLICIT) {
    for (int64_t& w : P.matrix) w *= scale;
  } else if (P.metric == Metric::ATT || P.metric == Metric::GEO) {
    say("Note: SCALE is not acted on for EDGE_WEIGHT_TYPE " + pf.edge_weight_type);
  } else {
    for (auto* c : {&P.x, &P.y, &P.z})
      for (double& v : *c) v *= m;
  }
}

// The exact bound is for Euclidean distances (and their rounded-up form) on at most
// ONE_TREE_BOUND_MAX_NODES points.
bool exact_bound_applies(const engine::Problem& p) {
  using engine::Metric;
  const bool euclidean = p.metric == Metric::EUC_2D || p.metric == Metric::EUC_3D || p.metric == Metric::EXACT_2D ||
                         p.metric == Metric::EXACT_3D || p.metric == Metric::CEIL_2D;
  return euclidean && p.n >= 3 && p.n <= engine::ONE_TREE_BOUND_MAX_NODES;
}

// The search's cost units per unit of the file's coordinates: SCALE, and for exact distances
// the three decimals they keep.
double cost_units(const lkh3::ProblemFile& pf, const lkh3::Parameters& par) {
  using engine::Metric;
  const Metric m = pf.problem.metric;
  const double exact = m == Metric::EXACT_2D || m == Metric::EXACT_3D ? engine::EXACT_SCALE : 1.0;
  return exact * (par.scale ? static_cast<double>(*par.scale) : 1.0);
}

// Who travels from where: SALESMEN in the parameter file, else VEHICLES in the problem file.
struct Tours {
  int salesmen = 1;
  bool mtsp = false;
  int depot = 0;
  engine::MtspObjective objective = engine::MtspObjective::MINSUM;
  int min_size = -1;
  int max_size = -1;
};

Tours read_tours(const lkh3::Parameters& par, const lkh3::ProblemFile& pf) {
  const int n = pf.problem.n;
  Tours t;
  t.salesmen = par.salesmen ? *par.salesmen : (pf.vehicles > 0 ? pf.vehicles : 1);
  t.mtsp = t.salesmen > 1;
  if (pf.depots.size() > 1) die("problem file " + par.problem_file + ": more than one depot is not supported");
  if (par.depot && *par.depot > n) die("DEPOT " + std::to_string(*par.depot) + " is not a node of the problem");
  t.depot = par.depot ? *par.depot - 1 : pf.depots.empty() ? 0 : pf.depots.front();
  t.objective = par.mtsp_objective.value_or(engine::MtspObjective::MINSUM);
  t.min_size = par.mtsp_min_size.value_or(-1);
  t.max_size = par.mtsp_max_size.value_or(-1);
  if (t.mtsp) {
    std::string why = engine::mtsp_infeasibility(n, t.depot, t.salesmen, t.min_size, t.max_size);
    if (!why.empty()) die("impossible problem: " + why);
  }
  return t;
}

// The smaller of TIME_LIMIT and TOTAL_TIME_LIMIT, when either is given.
std::optional<double> time_limit(const lkh3::Parameters& par) {
  std::optional<double> limit = par.time_limit;
  if (par.total_time_limit) limit = std::min(limit.value_or(*par.total_time_limit), *par.total_time_limit);
  return limit;
}

engine::SearchParams search_params(const lkh3::Parameters& par, bool mtsp, std::optional<double> limit, int n) {
  engine::SearchParams sp;
  sp.move_type = par.move_type;
  sp.runs = par.runs;
  sp.candidate_type = par.candidate_set_type.value_or(engine::CandidateType::ALPHA);
  sp.max_candidates = par.max_candidates.value_or(5);
  sp.initial_period = par.initial_period.value_or(0);
  sp.popmusic_solutions = par.popmusic_solutions;
  sp.patching_c = lkh3::patching_c_for_search(par, mtsp);
  sp.patching_a = lkh3::patching_a_for_search(par, mtsp);
  sp.seed = par.seed;
  // MAX_TRIALS absent means one trial per node (the engine's 0), or for a single tour under a
  // time limit as many as the limit allows (stopping at n trials left most of ten seconds
  // unused below 7,000 nodes); an explicit 0 still gets the one local-search descent that every
  // run makes. The mTSP search sizes its rounds by MAX_TRIALS, so it keeps the engine's 0.
  sp.max_trials = par.max_trials ? std::max(1, *par.max_trials) : limit && !mtsp ? std::numeric_limits<int>::max() : 0;
  sp.kicks = par.kicks.value_or(1);
  sp.kick_type = par.kick_type.value_or(0);
  sp.max_swaps = par.max_swaps.value_or(0);
  sp.max_breadth = par.max_breadth.value_or(0);
  sp.backtracking = par.backtracking.value_or(false);
  sp.restricted_search = par.restricted_search.value_or(false);
  sp.subsequent_move_type = par.subsequent_move_type.value_or(0);
  sp.nonsequential_moves = par.gain23.value_or(true) && par.nonsequential_move_type.value_or(4) >= 4;
  sp.initial_tour_algorithm = par.initial_tour_algorithm;
  if (par.stop_at_optimum) sp.optimum = par.optimum;
  if (mtsp && par.optimum) say("Note: OPTIMUM is not acted on for mTSP");
  sp.precision = par.precision.value_or(100);
  sp.subgradient = par.subgradient.value_or(true);
  sp.ascent_candidates = par.ascent_candidates.value_or(0);
  sp.excess = par.excess;
  sp.popmusic_max_neighbors = par.popmusic_max_neighbors.value_or(8);
  sp.popmusic_trials = par.popmusic_trials.value_or(0);
  sp.popmusic_initial_tour = par.popmusic_initial_tour.value_or(false);
  if (!par.initial_tour_file.empty()) {
    if (mtsp) {
      say("Note: INITIAL_TOUR_FILE is not acted on for mTSP");
    } else {
      try {
        sp.initial_tour = lkh3::parse_tour(lkh3::read_text_file(par.initial_tour_file), n);
      } catch (const std::exception& e) {
        die("initial tour file " + par.initial_tour_file + ": " + e.what());
      }
    }
  }
  sp.stop = &g_stop;
  if (limit) {
    // A little is kept back for writing the files after the search stops.
    double margin = std::min(0.1, *limit * 0.02);
    auto budget = std::chrono::duration<double>(std::max(0.0, *limit - margin));
    sp.deadline = g_start + std::chrono::duration_cast<Clock::duration>(budget);
  }
  return sp;
}

void say_problem(const lkh3::Parameters& par, const lkh3::ProblemFile& pf, const Tours& t) {
  say("PROBLEM_FILE = " + par.problem_file);
  say("Problem: " + (pf.name.empty() ? std::string("(unnamed)") : pf.name) + ", TYPE = " + pf.type +
      ", DIMENSION = " + std::to_string(pf.problem.n) + ", EDGE_WEIGHT_TYPE = " + pf.edge_weight_type +
      (t.mtsp ? ", SALESMEN = " + std::to_string(t.salesmen) + ", MTSP_OBJECTIVE = " + lkh3::objective_name(t.objective)
              : std::string()));
}

// The search looks at the clock often, but a step that cannot look (a large sort on a loaded
// machine) may still run long. Shortly after the limit the best tour so far is written and
// the process ends, whatever the search is doing.
void start_hard_stop(ResultWriter& writer, Progress& progress, double limit) {
  const auto hard =
      g_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit + HARD_STOP_GRACE));
  std::thread([&writer, &progress, hard] {
    std::this_thread::sleep_until(hard);
    // Without any tour yet there is nothing to stop at: the search goes on to its first one.
    while (!writer.has_tour() && !g_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_done.load()) return;
    std::string err;
    if (!writer.finish(&err)) {
      std::fprintf(stderr, "LKH: %s\n", err.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    progress.flush();
    say("Time limit reached; best tour so far written");
    say("Time.total = " + fmt_seconds(seconds_since_start()) + " sec.");
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

// Runs the search, offers its tour to the writer and returns the summary line.
std::string solve(const engine::Problem& problem, const Tours& t, const engine::SearchParams& sp,
                  ResultWriter& writer) {
  try {
    if (t.mtsp) {
      engine::MtspResult r = engine::solve_mtsp(problem, t.depot, t.salesmen, t.objective, t.min_size, t.max_size, sp);
      std::vector<int> tour;
      int64_t total = 0, longest = 0;
      size_t largest = 0;
      for (size_t k = 0; k < r.routes.size(); ++k) {
        tour.insert(tour.end(), r.routes[k].begin(), r.routes[k].end());
        total += r.route_costs[k];
        longest = std::max(longest, r.route_costs[k]);
        largest = std::max(largest, r.routes[k].size() - 1);
      }
      writer.offer(tour, total);
      return "Cost.sum = " + std::to_string(total) + ", Cost.max = " + std::to_string(longest) +
             ", Size.max = " + std::to_string(largest);
    }
    engine::TourResult r = engine::solve_tsp(problem, sp);
    writer.offer(r.tour, r.cost);
    return "Cost = " + std::to_string(r.cost);
  } catch (const engine::MtspInfeasible& e) {
    die(std::string("impossible problem: ") + e.what());
  } catch (const std::bad_alloc&) {
    die("out of memory");
  } catch (const std::exception& e) {
    die(std::string("solver error: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  if (argc != 2) die("usage: LKH <parameter file>");

  const lkh3::Parameters par = read_parameters(argv[1]);
  say("PARAMETER_FILE = " + std::string(argv[1]));
  for (const std::string& k : par.not_acted_on) say("Note: " + k + " is read but not acted on by this solver");

  lkh3::ProblemFile pf = read_problem(par.problem_file);
  const engine::Problem original = pf.problem;  // in the file's units, for the exact bound
  if (par.scale && *par.scale != 1) apply_scale(pf, *par.scale);
  const Tours tours = read_tours(par, pf);
  const std::optional<double> limit = time_limit(par);
  engine::SearchParams sp = search_params(par, tours.mtsp, limit, pf.problem.n);
  say_problem(par, pf, tours);

  if (!par.candidate_file.empty()) {
    std::string err;
    auto cands = engine::build_candidates(pf.problem, sp);
    if (!lkh3::write_file_atomic(par.candidate_file, lkh3::format_candidates(cands), &err)) die(err);
  }
  say("Preprocessing time = " + fmt_seconds(seconds_since_start()) + " sec.");

  ResultWriter writer(par, pf, tours.mtsp, tours.depot, tours.objective);
  sp.on_improvement = [&writer](const std::vector<int>& tour, int64_t cost) { writer.offer(tour, cost); };
  Progress progress(par.optimum);
  // The end of every run is printed whatever TRACE_LEVEL says; the engine's other lines with 1 or more.
  bool run_line_seen = false;
  sp.log = [&, trace = par.trace_level > 0](const std::string& line) {
    if (line.rfind("Run ", 0) == 0) {
      run_line_seen = true;
      progress.run_line(line);
    } else if (trace) {
      say(line);
    }
  };
  // The bound on the problem's unrounded distances, in the problem file's units (the search's
  // costs are `units` per such unit); each new best is printed.
  std::optional<engine::BoundThread> exact;
  std::string bound_printed;
  if (!tours.mtsp) {
    const double units = cost_units(pf, par);
    sp.on_run_improvement = [&progress, &exact, units](int, int trial, int64_t cost) {
      progress.improvement(trial, cost);
      if (exact) exact->offer_tour(static_cast<double>(cost) / units);
    };
    if (exact_bound_applies(original)) {
      exact.emplace(original.x, original.y, original.z, [&bound_printed](double bound) {
        // Six digits may not show a small rise: only a higher printed value is printed again.
        const std::string text = bound_text(bound);
        if (text != bound_printed) say("Lower bound of the exact distances = " + text);
        bound_printed = text;
      });
    }
    const double search_start = seconds_since_start();
    sp.on_ascent = [&progress, &exact, search_start, units](const std::vector<double>& penalties, double bound) {
      progress.ascent(bound, seconds_since_start() - search_start);
      if (!exact) return;
      std::vector<double> pi(penalties);
      for (double& v : pi) v /= units;
      exact->start(std::move(pi));
    };
  }
  if (limit) start_hard_stop(writer, progress, *limit);
  const std::string summary = solve(pf.problem, tours, sp, writer);

  g_done.store(true);
  std::string err;
  if (!writer.finish(&err)) die(err);
  progress.flush();
  if (!tours.mtsp && !run_line_seen)  // a tiny problem solved outright, or no time for a run
    say("Run 1: " + summary + ", Time = " + fixed(seconds_since_start(), 2) + " sec.");
  if (exact) exact->finish(EXACT_BOUND_WAIT);
  if (g_stop.load()) say("Stopped by signal; best tour so far written");
  say(summary);
  say("Time.total = " + fmt_seconds(seconds_since_start()) + " sec.");
  g_written.store(true);
  return 0;
}
