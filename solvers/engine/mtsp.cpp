// Multiple salesmen with one depot.
//
// Construction: a TSP tour through all points, cut into routes by dynamic programming over the
// tour order (route-first, cluster-second), with the size limits as hard bounds.
// Improvement: ruin and recreate (removal of nearby points or of route strings, then greedy
// insertion with occasional blinks; for the longest-route objective a quick 2-opt and Or-opt
// of the changed routes), record-to-record acceptance, and the engine's TSP search on
// every route that a promising move changed. Effort is counted in rounds, not seconds, so a run
// is reproducible for a seed; the deadline and stop flag only cut it short.
#include "solvers/engine/mtsp.hpp"
#include "solvers/engine/detail/internal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace circuva::engine {

namespace {

constexpr int64_t INF = std::numeric_limits<int64_t>::max() / 4;
// Weight of each route length relative to the next longer one in the longest-route objective's
// acceptance value.
constexpr double MINMAX_RANK_WEIGHT = 0.3;
// Up to this many customers the longest-route objective ranks all routes, polishes changed
// routes after every recreate and starts with a wider acceptance threshold.
constexpr int SMALL_MINMAX = 200;

using detail::Rng;

bool stopped(const SearchParams& sp) {
  if (sp.stop && sp.stop->load(std::memory_order_relaxed)) return true;
  return sp.deadline && std::chrono::steady_clock::now() >= *sp.deadline;
}

struct Solution {
  std::vector<std::vector<int>> routes;  // customers only; the depot is implicit at both ends
  std::vector<int64_t> cost;
};

class MtspSearch {
 public:
  MtspSearch(const Problem& p, int depot, int m, MtspObjective obj, MtspLimits lim, const SearchParams& sp)
      : P_(p), depot_(depot), m_(m), obj_(obj), lo_(lim.min_size), hi_(lim.max_size), sp_(sp), rng_(sp.seed) {
    symmetric_ = P_.is_symmetric();
    for (int v = 0; v < P_.n; ++v)
      if (v != depot_) customers_.push_back(v);
    C_ = static_cast<int>(customers_.size());
    if (obj_ == MtspObjective::MINMAX_SIZE) {
      // The least possible largest route is known in advance; within it, minimise the total.
      int balanced = (C_ + m_ - 1) / m_;
      hi_ = std::min(hi_, std::max(lo_, balanced));
    }
    sub_ = sp;
    sub_.on_improvement = nullptr;
    sub_.log = nullptr;
    sub_.runs = 1;
    sub_.deep_asymmetric_descent = false;  // many route solves: their own ruin and recreate diversifies
    // Whole-problem settings mean nothing to the route subproblems.
    sub_.optimum.reset();
    sub_.initial_tour.clear();
    sub_.popmusic_initial_tour = false;
    // Many small route searches: the cheaper 2- and 3-opt chains give the same routes in half
    // the time of k-opt steps (1,000 points, 20 vehicles).
    sub_.kopt_moves = false;
    // Route searches are many and small: Delaunay neighbours are cheap and good in the plane.
    sub_.candidate_type = P_.has_coordinates() && P_.is_planar() ? CandidateType::DELAUNAY : CandidateType::ALPHA;
    sub_.max_candidates = 5;
    if (P_.n <= DENSE_COSTS) {
      dist_.resize(static_cast<size_t>(P_.n) * P_.n);
      for (int a = 0; a < P_.n; ++a)
        for (int b = 0; b < P_.n; ++b) dist_[static_cast<size_t>(a) * P_.n + b] = a == b ? 0 : P_.cost(a, b);
    }
    build_neighbours();
  }

  MtspResult run() {
    Solution best;
    bool have_best = false;
    const int runs = std::max(1, sp_.runs);
    for (int r = 0; r < runs; ++r) {
      Solution s = construct(r);
      if (!have_best || better(s, best)) {
        best = s;
        have_best = true;
        report(best);
      }
      if (stopped(sp_)) break;
      improve(s, best);
      if (sp_.log) {
        MtspScore sc = score(best);
        // Shaped like a single tour's run line: Cost is the total length, as in the tour file.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.2f", seconds);
        sp_.log("Run " + std::to_string(r + 1) + ": Cost = " + std::to_string(sc.total) +
                ", Objective = " + std::to_string(sc.primary) + ", Rounds = " + std::to_string(rounds_done_) +
                ", Route searches = " + std::to_string(route_searches_) + ", Time = " + time + " sec.");
      }
      if (stopped(sp_)) break;
    }
    MtspResult out;
    for (int k = 0; k < m_; ++k) {
      std::vector<int> route{depot_};
      route.insert(route.end(), best.routes[k].begin(), best.routes[k].end());
      out.routes.push_back(std::move(route));
      out.route_costs.push_back(best.cost[k]);
    }
    return out;
  }

 private:
  // ---- costs and objective --------------------------------------------------------------------
  int64_t d(int a, int b) const {
    if (!dist_.empty()) return dist_[static_cast<size_t>(a) * P_.n + b];
    return a == b ? 0 : P_.cost(a, b);
  }

  int64_t route_cost(const std::vector<int>& r) const {
    if (r.empty()) return 0;
    int64_t c = d(depot_, r.front()) + d(r.back(), depot_);
    for (size_t i = 1; i < r.size(); ++i) c += d(r[i - 1], r[i]);
    return c;
  }

  MtspScore score(const Solution& s) const {
    MtspScore sc;
    for (int k = 0; k < m_; ++k) {
      sc.total += s.cost[k];
      if (obj_ == MtspObjective::MINMAX) sc.primary = std::max(sc.primary, s.cost[k]);
      if (obj_ == MtspObjective::MINMAX_SIZE)
        sc.primary = std::max<int64_t>(sc.primary, static_cast<int64_t>(s.routes[k].size()));
    }
    if (obj_ == MtspObjective::MINSUM) sc.primary = sc.total;
    return sc;
  }
  bool better(const Solution& a, const Solution& b) const { return score(a) < score(b); }

  // Scalar used for acceptance: the total, or for the longest-route objective the route lengths
  // ranked.
  double search_value(const Solution& s) const {
    MtspScore sc = score(s);
    if (obj_ == MtspObjective::MINMAX && C_ > SMALL_MINMAX)
      return static_cast<double>(sc.primary) + 0.02 * static_cast<double>(sc.total) / m_;
    if (obj_ == MtspObjective::MINMAX) {
      // The route lengths in falling order, each weighted less than the one before: shortening
      // the second-longest route is progress too (it makes room for the longest one to shed
      // stops), where the longest alone leaves wide plateaus. Small problems only: with many
      // long routes the total does better as the tie-breaker.
      std::vector<int64_t> c = s.cost;
      std::sort(c.begin(), c.end(), std::greater<>());
      double v = 0, w = 1;
      for (int64_t x : c) v += w * static_cast<double>(x), w *= MINMAX_RANK_WEIGHT;
      return v;
    }
    return static_cast<double>(sc.total);
  }

  void report(const Solution& s) {
    if (!sp_.on_improvement) return;
    std::vector<int> tour;
    int64_t total = 0;
    for (int k = 0; k < m_; ++k) {
      tour.push_back(depot_);
      tour.insert(tour.end(), s.routes[k].begin(), s.routes[k].end());
      total += s.cost[k];
    }
    sp_.on_improvement(tour, total);
  }

  // ---- neighbours -----------------------------------------------------------------------------
  int64_t closeness(int a, int b) const { return symmetric_ ? d(a, b) : d(a, b) + d(b, a); }
  void build_neighbours() {
    const int K = std::min(C_ - 1, 30);
    neigh_.assign(P_.n, {});
    if (K <= 0) return;
    if (C_ > 3000 && P_.has_coordinates()) {
      grid_neighbours(K);
      return;
    }
    std::vector<std::pair<int64_t, int>> tmp;
    for (int v : customers_) {
      tmp.clear();
      for (int u : customers_)
        if (u != v) tmp.push_back({closeness(v, u), u});
      std::partial_sort(tmp.begin(), tmp.begin() + K, tmp.end());
      for (int k = 0; k < K; ++k) neigh_[v].push_back(tmp[k].second);
    }
  }

  // Nearest points by planar coordinates through a bucket grid, so that large problems need no
  // quadratic scan; rings of cells are searched until K points are certainly found.
  void grid_neighbours(int K) {
    double x0 = P_.x[customers_[0]], x1 = x0, y0 = P_.y[customers_[0]], y1 = y0;
    for (int v : customers_) {
      x0 = std::min(x0, P_.x[v]), x1 = std::max(x1, P_.x[v]);
      y0 = std::min(y0, P_.y[v]), y1 = std::max(y1, P_.y[v]);
    }
    const int g = std::max(1, static_cast<int>(std::sqrt(C_ / 2.0)));
    const double cw = std::max((x1 - x0) / g, 1e-12), ch = std::max((y1 - y0) / g, 1e-12);
    auto cell_x = [&](double x) { return std::clamp(static_cast<int>((x - x0) / cw), 0, g - 1); };
    auto cell_y = [&](double y) { return std::clamp(static_cast<int>((y - y0) / ch), 0, g - 1); };
    std::vector<std::vector<int>> cells(static_cast<size_t>(g) * g);
    for (int v : customers_) cells[static_cast<size_t>(cell_y(P_.y[v])) * g + cell_x(P_.x[v])].push_back(v);
    std::vector<std::pair<double, int>> tmp;
    for (int v : customers_) {
      const int cx = cell_x(P_.x[v]), cy = cell_y(P_.y[v]);
      tmp.clear();
      for (int ring = 0; ring <= g; ++ring) {
        for (int yy = cy - ring; yy <= cy + ring; ++yy) {
          for (int xx = cx - ring; xx <= cx + ring; ++xx) {
            if (yy < 0 || xx < 0 || yy >= g || xx >= g) continue;
            if (std::max(std::abs(yy - cy), std::abs(xx - cx)) != ring) continue;
            for (int u : cells[static_cast<size_t>(yy) * g + xx]) {
              if (u == v) continue;
              double dx = P_.x[u] - P_.x[v], dy = P_.y[u] - P_.y[v];
              tmp.push_back({dx * dx + dy * dy, u});
            }
          }
        }
        // Points outside the searched square are at least ring * cell size away.
        if (static_cast<int>(tmp.size()) >= K) {
          std::nth_element(tmp.begin(), tmp.begin() + (K - 1), tmp.end());
          const double reach = ring * std::min(cw, ch);
          if (tmp[K - 1].first <= reach * reach) break;
        }
      }
      const int k = std::min<int>(K, static_cast<int>(tmp.size()));
      std::partial_sort(tmp.begin(), tmp.begin() + k, tmp.end());
      for (int i = 0; i < k; ++i) neigh_[v].push_back(tmp[i].second);
    }
  }

  // ---- construction ---------------------------------------------------------------------------
  Solution construct(int run) {
    SearchParams gp = sub_;
    gp.seed = sp_.seed + 7919ULL * run;
    // The routes are reworked afterwards; a moderate effort on the whole tour is enough.
    gp.max_trials = std::min({P_.n, 100, sp_.max_trials > 0 ? sp_.max_trials : 100});
    TourResult t = solve_tsp(P_, gp);
    // Customer order along the tour, starting after the depot.
    std::vector<int> order;
    auto it = std::find(t.tour.begin(), t.tour.end(), depot_);
    size_t start = it == t.tour.end() ? 0 : static_cast<size_t>(it - t.tour.begin());
    for (size_t k = 1; k <= t.tour.size(); ++k) {
      int v = t.tour[(start + k) % t.tour.size()];
      if (v != depot_) order.push_back(v);
    }
    if (static_cast<int>(order.size()) != C_) order = customers_;  // defensive: never lose a point

    // Cutting anywhere in the cycle, not only at the depot, gives different splits; try a few.
    Solution best;
    bool have = false;
    const double work = std::min(static_cast<double>(m_) * C_ * std::max(1, hi_ - lo_ + 1), 3e7);
    const int rotations = std::clamp(static_cast<int>(5e7 / std::max(1.0, work)), 1, std::min(C_, 24));
    for (int r = 0; r < rotations && (r == 0 || !stopped(sp_)); ++r) {
      int shift = static_cast<int>(static_cast<int64_t>(r) * C_ / rotations);
      std::vector<int> rot(order.begin() + shift, order.end());
      rot.insert(rot.end(), order.begin(), order.begin() + shift);
      Solution s = split(rot);
      if (!have || better(s, best)) best = std::move(s), have = true;
    }
    return best;
  }

  // Optimal cut of a fixed customer order into m consecutive routes with sizes in [lo, hi]:
  // minimal total (MINSUM, MINMAX_SIZE) or minimal longest route, then total (MINMAX).
  Solution split(const std::vector<int>& seq) {
    const int C = C_;
    // Sizes tried per route: all of [lo, hi] when affordable, else a window around the balanced
    // size (still feasible, since it holds both floor and ceil of C / m); the search can grow
    // routes beyond it later.
    int wlo = lo_, whi = hi_;
    const int64_t width = std::max<int64_t>(2, static_cast<int64_t>(3e7) / (static_cast<int64_t>(m_) * std::max(1, C)));
    if (whi - wlo + 1 > width) {
      const int bal_lo = C / m_, bal_hi = (C + m_ - 1) / m_;
      wlo = std::max<int>(lo_, bal_lo - static_cast<int>(width / 2));
      whi = std::min<int>(hi_, std::max<int>(bal_hi, wlo + static_cast<int>(width) - 1));
    }
    std::vector<int64_t> to_depot(C), from_depot(C);
    for (int i = 0; i < C; ++i) from_depot[i] = d(depot_, seq[i]), to_depot[i] = d(seq[i], depot_);
    std::vector<int64_t> pre(C + 1, 0);  // pre[i]: path cost seq[0] .. seq[i-1]
    for (int i = 1; i < C; ++i) pre[i + 1] = pre[i] + d(seq[i - 1], seq[i]);
    auto seg = [&](int j, int i) -> int64_t {  // customers j..i-1
      if (i == j) return 0;
      return from_depot[j] + (pre[i] - pre[j + 1]) + to_depot[i - 1];
    };
    struct V {
      int64_t a = INF, b = INF;
    };  // (primary, total)
    auto less = [](const V& x, const V& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; };
    std::vector<std::vector<V>> dp(m_ + 1, std::vector<V>(C + 1));
    std::vector<std::vector<int>> from(m_ + 1, std::vector<int>(C + 1, -1));
    dp[0][0] = {0, 0};
    for (int k = 1; k <= m_; ++k) {
      for (int i = 0; i <= C; ++i) {
        int jlo = std::max(0, i - whi), jhi = i - wlo;
        for (int j = jlo; j <= jhi; ++j) {
          const V& prev = dp[k - 1][j];
          if (prev.a >= INF) continue;
          int64_t c = seg(j, i);
          V cand = obj_ == MtspObjective::MINMAX ? V{std::max(prev.a, c), prev.b + c} : V{prev.b + c, prev.b + c};
          if (less(cand, dp[k][i])) dp[k][i] = cand, from[k][i] = j;
        }
      }
    }
    Solution s;
    s.routes.assign(m_, {});
    int i = C;
    for (int k = m_; k >= 1; --k) {
      int j = from[k][i];
      if (j < 0) j = i;  // cannot happen for feasible limits; keeps the cut well-formed
      s.routes[k - 1].assign(seq.begin() + j, seq.begin() + i);
      i = j;
    }
    if (i != 0) {  // defensive: any uncut prefix goes to the first route
      s.routes[0].insert(s.routes[0].begin(), seq.begin(), seq.begin() + i);
    }
    for (int k = 0; k < m_; ++k) s.cost.push_back(route_cost(s.routes[k]));
    return s;
  }

  // ---- route order through the engine ---------------------------------------------------------
  // Best order of one route's customers (the depot fixed at both ends); cached by customer set.
  // `deep`: a longer search that ignores the cache (the last pass over the best solution).
  void optimise_route(Solution& s, int k, bool deep = false) {
    std::vector<int>& r = s.routes[k];
    const int len = static_cast<int>(r.size());
    if (len <= 1) return;
    if (len <= 3) {  // all orders
      std::vector<int> p = r, bestp = r;
      std::sort(p.begin(), p.end());
      int64_t bc = route_cost(r);
      do {
        int64_t c = route_cost(p);
        if (c < bc) bc = c, bestp = p;
      } while (std::next_permutation(p.begin(), p.end()));
      r = bestp;
      s.cost[k] = bc;
      return;
    }
    std::vector<int> key = r;
    std::sort(key.begin(), key.end());
    uint64_t h = 1469598103934665603ULL;
    for (int v : key) h = (h ^ static_cast<uint64_t>(v)) * 1099511628211ULL;
    auto found = cache_.find(h);
    if (!deep && found != cache_.end() && found->second.first == key) {
      const std::vector<int>& cached = found->second.second;
      int64_t c = route_cost(cached);
      if (c < s.cost[k]) r = cached, s.cost[k] = c;
      return;
    }
    Problem q;
    q.n = len + 1;
    q.metric = P_.metric;
    std::vector<int> ids{depot_};
    ids.insert(ids.end(), r.begin(), r.end());
    if (P_.has_coordinates()) {
      for (int v : ids) {
        q.x.push_back(P_.x[v]);
        q.y.push_back(P_.y[v]);
        if (!P_.z.empty()) q.z.push_back(P_.z[v]);
      }
    } else {
      q.matrix.resize(static_cast<size_t>(q.n) * q.n);
      for (int a = 0; a < q.n; ++a)
        for (int b = 0; b < q.n; ++b) q.matrix[static_cast<size_t>(a) * q.n + b] = a == b ? 0 : P_.cost(ids[a], ids[b]);
    }
    SearchParams rp = sub_;
    rp.max_trials = std::min(q.n, deep ? 50 : q.n > 200 ? 2 : route_trials_);
    rp.seed = rng_.next() | 1;
    ++route_searches_;
    TourResult t = solve_tsp(q, rp);
    std::vector<int> order;
    if (static_cast<int>(t.tour.size()) == q.n) {
      size_t at = static_cast<size_t>(std::find(t.tour.begin(), t.tour.end(), 0) - t.tour.begin());
      for (int step = 1; step < q.n; ++step) order.push_back(ids[t.tour[(at + step) % q.n]]);
    }
    if (static_cast<int>(order.size()) != len) return;
    int64_t c = route_cost(order);
    if (cache_.size() > 50000) cache_.clear();
    if (c < s.cost[k]) {
      r = order;
      s.cost[k] = c;
      cache_[h] = {key, order};
    } else {
      cache_[h] = {key, r};
    }
  }

  // ---- quick route repair ----------------------------------------------------------------------
  // First-improvement 2-opt (symmetric costs only) and moves of strings of up to three stops to
  // another place in the same route, until neither gains. Insertion leaves routes a little out of
  // order; judged that way, a move that is good once the route is ordered looks worse than it is,
  // and the longest-route objective stalls on such plateaus.
  void polish_route(Solution& s, int k) {
    std::vector<int>& r = s.routes[k];
    const int len = static_cast<int>(r.size());
    if (len < 3 || len > POLISH_MAX_STOPS) return;
    auto at = [&](int i) { return i < 0 || i >= len ? depot_ : r[i]; };
    int64_t saved = 0;
    for (bool improved = true; improved;) {
      improved = false;
      if (symmetric_) {
        for (int i = 0; i < len - 1; ++i) {
          const int a = at(i - 1), b = r[i];
          for (int j = i + 1; j < len; ++j) {
            const int c = r[j], e = at(j + 1);
            const int64_t g = d(a, b) + d(c, e) - d(a, c) - d(b, e);
            if (g > 0) {
              std::reverse(r.begin() + i, r.begin() + j + 1);
              saved += g;
              improved = true;
              break;
            }
          }
          if (improved) break;
        }
        if (improved) continue;
      }
      for (int seg = 1; seg <= 3 && !improved; ++seg) {
        for (int i = 0; i + seg <= len && !improved; ++i) {
          const int first = r[i], last = r[i + seg - 1], p = at(i - 1), q = at(i + seg);
          const int64_t cut = d(p, first) + d(last, q) - d(p, q);
          // Places between the stops j-1 and j of the route without the string.
          for (int j = 0; j <= len; ++j) {
            if (j >= i && j <= i + seg) continue;
            const int a = at(j - 1), b = at(j);
            const int64_t fwd = d(a, first) + d(last, b) - d(a, b);
            const int64_t rev = symmetric_ ? d(a, last) + d(first, b) - d(a, b) : INF;
            const bool turn = rev < fwd;
            const int64_t g = cut - (turn ? rev : fwd);
            if (g <= 0) continue;
            std::vector<int> str(r.begin() + i, r.begin() + i + seg);
            if (turn) std::reverse(str.begin(), str.end());
            r.erase(r.begin() + i, r.begin() + i + seg);
            const int dest = j > i ? j - seg : j;
            r.insert(r.begin() + dest, str.begin(), str.end());
            saved += g;
            improved = true;
            break;
          }
        }
      }
    }
    s.cost[k] -= saved;
  }

  // ---- ruin and recreate ----------------------------------------------------------------------
  void locate(const Solution& s) {
    route_of_.assign(P_.n, -1);
    pos_of_.assign(P_.n, -1);
    for (int k = 0; k < m_; ++k) relocate_positions(s, k, 0);
  }
  void relocate_positions(const Solution& s, int k, int from) {
    const auto& r = s.routes[k];
    for (int i = from; i < static_cast<int>(r.size()); ++i) route_of_[r[i]] = k, pos_of_[r[i]] = i;
  }

  // Removes points near a random seed: whole strings from the routes they lie on (which moves
  // tails between routes) or single points. Returns the removed points.
  std::vector<int> ruin(Solution& s, std::vector<char>& touched) {
    locate(s);
    const int max_q = std::min(C_, std::max(4, std::min(40, C_ / 5 + 3)));
    const int q = rng_.between(std::min(C_, 2), max_q);
    std::vector<int> removed;
    int seed = customers_[rng_.pick(C_)];
    if (obj_ == MtspObjective::MINMAX && rng_.pick(2) == 0) {
      // Half the time start at the longest route: only moves that touch it lower the objective.
      int longest = static_cast<int>(std::max_element(s.cost.begin(), s.cost.end()) - s.cost.begin());
      if (!s.routes[longest].empty()) seed = s.routes[longest][rng_.pick(static_cast<int>(s.routes[longest].size()))];
    }
    std::vector<int> around{seed};
    around.insert(around.end(), neigh_[seed].begin(), neigh_[seed].end());
    const bool strings = rng_.unit() < 0.6;
    for (int u : around) {
      if (static_cast<int>(removed.size()) >= q) break;
      int k = route_of_[u];
      if (k < 0) continue;  // already removed
      if (strings) {
        if (touched[k]) continue;
        const auto& r = s.routes[k];
        int len = static_cast<int>(r.size());
        int want = std::min(len, rng_.between(1, std::max(1, std::min(q - static_cast<int>(removed.size()), 12))));
        int p = pos_of_[u];
        int first = std::clamp(p - rng_.pick(want), 0, len - want);
        for (int i = first; i < first + want; ++i) route_of_[r[i]] = -1, removed.push_back(r[i]);
      } else {
        route_of_[u] = -1;
        removed.push_back(u);
      }
      touched[k] = 1;
    }
    for (int k = 0; k < m_; ++k) {
      if (!touched[k]) continue;
      auto& r = s.routes[k];
      r.erase(std::remove_if(r.begin(), r.end(), [&](int v) { return route_of_[v] < 0; }), r.end());
      s.cost[k] = route_cost(r);
      relocate_positions(s, k, 0);
    }
    return removed;
  }

  void recreate(Solution& s, std::vector<int>& pending, std::vector<char>& touched) {
    order_pending(pending);
    // Small problems try every place; larger ones only the places next to a point's nearest
    // neighbours and at both ends of every route.
    const bool every_place = C_ <= 120;
    int deficit = 0;
    for (int k = 0; k < m_; ++k) deficit += std::max(0, lo_ - static_cast<int>(s.routes[k].size()));
    int left = static_cast<int>(pending.size());
    for (int v : pending) {
      // Feasibility first: when only as many points are left as routes still need, they go there.
      const Place at = best_place(s, v, left <= deficit, every_place);
      auto& r = s.routes[at.route];
      if (static_cast<int>(r.size()) < lo_) --deficit;
      r.insert(r.begin() + at.pos, v);
      s.cost[at.route] += at.delta;
      relocate_positions(s, at.route, at.pos);
      touched[at.route] = 1;
      --left;
    }
  }

  // The order in which recreate puts the removed points back, drawn at random.
  void order_pending(std::vector<int>& pending) {
    switch (rng_.pick(3)) {
      case 0:
        for (int i = static_cast<int>(pending.size()) - 1; i > 0; --i) std::swap(pending[i], pending[rng_.pick(i + 1)]);
        break;
      case 1:  // far points first: they have the fewest good places
        std::sort(pending.begin(), pending.end(),
                  [&](int a, int b) { return closeness(depot_, a) > closeness(depot_, b); });
        break;
      default:
        std::sort(pending.begin(), pending.end(),
                  [&](int a, int b) { return closeness(depot_, a) < closeness(depot_, b); });
        break;
    }
  }

  struct Place {
    int route, pos;
    int64_t delta;  // the route's cost change
  };

  // The best place for point v by the objective (a few places blink, for variety), in a route
  // below its size limit (below its minimum when must_fill).
  Place best_place(const Solution& s, int v, bool must_fill, bool every_place) {
    int64_t top1 = -1, top2 = -1;
    int topk = -1;
    int64_t total = 0;
    for (int k = 0; k < m_; ++k) {
      total += s.cost[k];
      if (s.cost[k] > top1)
        top2 = top1, top1 = s.cost[k], topk = k;
      else if (s.cost[k] > top2)
        top2 = s.cost[k];
    }
    double best_val = std::numeric_limits<double>::infinity();
    int bk = -1, bp = -1;
    int64_t bdelta = 0;
    auto allowed = [&](int k) {
      const int len = static_cast<int>(s.routes[k].size());
      return len < hi_ && (!must_fill || len < lo_);
    };
    auto consider = [&](int k, int p) {
      const auto& r = s.routes[k];
      const int len = static_cast<int>(r.size());
      if (len > 0 && rng_.pick(100) == 0) return;  // blink
      int a = p == 0 ? depot_ : r[p - 1];
      int b = p == len ? depot_ : r[p];
      int64_t delta = d(a, v) + d(v, b) - d(a, b);
      double val;
      if (obj_ == MtspObjective::MINMAX) {
        const int64_t other_max = k == topk ? std::max<int64_t>(top2, 0) : top1;
        val = static_cast<double>(std::max(other_max, s.cost[k] + delta)) +
              0.02 * static_cast<double>(total + delta) / m_;
      } else {
        val = static_cast<double>(delta);
      }
      if (val < best_val) best_val = val, bk = k, bp = p, bdelta = delta;
    };
    for (int k = 0; k < m_; ++k) {
      if (!allowed(k)) continue;
      const int len = static_cast<int>(s.routes[k].size());
      if (every_place) {
        for (int p = 0; p <= len; ++p) consider(k, p);
      } else {
        consider(k, 0);
        if (len > 0) consider(k, len);
      }
    }
    if (!every_place) {
      for (int u : neigh_[v]) {
        int k = route_of_[u];
        if (k < 0 || !allowed(k)) continue;
        consider(k, pos_of_[u]);
        consider(k, pos_of_[u] + 1);
      }
    }
    if (bk < 0) {  // every place blinked: take the first allowed route's end
      for (int k = 0; k < m_ && bk < 0; ++k) {
        if (!allowed(k)) continue;
        int len = static_cast<int>(s.routes[k].size());
        bk = k, bp = len;
        int a = len == 0 ? depot_ : s.routes[k].back();
        bdelta = d(a, v) + d(v, depot_) - d(a, depot_);
      }
    }
    return {bk, bp, bdelta};
  }

  void improve(Solution cur, Solution& best) {
    // Fewer rounds where there is little to try (a handful of points) or each round is dear.
    // The longest-route objective moves between plateaus slowly: small problems get twice the
    // rounds (eil51 with 3 salesmen: about 1 s instead of 0.4 s).
    const double most = obj_ == MtspObjective::MINMAX ? 60000.0 : 30000.0;
    const double base = std::min(std::clamp(1.0e7 / std::max(1, C_), 2000.0, most), 1000.0 + 2000.0 * C_);
    const int64_t rounds = std::max<int64_t>(static_cast<int64_t>(base), sp_.max_trials);
    double cur_val = search_value(cur);
    // Start threshold, relative. The longest-route objective has wide plateaus and needs more
    // room to move between them, most on small problems with few routes.
    const double t0 = obj_ != MtspObjective::MINMAX ? 0.01 : C_ <= SMALL_MINMAX ? 0.06 : 0.03;
    // The engine's route search costs far more than a ruin-and-recreate round. It runs in
    // passes over the routes changed since their last search, within a budget counted in
    // route nodes (deterministic, unlike a time budget); the best solution gets a last pass.
    std::vector<char> dirty(m_, 1);
    const int passes = 40;
    const int64_t period = std::max<int64_t>(50, rounds / passes);
    const double per_pass = (std::min(20.0 * C_, 40000.0 + 4.0 * C_) + 2000.0) / passes;
    double allowance = per_pass;
    for (int64_t it = 0; it < rounds; ++it) {
      if ((it & 7) == 0 && stopped(sp_)) return;
      ++rounds_done_;
      const double threshold = t0 * (1.0 - static_cast<double>(it) / rounds);
      Solution cand = cur;
      std::vector<char> touched(m_, 0);
      std::vector<int> pending = ruin(cand, touched);
      recreate(cand, pending, touched);
      if (obj_ == MtspObjective::MINMAX && C_ <= SMALL_MINMAX)
        for (int k = 0; k < m_; ++k)
          if (touched[k]) polish_route(cand, k);
      double val = search_value(cand);
      const double best_val = search_value(best);
      // A candidate that already beats the best gets its changed routes searched at once, while
      // the budget lasts: ordering them may be what makes it the new best.
      bool ordered = false;
      if (val < best_val && allowance > 0) {
        for (int k = 0; k < m_; ++k)
          if (touched[k]) {
            allowance -= static_cast<double>(cand.routes[k].size() + 1);
            optimise_route(cand, k);
          }
        val = search_value(cand);
        ordered = true;
      }
      if (val < cur_val || val <= best_val + threshold * std::fabs(best_val)) {
        cur = std::move(cand);
        cur_val = val;
        for (int k = 0; k < m_; ++k)
          if (touched[k]) dirty[k] = !ordered;
      }
      if (it % period == period - 1) {
        allowance += per_pass;
        std::vector<int> order;
        for (int k = 0; k < m_; ++k)
          if (dirty[k]) order.push_back(k);
        std::sort(order.begin(), order.end(),
                  [&](int a, int b) { return cur.routes[a].size() < cur.routes[b].size(); });
        for (int k : order) {
          const double units = static_cast<double>(cur.routes[k].size() + 1);
          if (units > allowance) break;
          allowance -= units;
          optimise_route(cur, k);
          dirty[k] = 0;
        }
        cur_val = search_value(cur);
      }
      if (better(cur, best)) {
        best = cur;
        report(best);
      }
    }
    if (stopped(sp_)) return;
    Solution last = best;
    for (int k = 0; k < m_; ++k) optimise_route(last, k, true);
    if (better(last, best)) {
      best = std::move(last);
      report(best);
    }
  }

  const Problem& P_;
  int depot_, m_;
  MtspObjective obj_;
  int lo_, hi_;
  SearchParams sp_, sub_;
  Rng rng_;
  int C_ = 0;
  int route_trials_ = 5;
  // Routes are polished after every recreate while that stays cheap beside a round.
  static constexpr int POLISH_MAX_STOPS = 60;
  int64_t rounds_done_ = 0, route_searches_ = 0;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool symmetric_ = true;
  std::vector<int> customers_;
  // Up to this many nodes the costs are kept in a matrix: a round evaluates thousands of them.
  static constexpr int DENSE_COSTS = 400;
  std::vector<int64_t> dist_;
  std::vector<std::vector<int>> neigh_;
  std::vector<int> route_of_, pos_of_;
  std::unordered_map<uint64_t, std::pair<std::vector<int>, std::vector<int>>> cache_;
};

}  // namespace

MtspLimits mtsp_limits(int n, int salesmen, int min_size, int max_size) {
  (void)salesmen;
  MtspLimits l;
  const int customers = std::max(0, n - 1);
  l.min_size = min_size < 0 ? 1 : min_size;
  l.max_size = max_size < 0 ? customers : std::min(max_size, customers);
  return l;
}

std::string mtsp_infeasibility(int n, int depot, int salesmen, int min_size, int max_size) {
  const int customers = n - 1;
  if (n < 2) return "an mTSP needs at least 2 nodes";
  if (depot < 0 || depot >= n) return "depot " + std::to_string(depot + 1) + " is not a node";
  if (salesmen < 1) return "SALESMEN must be at least 1";
  if (min_size >= 0 && max_size >= 0 && min_size > max_size)
    return "MTSP_MIN_SIZE (" + std::to_string(min_size) + ") is greater than MTSP_MAX_SIZE (" +
           std::to_string(max_size) + ")";
  MtspLimits l = mtsp_limits(n, salesmen, min_size, max_size);
  if (static_cast<int64_t>(salesmen) * l.min_size > customers) {
    if (min_size < 0 && salesmen > customers)
      return "more salesmen (" + std::to_string(salesmen) + ") than points besides the depot (" +
             std::to_string(customers) + ")";
    return "SALESMEN (" + std::to_string(salesmen) + ") x MTSP_MIN_SIZE (" + std::to_string(l.min_size) +
           ") exceeds the " + std::to_string(customers) + " points besides the depot";
  }
  if (static_cast<int64_t>(salesmen) * l.max_size < customers)
    return "SALESMEN (" + std::to_string(salesmen) + ") x MTSP_MAX_SIZE (" + std::to_string(l.max_size) +
           ") cannot serve the " + std::to_string(customers) + " points besides the depot";
  return {};
}

MtspScore mtsp_score(const Problem& p, const MtspResult& r, MtspObjective obj) {
  MtspScore sc;
  for (size_t k = 0; k < r.routes.size(); ++k) {
    int64_t c = r.routes[k].size() < 2 ? 0 : p.tour_cost(r.routes[k]);
    sc.total += c;
    if (obj == MtspObjective::MINMAX) sc.primary = std::max(sc.primary, c);
    if (obj == MtspObjective::MINMAX_SIZE)
      sc.primary = std::max<int64_t>(sc.primary, static_cast<int64_t>(r.routes[k].size()) - 1);
  }
  if (obj == MtspObjective::MINSUM) sc.primary = sc.total;
  return sc;
}

MtspResult solve_mtsp(const Problem& p, int depot, int salesmen, MtspObjective obj, int min_size, int max_size,
                      const SearchParams& sp) {
  std::string why = mtsp_infeasibility(p.n, depot, salesmen, min_size, max_size);
  if (!why.empty()) throw MtspInfeasible(why);
  MtspSearch search(p, depot, salesmen, obj, mtsp_limits(p.n, salesmen, min_size, max_size), sp);
  return search.run();
}

}  // namespace circuva::engine
