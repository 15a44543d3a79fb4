// Held and Karp's dynamic programme: for every subset S of the nodes 1..n-1 and every end j in
// S, the shortest path from node 0 through S ending at j.
#include "solvers/engine/held_karp.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace circuva::engine {

HeldKarpTour held_karp_tour(int n, const std::vector<double>& d) {
  if (n < 1 || n > HELD_KARP_MAX_NODES) throw std::invalid_argument("held_karp_tour: unsupported number of nodes");
  if (d.size() != static_cast<size_t>(n) * static_cast<size_t>(n))
    throw std::invalid_argument("held_karp_tour: the distance matrix must have n * n entries");
  auto dist = [&](int a, int b) { return a < b ? d[a * n + b] : d[b * n + a]; };
  HeldKarpTour out;
  if (n <= 3) {
    for (int v = 0; v < n; ++v) out.tour.push_back(v);
    for (int k = 0; k < n && n > 1; ++k) out.length += dist(k, (k + 1) % n);
    return out;
  }
  // Node k (1..n-1) is bit k-1; paths are indexed [subset][end - 1].
  const int m = n - 1;
  const size_t full = size_t{1} << m;
  constexpr double INF = std::numeric_limits<double>::infinity();
  std::vector<double> best(full * m, INF);
  std::vector<signed char> previous(full * m, -1);
  for (int j = 0; j < m; ++j) best[(size_t{1} << j) * m + j] = dist(0, j + 1);
  for (size_t s = 1; s < full; ++s) {
    for (int j = 0; j < m; ++j) {
      if (!(s >> j & 1)) continue;
      const double here = best[s * m + j];
      if (here == INF) continue;
      for (int k = 0; k < m; ++k) {
        if (s >> k & 1) continue;
        const size_t t = s | size_t{1} << k;
        const double length = here + dist(j + 1, k + 1);
        if (length < best[t * m + k]) best[t * m + k] = length, previous[t * m + k] = static_cast<signed char>(j);
      }
    }
  }
  int end = 0;
  out.length = INF;
  for (int j = 0; j < m; ++j) {
    const double length = best[(full - 1) * m + j] + dist(j + 1, 0);
    if (length < out.length) out.length = length, end = j;
  }
  // Back from the last node to node 0.
  std::vector<int> reversed;
  size_t s = full - 1;
  for (int j = end; j >= 0;) {
    reversed.push_back(j + 1);
    const int p = previous[s * m + j];
    s &= ~(size_t{1} << j);
    j = p;
  }
  out.tour.push_back(0);
  out.tour.insert(out.tour.end(), reversed.rbegin(), reversed.rend());
  return out;
}

}  // namespace circuva::engine
