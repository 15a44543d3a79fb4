// Sequential k-opt chain steps: the search of a whole move over the candidate lists, whether it
// closes to one tour, the patches that join the cycles of one that does not, and making it.
#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// A patch breaks an edge of the small cycle within this many places of one of its segment
// ends: the best joins lie near the move, and most cycles hold far fewer edges.
constexpr int PATCH_REACH = 64;

bool LocalSearch::arrange(const int* removed, const int* added, int m, Arrangement& r) const {
  // Cut i removes the tour edge (a_i, next(a_i)); cuts sorted by position split the tour into
  // segments: segment j runs forward from next(a of cut j) to a of cut j+1.
  std::array<int, MAX_CUTS> a{}, idx{};
  for (int i = 0; i < m; ++i) {
    const int u = removed[2 * i], v = removed[2 * i + 1];
    a[i] = tour_.next(u) == v ? u : v;
    idx[i] = i;
  }
  for (int i = 1; i < m; ++i)  // a handful of cuts: insertion sort by position
    for (int j = i; j > 0 && tour_.pos(a[idx[j]]) < tour_.pos(a[idx[j - 1]]); --j) std::swap(idx[j], idx[j - 1]);
  r.m = m;
  // Slot 2j is the first node of segment j, slot 2j+1 its last node.
  for (int j = 0; j < m; ++j) {
    r.ends[2 * j] = tour_.next(a[idx[j]]);
    r.ends[2 * j + 1] = a[idx[(j + 1) % m]];
  }
  // Every added edge joins two slots; a one-node segment takes one added edge at each slot.
  r.mate.fill(-1);
  auto slot = [&](int v) {
    for (int e = 0; e < 2 * m; ++e)
      if (r.ends[e] == v && r.mate[e] < 0) return e;
    return -1;
  };
  for (int i = 0; i < m; ++i) {
    const int x = slot(added[2 * i]);
    if (x < 0) return false;
    r.mate[x] = 2 * m;  // taken, so that a loop edge cannot claim the same slot twice
    const int y = slot(added[2 * i + 1]);
    if (y < 0) return false;
    r.mate[x] = y;
    r.mate[y] = x;
  }
  // The added edges and the segments form disjoint cycles; walk each, segment 0 forward first.
  r.cycle.fill(-1);
  r.cycles = 0;
  int walked = 0;
  for (int s0 = 0; s0 < m; ++s0) {
    if (r.cycle[s0] >= 0) continue;
    int seg = s0, dir = 1;
    do {
      r.cycle[seg] = r.cycles;
      if (r.cycles == 0) r.order[walked++] = {seg, dir};
      const int next = r.mate[dir > 0 ? 2 * seg + 1 : 2 * seg];
      seg = next / 2;
      dir = next % 2 == 0 ? 1 : -1;
    } while (seg != s0);
    ++r.cycles;
  }
  return r.cycles == 1;
}

namespace {

// Whether a sequential move of k cuts closes to one tour, given the rank of every cut's
// position and its direction. Slots as in arrange: the first node of a cut ends the segment
// before the cut's rank, the second one starts the segment of that rank (the 2k nodes are
// distinct, so every slot is taken exactly once).
bool closes_by_rank(int k, const std::array<int, 5>& rank, const std::array<bool, 5>& forward) {
  auto slot = [&](int q) {
    const int i = q / 2, j = rank[i];
    const bool first = (q % 2 == 0) == forward[i];
    return first ? 2 * (j == 0 ? k - 1 : j - 1) + 1 : 2 * j;
  };
  std::array<int, 10> mate{};
  for (int i = 0; i < k; ++i) {
    const int x = slot(2 * i + 1), y = slot(2 * i + 2 == 2 * k ? 0 : 2 * i + 2);
    mate[x] = y;
    mate[y] = x;
  }
  int seg = 0, dir = 1, walked = 0;
  do {
    ++walked;
    const int next = mate[dir > 0 ? 2 * seg + 1 : 2 * seg];
    seg = next / 2;
    dir = next % 2 == 0 ? 1 : -1;
  } while (seg != 0);
  return walked == k;
}

// The answer depends only on the ranks relative to cut 0 and the directions, so it is looked
// up: index = ranks of cuts 1..k-1 as base-k digits, then the k direction bits.
class ClosureTable {
 public:
  ClosureTable() {
    for (int k = 3; k <= 5; ++k) {
      int codes = 1;
      for (int i = 1; i < k; ++i) codes *= k;
      ok_[k].assign(static_cast<size_t>(codes) << k, 0);
      std::array<int, 5> rank{};
      std::array<int, 4> rest{};
      std::iota(rest.begin(), rest.begin() + k - 1, 1);
      do {
        for (int i = 1; i < k; ++i) rank[i] = rest[i - 1];
        for (int bits = 0; bits < (1 << k); ++bits) {
          std::array<bool, 5> forward{};
          for (int i = 0; i < k; ++i) forward[i] = (bits >> i) & 1;
          ok_[k][index(k, rank, bits)] = closes_by_rank(k, rank, forward);
        }
      } while (std::next_permutation(rest.begin(), rest.begin() + k - 1));
    }
  }
  static size_t index(int k, const std::array<int, 5>& rel, int bits) {
    size_t code = 0;
    for (int i = k - 1; i >= 1; --i) code = code * k + rel[i];
    return (code << k) | bits;
  }
  bool ok(int k, size_t i) const { return ok_[k][i]; }

 private:
  std::array<std::vector<char>, 6> ok_;
};

const ClosureTable closure_table;

}  // namespace

bool LocalSearch::closes(KMove& m) const {
  const int k = m.k;
  // A sequential 2-opt move closes exactly when its two cuts run opposite ways.
  if (k == 2) return m.forward[0] != m.forward[1];
  int bits = 0;
  for (int i = 0; i < k; ++i) {
    if (m.cut_pos[i] < 0) m.cut_pos[i] = tour_.pos(m.t[2 * i + (m.forward[i] ? 0 : 1)]);
    bits |= m.forward[i] << i;
  }
  // Ranks relative to cut 0: how many cuts lie after cut 0 and before cut i along the tour
  // (the positions are distinct).
  std::array<int, 5> rel{};
  const int p0 = m.cut_pos[0];
  for (int i = 1; i < k; ++i) {
    const int pi = m.cut_pos[i];
    int r = 1;
    for (int j = 1; j < k; ++j) {
      const int pj = m.cut_pos[j];
      // pj comes before pi on the way round from p0
      r += (pj < pi) == ((pj > p0) == (pi > p0)) && j != i ? 1 : 0;
    }
    rel[i] = r;
  }
  return closure_table.ok(k, ClosureTable::index(k, rel, bits));
}

int LocalSearch::move_edges(const KMove& m, std::array<int, 2 * MAX_CUTS>& removed,
                            std::array<int, 2 * MAX_CUTS>& added) {
  for (int i = 0; i < m.k; ++i) {
    removed[2 * i] = m.t[2 * i], removed[2 * i + 1] = m.t[2 * i + 1];
    added[2 * i] = m.t[2 * i + 1], added[2 * i + 1] = m.t[(2 * i + 2) % (2 * m.k)];
  }
  int c = m.k;
  for (int q = 0; q < m.patches; ++q) {
    const int* e = &m.patch[6 * q];
    if (!m.alternating[q]) {  // removed (v, u), (w, x); added (v, w), (u, x)
      removed[2 * c] = e[0], removed[2 * c + 1] = e[1], removed[2 * c + 2] = e[2], removed[2 * c + 3] = e[3];
      added[2 * c] = e[0], added[2 * c + 1] = e[2], added[2 * c + 2] = e[1], added[2 * c + 3] = e[3];
      c += 2;
      continue;
    }
    // removed (v, u), (w, x), (y, z); added (u, w), (x, y), (z, v)
    for (int i = 0; i < 3; ++i) {
      removed[2 * (c + i)] = e[2 * i], removed[2 * (c + i) + 1] = e[2 * i + 1];
      added[2 * (c + i)] = e[2 * i + 1], added[2 * (c + i) + 1] = e[(2 * i + 2) % 6];
    }
    c += 3;
  }
  return c;
}

bool LocalSearch::patch(KMove& mv) {
  std::array<int, 2 * MAX_CUTS> removed{}, added{};
  Arrangement r;
  mv.patches = 0;
  int simple = 0, alternating = 0;
  int64_t gain = mv.close;
  for (;;) {
    const int m = move_edges(mv, removed, added);
    if (arrange(removed.data(), added.data(), m, r)) {
      if (gain <= 0) return false;
      mv.close = gain;
      return true;
    }
    const int simple_left = moves_.patching_c - simple, alternating_left = moves_.patching_a - alternating;
    if (r.cycles - 1 > simple_left + alternating_left) return false;
    const int small = smallest_cycle(r);
    collect_patch_edges(r, small);
    const PatchPick pick = best_patch(r, small, simple_left > 0, alternating_left > 0, gain);
    if (!pick.found) return false;
    std::copy(pick.nodes.begin(), pick.nodes.end(), mv.patch.begin() + 6 * mv.patches);
    mv.alternating[mv.patches] = pick.alternating;
    ++mv.patches;
    ++(pick.alternating ? alternating : simple);
    gain += pick.gain;
  }
}

int LocalSearch::smallest_cycle(const Arrangement& r) {
  // The cycle of the fewest segments is joined to another one.
  std::array<int, MAX_CUTS> size{};
  for (int j = 0; j < r.m; ++j) ++size[r.cycle[j]];
  int small = 0;
  for (int c = 1; c < r.cycles; ++c)
    if (size[c] < size[small]) small = c;
  return small;
}

void LocalSearch::collect_patch_edges(const Arrangement& r, int small) {
  const int m = r.m;
  // The edges (v, u) of the small cycle that a patch may break, either node as v.
  patch_edges_.clear();
  const int n = tour_.size();
  for (int j = 0; j < m; ++j) {
    if (r.cycle[j] != small) continue;
    const int first = r.ends[2 * j], last = r.ends[2 * j + 1];
    const int inner = (tour_.pos(last) - tour_.pos(first) + n) % n;  // edges inside the segment
    const int head = std::min(inner, PATCH_REACH), tail = std::min(inner - head, PATCH_REACH);
    for (int q = 0, a = first; q < head; ++q, a = tour_.next(a))
      patch_edges_.push_back({a, tour_.next(a)}), patch_edges_.push_back({tour_.next(a), a});
    for (int q = 0, b = last; q < tail; ++q, b = tour_.prev(b))
      patch_edges_.push_back({b, tour_.prev(b)}), patch_edges_.push_back({tour_.prev(b), b});
  }
}

// One pass over the small cycle's edges for both kinds of patch, which share the segment look-ups
// and the bound of the best so far.
LocalSearch::PatchPick LocalSearch::best_patch(const Arrangement& r, int small, bool simple, bool alternating,
                                               int64_t gain) {
  // A simple patch exchanges the edge (v, u) at the end of one of the small cycle's segments and
  // a tour edge (w, x) of another cycle for (v, w), a candidate edge, and (u, x). An alternating
  // patch goes on from x instead: (u, w) and (x, y) candidate edges, (y, z) a tour edge of any
  // cycle, closed by (z, v).
  const int m = r.m;
  // The segments lie in tour order, from the first cut on: segment j < m - 1 ends at position
  // last[j], and the last one runs round the end of the array up to the first cut.
  std::array<int, MAX_CUTS> last{};
  for (int j = 0; j + 1 < m; ++j) last[j] = tour_.pos(r.ends[2 * j + 1]);
  const int first_cut = tour_.pos(r.ends[2 * m - 1]);
  auto segment_of = [&](int w) {
    const int q = tour_.pos(w);
    if (q <= first_cut) return m - 1;
    int j = 0;
    while (j + 1 < m && q > last[j]) ++j;
    return j;
  };
  // The tour edge from w towards the inside of its segment on the given side, or -1 when w is
  // that end of the segment.
  auto inward = [&](int w, int sw, int side) {
    if (w == r.ends[2 * sw + (side == 0 ? 1 : 0)]) return -1;
    return side == 0 ? tour_.next(w) : tour_.prev(w);
  };
  // With two cycles left only a patch that leaves the move a gain is looked for: the one that
  // joins them must (with more cycles, later patches may make up for this one).
  int64_t best = r.cycles == 2 ? -gain : std::numeric_limits<int64_t>::min();
  // Whether a patch that gains `room` less the cost of the closing edge (a, b) beats the best
  // so far; the closing edge's cost is worked out only when the squared distance leaves it open.
  auto beats = [&](int64_t room, int a, int b) {
    return best == std::numeric_limits<int64_t>::min() || inst_.d_below(a, b, room - best);
  };
  std::array<int, 6> pick{};
  bool found = false, pick_alternating = false;
  for (const auto& [v, u] : patch_edges_) {
    if (tabu_remove(v, u)) continue;
    const int64_t g1 = edge_d(v, u);
    if (simple) {
      for (int ci = cand_->begin(v), ce = cand_->end(v); ci < ce; ++ci) {
        const int w = cand_->node[ci];
        const int sw = segment_of(w);
        if (r.cycle[sw] == small || tabu_add(v, w)) continue;
        ++ticks_;
        for (int side = 0; side < 2; ++side) {
          const int x = inward(w, sw, side);
          if (x < 0 || tabu_remove(w, x) || tabu_add(u, x)) continue;
          const int64_t room = g1 + edge_d(w, x) - cand_->cost[ci];
          if (!beats(room, u, x)) continue;
          best = room - inst_.d(u, x), pick = {v, u, w, x, -1, -1}, found = true, pick_alternating = false;
        }
      }
    }
    if (!alternating) continue;
    for (int ci = cand_->begin(u), ce = cand_->end(u); ci < ce; ++ci) {
      const int w = cand_->node[ci];
      const int64_t g2 = g1 - cand_->cost[ci];
      if (g2 <= 0 || w == v) continue;
      const int sw = segment_of(w);
      if (r.cycle[sw] == small || tabu_add(u, w)) continue;
      for (int side = 0; side < 2; ++side) {
        const int x = inward(w, sw, side);
        if (x < 0 || x == v || x == u || tabu_remove(w, x)) continue;
        const int64_t g3 = g2 + edge_d(w, x);
        for (int cj = cand_->begin(x), cje = cand_->end(x); cj < cje; ++cj) {
          const int y = cand_->node[cj];
          const int64_t g4 = g3 - cand_->cost[cj];
          if (g4 <= 0 || y == v || y == u || y == w || tabu_add(x, y)) continue;
          const int sy = segment_of(y);
          ++ticks_;
          for (int yside = 0; yside < 2; ++yside) {
            const int z = inward(y, sy, yside);
            if (z < 0 || z == v || z == u || z == w || z == x || tabu_remove(y, z) || tabu_add(z, v)) continue;
            const int64_t room = g4 + edge_d(y, z);
            if (!beats(room, z, v)) continue;
            best = room - inst_.d(z, v), pick = {v, u, w, x, y, z}, found = true, pick_alternating = true;
          }
        }
      }
    }
  }
  return {pick, pick_alternating, best, found};
}

void LocalSearch::apply_kopt(const KMove& m) {
  std::array<int, 2 * MAX_CUTS> removed{}, added{};
  Arrangement r;
  arrange(removed.data(), added.data(), move_edges(m, removed, added), r);
  const int k = r.m;
  const auto& target = r.order;
  const auto& ends = r.ends;
  // Bring the segments into the target arrangement by block reversals (2-opt moves), one
  // position at a time; segment 0 stays in place.
  std::array<std::pair<int, int>, MAX_CUTS> cur{};
  for (int j = 0; j < k; ++j) cur[j] = {j, 1};
  auto first = [&](const std::pair<int, int>& e) { return e.second > 0 ? ends[2 * e.first] : ends[2 * e.first + 1]; };
  auto last = [&](const std::pair<int, int>& e) { return e.second > 0 ? ends[2 * e.first + 1] : ends[2 * e.first]; };
  auto reverse_block = [&](int i, int j) {
    two_opt(last(cur[i - 1]), first(cur[i]), last(cur[j]), first(cur[(j + 1) % k]));
    std::reverse(cur.begin() + i, cur.begin() + j + 1);
    for (int q = i; q <= j; ++q) cur[q].second = -cur[q].second;
  };
  for (int i = 1; i < k; ++i) {
    int j = i;
    while (cur[j].first != target[i].first) ++j;
    if (j != i) reverse_block(i, j);
    if (cur[i].second != target[i].second) reverse_block(i, i);
  }
}

bool LocalSearch::kopt_search(int depth, KMove& cur, int64_t g, std::vector<KMove>& keep, size_t width) {
  // depth: number of removed edges so far; cur.t[2*depth-1] is the node to add an edge from.
  const int from = cur.t[2 * depth - 1];
  auto used = [&](int v, int upto) {
    for (int q = 0; q < upto; ++q)
      if (cur.t[q] == v) return true;
    return false;
  };
  const int from_next = tour_.next(from), from_prev = tour_.prev(from);
  // No tabu edge at `from`: none of its candidate edges is tabu, and the lists need no look-up.
  const bool from_tabu = kick_removed_.touches(from) || removed_.touches(from);
  // The gain criterion and the choice of the chain's next moves use the ascent's penalised
  // costs. A closed move gains the same under both, but a partial move's gain differs by the
  // penalties of its two open ends, which steer the search towards the edges of the ascent's
  // 1-trees (about a third less excess per trial on TSPLIB instances).
  const double pi1 = pi_[cur.t[0]];
  for (int ci = cand_->begin(from), ce = cand_->end(from); ci < ce; ++ci) {
    const int in = cand_->node[ci];
    const int64_t g1 = g - cand_->cost[ci];
    if (static_cast<double>(g1) + pi1 - pi_[in] <= 0) continue;
    if (in == from_next || in == from_prev || used(in, 2 * depth)) continue;
    if (from_tabu && tabu_add(from, in)) continue;
    ++ticks_;
    for (int side = 0; side < 2; ++side) {
      const int out = side == 0 ? tour_.next(in) : tour_.prev(in);
      if (used(out, 2 * depth) || tabu_remove(in, out)) continue;
      cur.t[2 * depth] = in;
      cur.t[2 * depth + 1] = out;
      cur.forward[depth] = side == 0;
      cur.cut_pos[depth] = -1;
      cur.k = depth + 1;
      cur.open = g1 + edge_d(in, out);
      cur.rank = static_cast<double>(cur.open) + pi1 + pi_[out];
      // Most partial moves lose on closing; the closing cost is only worked out for the others.
      cur.close = inst_.d_below(out, cur.t[0], cur.open) ? cur.open - inst_.d(out, cur.t[0]) : 0;
      // Whether the move closes to one tour is asked only of the moves that would be used: an
      // improving one (made at once) or one among the `width` largest open gains so far.
      const bool wanted = cur.close > 0 || keep.size() < width || (width > 0 && cur.rank > keep.back().rank);
      cur.patches = 0;
      if (wanted && closes(cur)) {
        if (cur.close > 0) return true;
        auto at = std::find_if(keep.begin(), keep.end(), [&](const KMove& m) { return m.rank < cur.rank; });
        keep.insert(at, cur);
        if (keep.size() > width) keep.pop_back();
      } else if (cur.close > 0 && moves_.patching_c + moves_.patching_a > 0 && patch(cur)) {
        return true;
      }
      if (depth + 1 < moves_.kopt_k && kopt_search(depth + 1, cur, cur.open, keep, width)) return true;
    }
  }
  return false;
}

bool LocalSearch::kopt_step(int level, int t1, int t2, int64_t g) {
  std::vector<KMove>& moves = kbufs_[level];
  moves.clear();
  const size_t width = static_cast<size_t>(breadth_at(level));
  if (stopped_) return false;
  KMove cur{};
  cur.t[0] = t1;
  cur.t[1] = t2;
  cur.forward[0] = tour_.next(t1) == t2;
  cur.cut_pos[0] = -1;
  if (kopt_search(1, cur, g, moves, width)) {
    apply_kopt(cur);
    gain_ = cur.close;
    return true;
  }
  for (size_t q = 0; q < moves.size(); ++q) {
    const KMove m = kbufs_[level][q];
    if (m.rank <= 0) break;
    const size_t mark = journal_.size(), rs = removed_.size(), as = added_.size();
    for (int i = 1; i < m.k; ++i) {
      added_.push(m.t[2 * i - 1], m.t[2 * i]);
      removed_.push(m.t[2 * i], m.t[2 * i + 1]);
    }
    apply_kopt(m);
    if (kopt_step(level + 1, t1, m.t[2 * m.k - 1], m.open)) return true;
    undo_to(mark);
    removed_.resize(rs);
    added_.resize(as);
    if (stopped_) return false;
  }
  return false;
}

}  // namespace circuva::engine::detail
