// The 2- and 3-opt chains of the variable-depth search. Every step of a chain is a sequential 2-opt
// or 3-opt move (the 3-opt forms cover segment insertion and swaps, i.e. Or-opt) that keeps the
// tour closed through the edge (t1, t_last); the chain stops at the first improving closure.
// The first levels are searched with breadth (backtracking), deeper levels greedily.
#include <algorithm>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// Returns how many of `moves` the backtracking at `level` tries: at most breadth_at(level), and 0
// when there are none. Those moves are moved to the front, in descending order of open gain.
template <class M>
int LocalSearch::choices(int level, std::vector<M>& moves) {
  if (moves.empty()) return 0;
  const int take = std::min<int>(breadth_at(level), static_cast<int>(moves.size()));
  std::partial_sort(moves.begin(), moves.begin() + take, moves.end(),
                    [](const M& a, const M& b) { return a.open > b.open; });
  return take;
}

void LocalSearch::apply(const Move& m, int t1, int t2) {
  switch (m.type) {
    case 0:
      two_opt(t2, t1, m.t3, m.t4);
      break;
    case 1:
      two_opt(t1, t2, m.t5, m.t6);
      two_opt(t2, m.t6, m.t3, m.t4);
      two_opt(t1, m.t5, m.t6, m.t4);
      break;
    default:
      two_opt(t1, t2, m.t6, m.t5);
      two_opt(t2, m.t5, m.t3, m.t4);
      break;
  }
}

// `g` is the gain left after the edges already added and removed. The method returns true once a
// closing move was applied, with the chain's total gain in gain_.
bool LocalSearch::step(int level, int t1, int t2, int64_t g) {
  // succ and pred follow the tour in the direction from t1 to t2, so the same code serves both
  // orientations.
  const bool fwd = tour_.next(t1) == t2;
  auto succ = [&](int v) { return fwd ? tour_.next(v) : tour_.prev(v); };
  auto pred = [&](int v) { return fwd ? tour_.prev(v) : tour_.next(v); };
  auto betw = [&](int a, int b, int c) { return fwd ? tour_.between(a, b, c) : tour_.between(c, b, a); };
  std::vector<Move>& moves = bufs_[level];
  moves.clear();
  int best = -1;
  int64_t best_close = 0;
  const int t2succ = succ(t2);
  for (int ci = cand_->begin(t2), ce = cand_->end(t2); ci < ce; ++ci) {
    const int t3 = cand_->node[ci];
    // Joining t2 to t1 or to its own successor adds no new edge.
    if (t3 == t1 || t3 == t2succ) continue;
    const int64_t g1 = g - cand_->cost[ci];
    // Gain criterion: a partial sum that is not positive ends this branch. Example: g = 10,
    // cost(t2, t3) = 4 gives g1 = 6.
    if (g1 <= 0) continue;
    if (tabu_add(t2, t3)) continue;
    const int t4 = pred(t3);
    if (!tabu_remove(t3, t4)) {
      // Continuing the example, d(t3, t4) = 5 gives open = 11; with d(t4, t1) = 8, close = 3 > 0,
      // so the move improves the tour.
      const int64_t open = g1 + edge_d(t3, t4);
      const int64_t close = open - inst_.d(t4, t1);
      moves.push_back({0, t3, t4, -1, -1, open, close});
      if (close > best_close) best_close = close, best = static_cast<int>(moves.size()) - 1;
    }
    if (!(level == 0 ? moves_.three_opt : moves_.three_opt_later)) continue;
    const int t4b = succ(t3);
    if (t4b == t1 || tabu_remove(t3, t4b)) continue;
    const int64_t gb = g1 + edge_d(t3, t4b);
    for (int cj = cand_->begin(t4b), cje = cand_->end(t4b); cj < cje; ++cj) {
      const int t5 = cand_->node[cj];
      const int64_t g2 = gb - cand_->cost[cj];
      if (g2 <= 0 || t5 == t3 || t5 == t4b || t5 == t1) continue;
      // t5 must lie on the path from t2 to t3 in the chain's direction.
      if (!betw(t2, t5, t3)) continue;
      if (tabu_add(t4b, t5)) continue;
      int t6 = succ(t5);
      if (!tabu_remove(t5, t6)) {
        const int64_t open = g2 + edge_d(t5, t6);
        const int64_t close = open - inst_.d(t6, t1);
        moves.push_back({1, t3, t4b, t5, t6, open, close});
        if (close > best_close) best_close = close, best = static_cast<int>(moves.size()) - 1;
      }
      // pred(t2) is t1, and the edge (t1, t2) is already removed.
      if (t5 != t2) {
        t6 = pred(t5);
        if (!tabu_remove(t5, t6)) {
          const int64_t open = g2 + edge_d(t5, t6);
          const int64_t close = open - inst_.d(t6, t1);
          moves.push_back({2, t3, t4b, t5, t6, open, close});
          if (close > best_close) best_close = close, best = static_cast<int>(moves.size()) - 1;
        }
      }
    }
  }
  // best_close starts at 0, so only a strictly improving closure is applied. No backtracking
  // happens then.
  if (best >= 0) {
    apply(moves[best], t1, t2);
    gain_ = best_close;
    return true;
  }
  const int take = choices(level, moves);
  for (int k = 0; k < take; ++k) {
    const Move m = bufs_[level][k];
    // Moves are sorted by open gain in descending order, so none after this one can have a
    // positive open gain.
    if (m.open <= 0) break;
    // Marks are taken so that a failed branch restores the tour, the journal and the edge lists
    // exactly.
    const size_t mark = journal_.size(), rs = removed_.size(), as = added_.size();
    added_.push(t2, m.t3);
    removed_.push(m.t3, m.t4);
    int last = m.t4;
    if (m.type != 0) {
      added_.push(m.t4, m.t5);
      removed_.push(m.t5, m.t6);
      last = m.t6;
    }
    apply(m, t1, t2);
    // The chain goes on from the far end of the last removed edge, carrying the open gain.
    if (step(level + 1, t1, last, m.open)) return true;
    undo_to(mark);
    removed_.resize(rs);
    added_.resize(as);
    // A stop ends the search only after the undo, so the tour is left as it was.
    if (stopped_) return false;
  }
  return false;
}

bool LocalSearch::improve_from(int t1) {
  for (int dir = 0; dir < 2; ++dir) {
    const int t2 = dir == 0 ? tour_.next(t1) : tour_.prev(t1);
    // Fixed entry-exit edges, and edges kept during a trial, are never removed.
    if (inst_.is_fixed(t1, t2) || (kept_.in_trial && kept_edge(t1, t2))) continue;
    removed_.clear();
    added_.clear();
    removed_.push(t1, t2);
    chain_start_ = ticks_;
    const size_t mark = journal_.size();
    // On success the tour is already changed. Only the cost and the record of changes are updated
    // here.
    if (moves_.kopt_k > 0 ? kopt_step(0, t1, t2, edge_d(t1, t2)) : step(0, t1, t2, edge_d(t1, t2))) {
      cost_ -= gain_;
      note_changes(mark, true);
      return true;
    }
    if (stopped_) return false;
  }
  return false;
}

}  // namespace circuva::engine::detail
