// The trial/run loop: candidate sets, construction, local search, kicked trials, best tour kept.
#include "solvers/engine/solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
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
  if (p.metric == Metric::Explicit) {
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
  if (p.metric == Metric::Geo) {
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
        if (c < dp[static_cast<size_t>(t) * n + k]) dp[static_cast<size_t>(t) * n + k] = c, par[static_cast<size_t>(t) * n + k] = j;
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

// Asymmetric problems up to this size get kicks after the first descent: at most 10 n and
// POLISH_WORK / n^2 of them, and no more once they have cost POLISH_TICKS units of search work
// (about 0.1 to 0.8 s on TSPLIB's ATSP instances; the work count keeps it deterministic).
constexpr int POLISH_LIMIT = 300;
constexpr int64_t POLISH_WORK = 4'000'000;
constexpr uint64_t POLISH_TICKS = 1'000'000;

}  // namespace

TourResult solve_tsp(const Problem& p, const SearchParams& params) {
  check_problem(p);
  TourResult best;
  const int n = p.n;
  auto report = [&](std::vector<int> tour, int64_t cost) {
    best.tour = std::move(tour);
    best.cost = cost;
    if (params.on_improvement) params.on_improvement(best.tour, best.cost);
  };
  if (n == 0) return best;
  if (n <= EXACT_LIMIT) {
    std::vector<int> t = n <= 2 ? std::vector<int>(n) : solve_exact(p);
    for (int i = 0; i < n && n <= 2; ++i) t[i] = i;
    report(t, p.tour_cost(t));
    return best;
  }
  const auto t_start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count(); };
  auto log = [&](const std::string& s) {
    if (params.log) params.log(s);
  };
  Instance inst = make_instance(p);
  detail::Clock clock{params.deadline, params.stop};
  detail::Rng rng(params.seed);
  detail::Candidates cand = detail::make_candidates(inst, params, rng, clock, params.log);
  {
    std::ostringstream s;
    s << "Candidates: " << cand.node.size() << " edges for " << inst.N << " nodes, time = " << elapsed() << " sec.";
    log(s.str());
  }
  const int max_trials = params.max_trials > 0 ? params.max_trials : n;
  const int runs = std::max(1, params.runs);
  for (int run = 0; run < runs; ++run) {
    if (run > 0 && clock.expired()) break;
    detail::LocalSearch ls(inst, cand, params, rng, clock);
    ls.set_tour(detail::construct_tour(inst, cand, rng, run == 0 ? 0.0 : 0.3));
    if (best.tour.empty()) report(to_cities(inst, ls.order()), p.tour_cost(to_cities(inst, ls.order())));
    ls.optimize_all();
    // Small asymmetric problems: their local optima are deep (the better tour often shares few
    // arcs with the one found), so the descent goes on with a bounded number of kicks, each kept
    // when not worse, before the trials proper. The work bound keeps a solve to a few tenths of
    // a second; the kicks are not counted as trials.
    if (inst.atsp && n <= POLISH_LIMIT && params.deep_asymmetric_descent) {
      const int64_t nn = static_cast<int64_t>(n) * n;
      const int kicks = static_cast<int>(std::min<int64_t>(10LL * n, POLISH_WORK / nn));
      const uint64_t start = ls.work();
      int k = 0;
      for (; k < kicks && ls.work() - start < POLISH_TICKS && !clock.expired(); ++k) ls.trial();
      std::ostringstream s;
      s << "Asymmetric descent: " << k << " kicks, work = " << ls.work() - start << ", time = " << elapsed()
        << " sec.";
      log(s.str());
    }
    auto consider = [&] {
      std::vector<int> cities = to_cities(inst, ls.order());
      int64_t c = p.tour_cost(cities);
      if (c < best.cost) report(std::move(cities), c);
    };
    consider();
    int64_t run_best = ls.cost();
    int trials = 1;
    for (; trials < max_trials; ++trials) {
      if (clock.expired()) break;
      if (ls.trial() && ls.cost() < run_best) {
        run_best = ls.cost();
        consider();
      }
    }
    std::ostringstream s;
    s << "Run " << run + 1 << ": Cost = " << p.tour_cost(to_cities(inst, ls.order())) << ", Trials = " << trials
      << ", Time = " << elapsed() << " sec.";
    log(s.str());
  }
  return best;
}

std::vector<std::vector<std::pair<int, int64_t>>> build_candidates(const Problem& p, const SearchParams& params) {
  check_problem(p);
  std::vector<std::vector<std::pair<int, int64_t>>> out(p.n);
  if (p.n < 2) return out;
  Instance inst = make_instance(p);
  detail::Clock clock{params.deadline, params.stop};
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
