// Problem definition for the TSP engine: node coordinates with a TSPLIB distance
// function, or an explicit (possibly asymmetric) cost matrix.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace circuva::engine {

// Distance functions. All costs are integers in problem units:
//  Euc2D/Euc3D : Euclidean distance rounded to the nearest integer (TSPLIB nint).
//  Ceil2D      : Euclidean distance rounded up.
//  Att         : TSPLIB pseudo-Euclidean distance (att48/att532).
//  Geo         : TSPLIB geographical distance; coordinates are DDD.MM (degrees and
//                minutes), x = latitude, y = longitude, earth radius 6378.388 km.
//  Exact2D/3D  : Euclidean distance in fixed precision: floor(EXACT_SCALE * d + 0.5),
//                i.e. three decimals kept. Tour lengths of such problems are
//                therefore reported in units of 1/EXACT_SCALE.
//  Explicit    : matrix[i * n + j], the cost of going from i to j.
enum class Metric { Euc2D, Euc3D, Exact2D, Exact3D, Ceil2D, Att, Geo, Explicit };

inline constexpr double EXACT_SCALE = 1000.0;

struct Problem {
  int n = 0;
  Metric metric = Metric::Euc2D;
  std::vector<double> x, y, z;  // coordinates (z all 0 or empty for 2D); empty for Explicit
  std::vector<int64_t> matrix;  // Explicit only: n*n row-major, row i = from i; may be asymmetric

  bool has_coordinates() const { return metric != Metric::Explicit; }
  // False only for an explicit matrix that differs from its transpose (computed once and cached
  // by the solver; this call scans the matrix).
  bool is_symmetric() const;
  // Cost of travelling from i to j (i != j). The diagonal of a matrix is never used.
  int64_t cost(int i, int j) const {
    switch (metric) {
      case Metric::Euc2D: {
        double dx = x[i] - x[j], dy = y[i] - y[j];
        return static_cast<int64_t>(std::sqrt(dx * dx + dy * dy) + 0.5);
      }
      case Metric::Euc3D: {
        double dx = x[i] - x[j], dy = y[i] - y[j], dz = zc(i) - zc(j);
        return static_cast<int64_t>(std::sqrt(dx * dx + dy * dy + dz * dz) + 0.5);
      }
      case Metric::Exact2D: {
        double dx = x[i] - x[j], dy = y[i] - y[j];
        return static_cast<int64_t>(std::floor(EXACT_SCALE * std::sqrt(dx * dx + dy * dy) + 0.5));
      }
      case Metric::Exact3D: {
        double dx = x[i] - x[j], dy = y[i] - y[j], dz = zc(i) - zc(j);
        return static_cast<int64_t>(std::floor(EXACT_SCALE * std::sqrt(dx * dx + dy * dy + dz * dz) + 0.5));
      }
      case Metric::Ceil2D: {
        double dx = x[i] - x[j], dy = y[i] - y[j];
        return static_cast<int64_t>(std::ceil(std::sqrt(dx * dx + dy * dy)));
      }
      case Metric::Att:
        return att_cost(i, j);
      case Metric::Geo:
        return geo_cost(i, j);
      case Metric::Explicit:
        return matrix[static_cast<size_t>(i) * n + j];
    }
    return 0;
  }
  // Whether the metric lives in the plane (Delaunay and quadrant candidates apply). Geographical
  // coordinates lie on a sphere (longitudes wrap around), so they do not.
  bool is_planar() const {
    return metric == Metric::Euc2D || metric == Metric::Exact2D || metric == Metric::Ceil2D || metric == Metric::Att ||
           ((metric == Metric::Euc3D || metric == Metric::Exact3D) && z_is_flat());
  }
  // Sum of cost(tour[k], tour[k+1]) around the closed tour.
  int64_t tour_cost(const std::vector<int>& tour) const;

 private:
  double zc(int i) const { return z.empty() ? 0.0 : z[i]; }
  bool z_is_flat() const;
  int64_t att_cost(int i, int j) const;
  int64_t geo_cost(int i, int j) const;
};

}  // namespace circuva::engine
