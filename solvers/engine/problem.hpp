// Problem definition for the TSP engine: node coordinates with a TSPLIB distance
// function, or an explicit (possibly asymmetric) cost matrix.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace circuva::engine {

// Distance functions. All costs are integers in problem units:
//  EUC_2D/3D   : Euclidean distance rounded to the nearest integer (TSPLIB nint).
//  CEIL_2D     : Euclidean distance rounded up.
//  ATT         : TSPLIB pseudo-Euclidean distance (att48/att532).
//  GEO         : TSPLIB geographical distance; coordinates are DDD.MM (degrees and
//                minutes), x = latitude, y = longitude, earth radius 6378.388 km.
//  EXACT_2D/3D : Euclidean distance in fixed precision: floor(EXACT_SCALE * d + 0.5),
//                i.e. three decimals kept. Tour lengths of such problems are
//                therefore reported in units of 1/EXACT_SCALE.
//  EXPLICIT    : matrix[i * n + j], the cost of going from i to j.
enum class Metric { EUC_2D, EUC_3D, EXACT_2D, EXACT_3D, CEIL_2D, ATT, GEO, EXPLICIT };

inline constexpr double EXACT_SCALE = 1000.0;

struct Problem {
  int n = 0;
  Metric metric = Metric::EUC_2D;
  std::vector<double> x, y, z;  // coordinates (z all 0 or empty for 2D); empty for Explicit
  std::vector<int64_t> matrix;  // Explicit only: n*n row-major, row i = from i; may be asymmetric

  bool has_coordinates() const { return metric != Metric::EXPLICIT; }
  // False only for an explicit matrix that differs from its transpose (computed once and cached
  // by the solver; this call scans the matrix).
  bool is_symmetric() const;
  // Cost of travelling from i to j (i != j). The diagonal of a matrix is never used.
  int64_t cost(int i, int j) const {
    switch (metric) {
      case Metric::EUC_2D: {
        double dx = x[i] - x[j], dy = y[i] - y[j];
        return static_cast<int64_t>(std::sqrt(dx * dx + dy * dy) + 0.5);
      }
      case Metric::EUC_3D: {
        double dx = x[i] - x[j], dy = y[i] - y[j], dz = zc(i) - zc(j);
        return static_cast<int64_t>(std::sqrt(dx * dx + dy * dy + dz * dz) + 0.5);
      }
      case Metric::EXACT_2D: {
        double dx = x[i] - x[j], dy = y[i] - y[j];
        return static_cast<int64_t>(std::floor(EXACT_SCALE * std::sqrt(dx * dx + dy * dy) + 0.5));
      }
      case Metric::EXACT_3D: {
        double dx = x[i] - x[j], dy = y[i] - y[j], dz = zc(i) - zc(j);
        return static_cast<int64_t>(std::floor(EXACT_SCALE * std::sqrt(dx * dx + dy * dy + dz * dz) + 0.5));
      }
      case Metric::CEIL_2D: {
        double dx = x[i] - x[j], dy = y[i] - y[j];
        return static_cast<int64_t>(std::ceil(std::sqrt(dx * dx + dy * dy)));
      }
      case Metric::ATT:
        return att_cost(i, j);
      case Metric::GEO:
        return geo_cost(i, j);
      case Metric::EXPLICIT:
        return matrix[static_cast<size_t>(i) * n + j];
    }
    return 0;
  }
  // Whether the metric lives in the plane (Delaunay and quadrant candidates apply). Geographical
  // coordinates lie on a sphere (longitudes wrap around), so they do not.
  bool is_planar() const {
    return metric == Metric::EUC_2D || metric == Metric::EXACT_2D || metric == Metric::CEIL_2D ||
           metric == Metric::ATT || ((metric == Metric::EUC_3D || metric == Metric::EXACT_3D) && z_is_flat());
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
