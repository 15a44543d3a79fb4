// Prim's algorithm over the complete graph of the points, on penalised Euclidean distances.
#include "solvers/engine/bound.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace circuva::engine {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The nodes not yet in the tree, kept packed (a node that joins is replaced by the last one), so
// that every step runs over contiguous arrays that the compiler vectorises.
struct Outside {
  std::vector<double> x, y, z, pi, key;
  std::vector<int> id, parent;
  void remove(size_t k) {
    const size_t last = id.size() - 1;
    x[k] = x[last], y[k] = y[last], z[k] = z[last], pi[k] = pi[last], key[k] = key[last];
    id[k] = id[last], parent[k] = parent[last];
    for (auto* v : {&x, &y, &z, &pi, &key}) v->pop_back();
    id.pop_back(), parent.pop_back();
  }
};

template <bool SPACE>
double bound(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
             const std::vector<double>& pi, const std::atomic<bool>* cancel) {
  const int n = static_cast<int>(x.size());
  auto zc = [&](int i) { return SPACE ? z[i] : 0.0; };
  auto dist = [&](int i, int j) {
    const double dx = x[i] - x[j], dy = y[i] - y[j], dz = zc(i) - zc(j);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  };
  if (n < 2) return 0.0;
  if (n == 2) return 2 * dist(0, 1);  // there and back
  Outside out;
  for (auto* v : {&out.x, &out.y, &out.z, &out.pi, &out.key}) v->reserve(n - 1);
  for (int j = 1; j < n; ++j) {
    out.x.push_back(x[j]), out.y.push_back(y[j]), out.z.push_back(zc(j)), out.pi.push_back(pi[j]);
    out.key.push_back(dist(0, j) + pi[0] + pi[j]);
    out.id.push_back(j), out.parent.push_back(0);
  }
  std::vector<int> degree(n, 0), neighbour(n, -1);
  double tree = 0;
  while (!out.id.empty()) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return std::numeric_limits<double>::quiet_NaN();
    size_t best = 0;
    const size_t m = out.id.size();
    for (size_t k = 1; k < m; ++k)
      if (out.key[k] < out.key[best]) best = k;
    const int u = out.id[best], from = out.parent[best];
    tree += out.key[best];
    ++degree[u], ++degree[from];
    neighbour[u] = from, neighbour[from] = u;  // only read back at leaves, which have one
    const double ux = out.x[best], uy = out.y[best], uz = out.z[best], upi = out.pi[best];
    out.remove(best);
    const size_t left = out.id.size();
    double* key = out.key.data();
    int* parent = out.parent.data();
    const double *ox = out.x.data(), *oy = out.y.data(), *oz = out.z.data(), *opi = out.pi.data();
    for (size_t k = 0; k < left; ++k) {
      const double dx = ox[k] - ux, dy = oy[k] - uy, dz = SPACE ? oz[k] - uz : 0.0;
      const double c = std::sqrt(dx * dx + dy * dy + dz * dz) + upi + opi[k];
      const bool closer = c < key[k];
      key[k] = closer ? c : key[k];
      parent[k] = closer ? u : parent[k];
    }
  }
  // A leaf's tree edge is its cheapest, so the tree without the leaf spans the other nodes at
  // least cost, and the leaf's next-cheapest edge completes the least 1-tree of that leaf.
  double best_second = -INF;
  for (int v = 0; v < n; ++v) {
    if (degree[v] != 1) continue;
    const int w = neighbour[v];
    const double xv = x[v], yv = y[v], zv = zc(v), pv = pi[v];
    double second = INF;
    for (int j = 0; j < n; ++j) {
      const double dx = x[j] - xv, dy = y[j] - yv, dz = zc(j) - zv;
      const double c = (j == v || j == w) ? INF : std::sqrt(dx * dx + dy * dy + dz * dz) + pv + pi[j];
      second = c < second ? c : second;
    }
    best_second = std::max(best_second, second);
  }
  double sum = 0;
  for (int v = 0; v < n; ++v) sum += pi[v];
  return tree + best_second - 2 * sum;
}

}  // namespace

double one_tree_bound(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                      const std::vector<double>& pi, const std::atomic<bool>* cancel) {
  const size_t n = x.size();
  if (y.size() != n || (!z.empty() && z.size() != n) || (!pi.empty() && pi.size() != n))
    throw std::invalid_argument("coordinates and penalties do not match in size");
  const std::vector<double> zero = pi.empty() ? std::vector<double>(x.size(), 0.0) : std::vector<double>{};
  const std::vector<double>& p = pi.empty() ? zero : pi;
  return z.empty() ? bound<false>(x, y, z, p, cancel) : bound<true>(x, y, z, p, cancel);
}

}  // namespace circuva::engine
