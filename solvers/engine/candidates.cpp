// Candidate sets: alpha-nearness from minimum spanning trees under Held-Karp node penalties
// (subgradient ascent), Delaunay graphs, nearest and quadrant neighbours, and tour-union
// candidates in the POPMUSIC spirit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "solvers/engine/detail/internal.hpp"
#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Largest node count whose alpha values are computed on the complete graph. A 1,000-point open
// route (1,001 nodes with its extra node, route_shape.hpp) takes the sparse graph: on such routes
// the complete one gave no shorter paths (slightly longer ones in the refined search's budget)
// and made the single-trial LKH-style solve about 40 % slower.
constexpr int DENSE_LIMIT = 1000;
// Alpha candidates with a useful ascent take about this long per node (sparse graph, on one
// loaded core); below it a time limit gets cheaper candidates.
constexpr double ALPHA_SECONDS_PER_NODE = 20e-6;
// Neighbour lists from a Delaunay graph or a grid take about this long per node.
constexpr double NEIGHBOUR_SECONDS_PER_NODE = 10e-6;
// An asymmetric ascent's default period: at most this work over (2n)^2, and at least
// ATSP_MIN_PERIOD (or n).
constexpr int64_t ATSP_PERIOD_WORK = 15'000'000;
constexpr int ATSP_MIN_PERIOD = 100;
// Subgradient period of a time-limited ascent when none is given.
constexpr int LIMITED_PERIOD = 100;
// Key sorts of fewer elements compare pairs instead of radix passes.
constexpr size_t RADIX_MIN = 8192;
// Below that: the nodes within this many places along the Hilbert curve.
constexpr int CURVE_WINDOW = 5;

// TSPLIB geographical coordinate DDD.MM to radians.
double geo_radians(double v) {
  double deg = static_cast<double>(static_cast<int64_t>(v));
  return 3.141592 * (deg + 5.0 * (v - deg) / 3.0) / 180.0;
}

struct UnionFind {
  std::vector<int> p;
  explicit UnionFind(int n = 0) { reset(n); }
  void reset(int n) {
    p.resize(n);
    std::iota(p.begin(), p.end(), 0);
  }
  int find(int a) {
    while (p[a] != a) a = p[a] = p[p[a]];
    return a;
  }
  bool unite(int a, int b) {
    a = find(a), b = find(b);
    if (a == b) return false;
    p[a] = b;
    return true;
  }
};

// Buffers of the radix sort, kept by callers that sort again and again (every ascent step
// sorts; with fresh buffers for every sort, allocation, zeroing and page faults took nearly
// half of a large ascent).
struct SortBuffers {
  std::vector<uint64_t> bits, bits_scratch;
  std::vector<int> scratch;
  std::vector<uint32_t> count;
};

// Sorts `ids` (given in ascending order) by key, equal keys by index. Large sets go through a
// stable radix sort on the bits of the doubles (made to order as unsigned integers): several
// times faster than a comparison sort on the hundreds of thousands of edges that every ascent
// step of a large input sorts. The bits travel with the ids, so every pass reads in sequence.
// Digits of 11 bits keep the counts in the first-level cache; a digit that all keys share
// (mostly the sign and exponent) costs no pass.
void sort_ids_by_key(const std::vector<double>& key, std::vector<int>& ids, SortBuffers* reuse = nullptr) {
  const size_t m = ids.size();
  if (m < RADIX_MIN) {  // the radix passes cost more than they save
    std::vector<std::pair<double, int>> pairs(m);
    for (size_t i = 0; i < m; ++i) pairs[i] = {key[ids[i]], ids[i]};
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < m; ++i) ids[i] = pairs[i].second;
    return;
  }
  SortBuffers own;
  SortBuffers& b = reuse ? *reuse : own;
  constexpr int DIGIT = 11, PASSES = (64 + DIGIT - 1) / DIGIT;
  constexpr size_t BUCKETS = size_t{1} << DIGIT;
  b.bits.resize(m);
  b.bits_scratch.resize(m);
  b.scratch.resize(m);
  b.count.assign(PASSES * BUCKETS, 0);
  for (size_t i = 0; i < m; ++i) {
    uint64_t u;
    const double k = key[ids[i]] + 0.0;  // -0 sorts with +0
    std::memcpy(&u, &k, sizeof u);
    u = (u >> 63) ? ~u : u | (uint64_t{1} << 63);
    b.bits[i] = u;
    for (int p = 0; p < PASSES; ++p) ++b.count[p * BUCKETS + ((u >> (p * DIGIT)) & (BUCKETS - 1))];
  }
  for (int p = 0; p < PASSES; ++p) {
    uint32_t* count = &b.count[p * BUCKETS];
    const int shift = p * DIGIT;
    if (count[(b.bits[0] >> shift) & (BUCKETS - 1)] == m) continue;
    uint32_t sum = 0;
    for (size_t d = 0; d < BUCKETS; ++d) sum += std::exchange(count[d], sum);
    for (size_t i = 0; i < m; ++i) {
      const uint32_t to = count[(b.bits[i] >> shift) & (BUCKETS - 1)]++;
      b.scratch[to] = ids[i];
      b.bits_scratch[to] = b.bits[i];
    }
    ids.swap(b.scratch);
    b.bits.swap(b.bits_scratch);
  }
}

// Weighted graph on which alpha values are computed: either an explicit sparse edge list, or
// the complete graph given by the instance (dense).
struct AlphaGraph {
  const Instance* inst = nullptr;
  int N = 0;
  bool dense = false;
  std::vector<int> eu, ev;       // sparse edges
  std::vector<double> ec;        // sparse edge base costs
  std::vector<int> fixed_edges;  // sparse edges that every tour holds (ATSP entry-exit pairs)
  std::vector<int> aoff, aedge;  // sparse adjacency: edge ids incident to each node
  void index() {
    aoff.assign(N + 1, 0);
    for (size_t e = 0; e < eu.size(); ++e) ++aoff[eu[e] + 1], ++aoff[ev[e] + 1];
    for (int v = 0; v < N; ++v) aoff[v + 1] += aoff[v];
    aedge.assign(aoff[N], 0);
    std::vector<int> fill(aoff.begin(), aoff.end() - 1);
    for (size_t e = 0; e < eu.size(); ++e)
      aedge[fill[eu[e]]++] = static_cast<int>(e), aedge[fill[ev[e]]++] = static_cast<int>(e);
  }
  // Dense cost; +inf for pairs that are no edge. Fixed (ATSP) pairs are handled apart.
  std::vector<double> wm;  // dense costs, filled by make_dense()
  double w(int a, int b) const {
    if (!wm.empty()) return wm[static_cast<size_t>(a) * N + b];
    if (inst->atsp && ((a < inst->n) == (b < inst->n))) return INF;
    return static_cast<double>(inst->d(a, b));
  }
  void make_dense() {
    dense = true;
    std::vector<double> m(static_cast<size_t>(N) * N);
    for (int a = 0; a < N; ++a)
      for (int b = 0; b < N; ++b) m[static_cast<size_t>(a) * N + b] = a == b ? INF : w(a, b);
    wm = std::move(m);
  }
  bool fixed(int a, int b) const { return inst->is_fixed(a, b); }
};

struct Tree {
  std::vector<int> parent;    // -1 at the root
  std::vector<int> order;     // parents before children
  std::vector<double> pcost;  // c'(v, parent[v]); -inf for fixed edges (never removable)
  std::vector<int> degree;
  double length = 0;
};

// Kept from one ascent step to the next: a key below which the spanning tree took all but a
// quarter per cent of its edges. The next step sorts the edges up to that key first and of the
// others only the few that still join two components (penalties change little between steps).
// The buffers are kept too: allocating them for every step cost more than the sorting.
struct EdgeOrder {
  bool known = false;
  double pivot = 0;
  std::vector<double> key;
  std::vector<int> low, high, rest, tree_edges;
  UnionFind uf;
  SortBuffers sort;
};

// Prim on the complete graph (the asymmetric transform's pairs taken first).
void dense_spanning_tree(const AlphaGraph& g, const std::vector<double>& pi, Tree& t) {
  const int N = g.N;
  std::vector<double> key(N, INF);
  std::vector<int> from(N, -1);
  std::vector<char> in(N, 0);
  int cur = 0;
  in[0] = 1;
  t.order.push_back(0);
  // The nodes outside the tree in increasing order (the scan reads only those).
  std::vector<int> outside(N - 1);
  std::iota(outside.begin(), outside.end(), 1);
  for (int added = 1; added < N; ++added) {
    const double pc = pi[cur];
    int best = -1;
    double bk = INF;
    if (!g.wm.empty()) {
      // One pass: relax the keys and find the nearest node outside the tree. The asymmetric
      // transform's missing pairs cost +inf in the matrix, so they never relax a key; its fixed
      // pair is taken first (key -inf, which no relaxation lowers).
      // (Asymmetric sums are taken as c + (pi[a] + pi[b]), the rounding they always had.)
      const bool atsp = g.inst->atsp;
      if (atsp) {
        const int partner = cur < g.inst->n ? cur + g.inst->n : cur - g.inst->n;
        if (!in[partner]) key[partner] = -INF, from[partner] = cur;
      }
      const double* row = &g.wm[static_cast<size_t>(cur) * N];
      size_t at = 0;
      for (size_t q = 0; q < outside.size(); ++q) {
        const int j = outside[q];
        const double c = atsp ? row[j] + (pc + pi[j]) : row[j] + pc + pi[j];
        if (c < key[j]) key[j] = c, from[j] = cur;
        if (best < 0 || key[j] < bk) bk = key[j], best = j, at = q;
      }
      outside.erase(outside.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      for (int j = 0; j < N; ++j) {
        if (in[j]) continue;
        double c = g.w(cur, j);
        if (c == INF) continue;
        c += pc + pi[j];
        if (c < key[j]) key[j] = c, from[j] = cur;
      }
      if (g.inst->atsp) {
        const int partner = cur < g.inst->n ? cur + g.inst->n : cur - g.inst->n;
        if (!in[partner]) key[partner] = -INF, from[partner] = cur;
      }
      for (int j = 0; j < N; ++j)
        if (!in[j] && (best < 0 || key[j] < bk)) bk = key[j], best = j;
    }
    in[best] = 1;
    t.parent[best] = from[best];
    bool fx = g.fixed(best, from[best]);
    double c = fx ? pi[best] + pi[from[best]] : key[best];
    t.pcost[best] = fx ? -INF : c;
    t.length += c;
    ++t.degree[best];
    ++t.degree[from[best]];
    t.order.push_back(best);
    cur = best;
  }
}

// Kruskal on the sparse graph: the length and degrees into `t`; returns the tree's edges (in
// the cache's buffer when there is one).
std::vector<int>& sparse_tree_edges(const AlphaGraph& g, const std::vector<double>& pi, Tree& t, EdgeOrder& buf,
                                    EdgeOrder* cache) {
  const int N = g.N;
  const int m = static_cast<int>(g.eu.size());
  std::vector<double>& key = buf.key;
  key.resize(m);
  for (int e = 0; e < m; ++e) key[e] = g.ec[e] + pi[g.eu[e]] + pi[g.ev[e]];
  for (int e : g.fixed_edges) key[e] = -INF;  // always in the tree
  UnionFind& uf = buf.uf;
  uf.reset(N);
  std::vector<int>& tree_edges = buf.tree_edges;
  tree_edges.clear();
  tree_edges.reserve(N);
  std::vector<int>&low = buf.low, &high = buf.high;
  low.clear();
  high.clear();
  if (buf.known) {
    for (int e = 0; e < m; ++e) (key[e] <= buf.pivot ? low : high).push_back(e);
  } else {
    low.resize(m);
    std::iota(low.begin(), low.end(), 0);
  }
  const int target = N - 1, mark = target - target / 400;
  // Kruskal in (key, index) order; leaving out edges within one component keeps the tree that
  // a sort of all edges would give.
  auto take = [&](std::vector<int>& edges) {
    sort_ids_by_key(key, edges, &buf.sort);
    for (int e : edges) {
      if (!uf.unite(g.eu[e], g.ev[e])) continue;
      const double c = key[e];
      t.length += c == -INF ? pi[g.eu[e]] + pi[g.ev[e]] : c;
      ++t.degree[g.eu[e]];
      ++t.degree[g.ev[e]];
      tree_edges.push_back(e);
      if (cache && static_cast<int>(tree_edges.size()) == mark) cache->known = true, cache->pivot = c;
      if (static_cast<int>(tree_edges.size()) == target) return true;
    }
    return false;
  };
  if (!take(low)) {
    std::vector<int>& rest = buf.rest;
    rest.clear();
    for (int e : high)
      if (uf.find(g.eu[e]) != uf.find(g.ev[e])) rest.push_back(e);
    take(rest);
  }
  return tree_edges;
}

// Parents and the order from the root, by breadth-first search over the tree's edges.
void orient_tree(const AlphaGraph& g, const std::vector<double>& pi, const std::vector<int>& tree_edges, Tree& t) {
  const int N = g.N;
  // Orient from node 0 (the sparse graphs built here are connected).
  std::vector<int> off(N + 1, 0), adj(2 * tree_edges.size());
  for (int e : tree_edges) ++off[g.eu[e] + 1], ++off[g.ev[e] + 1];
  for (int v = 0; v < N; ++v) off[v + 1] += off[v];
  {
    std::vector<int> fill(off.begin(), off.end() - 1);
    for (int e : tree_edges) adj[fill[g.eu[e]]++] = e, adj[fill[g.ev[e]]++] = e;
  }
  std::vector<char> seen(N, 0);
  for (int root = 0; root < N; ++root) {
    if (seen[root]) continue;
    seen[root] = 1;
    size_t head = t.order.size();
    t.order.push_back(root);
    while (head < t.order.size()) {
      int v = t.order[head++];
      for (int k = off[v]; k < off[v + 1]; ++k) {
        int e = adj[k];
        int w = g.eu[e] == v ? g.ev[e] : g.eu[e];
        if (seen[w]) continue;
        seen[w] = 1;
        t.parent[w] = v;
        t.pcost[w] = g.fixed(v, w) ? -INF : g.ec[e] + pi[v] + pi[w];
        t.order.push_back(w);
      }
    }
  }
}

// Minimum spanning tree under costs c(a,b) + pi[a] + pi[b]. Fixed pairs are always taken.
// oriented = false (sparse graphs): only the length, the degrees and, as `parent`, one tree
// neighbour of every node (the only one at a leaf), which is all that an ascent step needs.
// The tree is built in `t` (its buffers reused).
void spanning_tree(const AlphaGraph& g, const std::vector<double>& pi, Tree& t, bool oriented = true,
                   EdgeOrder* cache = nullptr) {
  const int N = g.N;
  t.parent.assign(N, -1);
  t.pcost.assign(N, 0);
  t.degree.assign(N, 0);
  t.order.clear();
  t.order.reserve(N);
  t.length = 0;
  if (g.dense) {
    dense_spanning_tree(g, pi, t);
    return;
  }
  EdgeOrder own;
  const std::vector<int>& tree_edges = sparse_tree_edges(g, pi, t, cache ? *cache : own, cache);
  if (!oriented) {
    for (int e : tree_edges) t.parent[g.eu[e]] = g.ev[e], t.parent[g.ev[e]] = g.eu[e];
    return;
  }
  orient_tree(g, pi, tree_edges, t);
}

// Minimum 1-tree: the spanning tree plus, at the leaf whose cheapest non-tree edge is the most
// expensive, that edge. Its degrees sum to 2N, so the penalties do not drift.
void one_tree(const AlphaGraph& g, const std::vector<double>& pi, Tree& t, bool oriented = true,
              EdgeOrder* cache = nullptr) {
  spanning_tree(g, pi, t, oriented, cache);
  const int N = g.N;
  int best_leaf = -1, best_other = -1;
  double best_c = -INF;
  for (int v = 0; v < N; ++v) {
    if (t.degree[v] != 1) continue;
    double c2 = INF;
    int o2 = -1;
    auto consider = [&](int w, double c) {
      if (t.parent[v] == w || t.parent[w] == v) return;
      if (c < c2) c2 = c, o2 = w;
    };
    if (g.dense && !g.wm.empty() && !g.inst->atsp) {
      const double* row = &g.wm[static_cast<size_t>(v) * N];
      for (int w = 0; w < N; ++w)
        if (w != v && row[w] != INF) consider(w, row[w] + pi[v] + pi[w]);
    } else if (g.dense && !g.wm.empty()) {
      // Asymmetric transform: only the other half holds edges; the partner's is fixed.
      const int n = g.inst->n, lo = v < n ? n : 0, partner = v < n ? v + n : v - n;
      const double* row = &g.wm[static_cast<size_t>(v) * N];
      for (int w = lo; w < lo + n; ++w)
        if (w != partner && row[w] != INF) consider(w, row[w] + pi[v] + pi[w]);
    } else if (g.dense) {
      for (int w = 0; w < N; ++w) {
        if (w == v || g.fixed(v, w)) continue;
        double c = g.w(v, w);
        if (c != INF) consider(w, c + pi[v] + pi[w]);
      }
    } else {
      for (int k = g.aoff[v]; k < g.aoff[v + 1]; ++k) {
        int e = g.aedge[k];
        int w = g.eu[e] == v ? g.ev[e] : g.eu[e];
        if (g.fixed(v, w)) continue;
        consider(w, g.ec[e] + pi[v] + pi[w]);
      }
    }
    if (o2 >= 0 && c2 > best_c) best_c = c2, best_leaf = v, best_other = o2;
  }
  if (best_leaf >= 0) {
    t.length += best_c;
    ++t.degree[best_leaf];
    ++t.degree[best_other];
  }
}

// Held-Karp style subgradient ascent on node penalties pi (0.7/0.3 direction mix, step doubled
// while the bound rises in the first period, halved with the period afterwards).
std::vector<double> ascent(const AlphaGraph& g, int initial_period, const Clock& clock,
                           std::chrono::steady_clock::time_point budget_end, bool subgradient, double* bound) {
  const int N = g.N;
  std::vector<double> pi(N, 0.0), best_pi(N, 0.0);
  *bound = 0;
  if (N < 3) return pi;
  EdgeOrder edge_order;
  Tree t;
  one_tree(g, pi, t, true, &edge_order);
  double W = t.length, bestW = W;
  *bound = W;
  if (!subgradient) return pi;
  double mean = 0;
  int cnt = 0;
  for (int v = 0; v < N; ++v)
    if (t.parent[v] >= 0 && t.pcost[v] > -INF) mean += std::abs(t.pcost[v]), ++cnt;
  mean = cnt ? mean / cnt : 1.0;
  double T = std::max(1e-9, 0.01 * mean);
  int period = std::max(1, initial_period);
  int P = 0;
  bool initial = true;
  std::vector<int> lastV(N, 0);
  // Bound the work of one ascent (a sparse iteration sorts many of its edges, hence the larger weight).
  const double per_iter = g.dense ? static_cast<double>(N) * N : 20.0 * static_cast<double>(g.eu.size()) + N;
  const int max_iters = static_cast<int>(std::max(30.0, 2e9 / per_iter));
  for (int iter = 0;; ++iter) {
    bool all2 = true;
    for (int v = 0; v < N; ++v) {
      int V = t.degree[v] - 2;
      if (V) all2 = false;
      pi[v] += T * (0.7 * V + 0.3 * lastV[v]);
      lastV[v] = V;
    }
    if (all2) break;
    // One iteration on a large sparse graph takes a noticeable part of a second: look every time.
    if (clock.expired() || std::chrono::steady_clock::now() >= budget_end) break;
    if (iter >= max_iters) break;
    one_tree(g, pi, t, false, &edge_order);
    double sum = 0;
    for (double p : pi) sum += p;
    W = t.length - 2 * sum;
    if (W > bestW) {
      bestW = W;
      best_pi = pi;
      if (initial) T *= 2;
    } else if (initial && P > period / 2) {
      initial = false;
      P = 0;
      T = 0.75 * T;
    }
    if (++P >= period) {
      T *= 0.5;
      period /= 2;
      P = 0;
      if (period == 0 || T < 1e-9 * mean) break;
    }
  }
  *bound = bestW;
  return best_pi;
}

struct Scored {
  double alpha, cost;
  int node;
  bool operator<(const Scored& o) const {
    return alpha != o.alpha ? alpha < o.alpha : (cost != o.cost ? cost < o.cost : node < o.node);
  }
};

// Dense graphs: every node's k best by alpha, beta[j] being the largest removable edge on the
// tree path from the node to j.
std::vector<std::vector<Scored>> dense_alpha_ranked(const AlphaGraph& g, const std::vector<double>& pi, const Tree& t,
                                                    int k) {
  const int N = g.N;
  std::vector<std::vector<Scored>> out(N);
  std::vector<double> beta(N);
  std::vector<int> mark(N, -1);
  std::vector<Scored> row;
  for (int i = 0; i < N; ++i) {
    beta[i] = -INF;
    mark[i] = i;
    for (int u = i; t.parent[u] >= 0; u = t.parent[u]) {
      beta[t.parent[u]] = std::max(beta[u], t.pcost[u]);
      mark[t.parent[u]] = i;
    }
    for (int j : t.order) {
      if (mark[j] == i) continue;
      beta[j] = std::max(beta[t.parent[j]], t.pcost[j]);
    }
    row.clear();
    for (int j = 0; j < N; ++j) {
      if (j == i || g.fixed(i, j)) continue;
      double c = g.w(i, j);
      if (c == INF) continue;
      double cp = c + pi[i] + pi[j];
      row.push_back({cp - beta[j], c, j});
    }
    size_t kk = std::min(row.size(), static_cast<size_t>(k));
    std::partial_sort(row.begin(), row.begin() + kk, row.end());
    out[i].assign(row.begin(), row.begin() + kk);
  }
  return out;
}

// Sparse graphs: every edge of the graph scored by alpha at both of its ends, the path maxima
// found by binary lifting.
std::vector<std::vector<Scored>> sparse_alpha_scores(const AlphaGraph& g, const std::vector<double>& pi,
                                                     const Tree& t) {
  const int N = g.N;
  std::vector<std::vector<Scored>> out(N);
  int LOG = 1;
  while ((1 << LOG) < N) ++LOG;
  std::vector<int> depth(N, 0);
  std::vector<std::vector<int>> up(LOG, std::vector<int>(N));
  std::vector<std::vector<double>> mx(LOG, std::vector<double>(N));
  for (int v : t.order) {
    int p = t.parent[v];
    up[0][v] = p < 0 ? v : p;
    mx[0][v] = p < 0 ? -INF : t.pcost[v];
    depth[v] = p < 0 ? 0 : depth[p] + 1;
  }
  for (int l = 1; l < LOG; ++l)
    for (int v = 0; v < N; ++v) {
      up[l][v] = up[l - 1][up[l - 1][v]];
      mx[l][v] = std::max(mx[l - 1][v], mx[l - 1][up[l - 1][v]]);
    }
  auto path_max = [&](int a, int b) {
    double m = -INF;
    if (depth[a] < depth[b]) std::swap(a, b);
    int diff = depth[a] - depth[b];
    for (int l = 0; diff; ++l, diff >>= 1)
      if (diff & 1) m = std::max(m, mx[l][a]), a = up[l][a];
    if (a == b) return m;
    for (int l = LOG - 1; l >= 0; --l)
      if (up[l][a] != up[l][b]) {
        m = std::max({m, mx[l][a], mx[l][b]});
        a = up[l][a], b = up[l][b];
      }
    return std::max({m, mx[0][a], mx[0][b]});
  };
  for (size_t e = 0; e < g.eu.size(); ++e) {
    int a = g.eu[e], b = g.ev[e];
    if (g.fixed(a, b)) continue;
    double cp = g.ec[e] + pi[a] + pi[b];
    double al = cp - path_max(a, b);
    if (al < 0) al = 0;
    out[a].push_back({al, g.ec[e], b});
    out[b].push_back({al, g.ec[e], a});
  }
  return out;
}

// The candidates of one node from its scored edges (sorted by alpha, one per neighbour): the
// nearest neighbour, then the best by alpha up to k and max_alpha.
std::vector<Scored> chosen_candidates(const std::vector<Scored>& row, int k, double max_alpha) {
  constexpr int keep_near = 1;
  // The nearest neighbour stays a candidate whatever the penalties say: on strongly clustered
  // inputs the ascent can rank them too low for a single descent to recover.
  std::vector<Scored> by_cost = row;
  std::sort(by_cost.begin(), by_cost.end(),
            [](const Scored& a, const Scored& b) { return a.cost != b.cost ? a.cost < b.cost : a.node < b.node; });
  std::vector<Scored> chosen;
  for (int q = 0; q < keep_near && q < static_cast<int>(by_cost.size()); ++q) chosen.push_back(by_cost[q]);
  for (const Scored& sc : row) {
    if (static_cast<int>(chosen.size()) >= k || sc.alpha > max_alpha) break;
    if (std::none_of(chosen.begin(), chosen.end(), [&](const Scored& c) { return c.node == sc.node; }))
      chosen.push_back(sc);
  }
  if (static_cast<int>(chosen.size()) > k) chosen.resize(k);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// For every node, its neighbours in the graph ranked by alpha-nearness under pi.
std::vector<std::vector<Scored>> alpha_ranked(const AlphaGraph& g, const std::vector<double>& pi, int k,
                                              double max_alpha) {
  Tree t;
  spanning_tree(g, pi, t);
  if (g.dense) return dense_alpha_ranked(g, pi, t, k);
  std::vector<std::vector<Scored>> out = sparse_alpha_scores(g, pi, t);
  for (auto& row : out) {
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end(), [](const Scored& x, const Scored& y) { return x.node == y.node; }),
              row.end());
    row = chosen_candidates(row, k, max_alpha);
  }
  return out;
}

void add_sparse_edges(AlphaGraph& g, const Instance& inst, std::vector<std::pair<int, int>> edges) {
  for (auto& e : edges)
    if (e.first > e.second) std::swap(e.first, e.second);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (auto [a, b] : edges) {
    if (a == b) continue;
    g.eu.push_back(a);
    g.ev.push_back(b);
    g.ec.push_back(static_cast<double>(inst.d(a, b)));
  }
}

std::vector<std::pair<int, int>> lists_to_edges(const std::vector<std::vector<int>>& lists) {
  std::vector<std::pair<int, int>> e;
  for (int i = 0; i < static_cast<int>(lists.size()); ++i)
    for (int j : lists[i]) e.push_back({i, j});
  return e;
}

// Makes a sparse graph connected by chaining its components along the Hilbert curve.
void connect_components(AlphaGraph& g, const Instance& inst, const Problem& geometry) {
  UnionFind uf(g.N);
  for (size_t e = 0; e < g.eu.size(); ++e) uf.unite(g.eu[e], g.ev[e]);
  std::vector<int> order = hilbert_order(geometry);
  std::vector<std::pair<int, int>> extra;
  for (size_t k = 1; k < order.size(); ++k)
    if (uf.unite(order[k - 1], order[k])) extra.push_back({order[k - 1], order[k]});
  add_sparse_edges(g, inst, extra);
}

Candidates from_lists(const Instance& inst, const std::vector<std::vector<std::pair<int, int64_t>>>& lists) {
  Candidates c;
  c.off.assign(inst.N + 1, 0);
  for (int i = 0; i < inst.N; ++i) {
    for (auto& [j, v] : lists[i]) {
      c.node.push_back(j);
      c.cost.push_back(inst.d(i, j));
      c.value.push_back(v);
    }
    c.off[i + 1] = static_cast<int>(c.node.size());
  }
  return c;
}

std::vector<std::vector<std::pair<int, int64_t>>> ranked_lists(const std::vector<std::vector<int>>& lists) {
  std::vector<std::vector<std::pair<int, int64_t>>> out(lists.size());
  for (size_t i = 0; i < lists.size(); ++i)
    for (size_t r = 0; r < lists[i].size(); ++r) out[i].push_back({lists[i][r], static_cast<int64_t>(r)});
  return out;
}

std::vector<std::vector<int>> sort_by_cost(const Instance& inst, std::vector<std::vector<int>> lists, int k) {
  for (int i = 0; i < static_cast<int>(lists.size()); ++i) {
    auto& l = lists[i];
    std::sort(l.begin(), l.end(), [&](int a, int b) {
      int64_t ca = inst.d(i, a), cb = inst.d(i, b);
      return ca != cb ? ca < cb : a < b;
    });
    l.erase(std::unique(l.begin(), l.end()), l.end());
    if (static_cast<int>(l.size()) > k) l.resize(k);
  }
  return lists;
}

// Sparse graph for a problem given by costs only: the `width` cheapest edges at every node,
// the edges of a minimum spanning tree (so the graph is connected) and the fixed pairs.
void sparsify(AlphaGraph& g, const Instance& inst, int width) {
  const int N = g.N;
  AlphaGraph dense;
  dense.inst = &inst;
  dense.N = N;
  dense.dense = true;
  std::vector<std::pair<int, int>> edges;
  Tree mst;
  spanning_tree(dense, std::vector<double>(N, 0.0), mst);
  for (int v = 0; v < N; ++v)
    if (mst.parent[v] >= 0) edges.push_back({v, mst.parent[v]});
  std::vector<std::pair<int64_t, int>> row;
  for (int i = 0; i < N; ++i) {
    row.clear();
    for (int j = 0; j < N; ++j) {
      if (j == i || inst.is_fixed(i, j) || dense.w(i, j) == INF) continue;
      row.push_back({inst.d(i, j), j});
    }
    size_t kk = std::min(row.size(), static_cast<size_t>(width));
    std::partial_sort(row.begin(), row.begin() + kk, row.end());
    for (size_t r = 0; r < kk; ++r) edges.push_back({i, row[r].second});
  }
  if (inst.atsp)
    for (int i = 0; i < inst.n; ++i) edges.push_back({i, i + inst.n});
  for (auto& e : edges)
    if (e.first > e.second) std::swap(e.first, e.second);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (auto [a, b] : edges) {
    if (inst.is_fixed(a, b)) g.fixed_edges.push_back(static_cast<int>(g.eu.size()));
    g.eu.push_back(a);
    g.ev.push_back(b);
    g.ec.push_back(inst.is_fixed(a, b) ? 0.0 : static_cast<double>(inst.d(a, b)));
  }
  g.index();
}

// The nodes within `w` places of every node on the Hilbert curve: neighbour lists in linear
// time, good enough for a search that has less than a second for a large input.
std::vector<std::vector<int>> curve_neighbours(const Problem& p, int w) {
  const std::vector<int> order = hilbert_order(p);
  const int n = static_cast<int>(order.size());
  std::vector<std::vector<int>> lists(n);
  for (int k = 0; k < n; ++k)
    for (int d = -w; d <= w; ++d)
      if (d != 0 && k + d >= 0 && k + d < n) lists[order[k]].push_back(order[k + d]);
  return lists;
}

Candidates popmusic_candidates(const Instance& inst, const SearchParams& params, int k, Rng& rng, const Clock& clock) {
  std::vector<int> best;
  Candidates c = from_lists(inst, ranked_lists(tour_union_candidates(inst, params, k, rng, clock, &best)));
  if (params.popmusic_initial_tour) c.start_tour = std::move(best);
  return c;
}

// Geographical coordinates placed on the sphere, for neighbour queries.
Problem on_sphere(const Problem& geo) {
  Problem sphere;
  sphere.n = geo.n;
  sphere.metric = Metric::EUC_3D;
  for (int i = 0; i < sphere.n; ++i) {
    double lat = geo_radians(geo.x[i]), lon = geo_radians(geo.y[i]);
    sphere.x.push_back(6378.388 * std::cos(lat) * std::cos(lon));
    sphere.y.push_back(6378.388 * std::cos(lat) * std::sin(lon));
    sphere.z.push_back(6378.388 * std::sin(lat));
  }
  return sphere;
}

// The candidate set type that the problem allows: geometric types need planar coordinates.
CandidateType usable_type(CandidateType type, const Instance& inst, const Problem& p, const LogFn& log) {
  const bool geometric =
      type == CandidateType::DELAUNAY || type == CandidateType::DELAUNAY_PURE || type == CandidateType::QUADRANT;
  if (geometric && (inst.atsp || !p.has_coordinates())) {
    if (log) log("Candidate set type needs coordinates; using ALPHA for this problem");
    return CandidateType::ALPHA;
  }
  if (geometric && !p.is_planar()) {
    if (log) log("Candidate set type needs planar coordinates; using ALPHA for this problem");
    return CandidateType::ALPHA;
  }
  return type;
}

// What the alpha candidates of one problem are built with.
struct AlphaSettings {
  int k;       // candidates per node
  int period;  // the ascent's initial period
  std::chrono::steady_clock::time_point budget_end;
  bool subgradient;
  std::optional<double> excess;
  double precision;  // alpha values are kept as integers in these units
  const std::function<void(const std::vector<double>&, double)>* on_ascent;  // the caller's, or null
};

// Alpha candidates over the graph g: penalties from the ascent, then every node's k best by
// alpha-nearness (with EXCESS, none whose alpha exceeds that fraction of the lower bound),
// after the edges already in `lists`; the set carries the penalties for the search.
Candidates alpha_candidates(const Instance& inst, const AlphaGraph& g, const AlphaSettings& a, const Clock& clock,
                            std::vector<std::vector<std::pair<int, int64_t>>> lists) {
  double bound = 0;
  std::vector<double> penalties = ascent(g, a.period, clock, a.budget_end, a.subgradient, &bound);
  if (a.on_ascent && *a.on_ascent && !inst.atsp) (*a.on_ascent)(penalties, bound);
  const double max_alpha = a.excess ? *a.excess * std::abs(bound) : INF;
  const std::vector<std::vector<Scored>> ranked = alpha_ranked(g, penalties, a.k, max_alpha);
  for (int i = 0; i < g.N; ++i)
    for (auto& s : ranked[i]) lists[i].push_back({s.node, static_cast<int64_t>(std::llround(s.alpha * a.precision))});
  Candidates c = from_lists(inst, lists);
  c.pi = std::move(penalties);
  return c;
}

// The graph of every edge while that is affordable, else a sparse one of `width` per node.
AlphaGraph matrix_graph(const Instance& inst, int width) {
  AlphaGraph g;
  g.inst = &inst;
  g.N = inst.N;
  if (inst.N <= DENSE_LIMIT)
    g.make_dense();
  else
    sparsify(g, inst, width);
  return g;
}

// Asymmetric problems: alpha candidates, every node's partner (the other half of its city)
// first. Exact alpha on the complete graph while affordable; otherwise on a wide sparse graph
// (road matrices hold many equal costs, so a narrow one loses good edges).
Candidates asymmetric_candidates(const Instance& inst, const SearchParams& params, const AlphaSettings& a,
                                 const Clock& clock) {
  const int N = inst.N;
  const AlphaGraph g =
      matrix_graph(inst, params.ascent_candidates > 0 ? params.ascent_candidates : std::max(40, 2 * a.k));
  std::vector<std::vector<std::pair<int, int64_t>>> lists(N);
  for (int i = 0; i < N; ++i) lists[i].push_back({i < inst.n ? i + inst.n : i - inst.n, 0});
  return alpha_candidates(inst, g, a, clock, std::move(lists));
}

// Symmetric problems without coordinates.
Candidates matrix_candidates(const Instance& inst, const SearchParams& params, CandidateType type,
                             const AlphaSettings& a, Rng& rng, const Clock& clock) {
  const int N = inst.N, k = a.k;
  if (type == CandidateType::NEAREST_NEIGHBOR) {
    // The k cheapest of every row (ties by node), each cost read once.
    std::vector<std::vector<int>> nn(N);
    std::vector<std::pair<int64_t, int>> row;
    for (int i = 0; i < N; ++i) {
      row.clear();
      for (int j = 0; j < N; ++j)
        if (j != i) row.push_back({inst.d(i, j), j});
      const auto kept = row.begin() + std::min<std::ptrdiff_t>(k, std::ssize(row));
      std::partial_sort(row.begin(), kept, row.end());
      for (auto it = row.begin(); it != kept; ++it) nn[i].push_back(it->second);
    }
    return from_lists(inst, ranked_lists(std::move(nn)));
  }
  if (type == CandidateType::POPMUSIC) return popmusic_candidates(inst, params, k, rng, clock);
  const AlphaGraph g =
      matrix_graph(inst, params.ascent_candidates > 0 ? params.ascent_candidates : std::max(16, 2 * k));
  return alpha_candidates(inst, g, a, clock, std::vector<std::vector<std::pair<int, int64_t>>>(N));
}

// Problems with coordinates (p: on the sphere for GEO).
Candidates plane_candidates(const Instance& inst, const Problem& p, const SearchParams& params, CandidateType type,
                            const AlphaSettings& a, Rng& rng, const Clock& clock) {
  const int N = inst.N, k = a.k;
  const std::function<bool()> expired = [&clock] { return clock.expired(); };
  const std::vector<std::vector<std::pair<int, int64_t>>> none(N);
  switch (type) {
    case CandidateType::NEAREST_NEIGHBOR:
      return from_lists(inst, ranked_lists(nearest_neighbors(p, k)));
    case CandidateType::QUADRANT:
      return from_lists(inst, ranked_lists(quadrant_neighbors(p, k)));
    case CandidateType::DELAUNAY_PURE: {
      std::vector<std::vector<int>> adj(N);
      for (auto [a, b] : delaunay_edges(p.x, p.y, expired)) adj[a].push_back(b), adj[b].push_back(a);
      return from_lists(inst, ranked_lists(sort_by_cost(inst, std::move(adj), k)));
    }
    case CandidateType::POPMUSIC:
      return popmusic_candidates(inst, params, k, rng, clock);
    case CandidateType::DELAUNAY:
    case CandidateType::ALPHA: {
      const int ascent_width = params.ascent_candidates;
      AlphaGraph g;
      g.inst = &inst;
      g.N = N;
      if (p.is_planar()) {
        auto edges = delaunay_edges(p.x, p.y, expired);
        // Quadrant neighbours widen the ascent's graph; a time-limited ascent keeps to the
        // Delaunay graph (a third of the edges, so three times the steps) unless a width is given.
        if (type == CandidateType::ALPHA && (!params.deadline || ascent_width > 0)) {
          auto q = lists_to_edges(quadrant_neighbors(p, ascent_width > 0 ? ascent_width : 8));
          edges.insert(edges.end(), q.begin(), q.end());
        }
        add_sparse_edges(g, inst, edges);
      } else {
        const int width = ascent_width > 0 ? ascent_width : std::max(10, k + 2);
        add_sparse_edges(g, inst, lists_to_edges(nearest_neighbors(p, width)));
      }
      if (clock.expired()) return from_lists(inst, none);  // the caller keeps the tour it has
      connect_components(g, inst, p);
      g.index();
      return alpha_candidates(inst, g, a, clock, none);
    }
  }
  return from_lists(inst, none);
}

}  // namespace

std::vector<int> sorted_by_key(const std::vector<double>& key) {
  std::vector<int> order(key.size());
  std::iota(order.begin(), order.end(), 0);
  sort_ids_by_key(key, order);
  return order;
}

Candidates make_candidates(const Instance& inst, const SearchParams& params, Rng& rng, const Clock& clock,
                           const LogFn& log) {
  const bool geo = inst.p->metric == Metric::GEO;
  const Problem sphere = geo ? on_sphere(*inst.p) : Problem{};
  const Problem& p = geo ? sphere : *inst.p;
  const int N = inst.N;
  int k = std::max(1, std::min(params.max_candidates > 0 ? params.max_candidates : 5, N - 1));
  // In the asymmetric transform only reversal-free moves count, so the search needs one more
  // successor per city than a symmetric search of the same strength.
  if (inst.atsp) k = std::min(k + 1, inst.n - 1);
  CandidateType type = usable_type(params.candidate_type, inst, p, log);
  // A time limit leaves the ascent a share of the time, in which the default period (N/2) would
  // stop it long before the penalties settle; a short period settles within that share.
  // An asymmetric problem's complete-graph ascent costs (2n)^2 per step: its default period
  // keeps the ascent's work near that of 150 cities, with at least 100 steps per period (road-like
  // matrices of 400 cities: the candidates 0.65 -> 0.25 s, tours as short after the kicked
  // descent; a period of 30 took 0.1 s, but rbg323 with MAX_TRIALS = n then took 7 s, not 2.9 s).
  const int free_period = inst.atsp ? std::clamp(static_cast<int>(ATSP_PERIOD_WORK / (static_cast<int64_t>(N) * N)),
                                                 std::min(N / 2, ATSP_MIN_PERIOD), std::max(1, N / 2))
                                    : std::max(1, N / 2);
  const int period = params.initial_period > 0 ? params.initial_period
                     : params.deadline         ? std::clamp(N / 2, 1, LIMITED_PERIOD)
                                               : free_period;
  // The ascent may use at most a part of the remaining time.
  auto now = std::chrono::steady_clock::now();
  auto budget_end = now + std::chrono::hours(24);
  const auto stop_time = params.stop_time();
  if (stop_time) budget_end = now + (*stop_time - now) / 4;
  // A time limit too short for alpha-nearness on a large input gets the neighbour lists that
  // cost one pass over the points, so that most of the time is left to the search.
  if (stop_time && p.has_coordinates()) {
    const double left = std::chrono::duration<double>(*stop_time - now).count();
    if (left < NEIGHBOUR_SECONDS_PER_NODE * N) {
      if (log) log("Time limit too short for any candidate set; using neighbours along the space-filling curve");
      return from_lists(inst, ranked_lists(sort_by_cost(inst, curve_neighbours(p, CURVE_WINDOW), k)));
    }
    if (left < ALPHA_SECONDS_PER_NODE * N && (type == CandidateType::ALPHA || type == CandidateType::DELAUNAY)) {
      type = p.is_planar() ? CandidateType::DELAUNAY_PURE : CandidateType::NEAREST_NEIGHBOR;
      if (log)
        log(std::string("Time limit too short for alpha candidates; using ") +
            (p.is_planar() ? "DELAUNAY PURE" : "NEAREST-NEIGHBOR"));
    }
  }
  const AlphaSettings alpha{k,
                            period,
                            budget_end,
                            params.subgradient,
                            params.excess,
                            params.precision > 0 ? static_cast<double>(params.precision) : 100.0,
                            &params.on_ascent};
  if (inst.atsp) return asymmetric_candidates(inst, params, alpha, clock);
  if (!p.has_coordinates()) return matrix_candidates(inst, params, type, alpha, rng, clock);
  return plane_candidates(inst, p, params, type, alpha, rng, clock);
}

}  // namespace circuva::engine::detail
