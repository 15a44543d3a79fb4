// Optimal tours of very small symmetric problems by Held and Karp's dynamic programme over
// subsets, on floating-point distances.
#pragma once

#include <vector>

namespace circuva::engine {

// Above this many nodes the programme's table (2^(n-1) subsets times n ends) is no longer small.
inline constexpr int HELD_KARP_MAX_NODES = 12;

struct HeldKarpTour {
  std::vector<int> tour;  // 0-based permutation starting at node 0
  double length = 0;
};

// The shortest tour through n nodes (1 <= n <= HELD_KARP_MAX_NODES) for the distances `d`, an
// n x n row-major matrix (d[i * n + j]); only d[i][j] with i < j is read, so the tour is optimal
// for the symmetric problem. Of tours of equal length the first the programme meets is kept, so
// the answer depends only on `d`. O(n^2 2^n) time. Throws std::invalid_argument for another n or a
// matrix of the wrong size.
HeldKarpTour held_karp_tour(int n, const std::vector<double>& d);

}  // namespace circuva::engine
