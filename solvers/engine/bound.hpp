// The Held-Karp 1-tree lower bound on plain Euclidean distances, over the complete graph.
#pragma once

#include <atomic>
#include <vector>

namespace circuva::engine {

// Above this many points the bound is not worth its quadratic time (tens of seconds).
inline constexpr int ONE_TREE_BOUND_MAX_NODES = 50'000;

// min over 1-trees T of sum_{(i,j) in T} (d(i,j) + pi[i] + pi[j]) - 2 * sum_i pi[i], with d the
// unrounded Euclidean distance of the points (x, y and, when not empty, z) and the 1-trees those
// of a leaf of the minimum spanning tree: the spanning tree plus the leaf's second-cheapest edge,
// the best leaf taken. Every tour is a 1-tree of each of its nodes, so for any penalties pi
// (empty: all zero) the value is at most the length of every tour. Prim's algorithm on all
// pairs: O(n^2) time, O(n) memory (about a second for 20,000 points). Returns NaN when `cancel`
// is set before it is done.
double one_tree_bound(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                      const std::vector<double>& pi, const std::atomic<bool>* cancel = nullptr);

}  // namespace circuva::engine
