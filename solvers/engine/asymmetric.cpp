// Moves of the city tour of an asymmetric problem that its 2n-node symmetric transform reaches
// only through many chain steps: segment insertion, path reversal and the exact double bridge.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// Up to this many cities the asymmetric descent also tries every double bridge of the city tour.
constexpr int EXACT_DOUBLE_BRIDGE = 100;

bool LocalSearch::city_double_bridge() {
  const int n = inst_.n;
  // Quartic: the first descent only; after a kick the chains and or_opt repair locally.
  if (n < 8 || n > EXACT_DOUBLE_BRIDGE || !cities_.full_pass || !load_cities()) return false;
  auto c = [&](int a, int b) { return inst_.p->cost(a, b); };
  const std::vector<int>& o = cities_.order;
  // Arcs leaving positions i < j < k < l are cut; A B C D becomes A D C B (no path turns).
  for (int i = 0; i < n - 3; ++i) {
    if ((++ticks_ & 63) == 0 && clock_.expired()) {
      stopped_ = true;
      return false;
    }
    const int a1 = o[i], b1 = o[i + 1];
    const int64_t ci = c(a1, b1);
    for (int j = i + 1; j < n - 2; ++j) {
      const int b2 = o[j], c1 = o[j + 1];
      const int64_t cij = ci + c(b2, c1);
      for (int k = j + 1; k < n - 1; ++k) {
        const int c2 = o[k], d1 = o[k + 1];
        const int64_t g3 = cij + c(c2, d1) - c(a1, d1) - c(c2, b1);
        for (int l = k + 1; l < n; ++l) {
          const int d2 = o[l], e = o[l + 1 == n ? 0 : l + 1];
          const int64_t gain = g3 + c(d2, e) - c(d2, c1) - c(b2, e);
          if (gain <= 0) continue;
          const int X = a1 + n, B1 = b1, B2 = b2 + n, C1 = c1, C2 = c2 + n, D1 = d1, D2 = d2 + n, E = e;
          two_opt(X, B1, D2, E);
          two_opt(X, D2, D1, C2);
          two_opt(D2, C2, C1, B2);
          two_opt(C2, B2, B1, E);
          cost_ -= gain;
          for (int v : {a1, b1, b2, c1, c2, d1, d2, e}) push(v), push(v + n);
          load_cities();
          return true;
        }
      }
    }
  }
  return false;
}

bool LocalSearch::load_cities() {
  const int n = inst_.n;
  const bool fwd = tour_.next(0) == n;
  cities_.order.clear();
  cities_.pos.assign(n, -1);
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (v >= n || cities_.pos[v] >= 0) return false;
    const int x = fwd ? tour_.next(v) : tour_.prev(v);
    if (x != v + n) return false;
    cities_.pos[v] = k;
    cities_.order.push_back(v);
    v = fwd ? tour_.next(x) : tour_.prev(x);
  }
  if (v != 0) return false;
  cities_.fwd_sum.assign(2 * n, 0);
  cities_.bwd_sum.assign(2 * n, 0);
  for (int k = 1; k < 2 * n; ++k) {
    const int a = cities_.order[(k - 1) % n], b = cities_.order[k % n];
    cities_.fwd_sum[k] = cities_.fwd_sum[k - 1] + inst_.p->cost(a, b);
    cities_.bwd_sum[k] = cities_.bwd_sum[k - 1] + inst_.p->cost(b, a);
  }
  return true;
}

void LocalSearch::reverse_cities(int i, int len) {
  const int n = inst_.n;
  const int s1 = cities_.order[i], s2 = cities_.order[(i + len - 1) % n];
  const int p = cities_.order[(i + n - 1) % n], q = cities_.order[(i + len) % n];
  // Turn the node path around, then put every city's entry before its exit again.
  two_opt(p + n, s1, s2 + n, q);
  for (int k = 0; k < len; ++k) {
    const int v = cities_.order[(i + k) % n];
    const int before = tour_.next(v + n) == v ? tour_.prev(v + n) : tour_.next(v + n);
    const int after = tour_.next(v) == v + n ? tour_.prev(v) : tour_.next(v);
    two_opt(before, v + n, v, after);
  }
  for (int v : {p + n, s1, s1 + n, s2, s2 + n, q}) push(v);
}

// Up to this many cities every segment insertion point is tried for paths of any length (cubic
// per pass; at 150 cities it took most of the kicked descent's time and found no shorter tours
// on road-like matrices than the cheapest arcs into the path).
constexpr int EXACT_OR_OPT = 100;

bool LocalSearch::or_opt() {
  const int n = inst_.n;
  if (cities_.in_near.empty() && n >= 8) find_in_near();
  if (n < 8 || !load_cities()) return false;
  // After a trial only paths starting near the cities the trial touched are examined (the rest
  // of the tour was examined before the kick).
  cities_.mark.assign(n, cities_.full_pass ? 1 : 0);
  if (!cities_.full_pass)
    for (const auto& e : journal_)
      for (int v : e) cities_.mark[v % n] = 1;
  bool any = false;
  for (int round = 0; round < 64; ++round) {
    bool improved = false;
    for (int k = 0; k < n; ++k) {
      if ((++ticks_ & 63) == 0 && clock_.expired()) {
        stopped_ = true;
        return any;
      }
      const int s1 = cities_.order[k], p = cities_.order[k == 0 ? n - 1 : k - 1];
      if (!cities_.mark[s1] && !cities_.mark[p]) continue;
      if (insert_short_path(k, p, s1) || insert_long_path(k, p, s1) || reverse_path(k, p, s1)) improved = any = true;
    }
    if (!improved) break;
  }
  return any;
}

void LocalSearch::find_in_near() {
  const int n = inst_.n;
  constexpr int IN_NEAR_COUNT = 8;
  cities_.in_near.resize(n);
  std::vector<int> all;
  for (int v = 0; v < n; ++v) {
    all.clear();
    for (int u = 0; u < n; ++u)
      if (u != v) all.push_back(u);
    const size_t k = std::min<size_t>(IN_NEAR_COUNT, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end(), [&](int x, int y) {
      const int64_t cx = inst_.p->cost(x, v), cy = inst_.p->cost(y, v);
      return cx != cy ? cx < cy : x < y;
    });
    cities_.in_near[v].assign(all.begin(), all.begin() + static_cast<long>(k));
  }
}

bool LocalSearch::insert_short_path(int k, int p, int s1) {
  const int n = inst_.n;
  const int max_len = std::min(3, n - 3);
  int s2 = s1;
  for (int len = 1; len <= max_len; ++len) {
    if (len > 1) s2 = cities_.order[(k + len - 1) % n];
    const int q = cities_.order[(k + len) % n];
    if (q == p) break;
    const int64_t g = arc(p, s1) + arc(s2, q) - arc(p, q);
    if (g <= 0) continue;
    const int64_t tr = len > 1 ? turn_cost(k, len) : 0;
    // Insertion between a and its successor b, for a on the path q .. p, as it is or reversed.
    int64_t best = 0;
    int ba = -1;
    bool brev = false;
    for (int j = (k + len) % n;; j = j + 1 == n ? 0 : j + 1) {
      const int a = cities_.order[j];
      if (a == p) break;
      const int b = cities_.order[j + 1 == n ? 0 : j + 1];
      const int64_t gain = g - (arc(a, s1) + arc(s2, b) - arc(a, b));
      if (gain > best) best = gain, ba = a, brev = false;
      if (len > 1) {
        const int64_t rgain = g - (arc(a, s2) + arc(s1, b) - arc(a, b) + tr);
        if (rgain > best) best = rgain, ba = a, brev = true;
      }
    }
    if (ba < 0) continue;
    const int b = cities_.order[(cities_.pos[ba] + 1) % n];
    mark_cities({p, s1, s2, q, ba, b});
    const int P = p + n, S1 = s1, S2X = s2 + n, Q = q, AX = ba + n, B = b;
    two_opt(P, S1, AX, B);
    two_opt(P, AX, Q, S2X);
    two_opt(AX, S2X, S1, B);
    for (int v : {P, p, S1, S2X, s2, Q, q + n, AX, ba, B, b + n}) push(v);
    load_cities();
    if (brev) {
      reverse_cities(cities_.pos[s1], len);
      load_cities();
    }
    cost_ -= best;
    return true;
  }
  return false;
}

bool LocalSearch::insert_long_path(int k, int p, int s1) {
  const int n = inst_.n;
  ticks_ += static_cast<uint64_t>(n);  // work accounting: the scans below are linear or worse
  int64_t best = 0;
  int ba = -1, bs2 = -1;
  // Small problems try every predecessor (the exact segment-insertion neighbourhood, cubic
  // per pass); larger ones only the cheapest arcs into s1 under the gain criterion.
  const bool exact = n <= EXACT_OR_OPT;
  const int na = exact ? n : static_cast<int>(cities_.in_near[s1].size());
  for (int ia = 0; ia < na; ++ia) {
    const int a = exact ? cities_.order[ia] : cities_.in_near[s1][ia];
    if (a == p || (exact && a == s1)) continue;
    const int64_t g1 = arc(p, s1) - arc(a, s1);
    if (!exact && g1 <= 0) continue;
    const int b = cities_.order[(cities_.pos[a] + 1) % n];
    const int64_t g2 = g1 + arc(a, b);
    // s2 runs from s1 up to the city before a.
    for (int j = k;; j = j + 1 == n ? 0 : j + 1) {
      const int e = cities_.order[j];
      if (e == a) break;
      const int q = cities_.order[j + 1 == n ? 0 : j + 1];
      if (q == p) break;
      const int64_t gain = g2 - arc(e, b) + arc(e, q) - arc(p, q);
      if (gain > best) best = gain, ba = a, bs2 = e;
    }
  }
  if (ba < 0) return false;
  const int s2 = bs2, q = cities_.order[(cities_.pos[s2] + 1) % n];
  const int b = cities_.order[(cities_.pos[ba] + 1) % n];
  mark_cities({p, s1, s2, q, ba, b});
  two_opt(p + n, s1, ba + n, b);
  two_opt(p + n, ba + n, q, s2 + n);
  two_opt(ba + n, s2 + n, s1, b);
  for (int v : {p + n, p, s1, s2 + n, s2, q, q + n, ba + n, ba, b, b + n}) push(v);
  load_cities();
  cost_ -= best;
  return true;
}

bool LocalSearch::reverse_path(int k, int p, int s1) {
  const int n = inst_.n;
  int64_t best = 0;
  int blen = -1;
  for (int len = 2; len <= n - 2; ++len) {
    const int e = cities_.order[(k + len - 1) % n], q = cities_.order[(k + len) % n];
    const int64_t delta = arc(p, e) + arc(s1, q) - arc(p, s1) - arc(e, q) + turn_cost(k, len);
    if (delta < best) best = delta, blen = len;
  }
  if (blen <= 0) return false;
  mark_cities({p, cities_.order[(k + blen - 1) % n], cities_.order[(k + blen) % n]});
  reverse_cities(k, blen);
  cost_ += best;
  load_cities();
  return true;
}

}  // namespace circuva::engine::detail
