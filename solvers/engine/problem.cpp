/*
 * Out-of-line parts of Problem: the symmetry scan of an explicit matrix, the ATT and GEO distance
 * formulas, and the cost of a closed tour.
 */
#include "solvers/engine/problem.hpp"

namespace circuva::engine {

bool Problem::is_symmetric() const {
  // Every coordinate metric gives cost(i, j) == cost(j, i), so only an explicit matrix is scanned,
  // each pair once.
  if (metric != Metric::EXPLICIT) return true;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (matrix[static_cast<size_t>(i) * n + j] != matrix[static_cast<size_t>(j) * n + i]) return false;
  return true;
}

bool Problem::z_is_flat() const {
  for (double v : z)
    if (v != 0.0) return false;
  return true;
}

int64_t Problem::att_cost(int i, int j) const {
  double dx = x[i] - x[j], dy = y[i] - y[j];
  double r = std::sqrt((dx * dx + dy * dy) / 10.0);
  auto t = static_cast<int64_t>(r + 0.5);
  // t is r rounded to the nearest integer; bumping it when it falls below r rounds up: r = 3.2
  // gives t = 3, then 4, while r = 3.7 gives 4 directly.
  return t < r ? t + 1 : t;
}

namespace {
// TSPLIB geographical coordinate DDD.MM to radians.
double geo_radians(double v) {
  constexpr double PI = 3.141592;
  double deg = static_cast<double>(static_cast<int64_t>(v));
  double min = v - deg;
  return PI * (deg + 5.0 * min / 3.0) / 180.0;
}
}  // namespace

int64_t Problem::geo_cost(int i, int j) const {
  constexpr double EARTH_RADIUS = 6378.388;
  double lat_i = geo_radians(x[i]), lon_i = geo_radians(y[i]);
  double lat_j = geo_radians(x[j]), lon_j = geo_radians(y[j]);
  double q1 = std::cos(lon_i - lon_j), q2 = std::cos(lat_i - lat_j), q3 = std::cos(lat_i + lat_j);
  return static_cast<int64_t>(EARTH_RADIUS * std::acos(0.5 * ((1.0 + q1) * q2 - (1.0 - q1) * q3)) + 1.0);
}

int64_t Problem::tour_cost(const std::vector<int>& tour) const {
  int64_t sum = 0;
  const size_t m = tour.size();
  // The modulo closes the tour with the edge from the last node back to the first; an empty tour
  // costs 0.
  for (size_t k = 0; k < m; ++k) sum += cost(tour[k], tour[(k + 1) % m]);
  return sum;
}

}  // namespace circuva::engine
