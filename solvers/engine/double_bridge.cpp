// The segment-limited double bridge (non-sequential 4-opt) that follows the chains.

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// Finds and applies the best gaining double bridge that cuts the tour edge from x to its successor
// b1. With the tour read as x b1 .. b2 c1 .. c2 d1 .. d2 e, it removes (x, b1), (b2, c1), (c2, d1)
// and (d2, e) and adds (x, d1), (d2, c1), (c2, b1) and (b2, e), giving x d1 .. d2 c1 .. c2 b1 ..
// b2 e with every segment in its own direction. d1 comes from x's candidates and d2 from c1's, and
// each added edge must leave the partial gain positive. Fixed edges are never cut, and while a
// kick is in force its removed edges may not be added.
bool LocalSearch::double_bridge_from(int x) {
  const int n = tour_.size();
  if (n < 8) return false;
  constexpr int SEGMENT_WINDOW = 50;  // longest segment pair examined on either side
  auto off = [&](int a, int b) {
    int d = tour_.pos(b) - tour_.pos(a);
    return d < 0 ? d + n : d;
  };
  const int b1 = tour_.next(x);
  if (inst_.is_fixed(x, b1)) return false;
  const int64_t dxb1 = edge_d(x, b1);
  int64_t best = 0;
  int bc1 = -1, bd1 = -1, bd2 = -1;
  for (int ci = cand_->begin(x); ci < cand_->end(x); ++ci) {
    const int d1 = cand_->node[ci];
    const int64_t g1 = dxb1 - cand_->cost[ci];
    if (g1 <= 0) continue;
    const int od1 = off(x, d1);
    if (od1 < 3 || od1 > SEGMENT_WINDOW || 2 * od1 > n) continue;
    const int c2 = tour_.prev(d1);
    if (inst_.is_fixed(c2, d1)) continue;
    const int64_t g2 = g1 + edge_d(c2, d1) - inst_.d(c2, b1);
    // c1 runs over (b1, c2]; b2 is its predecessor.
    for (int c1 = tour_.next(b1);; c1 = tour_.next(c1)) {
      const int b2 = tour_.prev(c1);
      if (!inst_.is_fixed(b2, c1)) {
        const int64_t g3 = g2 + edge_d(b2, c1);
        for (int cj = cand_->begin(c1); cj < cand_->end(c1); ++cj) {
          const int d2 = cand_->node[cj];
          const int64_t g4 = g3 - cand_->cost[cj];
          if (g4 <= 0) continue;
          const int od2 = off(x, d2);
          if (od2 < od1 || od2 - od1 > SEGMENT_WINDOW || d2 == x) continue;
          const int e = tour_.next(d2);
          if (inst_.is_fixed(d2, e)) continue;
          const int64_t gain = g4 + edge_d(d2, e) - inst_.d(b2, e);
          if (gain > best && (kick_removed_.empty() ||
                              !(tabu_kick(x, d1) || tabu_kick(d2, c1) || tabu_kick(c2, b1) || tabu_kick(b2, e))))
            best = gain, bc1 = c1, bd1 = d1, bd2 = d2;
        }
      }
      if (c1 == c2) break;
    }
  }
  if (best <= 0) return false;
  const int c1 = bc1, b2 = tour_.prev(c1), d1 = bd1, c2 = tour_.prev(d1), d2 = bd2, e = tour_.next(d2);
  const size_t mark = journal_.size();
  // Four journaled 2-opt moves compose the swap, so the journal can undo it; the eight end nodes
  // are then stamped as changed and queued for searches from them.
  two_opt(x, b1, d2, e);
  two_opt(x, d2, d1, c2);
  two_opt(d2, c2, c1, b2);
  two_opt(c2, b2, b1, e);
  cost_ -= best;
  note_changes(mark);
  for (int v : {x, b1, b2, c1, c2, d1, d2, e}) push(v);
  return true;
}

}  // namespace circuva::engine::detail
