// The trial/run loop: candidate sets, construction, local search, kicked trials, best tour kept.
#include "solvers/engine/solver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "solvers/engine/detail/internal.hpp"
#include "solvers/engine/detail/search.hpp"

namespace circuva::engine {

namespace {

using detail::Instance;

constexpr int64_t MAX_COST = int64_t{1} << 40;
constexpr double MAX_COORDINATE = 1e12;

void check_problem(const Problem& p) {
  if (p.n < 0) throw std::invalid_argument("negative dimension");
  const auto n = static_cast<size_t>(p.n);
  if (p.metric == Metric::EXPLICIT) {
    if (p.matrix.size() != n * n) throw std::invalid_argument("cost matrix does not hold n*n entries");
    // Larger costs would let a move's gain outweigh the asymmetric transform's fixed edges.
    for (int64_t c : p.matrix)
      if (c > MAX_COST || c < -MAX_COST) throw std::invalid_argument("matrix cost out of range");
  } else {
    if (p.x.size() != n || p.y.size() != n) throw std::invalid_argument("coordinates do not match the dimension");
    if (!p.z.empty() && p.z.size() != n) throw std::invalid_argument("z coordinates do not match the dimension");
    // Beyond this the integer costs could overflow.
    auto bad = [](double v) { return !std::isfinite(v) || std::abs(v) > MAX_COORDINATE; };
    for (size_t i = 0; i < n; ++i)
      if (bad(p.x[i]) || bad(p.y[i]) || (!p.z.empty() && bad(p.z[i])))
        throw std::invalid_argument("coordinate not finite or out of range");
  }
}

Instance make_instance(const Problem& p) {
  Instance inst;
  inst.p = &p;
  inst.n = p.n;
  inst.atsp = !p.is_symmetric();
  inst.N = inst.atsp ? 2 * p.n : p.n;
  if (p.metric == Metric::GEO) {
    auto rad = [](double v) {
      double deg = static_cast<double>(static_cast<int64_t>(v));
      return 3.141592 * (deg + 5.0 * (v - deg) / 3.0) / 180.0;
    };
    for (int i = 0; i < p.n; ++i) {
      double lat = rad(p.x[i]), lon = rad(p.y[i]);
      inst.geo.insert(inst.geo.end(), {std::cos(lat), std::sin(lat), std::cos(lon), std::sin(lon)});
    }
  }
  if (inst.atsp) {
    int64_t maxc = 1;
    for (size_t k = 0; k < p.matrix.size(); ++k)
      if (k % (static_cast<size_t>(p.n) + 1) != 0) maxc = std::max<int64_t>(maxc, std::llabs(p.matrix[k]));
    // Any gain of a move is below n*maxc, so an edge worth -fixed is never broken and an edge
    // costing `forbidden` never enters.
    inst.fixed = maxc * (p.n + 1) + 1;
    inst.forbidden = 4 * inst.fixed;
  }
  detail::set_plane_coordinates(inst);
  return inst;
}

// Maps a search tour back to cities (for the asymmetric transform: entry then exit of each city).
std::vector<int> to_cities(const Instance& inst, const std::vector<int>& order) {
  if (!inst.atsp) return order;
  const int N = inst.N, n = inst.n;
  std::vector<int> pos(N);
  for (int k = 0; k < N; ++k) pos[order[k]] = k;
  const int p0 = pos[0];
  const bool forward = order[(p0 + 1) % N] == n;
  std::vector<int> cities;
  cities.reserve(n);
  for (int s = 0; s < N; ++s) {
    int v = order[forward ? (p0 + s) % N : (p0 - s + N) % N];
    if (v < n) cities.push_back(v);
  }
  return cities;
}

// Exact dynamic programme over subsets for tiny problems (directions respected).
std::vector<int> solve_exact(const Problem& p) {
  const int n = p.n;
  const int full = 1 << (n - 1);  // subsets of nodes 1..n-1
  const int64_t INF = std::numeric_limits<int64_t>::max() / 4;
  std::vector<int64_t> dp(static_cast<size_t>(full) * n, INF);
  std::vector<int> par(static_cast<size_t>(full) * n, -1);
  for (int j = 1; j < n; ++j) dp[(1 << (j - 1)) * n + j] = p.cost(0, j);
  for (int s = 1; s < full; ++s)
    for (int j = 1; j < n; ++j) {
      if (!(s & (1 << (j - 1)))) continue;
      int64_t cur = dp[static_cast<size_t>(s) * n + j];
      if (cur >= INF) continue;
      for (int k = 1; k < n; ++k) {
        if (s & (1 << (k - 1))) continue;
        int t = s | (1 << (k - 1));
        int64_t c = cur + p.cost(j, k);
        if (c < dp[static_cast<size_t>(t) * n + k])
          dp[static_cast<size_t>(t) * n + k] = c, par[static_cast<size_t>(t) * n + k] = j;
      }
    }
  int best = 1;
  int64_t bc = INF;
  for (int j = 1; j < n; ++j) {
    int64_t c = dp[static_cast<size_t>(full - 1) * n + j] + p.cost(j, 0);
    if (c < bc) bc = c, best = j;
  }
  std::vector<int> rev;
  int s = full - 1, j = best;
  while (j > 0) {
    rev.push_back(j);
    int pj = par[static_cast<size_t>(s) * n + j];
    s &= ~(1 << (j - 1));
    j = pj;
  }
  std::vector<int> tour{0};
  tour.insert(tour.end(), rev.rbegin(), rev.rend());
  return tour;
}

constexpr int EXACT_LIMIT = 7;

// Time-limited runs: inputs from this size on get a space-filling-curve tour before anything
// else, and one with less than this time per node left gets nothing more.
constexpr int QUICK_START_NODES = 20'000;
constexpr double CURVE_SECONDS_PER_NODE = 2e-6;
constexpr double GREEDY_SECONDS_PER_NODE = 10e-6;
// Time-limited runs from this size on descend with 3-opt chains, then with k-opt chains of
// breadth 1, 2 .. QUICK_DESCENT_BREADTH, before the k-opt trials.
constexpr int QUICK_DESCENT_NODES = 2000;
constexpr int QUICK_DESCENT_BREADTH = 2;
// Trials between looks at the pace of a time-limited run.
constexpr int TRIAL_BLOCK = 32;
// A wide trial's time in narrow ones (it searches about four times the work).
constexpr double WIDE_TRIAL_COST = 4.0;
// Time-limited runs with at least this time per node left start several times (see
// several_starts): from the first tour and from the greedy tours on costs with these shares of
// the ascent's node penalties; each start gets this share of the time for its trials.
constexpr double SEVERAL_STARTS_SECONDS_PER_NODE = 200e-6;
constexpr std::array<double, 2> START_PENALTIES{0.0, 0.5};
constexpr double START_TRIAL_SHARE = 0.10;
// Runs without a time limit: the margin by which the first trial may lengthen the tour, in
// average edge lengths of the first local optimum (about 30 units on pcb3038).
constexpr double TRIAL_SLACK = 0.66;
// Smaller inputs get that many trials per region that keeping equal or better tours already
// ends near the optimum, and a drift there costs more than it frees (fl417, lin318, att532
// ended 0.06 to 0.4 % worse with it).
constexpr int DRIFT_NODES = 1000;

double seconds_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

// The greedy start tour takes the candidate edges by the search's own costs: c(a, b) plus the
// ascent's node penalties. Those rank the 1-tree's edges first, so the start shares more of the
// optimum's large-scale structure, which one descent seldom mends. One trial on 48 renumbered
// copies of the 100-1,000-node TSPLIB instances: 0.170 % from the greedy tour on plain costs,
// 0.138 % from this one (on the first 16 copies 0.127 %, against 0.134 % at half the penalties
// and 0.158 % at one and a half times them). Drifting trials (below) restructure the tour on
// their own and end better from the plain greedy tour: pcb3038 with 3,038 trials, seeds 1-6,
// 0.037 % from it against 0.057 % from the penalised one.
constexpr double START_PENALTY = 1.0;

// The tour the first run starts from: the caller's, a tour found while building the
// candidates, or a construction of the chosen kind (asymmetric problems keep the engine's own).
std::vector<int> first_tour(const Instance& inst, const detail::Candidates& cand, const SearchParams& params,
                            detail::Rng& rng, double penalty) {
  if (!params.initial_tour.empty()) {
    const int n = inst.n;
    std::vector<char> seen(n, 0);
    bool ok = static_cast<int>(params.initial_tour.size()) == n;
    for (int c : params.initial_tour) ok = ok && c >= 0 && c < n && !seen[c]++;
    if (!ok) throw std::invalid_argument("the initial tour is not a permutation of the nodes");
    if (!inst.atsp) return params.initial_tour;
    std::vector<int> order;
    for (int c : params.initial_tour) order.push_back(c), order.push_back(c + n);
    return order;
  }
  if (!cand.start_tour.empty()) return cand.start_tour;
  if (params.initial_tour_algorithm && !inst.atsp) {
    switch (*params.initial_tour_algorithm) {
      case InitialTourAlgorithm::GREEDY:
        break;
      case InitialTourAlgorithm::NEAREST_NEIGHBOR:
        return detail::walk_tour(inst, cand, rng, false);
      case InitialTourAlgorithm::WALK:
        return detail::walk_tour(inst, cand, rng, true);
      case InitialTourAlgorithm::SPACE_FILLING_CURVE:
        if (inst.p->has_coordinates()) return detail::hilbert_order(*inst.p);
        break;
    }
  }
  return detail::construct_tour(inst, cand, rng, 0.0, penalty);
}

// Asymmetric problems up to this size get kicks after the first descent: at most 10 n of them,
// and no more once they have cost POLISH_TICKS_PER_CITY n units of search work (the work count
// keeps it deterministic). Road-like matrices (bench/road_bench, 10 instances each): 150 cities
// 0.41 -> 0.20 s and 0.11 % shorter than with at most 4,000,000 / n^2 kicks and 1,000,000 units;
// 400 cities, which had no kicks at all, 2.8 -> 0.4 % above the best known tours; 700 and 1,000
// cities about 1.5 % shorter in half the time (with the shorter ascent, candidates.cpp).
constexpr int POLISH_LIMIT = 1000;
constexpr uint64_t POLISH_TICKS_PER_CITY = 12'000;
// The work count leaves out the tour's reversals, which dominate on matrices of many equal costs
// (rbg323: about 430 nodes moved per unit, against 15 to 25 on road-like matrices); the kicks
// stop too once the reversals have moved this many nodes per unit of the budget.
constexpr uint64_t POLISH_MOVED_PER_TICK = 40;

// Plane inputs from this size on are solved with their nodes renumbered along a space-filling
// curve: nodes near each other in the plane then lie near each other in memory, which spares the
// search most of its cache misses on large inputs.
constexpr int RENUMBER_NODES = 10'000;

// One solve of a problem above EXACT_LIMIT nodes: the instance, candidates, clock and random
// stream its stages share, and the best tour so far.
class TourSolve {
 public:
  TourSolve(const Problem& p, const SearchParams& params)
      : p_(p),
        params_(params),
        n_(p.n),
        t_start_(std::chrono::steady_clock::now()),
        inst_(make_instance(p)),
        clock_{params.deadline, params.stop, params.cutoff},
        rng_(params.seed) {}
  TourResult solve();

 private:
  // The trials of one run so far and the cost of its best tour.
  struct RunState {
    int trials = 1;
    int64_t cost = std::numeric_limits<int64_t>::max();
  };
  // A space-filling-curve tour before anything else, for large inputs under a time limit or a
  // cutoff; true when it is the answer (the time is up).
  bool curve_tour_first();
  void prepare_runs();
  void run(int index);
  // The staged descent of a large time-limited input (see prepare_runs); the tour ends up in `ls`.
  void staged_descent(detail::LocalSearch& ls);
  // One k-opt stage from `tour` at the given breadth: the descent, or the sweep over the nearest
  // neighbours; logged as `what`.
  std::vector<int> kopt_stage(const std::vector<int>& tour, int breadth, bool near, const std::string& what);
  void several_starts(detail::LocalSearch& ls, RunState& run);
  void polish_asymmetric(detail::LocalSearch& ls);
  // Trials until `until` expires (or the run's trials are used up) on the tour in `ls`.
  void trial_loop(detail::LocalSearch& ls, const detail::Clock& until, RunState& run);
  // Keeps the tour in `from` if it is the best so far; `trial`: the run's trial that found it.
  void consider(const detail::LocalSearch& from, RunState& run, int trial);
  void report(std::vector<int> tour, int64_t cost, int trial = 0);
  bool optimal() const { return params_.optimum && !best_.tour.empty() && best_.cost <= *params_.optimum; }
  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start_).count(); }
  void log(const std::string& s) const {
    if (params_.log) params_.log(s);
  }

  const Problem& p_;
  const SearchParams& params_;
  const int n_;
  const std::chrono::steady_clock::time_point t_start_;
  Instance inst_;
  detail::Clock clock_;
  detail::Rng rng_;
  detail::Candidates cand_;
  TourResult best_;
  bool quick_descent_ = false;
  int max_trials_ = 0;
  bool drift_ = false;
  double start_penalty_ = START_PENALTY;
  int run_index_ = 0;  // the run under way (0-based)
};

TourResult TourSolve::solve() {
  if (curve_tour_first()) return best_;
  cand_ = detail::make_candidates(inst_, params_, rng_, clock_, params_.log);
  if (clock_.expired() && !best_.tour.empty()) return best_;
  // Little time left: the search starts from the curve tour rather than a greedy construction.
  const auto stop_time = params_.stop_time();
  if (stop_time && !best_.tour.empty() && cand_.start_tour.empty() && params_.initial_tour.empty() &&
      seconds_left(*stop_time) < GREEDY_SECONDS_PER_NODE * n_)
    cand_.start_tour = best_.tour;
  {
    std::ostringstream s;
    s << "Candidates: " << cand_.node.size() << " edges for " << inst_.N << " nodes, time = " << elapsed() << " sec.";
    log(s.str());
  }
  prepare_runs();
  const int runs = std::max(1, params_.runs);
  for (int r = 0; r < runs; ++r) {
    if (r > 0 && (clock_.expired() || optimal())) break;
    run(r);
  }
  return best_;
}

bool TourSolve::curve_tour_first() {
  // With a time limit or a cutoff a large input first gets a space-filling-curve tour, so that a
  // valid tour exists long before the candidates are ready; with almost no time left it is the
  // answer.
  const auto stop_time = params_.stop_time();
  if (!(stop_time && p_.has_coordinates() &&
        (n_ >= QUICK_START_NODES || clock_.expired() || seconds_left(*stop_time) < CURVE_SECONDS_PER_NODE * n_)))
    return false;
  std::vector<int> curve = detail::hilbert_order(p_);
  const int64_t c = p_.tour_cost(curve);
  report(std::move(curve), c);
  if (clock_.expired() || seconds_left(*stop_time) < CURVE_SECONDS_PER_NODE * n_) {
    log("Time limit reached before the search: space-filling-curve tour, cost = " + std::to_string(c));
    return true;
  }
  return false;
}

void TourSolve::prepare_runs() {
  // A descent of k-opt moves from a constructed tour takes about half a millisecond per node, so
  // under a time limit a large input would spend most of the limit there. Its descent uses 3-opt
  // chains instead (several times faster), then k-opt chains that follow the best move of every
  // level (a quarter of a second on 15,000 nodes, and about a quarter off the 3-opt
  // tour's excess), then k-opt chains of breadth 2 (half a second on 15,000 nodes, and another
  // quarter off: cheaper per unit of gain than kicked trials on that tour); the kicked trials
  // that follow search the full moves.
  quick_descent_ =
      params_.deadline && !inst_.atsp && params_.kopt_moves && params_.move_type > 3 && n_ >= QUICK_DESCENT_NODES;
  max_trials_ = params_.max_trials > 0 ? params_.max_trials : n_;
  // Without a time limit the trials of a symmetric run of DRIFT_NODES or more also keep a tour
  // somewhat longer than the current one, by a margin that shrinks linearly to nothing over
  // the run: drifting between near-equal local optima leaves the ones where keeping only equal
  // or better tours stays stuck. The best tour is kept apart (consider).
  drift_ = !params_.deadline && !inst_.atsp && inst_.N >= DRIFT_NODES;
  start_penalty_ = drift_ && max_trials_ > 1 ? 0.0 : START_PENALTY;
}

void TourSolve::run(int index) {
  run_index_ = index;
  detail::LocalSearch ls(inst_, cand_, params_, rng_, clock_);
  ls.set_tour(index == 0 ? first_tour(inst_, cand_, params_, rng_, start_penalty_)
                         : detail::construct_tour(inst_, cand_, rng_, 0.3));
  if (index == 0) {
    std::vector<int> start = to_cities(inst_, ls.order());
    const int64_t c = p_.tour_cost(start);
    log("Initial tour: cost = " + std::to_string(c));
    if (best_.tour.empty() || c < best_.cost) report(std::move(start), c);
  }
  RunState state;
  // A large input whose run searches until the limit (with time to spare) starts three times:
  // from the first tour (greedy on the penalised costs) and from greedy tours on plain costs and
  // on half the penalties, each descended and given a share of the time for trials; the best one
  // goes on. Which start ends best depends on the input (brd14051 0.30 % from the plain greedy
  // tour, 0.11 % from a penalised one; rl11849 0.20 % against 0.32 %), and the trials that
  // follow mend local faults but seldom the large-scale ones of a start.
  const bool several = index == 0 && quick_descent_ && max_trials_ == std::numeric_limits<int>::max() &&
                       params_.initial_tour.empty() && cand_.start_tour.empty() && !cand_.pi.empty() &&
                       seconds_left(*params_.deadline) >= SEVERAL_STARTS_SECONDS_PER_NODE * n_;
  if (several) {
    several_starts(ls, state);
  } else {
    if (quick_descent_) {
      staged_descent(ls);
    } else {
      ls.optimize_all();
    }
    polish_asymmetric(ls);
    trial_loop(ls, clock_, state);
  }
  std::ostringstream s;
  s << "Run " << index + 1 << ": Cost = " << state.cost << ", Trials = " << state.trials << ", Time = " << elapsed()
    << " sec.";
  log(s.str());
}

void TourSolve::staged_descent(detail::LocalSearch& ls) {
  SearchParams three_opt = params_;
  three_opt.move_type = 3;
  detail::LocalSearch quick(inst_, cand_, three_opt, rng_, clock_);
  quick.set_tour(ls.order());
  quick.optimize_all();
  std::ostringstream s;
  s << "Descent with 3-opt chains: cost = " << quick.cost() << ", time = " << elapsed() << " sec.";
  log(s.str());
  std::vector<int> tour = quick.order();
  for (int breadth = 1; breadth <= QUICK_DESCENT_BREADTH; ++breadth) {
    if (params_.max_breadth > 0 && breadth > params_.max_breadth) break;
    tour = kopt_stage(tour, breadth, false, "Descent with k-opt chains of breadth " + std::to_string(breadth));
  }
  // The sweep over the nearest neighbours that a descent without a time limit ends with: it
  // pays most here, where the trials that follow keep the start's large-scale faults (TIME_LIMIT
  // 10 on the eight TSPLIB instances above 3,000 nodes: 0.114 to 0.132 % in three runs without
  // it, 0.070, 0.090 and 0.090 % in three with it; pla7397 0.26 -> 0.10 %).
  if (!clock_.expired()) tour = kopt_stage(tour, QUICK_DESCENT_BREADTH, true, "Descent over the nearest neighbours");
  ls.set_tour(tour);
}

std::vector<int> TourSolve::kopt_stage(const std::vector<int>& tour, int breadth, bool near, const std::string& what) {
  SearchParams chains = params_;
  chains.max_breadth = breadth;
  detail::LocalSearch kopt(inst_, cand_, chains, rng_, clock_);
  kopt.set_tour(tour);
  if (near)
    kopt.near_sweep();
  else
    kopt.optimize_all();
  std::ostringstream s;
  s << what << ": cost = " << kopt.cost() << ", time = " << elapsed() << " sec.";
  log(s.str());
  return kopt.order();
}

void TourSolve::several_starts(detail::LocalSearch& ls, RunState& run) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto part =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>((*params_.deadline - t0) * START_TRIAL_SHARE);
  auto trials_of_start = [&](detail::LocalSearch& start, int k) {
    staged_descent(start);
    trial_loop(start, detail::Clock{t0 + k * part, params_.stop, params_.cutoff}, run);
    log("Start " + std::to_string(k) + " after its trials: cost = " + std::to_string(start.cost()));
  };
  trials_of_start(ls, 1);
  std::vector<std::unique_ptr<detail::LocalSearch>> others;
  detail::LocalSearch* winner = &ls;
  for (size_t k = 0; k < START_PENALTIES.size() && !optimal() && !clock_.expired(); ++k) {
    detail::LocalSearch& other =
        *others.emplace_back(std::make_unique<detail::LocalSearch>(inst_, cand_, params_, rng_, clock_));
    other.set_tour(detail::construct_tour(inst_, cand_, rng_, 0.0, START_PENALTIES[k]));
    log("Start " + std::to_string(k + 2) + " from another greedy tour: cost = " + std::to_string(other.cost()));
    trials_of_start(other, static_cast<int>(k) + 2);
    if (other.cost() < winner->cost()) winner = &other;
  }
  if (!optimal() && !clock_.expired()) trial_loop(*winner, clock_, run);
}

void TourSolve::polish_asymmetric(detail::LocalSearch& ls) {
  // Small asymmetric problems: their local optima are deep (the better tour often shares few
  // arcs with the one found), so the descent goes on with a bounded number of kicks, each kept
  // when not worse, before the trials proper. The work bound keeps a solve to a few tenths of
  // a second; the kicks are not counted as trials.
  if (!(inst_.atsp && n_ <= POLISH_LIMIT && params_.deep_asymmetric_descent)) return;
  const int kicks = 10 * n_;
  const uint64_t ticks = POLISH_TICKS_PER_CITY * static_cast<uint64_t>(n_);
  const uint64_t start = ls.work();
  int k = 0;
  const uint64_t moved = ls.moved();
  for (; k < kicks && ls.work() - start < ticks && ls.moved() - moved < POLISH_MOVED_PER_TICK * ticks &&
         !clock_.expired();
       ++k)
    ls.trial();
  std::ostringstream s;
  s << "Asymmetric descent: " << k << " kicks, work = " << ls.work() - start << ", moved = " << ls.moved() - moved
    << ", time = " << elapsed() << " sec.";
  log(s.str());
}

void TourSolve::trial_loop(detail::LocalSearch& ls, const detail::Clock& until, RunState& run) {
  // Under a time limit the trials are timed in blocks: while the remaining ones would not fit
  // in the time left at full breadth, they run narrow (more, cheaper trials beat fewer wide
  // ones that the limit cuts short). Trials get cheaper as the tour improves, so with ample
  // time for the rest at the narrow pace a wide block is tried again. The first block runs
  // narrow: a wide one costs several seconds on clustered inputs of some thousand nodes
  // (pla7397), and a run that searches until the limit never has time for all its trials.
  const bool pace = params_.deadline && params_.max_breadth == 0 && !inst_.atsp;
  consider(ls, run, run.trials);
  int64_t run_best = ls.cost();
  const double slack = drift_ ? TRIAL_SLACK * static_cast<double>(ls.cost()) / inst_.N : 0.0;
  // Those runs also repair their kicks with deeper chains: about twice the work per trial,
  // and better tours for the same count (pcb3038: 0.044 -> 0.037 % mean over seeds 1-6).
  // Below DRIFT_NODES the trials already end near the optimum and the time would double.
  if (drift_) ls.set_deep_trials();
  double wide_seconds = 0, narrow_seconds = 0;  // per trial, as last measured
  bool narrow = pace;
  if (narrow) ls.set_narrow_trials(true);
  auto block_start = std::chrono::steady_clock::now();
  const int first = run.trials;
  for (int& trials = run.trials; trials < max_trials_; ++trials) {
    if (until.expired() || optimal()) break;
    if (pace && (trials - first) % TRIAL_BLOCK == 0 && trials > first) {
      const auto now = std::chrono::steady_clock::now();
      (narrow ? narrow_seconds : wide_seconds) = std::chrono::duration<double>(now - block_start).count() / TRIAL_BLOCK;
      block_start = now;
      const double left = seconds_left(*until.deadline);
      const double rest = max_trials_ - trials;  // max_trials may be INT_MAX: no integer products
      // Until a wide block has been timed, its trials are taken to cost WIDE_TRIAL_COST narrow ones.
      const double wide = wide_seconds > 0 ? wide_seconds : WIDE_TRIAL_COST * narrow_seconds;
      const bool want = rest * wide > left && !(narrow && 2 * rest * narrow_seconds < left);
      if (want != narrow) ls.set_narrow_trials(narrow = want);
    }
    const double share_left = static_cast<double>(max_trials_ - trials) / max_trials_;
    if (ls.trial(static_cast<int64_t>(slack * share_left + 0.5)) && ls.cost() < run_best) {
      run_best = ls.cost();
      consider(ls, run, trials + 1);  // trials counts those done before this one
    }
  }
}

void TourSolve::consider(const detail::LocalSearch& from, RunState& run, int trial) {
  std::vector<int> cities = to_cities(inst_, from.order());
  int64_t c = p_.tour_cost(cities);
  run.cost = std::min(run.cost, c);
  if (c < best_.cost) report(std::move(cities), c, trial);
}

void TourSolve::report(std::vector<int> tour, int64_t cost, int trial) {
  best_.tour = std::move(tour);
  best_.cost = cost;
  if (params_.on_improvement) params_.on_improvement(best_.tour, best_.cost);
  if (params_.on_run_improvement) params_.on_run_improvement(run_index_ + 1, trial, best_.cost);
}

TourResult solve_in_order(const Problem& p, const SearchParams& params) {
  check_problem(p);
  const int n = p.n;
  if (n == 0) return {};
  if (n > EXACT_LIMIT) return TourSolve(p, params).solve();
  TourResult best;
  best.tour = n <= 2 ? std::vector<int>(n) : solve_exact(p);
  for (int i = 0; i < n && n <= 2; ++i) best.tour[i] = i;
  best.cost = p.tour_cost(best.tour);
  if (params.on_improvement) params.on_improvement(best.tour, best.cost);
  return best;
}

}  // namespace

TourResult solve_tsp(const Problem& p, const SearchParams& params) {
  if (p.n < RENUMBER_NODES || !p.has_coordinates()) return solve_in_order(p, params);
  check_problem(p);
  // order[k]: the input node that becomes node k.
  const std::vector<int> order = detail::hilbert_order(p);
  Problem q;
  q.n = p.n;
  q.metric = p.metric;
  for (auto [from, to] : {std::pair{&p.x, &q.x}, std::pair{&p.y, &q.y}, std::pair{&p.z, &q.z}}) {
    if (from->empty()) continue;
    to->resize(from->size());
    for (int k = 0; k < p.n; ++k) (*to)[k] = (*from)[order[k]];
  }
  auto to_input = [&](const std::vector<int>& tour) {
    std::vector<int> out(tour.size());
    for (size_t k = 0; k < tour.size(); ++k) out[k] = order[tour[k]];
    return out;
  };
  SearchParams inner = params;
  if (!params.initial_tour.empty()) {
    std::vector<int> renumbered(p.n, 0);
    for (int k = 0; k < p.n; ++k) renumbered[order[k]] = k;
    for (int& v : inner.initial_tour)
      if (v >= 0 && v < p.n) v = renumbered[v];
  }
  if (params.on_improvement)
    inner.on_improvement = [&](const std::vector<int>& tour, int64_t cost) {
      params.on_improvement(to_input(tour), cost);
    };
  if (params.on_ascent)
    inner.on_ascent = [&](const std::vector<double>& pi, double bound) {
      std::vector<double> out(pi.size());
      for (size_t k = 0; k < pi.size(); ++k) out[order[k]] = pi[k];
      params.on_ascent(out, bound);
    };
  TourResult r = solve_in_order(q, inner);
  r.tour = to_input(r.tour);
  return r;
}

std::vector<std::vector<std::pair<int, int64_t>>> build_candidates(const Problem& p, const SearchParams& params) {
  check_problem(p);
  std::vector<std::vector<std::pair<int, int64_t>>> out(p.n);
  if (p.n < 2) return out;
  Instance inst = make_instance(p);
  detail::Clock clock{params.deadline, params.stop, params.cutoff};
  detail::Rng rng(params.seed);
  detail::Candidates cand = detail::make_candidates(inst, params, rng, clock, params.log);
  for (int i = 0; i < p.n; ++i) {
    // For an asymmetric problem: the exit of city i lists the cities to go to next.
    const int v = inst.atsp ? i + p.n : i;
    for (int k = cand.begin(v); k < cand.end(v); ++k) {
      int j = cand.node[k];
      if (inst.atsp) {
        if (j >= p.n || j == i) continue;
      }
      out[i].push_back({j, cand.value[k]});
    }
  }
  return out;
}

}  // namespace circuva::engine
