// The Held-Karp 1-tree lower bound on plain Euclidean distances, over the complete graph.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

namespace circuva::engine {

// Above this many points the bound is not worth its quadratic time (tens of seconds).
inline constexpr int ONE_TREE_BOUND_MAX_NODES = 50'000;

// min over 1-trees T of sum_{(i,j) in T} (d(i,j) + pi[i] + pi[j]) - 2 * sum_i pi[i], with d the
// unrounded Euclidean distance of the points (x, y and, when not empty, z) and the 1-trees those
// of a leaf of the minimum spanning tree: the spanning tree plus the leaf's second-cheapest edge,
// the best leaf taken. Every tour is a 1-tree of each of its nodes, so for any penalties pi
// (empty: all zero) the value is at most the length of every tour; it is lowered by a margin for
// the rounding of the arithmetic, so that it stays a bound on the exact distances. Prim's
// algorithm on all pairs: O(n^2) time, O(n) memory (about half a second for 20,000 points).
// Returns NaN when `cancel` is set before it is done (looked at every few hundred tree nodes).
// With `degrees`, the degree of every node in that 1-tree.
double one_tree_bound(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                      const std::vector<double>& pi, const std::atomic<bool>* cancel = nullptr,
                      std::vector<int>* degrees = nullptr);

// A subgradient ascent on the complete graph that raises the bound of one_tree_bound from given
// penalties, as long as it is let run.
struct BoundAscentParams {
  const std::atomic<bool>* cancel = nullptr;  // ends the ascent within a fraction of one step
  // The length of the best tour known (an upper bound on the optimum), the level the steps aim
  // at; 0 or less while none is known. Read at every step.
  const std::atomic<double>* target = nullptr;
  // Every new best bound and the steps done so far, the first (the given penalties' own, after
  // no step) included. The steps run on single-precision costs; a bound is worked out again in
  // double precision (as one_tree_bound) before it is reported, at most every `report_seconds`
  // and taking at most about a third of the time.
  std::function<void(double bound, int steps)> on_bound;
  double report_seconds = 0.25;
  int max_steps = 0;  // 0: none
};

struct BoundAscentResult {
  double bound = 0;        // the best reported bound (NaN when cancelled before the first)
  int steps = 0;           // steps made (a single-precision 1-tree each)
  bool converged = false;  // the steps stopped by themselves (a tour found, or the step size spent)
};

// Held-Karp subgradient ascent from `pi` (empty: all zero): each step the minimum 1-tree,
// pi += t * d, d = 0.7 (deg - 2) + 0.3 (the previous d), with t = lambda (U - W) / |deg - 2|^2 (U the
// target, or 1 % above the best bound while none is known; lambda halved after steps that do not
// raise the best). Every step's value is a bound for its penalties, so the best one is kept. Stops
// at `cancel`, `max_steps`, a 1-tree that is a tour, or a spent step size. One thread, O(n) memory.
BoundAscentResult raise_one_tree_bound(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<double>& z, const std::vector<double>& pi,
                                       const BoundAscentParams& params);

}  // namespace circuva::engine
