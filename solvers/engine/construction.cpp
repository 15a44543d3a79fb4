// Starting tours: greedy matching on candidate edges, Karp's patching for asymmetric problems,
// nearest neighbour, and walks along the candidate lists.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

namespace {

// Cubic assignment above this size would cost more than the whole search.
constexpr int PATCHING_LIMIT = 1000;

// Karp's patching: the minimum-cost assignment (every city one successor, no loops), solved by
// the Hungarian method with potentials, whose cycles are then joined one at a time: the smallest
// cycle is merged into another through the pair of arcs (a, a'), (b, b') whose exchange for
// (a, b'), (b, a') costs least. Assignment cycles already hold most arcs of good asymmetric tours.
std::vector<int> patched_assignment(const Problem& p) {
  const int n = p.n;
  int64_t big = 1;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j) big = std::max<int64_t>(big, std::llabs(p.cost(i, j)));
  big = big * (n + 1) + 1;  // a loop never pays
  auto c = [&](int i, int j) { return i == j ? big : p.cost(i, j); };
  // Rows and columns 1-based; column 0 is the free one.
  const int64_t INF = std::numeric_limits<int64_t>::max() / 4;
  std::vector<int64_t> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
  std::vector<int> match(n + 1, 0), way(n + 1, 0);
  std::vector<char> used(n + 1);
  for (int i = 1; i <= n; ++i) {
    match[0] = i;
    int j0 = 0;
    std::fill(minv.begin(), minv.end(), INF);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const int i0 = match[j0];
      int64_t delta = INF;
      int j1 = 0;
      for (int j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const int64_t cur = c(i0 - 1, j - 1) - u[i0] - v[j];
        if (cur < minv[j]) minv[j] = cur, way[j] = j0;
        if (minv[j] < delta) delta = minv[j], j1 = j;
      }
      for (int j = 0; j <= n; ++j) {
        if (used[j])
          u[match[j]] += delta, v[j] -= delta;
        else
          minv[j] -= delta;
      }
      j0 = j1;
    } while (match[j0] != 0);
    do {
      const int j1 = way[j0];
      match[j0] = match[j1];
      j0 = j1;
    } while (j0);
  }
  std::vector<int> succ(n);
  for (int j = 1; j <= n; ++j) succ[match[j] - 1] = j - 1;
  // Cycle labels.
  std::vector<int> cyc(n, -1), size;
  for (int s = 0; s < n; ++s) {
    if (cyc[s] >= 0) continue;
    int len = 0;
    for (int x = s; cyc[x] < 0; x = succ[x]) cyc[x] = static_cast<int>(size.size()), ++len;
    size.push_back(len);
  }
  int cycles = static_cast<int>(size.size());
  while (cycles > 1) {
    int small = -1;
    for (int k = 0; k < static_cast<int>(size.size()); ++k)
      if (size[k] > 0 && (small < 0 || size[k] < size[small])) small = k;
    int64_t best = INF;
    int ba = -1, bb = -1;
    for (int a = 0; a < n; ++a) {
      if (cyc[a] != small) continue;
      for (int b = 0; b < n; ++b) {
        if (cyc[b] == small) continue;
        const int64_t d = p.cost(a, succ[b]) + p.cost(b, succ[a]) - p.cost(a, succ[a]) - p.cost(b, succ[b]);
        if (d < best) best = d, ba = a, bb = b;
      }
    }
    const int other = cyc[bb];
    for (int x = 0; x < n; ++x)
      if (cyc[x] == small) cyc[x] = other;
    size[other] += size[small];
    size[small] = 0;
    std::swap(succ[ba], succ[bb]);
    --cycles;
  }
  std::vector<int> tour{0};
  for (int x = succ[0]; x != 0; x = succ[x]) tour.push_back(x);
  return tour;
}

// Nearest neighbour on the cities (costs randomised by `noise`), then entry/exit pairs.
std::vector<int> nearest_neighbour_tour(const Instance& inst, Rng& rng, double noise) {
  const int n = inst.n;
  std::vector<int> order;
  order.reserve(inst.N);
  std::vector<char> used(n, 0);
  int cur = rng.below(n);
  std::vector<int> cities{cur};
  used[cur] = 1;
  for (int k = 1; k < n; ++k) {
    int best = -1;
    double bc = 0;
    for (int j = 0; j < n; ++j) {
      if (used[j]) continue;
      double c = static_cast<double>(inst.p->cost(cur, j)) * (1.0 + noise * rng.unit());
      if (best < 0 || c < bc) bc = c, best = j;
    }
    used[best] = 1;
    cities.push_back(best);
    cur = best;
  }
  for (int c : cities) order.push_back(c), order.push_back(c + n);
  return order;
}

// The paths that greedy matching on the candidate edges leaves: edges taken cheapest first
// while both ends have degree below two and no cycle closes.
std::vector<std::vector<int>> greedy_fragments(const Instance& inst, const Candidates& cand, Rng& rng, double noise,
                                               double penalty) {
  const int N = inst.N;
  struct E {
    double c;
    int a, b;
  };
  std::vector<E> edges;
  for (int i = 0; i < N; ++i)
    for (int k = cand.begin(i); k < cand.end(i); ++k) {
      int j = cand.node[k];
      double c = static_cast<double>(cand.cost[k]);
      if (penalty > 0 && !cand.pi.empty()) c += penalty * (cand.pi[i] + cand.pi[j]);
      if (noise > 0) c *= 1.0 + noise * rng.unit();
      edges.push_back({c, std::min(i, j), std::max(i, j)});
    }
  std::sort(edges.begin(), edges.end(),
            [](const E& x, const E& y) { return x.c != y.c ? x.c < y.c : (x.a != y.a ? x.a < y.a : x.b < y.b); });
  std::vector<int> uf(N), deg(N, 0);
  std::iota(uf.begin(), uf.end(), 0);
  auto find = [&](int a) {
    while (uf[a] != a) a = uf[a] = uf[uf[a]];
    return a;
  };
  std::vector<std::array<int, 2>> adj(N, {-1, -1});
  int joined = 0;
  for (const E& e : edges) {
    if (deg[e.a] >= 2 || deg[e.b] >= 2) continue;
    int ra = find(e.a), rb = find(e.b);
    if (ra == rb) continue;
    uf[ra] = rb;
    adj[e.a][deg[e.a]++] = e.b;
    adj[e.b][deg[e.b]++] = e.a;
    if (++joined == N - 1) break;
  }
  std::vector<std::vector<int>> frags;
  std::vector<char> seen(N, 0);
  for (int s = 0; s < N; ++s) {
    if (seen[s] || deg[s] == 2) continue;
    std::vector<int> path;
    int prev = -1, cur = s;
    while (cur >= 0) {
      seen[cur] = 1;
      path.push_back(cur);
      int nx = -1;
      for (int t = 0; t < deg[cur]; ++t)
        if (adj[cur][t] != prev) nx = adj[cur][t];
      prev = cur;
      cur = nx;
    }
    frags.push_back(std::move(path));
  }
  return frags;
}

// The fragments in the order of their first end along the Hilbert curve, each turned to start
// at the end nearer to the tour so far.
std::vector<int> join_along_curve(const Instance& inst, std::vector<std::vector<int>>& frags) {
  const int N = inst.N;
  std::vector<int> order;
  order.reserve(N);
  std::vector<int> fragment_order(frags.size());
  std::iota(fragment_order.begin(), fragment_order.end(), 0);
  std::vector<int> h = hilbert_order(*inst.p);
  std::vector<int> rank(N);
  for (int k = 0; k < N; ++k) rank[h[k]] = k;
  std::vector<int> key(frags.size());
  for (size_t f = 0; f < frags.size(); ++f) key[f] = std::min(rank[frags[f].front()], rank[frags[f].back()]);
  std::sort(fragment_order.begin(), fragment_order.end(), [&](int a, int b) { return key[a] < key[b]; });
  for (int f : fragment_order) {
    auto& path = frags[f];
    if (!order.empty() && inst.d(order.back(), path.back()) < inst.d(order.back(), path.front()))
      std::reverse(path.begin(), path.end());
    order.insert(order.end(), path.begin(), path.end());
  }
  return order;
}

// Without coordinates: repeatedly append the fragment with the nearest endpoint.
std::vector<int> join_nearest(const Instance& inst, std::vector<std::vector<int>>& frags) {
  std::vector<char> used(frags.size(), 0);
  std::vector<int> order = frags[0];
  used[0] = 1;
  for (size_t k = 1; k < frags.size(); ++k) {
    int end = order.back(), bf = -1;
    bool rev = false;
    int64_t bc = 0;
    for (size_t f = 0; f < frags.size(); ++f) {
      if (used[f]) continue;
      int64_t c1 = inst.d(end, frags[f].front()), c2 = inst.d(end, frags[f].back());
      if (bf < 0 || c1 < bc) bc = c1, bf = static_cast<int>(f), rev = false;
      if (c2 < bc) bc = c2, bf = static_cast<int>(f), rev = true;
    }
    if (bf < 0) break;  // not reached: k < frags.size() leaves a fragment unused
    used[bf] = 1;
    auto& path = frags[bf];
    if (rev) std::reverse(path.begin(), path.end());
    order.insert(order.end(), path.begin(), path.end());
  }
  return order;
}

}  // namespace

std::vector<int> construct_tour(const Instance& inst, const Candidates& cand, Rng& rng, double noise, double penalty) {
  const int N = inst.N;
  if (N <= 3) {
    std::vector<int> order(N);
    std::iota(order.begin(), order.end(), 0);
    return order;
  }
  if (inst.atsp && noise == 0 && inst.n <= PATCHING_LIMIT) {
    std::vector<int> order;
    order.reserve(N);
    for (int c : patched_assignment(*inst.p)) order.push_back(c), order.push_back(c + inst.n);
    return order;
  }
  if (inst.atsp) return nearest_neighbour_tour(inst, rng, noise);
  std::vector<std::vector<int>> frags = greedy_fragments(inst, cand, rng, noise, penalty);
  if (frags.size() == 1) return frags[0];
  return inst.p->has_coordinates() ? join_along_curve(inst, frags) : join_nearest(inst, frags);
}

std::vector<int> walk_tour(const Instance& inst, const Candidates& cand, Rng& rng, bool random) {
  const int N = inst.N;
  std::vector<int> order;
  order.reserve(N);
  if (N == 0) return order;
  std::vector<char> used(N, 0);
  std::vector<int> fallback;  // visiting order for the jumps when no candidate is free
  if (inst.p->has_coordinates()) fallback = hilbert_order(*inst.p);
  size_t next_fallback = 0;
  std::vector<int> free_cands;
  int cur = rng.below(N);
  for (;;) {
    used[cur] = 1;
    order.push_back(cur);
    if (static_cast<int>(order.size()) == N) break;
    int nxt = -1;
    free_cands.clear();
    for (int k = cand.begin(cur); k < cand.end(cur); ++k)
      if (!used[cand.node[k]]) free_cands.push_back(k);
    if (!free_cands.empty()) {
      int pick = free_cands[0];
      if (random)
        pick = free_cands[rng.pick(static_cast<int>(free_cands.size()))];
      else
        for (int k : free_cands)
          if (cand.cost[k] < cand.cost[pick]) pick = k;
      nxt = cand.node[pick];
    } else if (!fallback.empty()) {
      while (used[fallback[next_fallback]]) ++next_fallback;
      nxt = fallback[next_fallback];
    } else {
      for (int j = 0; j < N; ++j)
        if (!used[j] && (nxt < 0 || inst.d(cur, j) < inst.d(cur, nxt))) nxt = j;
    }
    cur = nxt;
  }
  return order;
}

}  // namespace circuva::engine::detail
