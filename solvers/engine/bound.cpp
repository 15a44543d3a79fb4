// Prim's algorithm over the complete graph of the points, on penalised Euclidean distances, and
// the subgradient ascent that raises the bound from it.
#include "solvers/engine/bound.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace circuva::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Tree nodes between two looks at the cancel flag: a few milliseconds at 20,000 points.
constexpr int CANCEL_CHECK_NODES = 256;
// Lanes of the inner loop's running minima, so that the compiler keeps them in vector registers.
constexpr int LANES = 8;

template <typename R>
constexpr R R_INF = std::numeric_limits<R>::infinity();

// The points in the precision of one computation.
template <typename R>
struct Points {
  std::vector<R> x, y, z, pi;
  int n() const { return static_cast<int>(x.size()); }
};

// The nodes not yet in the tree, kept packed (a node that joins is replaced by the last one), so
// that every step runs over contiguous arrays. `key` is a node's cheapest edge into the tree,
// `second` its next cheapest.
template <typename R>
struct Outside {
  std::vector<R> x, y, z, pi, key, second;
  std::vector<int> id, parent;
  void remove(size_t k) {
    const size_t last = id.size() - 1;
    x[k] = x[last], y[k] = y[last], z[k] = z[last], pi[k] = pi[last], key[k] = key[last];
    second[k] = second[last], id[k] = id[last], parent[k] = parent[last];
    for (auto* v : {&x, &y, &z, &pi, &key, &second}) v->pop_back();
    id.pop_back(), parent.pop_back();
  }
};

struct OneTree {
  double value;    // sum of the 1-tree's costs less 2 sum pi, unrounded by any margin
  double abs_sum;  // sum of the absolute values of those terms, for the rounding margin
};

// The minimum 1-tree of the best leaf (see one_tree_bound). Every pair's cost is worked out once,
// when the first of its two nodes joins the tree: it lowers the outside node's two cheapest edges
// and is folded into the joining node's two cheapest edges towards the nodes still outside, so
// that at the end every node knows its two cheapest edges overall. A leaf's tree edge is its
// cheapest, so the tree without the leaf spans the other nodes at least cost, and the leaf's
// second-cheapest edge completes the least 1-tree of that leaf.
template <typename R, bool SPACE>
bool min_one_tree(const Points<R>& p, const std::atomic<bool>* cancel, std::vector<int>* degrees, OneTree* out_tree) {
  const int n = p.n();
  auto cost = [&](int i, int j) {
    const R dx = p.x[i] - p.x[j], dy = p.y[i] - p.y[j], dz = SPACE ? p.z[i] - p.z[j] : R(0);
    return std::sqrt(dx * dx + dy * dy + dz * dz) + p.pi[i] + p.pi[j];
  };
  Outside<R> out;
  for (auto* v : {&out.x, &out.y, &out.z, &out.pi, &out.key, &out.second}) v->reserve(n - 1);
  std::vector<R> second(n, R_INF<R>);  // every node's second-cheapest edge, once known
  R r1 = R_INF<R>, r2 = R_INF<R>;
  for (int j = 1; j < n; ++j) {
    const R c = cost(0, j);
    out.x.push_back(p.x[j]), out.y.push_back(p.y[j]), out.z.push_back(SPACE ? p.z[j] : R(0));
    out.pi.push_back(p.pi[j]), out.key.push_back(c), out.second.push_back(R_INF<R>);
    out.id.push_back(j), out.parent.push_back(0);
    r2 = std::min(r2, std::max(r1, c)), r1 = std::min(r1, c);
  }
  second[0] = r2;
  std::vector<int> degree(n, 0), neighbour(n, -1);
  double tree = 0, abs_sum = 0;
  R next_min = *std::min_element(out.key.begin(), out.key.end());
  for (int joined = 1; !out.id.empty(); ++joined) {
    if (cancel && joined % CANCEL_CHECK_NODES == 0 && cancel->load(std::memory_order_relaxed)) return false;
    const size_t m = out.id.size();
    size_t best = 0;
    while (best + 1 < m && out.key[best] != next_min) ++best;
    const int u = out.id[best], from = out.parent[best];
    const R key_u = out.key[best], second_u = out.second[best];
    tree += static_cast<double>(key_u), abs_sum += std::abs(static_cast<double>(key_u));
    ++degree[u], ++degree[from];
    neighbour[u] = from, neighbour[from] = u;  // only read back at leaves, which have one
    const R ux = out.x[best], uy = out.y[best], uz = out.z[best], upi = out.pi[best];
    out.remove(best);
    const size_t left = m - 1;
    R* key = out.key.data();
    R* sec = out.second.data();
    int* parent = out.parent.data();
    const R *ox = out.x.data(), *oy = out.y.data(), *oz = out.z.data(), *opi = out.pi.data();
    R lane_min[LANES], lane_r1[LANES], lane_r2[LANES];
    std::fill(lane_min, lane_min + LANES, R_INF<R>);
    std::fill(lane_r1, lane_r1 + LANES, R_INF<R>);
    std::fill(lane_r2, lane_r2 + LANES, R_INF<R>);
    auto relax = [&](size_t k, int l) {
      const R dx = ox[k] - ux, dy = oy[k] - uy, dz = SPACE ? oz[k] - uz : R(0);
      const R c = std::sqrt(dx * dx + dy * dy + dz * dz) + upi + opi[k];
      const R old = key[k];
      const bool closer = c < old;
      sec[k] = std::min(sec[k], closer ? old : c);
      const R now = closer ? c : old;
      key[k] = now;
      parent[k] = closer ? u : parent[k];
      lane_min[l] = std::min(lane_min[l], now);
      lane_r2[l] = std::min(lane_r2[l], std::max(lane_r1[l], c));
      lane_r1[l] = std::min(lane_r1[l], c);
    };
    size_t k = 0;
    for (; k + LANES <= left; k += LANES)
      for (int l = 0; l < LANES; ++l) relax(k + l, l);
    for (int l = 0; k < left; ++k, ++l) relax(k, l);
    next_min = *std::min_element(lane_min, lane_min + LANES);
    // The two cheapest of the edges to nodes already in the tree and of those still outside.
    R t1 = R_INF<R>, t2 = R_INF<R>;
    for (int l = 0; l < LANES; ++l) {
      t2 = std::min(std::max(t1, lane_r1[l]), std::min(t2, lane_r2[l]));
      t1 = std::min(t1, lane_r1[l]);
    }
    second[u] = std::min(std::max(key_u, t1), std::min(second_u, t2));
  }
  // The leaf with the dearest second edge, and where that edge goes.
  int leaf = -1;
  for (int v = 0; v < n; ++v)
    if (degree[v] == 1 && (leaf < 0 || second[v] > second[leaf])) leaf = v;
  const double best_second = static_cast<double>(second[leaf]);
  double sum = 0, abs_pi = 0;
  for (int v = 0; v < n; ++v) sum += static_cast<double>(p.pi[v]), abs_pi += std::abs(static_cast<double>(p.pi[v]));
  out_tree->value = tree + best_second - 2 * sum;
  out_tree->abs_sum = abs_sum + std::abs(best_second) + 2 * abs_pi;
  if (degrees) {
    int other = -1;
    R other_cost = R_INF<R>;
    for (int j = 0; j < n; ++j) {
      if (j == leaf || j == neighbour[leaf]) continue;
      const R c = cost(leaf, j);
      if (other < 0 || c < other_cost) other = j, other_cost = c;
    }
    ++degree[leaf], ++degree[other];
    *degrees = std::move(degree);
  }
  return true;
}

template <typename R>
Points<R> points_of(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                    const std::vector<double>& pi, bool centred) {
  const size_t n = x.size();
  // Single precision keeps about seven digits of a coordinate: taken from the box's centre, they
  // are digits of the distances rather than of the position.
  double cx = 0, cy = 0, cz = 0;
  if (centred && n > 0) {
    auto mid = [](const std::vector<double>& v) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return 0.5 * (*lo + *hi);
    };
    cx = mid(x), cy = mid(y), cz = z.empty() ? 0.0 : mid(z);
  }
  Points<R> p;
  p.x.resize(n), p.y.resize(n), p.pi.resize(n);
  if (!z.empty()) p.z.resize(n);
  for (size_t i = 0; i < n; ++i) {
    p.x[i] = static_cast<R>(x[i] - cx), p.y[i] = static_cast<R>(y[i] - cy);
    if (!z.empty()) p.z[i] = static_cast<R>(z[i] - cz);
    p.pi[i] = pi.empty() ? R(0) : static_cast<R>(pi[i]);
  }
  return p;
}

// The 1-tree's value, or NaN when cancelled. In double precision the value is lowered by a
// margin that covers the rounding of every cost (a few units in the last place each, which may
// also have let a slightly dearer tree look cheapest) and of the sums.
template <typename R>
double evaluate(const Points<R>& p, bool space, const std::atomic<bool>* cancel, std::vector<int>* degrees) {
  const int n = p.n();
  if (n < 2) {
    if (degrees) degrees->assign(n, 2);
    return 0.0;
  }
  if (n == 2) {  // there and back
    if (degrees) degrees->assign(2, 2);
    const double dx = p.x[0] - p.x[1], dy = p.y[0] - p.y[1], dz = space ? p.z[0] - p.z[1] : 0.0;
    return 2 * std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  OneTree t{};
  const bool done =
      space ? min_one_tree<R, true>(p, cancel, degrees, &t) : min_one_tree<R, false>(p, cancel, degrees, &t);
  if (!done) return std::numeric_limits<double>::quiet_NaN();
  const double margin = (n + 16) * std::numeric_limits<R>::epsilon() * t.abs_sum;
  return t.value - margin;
}

void check_sizes(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                 const std::vector<double>& pi) {
  const size_t n = x.size();
  if (y.size() != n || (!z.empty() && z.size() != n) || (!pi.empty() && pi.size() != n))
    throw std::invalid_argument("coordinates and penalties do not match in size");
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The ascent's step size: lambda starts here, is halved after PATIENCE_NODES / n steps (within
// the limits) without a new best (the penalties going back to the best ones), and the ascent
// ends below the floor.
constexpr double INITIAL_LAMBDA = 0.5;
constexpr int PATIENCE_NODES = 100'000, MIN_PATIENCE = 5, MAX_PATIENCE = 50;
constexpr double LAMBDA_FLOOR = 1e-5;
// The level aimed at while no tour is known, above the best bound.
constexpr double LEVEL_WITHOUT_TARGET = 0.01;

}  // namespace

double one_tree_bound(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                      const std::vector<double>& pi, const std::atomic<bool>* cancel, std::vector<int>* degrees) {
  check_sizes(x, y, z, pi);
  return evaluate(points_of<double>(x, y, z, pi, false), !z.empty(), cancel, degrees);
}

BoundAscentResult raise_one_tree_bound(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<double>& z, const std::vector<double>& pi0,
                                       const BoundAscentParams& params) {
  check_sizes(x, y, z, pi0);
  const int n = static_cast<int>(x.size());
  const bool space = !z.empty();
  BoundAscentResult result;
  auto cancelled = [&] { return params.cancel && params.cancel->load(std::memory_order_relaxed); };
  std::vector<double> pi = pi0.empty() ? std::vector<double>(n, 0.0) : pi0;
  Points<double> exact = points_of<double>(x, y, z, pi, false);
  Points<float> fast = points_of<float>(x, y, z, pi, true);

  // The given penalties' bound, in double precision, reported at once.
  std::vector<int> degree;
  auto started = Clock::now();
  const double first = evaluate(exact, space, params.cancel, &degree);
  auto verified_at = Clock::now();
  double verify_seconds = seconds_between(started, verified_at);
  result.bound = first;
  if (std::isnan(first)) return result;
  if (params.on_bound) params.on_bound(first, 0);
  if (n < 3) {
    result.converged = true;
    return result;
  }
  // A step's value in single precision is close to, not exactly, the value in double precision;
  // the penalties that give the best one are worked out again in double before they are reported.
  auto verify = [&](const std::vector<double>& best_pi) {
    const auto t0 = Clock::now();
    exact.pi = best_pi;
    const double v = evaluate(exact, space, params.cancel, nullptr);
    verified_at = Clock::now();
    verify_seconds = seconds_between(t0, verified_at);
    if (v > result.bound) {  // NaN (cancelled) is not
      result.bound = v;
      if (params.on_bound) params.on_bound(v, result.steps);
    }
  };

  // Steps are compared with each other in single precision, which may sit a little below the
  // double-precision value of the same penalties: the start is worked out that way too.
  const double start = evaluate(fast, space, params.cancel, &degree);
  if (std::isnan(start)) return result;
  std::vector<double> best_pi = pi, direction(n, 0.0);
  std::vector<int> best_degree = degree;
  double best = start, current = start, lambda = INITIAL_LAMBDA;
  // Steps without a new best before lambda is halved: fewer where a step costs more.
  const int patience = std::clamp(PATIENCE_NODES / n, MIN_PATIENCE, MAX_PATIENCE);
  int since_best = 0;
  bool unverified = false;
  while (!cancelled() && (params.max_steps <= 0 || result.steps < params.max_steps)) {
    double norm = 0;
    for (int v = 0; v < n; ++v) norm += static_cast<double>((degree[v] - 2) * (degree[v] - 2));
    if (norm == 0) {  // the 1-tree is a tour: no penalties give more
      result.converged = true;
      break;
    }
    const double target = params.target ? params.target->load(std::memory_order_relaxed) : 0.0;
    const double level = target > 0 ? std::max(target, best * (1 + 1e-4)) : best * (1 + LEVEL_WITHOUT_TARGET);
    const double t = lambda * std::max(level - current, 1e-9 * std::abs(best)) / norm;
    for (int v = 0; v < n; ++v) {
      const double g = degree[v] - 2;
      direction[v] = 0.7 * g + 0.3 * direction[v];
      pi[v] += t * direction[v];
      fast.pi[v] = static_cast<float>(pi[v]);
    }
    const double w = evaluate(fast, space, params.cancel, &degree);
    if (std::isnan(w)) break;
    ++result.steps;
    current = w;
    if (w > best) {
      best = w, best_pi = pi, best_degree = degree;
      since_best = 0;
      unverified = true;
    } else if (++since_best >= patience) {
      lambda *= 0.5;
      since_best = 0;
      pi = best_pi, degree = best_degree, current = best;
      std::fill(direction.begin(), direction.end(), 0.0);
      for (int v = 0; v < n; ++v) fast.pi[v] = static_cast<float>(pi[v]);
      if (lambda < LAMBDA_FLOOR) {
        result.converged = true;
        break;
      }
    }
    // Double-precision checks take at most about a third of the time.
    const double since = seconds_between(verified_at, Clock::now());
    if (unverified && since >= std::max(params.report_seconds, 2 * verify_seconds)) {
      verify(best_pi);
      unverified = false;
    }
  }
  if (result.converged && unverified) verify(best_pi);
  return result;
}

}  // namespace circuva::engine
