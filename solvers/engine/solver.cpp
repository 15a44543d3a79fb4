// Interim: nearest-neighbour construction only; the local search follows.
#include "solver.hpp"

#include <algorithm>
#include <limits>

namespace circuva::engine {

TourResult solve_tsp(const Problem& p, const SearchParams& params) {
  TourResult r;
  if (p.n <= 0) return r;
  std::vector<char> used(p.n, 0);
  r.tour.push_back(0);
  used[0] = 1;
  for (int k = 1; k < p.n; ++k) {
    int cur = r.tour.back(), best = -1;
    int64_t bc = std::numeric_limits<int64_t>::max();
    for (int j = 0; j < p.n; ++j)
      if (!used[j] && p.cost(cur, j) < bc) bc = p.cost(cur, j), best = j;
    used[best] = 1;
    r.tour.push_back(best);
  }
  r.cost = p.tour_cost(r.tour);
  if (params.on_improvement) params.on_improvement(r.tour, r.cost);
  return r;
}

std::vector<std::vector<std::pair<int, int64_t>>> build_candidates(const Problem& p, const SearchParams& params) {
  std::vector<std::vector<std::pair<int, int64_t>>> out(p.n);
  for (int i = 0; i < p.n; ++i) {
    std::vector<std::pair<int64_t, int>> d;
    for (int j = 0; j < p.n; ++j)
      if (j != i) d.push_back({p.cost(i, j), j});
    std::sort(d.begin(), d.end());
    for (int k = 0; k < static_cast<int>(d.size()) && k < params.max_candidates; ++k) out[i].push_back({d[k].second, k});
  }
  return out;
}

}  // namespace circuva::engine
