// POPMUSIC-like candidates: the edges of several quick local optima, ranked by how often they occur.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// Runs up to popmusic_solutions quick local searches over a narrow base neighbourhood, counts each
// tour edge in both directions, and returns for every city its k most frequent tour neighbours,
// topped up from the base list. The cheapest tour found goes to *best_tour, which is written on
// the first pass without a null check.
std::vector<std::vector<int>> tour_union_candidates(const Instance& inst, const SearchParams& params, int k, Rng& rng,
                                                    const Clock& clock, std::vector<int>* best_tour) {
  const int N = inst.N;
  // Base neighbourhood for the quick tours.
  std::vector<std::vector<int>> base;
  if (inst.p->has_coordinates()) {
    const int width = std::max(1, params.popmusic_max_neighbors);
    base = inst.p->is_planar() ? quadrant_neighbors(*inst.p, width) : nearest_neighbors(*inst.p, width);
  } else {
    // Without coordinates each city is ranked against all others, which costs N² distance lookups.
    base.resize(N);
    for (int i = 0; i < N; ++i) {
      std::vector<int> all;
      for (int j = 0; j < N; ++j)
        if (j != i) all.push_back(j);
      // The width is at least 1 but no more than the N-1 other cities; for example, width 8 with
      // N=5 gives 4.
      size_t kk = std::min<size_t>(static_cast<size_t>(std::max(1, params.popmusic_max_neighbors)), all.size());
      std::partial_sort(all.begin(), all.begin() + kk, all.end(), [&](int a, int b) {
        int64_t ca = inst.d(i, a), cb = inst.d(i, b);
        // Equal distances go to the lower index, so the base lists do not depend on sort order.
        return ca != cb ? ca < cb : a < b;
      });
      all.resize(kk);
      base[i] = std::move(all);
    }
  }
  Candidates c;
  // City i's candidates fill [off[i], off[i+1]) of node, cost and value, with every value set to
  // zero.
  c.off.assign(N + 1, 0);
  for (int i = 0; i < N; ++i) {
    for (int j : base[i]) c.node.push_back(j), c.cost.push_back(inst.d(i, j)), c.value.push_back(0);
    c.off[i + 1] = static_cast<int>(c.node.size());
  }
  SearchParams light = params;
  light.move_type = 3;
  std::vector<std::vector<std::pair<int, int>>> count(N);  // (neighbour, times seen)
  const int solutions = std::max(1, params.popmusic_solutions);
  const auto t0 = std::chrono::steady_clock::now();
  int64_t best_cost = 0;
  for (int s = 0; s < solutions; ++s) {
    // The first search always runs, even on an expired clock, so best_tour is always set.
    if (s > 0 && clock.expired()) break;
    // Keep this preprocessing within a few seconds on large inputs.
    if (s > 2 && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) break;
    LocalSearch ls(inst, c, light, rng, clock);
    // The first construction passes 0.0 and the later ones 0.5, all drawing from the shared rng.
    ls.set_tour(construct_tour(inst, c, rng, s == 0 ? 0.0 : 0.5));
    ls.optimize_all();
    for (int t = 0; t < params.popmusic_trials && !clock.expired(); ++t) ls.trial();
    const std::vector<int> ord = ls.order();
    if (s == 0 || ls.cost() < best_cost) best_cost = ls.cost(), *best_tour = ord;
    for (int q = 0; q < N; ++q) {
      // The last position wraps to 0 to close the cycle.
      int a = ord[q], b = ord[q + 1 == N ? 0 : q + 1];
      for (auto [u, v] : {std::pair{a, b}, std::pair{b, a}}) {
        auto& row = count[u];
        auto it = std::find_if(row.begin(), row.end(), [&](auto& e) { return e.first == v; });
        if (it == row.end())
          row.push_back({v, 1});
        else
          ++it->second;
      }
    }
  }
  std::vector<std::vector<int>> out(N);
  for (int i = 0; i < N; ++i) {
    auto& row = count[i];
    // Most frequent comes first, then the nearer city, then the lower index. For example, counts
    // 7:3, 2:3, 9:1 with d(i,2)<d(i,7) give 2, 7, 9.
    std::sort(row.begin(), row.end(), [&](auto& a, auto& b) {
      if (a.second != b.second) return a.second > b.second;
      int64_t ca = inst.d(i, a.first), cb = inst.d(i, b.first);
      return ca != cb ? ca < cb : a.first < b.first;
    });
    for (auto& [j, cnt] : row) {
      if (static_cast<int>(out[i].size()) >= k) break;
      out[i].push_back(j);
    }
    // Top up with the base neighbours when the tours agree on fewer than k.
    for (int j : base[i]) {
      if (static_cast<int>(out[i].size()) >= k) break;
      // Base neighbours already chosen are skipped, so no city is listed twice.
      if (std::find(out[i].begin(), out[i].end(), j) == out[i].end()) out[i].push_back(j);
    }
  }
  return out;
}

}  // namespace circuva::engine::detail
