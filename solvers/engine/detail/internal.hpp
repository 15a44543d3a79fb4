// Internal building blocks of the engine (not part of the public interface).
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solvers/engine/problem.hpp"
#include "solvers/engine/solver.hpp"

namespace circuva::engine::detail {

// Small fast deterministic generator (splitmix64); the same seed gives the same search.
class Rng {
 public:
  // The seed is scrambled first: splitmix64's state advances by a fixed step, so states taken
  // straight from seeds k and k + 1 would give one stream shifted by a single draw, and runs
  // with neighbouring seeds would repeat each other's kicks.
  explicit Rng(uint64_t seed) : s_(scramble(seed + 0x632BE59BD9B4E019ULL)) {}
  uint64_t next() { return scramble(s_ += 0x9E3779B97F4A7C15ULL); }
  int below(int m) { return static_cast<int>(next() % static_cast<uint64_t>(m)); }
  // Like below, but takes no number from the stream when there is no choice (n <= 1).
  int pick(int n) { return n <= 1 ? 0 : below(n); }
  int between(int lo, int hi) { return lo + pick(hi - lo + 1); }  // inclusive
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  static uint64_t scramble(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t s_;
};

// The symmetric problem the search works on. A symmetric input is used as it is. An asymmetric
// one becomes the classic 2n-node symmetric problem: node i is the entry of city i, node n+i its
// exit; the edge (i, n+i) costs -fixed (so it is never worth breaking), exit a to entry b costs
// c(a, b), and any other pair costs `forbidden`.
struct Instance {
  const Problem* p = nullptr;
  int n = 0;  // cities
  int N = 0;  // search nodes (n or 2n)
  bool atsp = false;
  int64_t fixed = 0, forbidden = 0;

  // Geographical problems: cos/sin of latitude and longitude per node, so a distance needs one
  // acos instead of three cos as well (may differ from Problem::cost by one unit on rare
  // rounding boundaries; reported lengths always come from Problem::cost).
  std::vector<double> geo;
  // When set: every distance of a symmetric problem, row-major (N*N), for metrics that are
  // expensive to compute and problems small enough to hold them all.
  std::vector<int32_t> table;
  // Plane problems with TSPLIB's rounded Euclidean metric: x and y of every node side by side,
  // so that a distance reads one cache line and needs no call (same values as Problem::cost).
  std::vector<double> plane;

  [[gnu::always_inline]] int64_t d(int a, int b) const {
    if (!plane.empty()) {
      const double dx = plane[2 * a] - plane[2 * b], dy = plane[2 * a + 1] - plane[2 * b + 1];
      return static_cast<int64_t>(std::sqrt(dx * dx + dy * dy) + 0.5);
    }
    return other_d(a, b);
  }
  // Whether d(a, b) < bound. On the plane the squared distance mostly decides it without the
  // square root (a margin of one unit either side covers the rounding).
  [[gnu::always_inline]] bool d_below(int a, int b, int64_t bound) const {
    if (!plane.empty()) {
      const double dx = plane[2 * a] - plane[2 * b], dy = plane[2 * a + 1] - plane[2 * b + 1];
      const double s = dx * dx + dy * dy, hi = static_cast<double>(bound);
      if (hi <= 0 || s > (hi + 1) * (hi + 1)) return false;
      if (hi >= 1 && s < (hi - 1) * (hi - 1)) return true;
    }
    return d(a, b) < bound;
  }
  int64_t other_d(int a, int b) const {
    if (!table.empty()) return table[static_cast<size_t>(a) * N + b];
    if (!geo.empty()) return geo_d(a, b);
    if (!atsp) return p->cost(a, b);
    if (a >= n) {
      if (b >= n) return forbidden;
      return b == a - n ? -fixed : p->cost(a - n, b);
    }
    if (b < n) return forbidden;
    return b - n == a ? -fixed : p->cost(b - n, a);
  }
  int64_t geo_d(int a, int b) const {
    const double* g = geo.data();
    const double q1 = g[4 * a + 2] * g[4 * b + 2] + g[4 * a + 3] * g[4 * b + 3];
    const double cc = g[4 * a] * g[4 * b], ss = g[4 * a + 1] * g[4 * b + 1];
    const double q2 = cc + ss, q3 = cc - ss;
    double arg = 0.5 * ((1.0 + q1) * q2 - (1.0 - q1) * q3);
    arg = arg > 1.0 ? 1.0 : (arg < -1.0 ? -1.0 : arg);
    return static_cast<int64_t>(6378.388 * std::acos(arg) + 1.0);
  }
  bool is_fixed(int a, int b) const { return atsp && (a - b == n || b - a == n); }
};

// Candidate neighbours of every search node, with the edge cost cached.
struct Candidates {
  std::vector<int> off;         // size N+1
  std::vector<int> node;        // neighbour ids
  std::vector<int64_t> cost;    // d(i, neighbour)
  std::vector<int64_t> value;   // alpha or rank, as reported
  std::vector<int> start_tour;  // a tour found while building the set, to start the search from
  // Node penalties of the subgradient ascent (empty without one). The search judges partial
  // moves under the penalised costs c(a, b) + pi[a] + pi[b].
  std::vector<double> pi;
  int begin(int i) const { return off[i]; }
  int end(int i) const { return off[i + 1]; }
};

struct Clock {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // a time limit the search adapts to
  const std::atomic<bool>* stop = nullptr;
  std::optional<std::chrono::steady_clock::time_point> cutoff = std::nullopt;  // a hard stop it does not adapt to
  bool expired() const {
    if (stop && stop->load(std::memory_order_relaxed)) return true;
    if (!deadline && !cutoff) return false;
    const auto now = std::chrono::steady_clock::now();
    return (deadline && now >= *deadline) || (cutoff && now >= *cutoff);
  }
};

using LogFn = std::function<void(const std::string&)>;

// Geometry (coordinate problems).
// Fills Instance::plane for the metrics it serves; leaves it empty otherwise.
void set_plane_coordinates(Instance& inst);
std::vector<int> hilbert_order(const Problem& p);
// Delaunay triangulation edges (i < j) of the plane points (x, y); none when `stop` says so
// before the triangulation is complete.
std::vector<std::pair<int, int>> delaunay_edges(const std::vector<double>& x, const std::vector<double>& y,
                                                const std::function<bool()>& stop = {});
// k nearest neighbours of every point (Euclidean in x, y, z; z may be empty).
std::vector<std::vector<int>> nearest_neighbors(const Problem& p, int k);
// Up to `per_quadrant` nearest neighbours in each of the four quadrants around every point,
// topped up with the nearest others to reach `k`.
std::vector<std::vector<int>> quadrant_neighbors(const Problem& p, int k);

// Indices of `key` in ascending order, equal keys by index.
std::vector<int> sorted_by_key(const std::vector<double>& key);

// Candidate sets for the search instance.
Candidates make_candidates(const Instance& inst, const SearchParams& params, Rng& rng, const Clock& clock,
                           const LogFn& log);

}  // namespace circuva::engine::detail
