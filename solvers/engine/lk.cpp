// Variable-depth Lin-Kernighan style local search. Every step of a chain is a sequential 2-opt
// or 3-opt move (the 3-opt forms cover segment insertion and swaps, i.e. Or-opt) that keeps the
// tour closed through the edge (t1, t_last); the chain stops at the first improving closure.
// The first levels are searched with breadth (backtracking), deeper levels greedily.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <numeric>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// A patch breaks an edge of the small cycle within this many places of one of its segment
// ends: the best joins lie near the move, and most cycles hold far fewer edges.
constexpr int PATCH_REACH = 64;
// Work (ticks) of the k-opt chains from one t1 after which their levels go on with the best move
// only. On clustered inputs the long edges keep the gain criterion open, and the backtracking
// breadth alone then explores thousands of chains per node; elsewhere it is seldom reached.
constexpr uint64_t CHAIN_WORK = 10'000;
// The closing sweeps of a descent without a time limit also search once from every node over
// its nearest neighbours by cost, with moves of up to NEAR_SWEEP_K cuts (see near_sweep).
constexpr int NEAR_SWEEP_NEIGHBOURS = 10;
constexpr int NEAR_SWEEP_K = 3;
// From this many nodes the k-opt descent keeps its shallower breadth. On the 1,000-20,000-node
// TSPLIB instances the deeper one took 13 % more time for 0.334 % against 0.313 % (one trial),
// and the trials of pcb3038 (3,038 of them, seeds 1-6) ended at 0.060 % against 0.037 %.
constexpr int DEEP_DESCENT_NODES = 1000;
// Below this many nodes the first descent ends with a sweep under the plain costs (see
// unpenalised_sweep). On the 1,000-20,000-node TSPLIB instances one trial goes from 0.313 to
// 0.301 %; on 100,000 uniform points the sweep took 4-10 s on top of 17 s for a tour only 0.02 %
// shorter.
constexpr int PLAIN_SWEEP_NODES = 25'000;

LocalSearch::LocalSearch(const Instance& inst, const Candidates& cand, const SearchParams& params, Rng& rng,
                         const Clock& clock)
    : inst_(inst), cand_(&cand), rng_(rng), clock_(clock) {
  const int mt = params.move_type;
  use_3opt_ = mt >= 3;
  // Backtracking breadth of the first chain levels; deeper levels follow the best step only.
  // The descent from a constructed tour searches deeper than the repairs after a kick.
  use_3opt_sub_ = params.subsequent_move_type > 0 ? params.subsequent_move_type >= 3 : use_3opt_;
  if (mt >= 5)
    descent_breadth_ = {5, 5, 5, 3, 3, 3}, trial_breadth_ = {5, 5, 3, 3};
  else if (mt == 4)
    descent_breadth_ = trial_breadth_ = {5, 3};
  if (params.max_swaps > 0) max_depth_ = std::min(params.max_swaps, std::max(1, inst.N));
  use_double_bridge_ = params.nonsequential_moves;
  kicks_ = params.kicks;
  restricted_ = params.restricted_search;
  kick_segments_ = params.kick_type > 4 ? params.kick_type - 1 : 3;
  kick_segment_ = params.kick_segment;
  // Symmetric problems search sequential k-opt moves as one step; the asymmetric transform
  // keeps its reversal-free 2- and 3-opt steps.
  if (!inst.atsp && mt >= 4 && params.kopt_moves && params.subsequent_move_type == 0) {
    kopt_k_ = std::min(mt, 5);
    patching_c_ = std::clamp(params.patching_c, 0, MAX_PATCHES);
    patching_a_ = std::clamp(params.patching_a, 0, MAX_PATCHES - patching_c_);
    // One k-opt step already covers what the breadth of 2- and 3-opt chains searched for.
    descent_breadth_ = {5, 5, 3, 2}, trial_breadth_ = {5, 3};
    // Below DEEP_DESCENT_NODES the descent's fourth level gets breadth 3 and a fifth one breadth
    // 2: about 7 % more work on the slowest 100-1,000-node TSPLIB instances (CHAIN_WORK holds
    // it), and one trial on 48 renumbered copies of those instances ends at 0.106 % instead of
    // 0.117 % (a fifth level alone, or a sixth of breadth 2: about as good).
    if (inst.N < DEEP_DESCENT_NODES) descent_breadth_ = {5, 5, 3, 3, 2};
  }
  // Asymmetric problems admit only reversal-free moves, so their repairs search as deep as the
  // first descent (cheap there, and it finds markedly better tours per trial).
  if (inst.atsp || params.backtracking) trial_breadth_ = descent_breadth_;
  max_breadth_ = params.max_breadth;
  if (params.max_breadth > 0)
    for (auto* b : {&descent_breadth_, &trial_breadth_})
      for (int& w : *b) w = std::min(w, params.max_breadth);
  breadth_ = wide_trial_breadth_ = trial_breadth_;
  pi_ = cand.pi;
  pi_.resize(inst.N, 0.0);
  queued_.assign(inst.N, 0);
  changed_at_.assign(inst.N, 0);
  failed_at_.assign(inst.N, 0);
  is_touched_.assign(inst.N, 0);
  for (EdgeList* l : {&removed_, &added_, &kick_removed_}) l->init(inst.N);
  bufs_.resize(max_depth_ + 1);
  kbufs_.resize(max_depth_ + 1);
}

int LocalSearch::breadth_at(int level) {
  if (level + 1 >= max_depth_) return 0;
  if ((++ticks_ & 255) == 0 && clock_.expired()) {
    stopped_ = true;
    return 0;
  }
  if (kopt_k_ > 0 && level > 0 && ticks_ - chain_start_ > CHAIN_WORK) return 1;
  return level < static_cast<int>(breadth_.size()) ? breadth_[level] : 1;
}

template <class M>
int LocalSearch::choices(int level, std::vector<M>& moves) {
  if (moves.empty()) return 0;
  const int take = std::min<int>(breadth_at(level), static_cast<int>(moves.size()));
  std::partial_sort(moves.begin(), moves.begin() + take, moves.end(),
                    [](const M& a, const M& b) { return a.open > b.open; });
  return take;
}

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
    const int simple_left = patching_c_ - simple, alternating_left = patching_a_ - alternating;
    if (r.cycles - 1 > simple_left + alternating_left) return false;
    // The cycle of the fewest segments is joined to another one. A simple patch exchanges the
    // edge (v, u) at the end of one of its segments and a tour edge (w, x) of another cycle for
    // (v, w), a candidate edge, and (u, x). An alternating patch goes on from x instead: (u, w)
    // and (x, y) candidate edges, (y, z) a tour edge of any cycle, closed by (z, v).
    std::array<int, MAX_CUTS> size{};
    for (int j = 0; j < m; ++j) ++size[r.cycle[j]];
    int small = 0;
    for (int c = 1; c < r.cycles; ++c)
      if (size[c] < size[small]) small = c;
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
    for (const auto& [v, u] : patch_edges_) {
      if (tabu_remove(v, u)) continue;
      const int64_t g1 = edge_d(v, u);
      if (simple_left > 0) {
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
      if (alternating_left == 0) continue;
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
    if (!found) return false;
    std::copy(pick.begin(), pick.end(), mv.patch.begin() + 6 * mv.patches);
    mv.alternating[mv.patches] = pick_alternating;
    ++mv.patches;
    ++(pick_alternating ? alternating : simple);
    gain += best;
  }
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
      } else if (cur.close > 0 && patching_c_ + patching_a_ > 0 && patch(cur)) {
        return true;
      }
      if (depth + 1 < kopt_k_ && kopt_search(depth + 1, cur, cur.open, keep, width)) return true;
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

void LocalSearch::set_tour(const std::vector<int>& order) {
  tour_.init(order);
  cost_ = 0;
  const int n = tour_.size();
  nbr_.resize(n);
  nbr_d_.resize(n);
  for (int k = 0; k < n; ++k) {
    const int a = order[k], b = order[k + 1 == n ? 0 : k + 1];
    const int64_t d = inst_.d(a, b);
    cost_ += d;
    nbr_[a][1] = b, nbr_d_[a][1] = d;
    nbr_[b][0] = a, nbr_d_[b][0] = d;
  }
  journal_.clear();
  kept_valid_ = false;
  std::fill(failed_at_.begin(), failed_at_.end(), 0);
}

void LocalSearch::keep_tour() {
  const int n = tour_.size();
  kept_.resize(n);
  for (int v = 0; v < n; ++v) kept_[v] = {tour_.prev(v), tour_.next(v)};
  kept_valid_ = true;
}

void LocalSearch::set_edges(int a, int b, int c, int d) {
  tour_.two_opt(a, b, c, d);
  // The edges (a, b) and (c, d) become (a, c) and (b, d).
  const int64_t ac = inst_.d(a, c), bd = inst_.d(b, d);
  auto replace = [&](int v, int from, int to, int64_t cost) {
    const int s = nbr_[v][0] == from ? 0 : 1;
    nbr_[v][s] = to;
    nbr_d_[v][s] = cost;
  };
  replace(a, b, c, ac), replace(b, a, d, bd), replace(c, d, a, ac), replace(d, c, b, bd);
}

void LocalSearch::two_opt(int a, int b, int c, int d) {
  set_edges(a, b, c, d);
  journal_.push_back({a, b, c, d});
}

void LocalSearch::note_changes(size_t mark, bool queue) {
  ++changes_;
  for (size_t k = mark; k < journal_.size(); ++k)
    for (int v : journal_[k]) {
      changed_at_[v] = changes_;
      if (queue) push(v);
    }
}

void LocalSearch::undo_to(size_t mark) {
  while (journal_.size() > mark) {
    auto [a, b, c, d] = journal_.back();
    journal_.pop_back();
    set_edges(a, c, b, d);
  }
}

bool LocalSearch::changed_near(int v) const {
  const uint64_t since = failed_at_[v];
  if (since == 0 || changed_at_[v] > since) return true;
  for (int t2 : {tour_.next(v), tour_.prev(v)}) {
    if (changed_at_[t2] > since) return true;
    for (int k = cand_->begin(t2); k < cand_->end(t2); ++k) {
      const int t3 = cand_->node[k];
      if (changed_at_[t3] > since) return true;
    }
  }
  return false;
}

void LocalSearch::push(int v) {
  if (queued_[v]) return;
  queued_[v] = 1;
  queue_.push_back(v);
}

bool LocalSearch::tabu_kick(int a, int b) const { return kick_removed_.contains(a, b); }

bool LocalSearch::tabu_add(int a, int b) const { return kick_removed_.contains(a, b) || removed_.contains(a, b); }

bool LocalSearch::tabu_remove(int a, int b) const { return added_.contains(a, b); }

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

bool LocalSearch::step(int level, int t1, int t2, int64_t g) {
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
    if (t3 == t1 || t3 == t2succ) continue;
    const int64_t g1 = g - cand_->cost[ci];
    if (g1 <= 0) continue;
    if (tabu_add(t2, t3)) continue;
    const int t4 = pred(t3);
    if (!tabu_remove(t3, t4)) {
      const int64_t open = g1 + edge_d(t3, t4);
      const int64_t close = open - inst_.d(t4, t1);
      moves.push_back({0, t3, t4, -1, -1, open, close});
      if (close > best_close) best_close = close, best = static_cast<int>(moves.size()) - 1;
    }
    if (!(level == 0 ? use_3opt_ : use_3opt_sub_)) continue;
    const int t4b = succ(t3);
    if (t4b == t1 || tabu_remove(t3, t4b)) continue;
    const int64_t gb = g1 + edge_d(t3, t4b);
    for (int cj = cand_->begin(t4b), cje = cand_->end(t4b); cj < cje; ++cj) {
      const int t5 = cand_->node[cj];
      const int64_t g2 = gb - cand_->cost[cj];
      if (g2 <= 0 || t5 == t3 || t5 == t4b || t5 == t1) continue;
      if (!betw(t2, t5, t3)) continue;
      if (tabu_add(t4b, t5)) continue;
      int t6 = succ(t5);
      if (!tabu_remove(t5, t6)) {
        const int64_t open = g2 + edge_d(t5, t6);
        const int64_t close = open - inst_.d(t6, t1);
        moves.push_back({1, t3, t4b, t5, t6, open, close});
        if (close > best_close) best_close = close, best = static_cast<int>(moves.size()) - 1;
      }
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
  if (best >= 0) {
    apply(moves[best], t1, t2);
    gain_ = best_close;
    return true;
  }
  const int take = choices(level, moves);
  for (int k = 0; k < take; ++k) {
    const Move m = bufs_[level][k];
    if (m.open <= 0) break;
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
    if (step(level + 1, t1, last, m.open)) return true;
    undo_to(mark);
    removed_.resize(rs);
    added_.resize(as);
    if (stopped_) return false;
  }
  return false;
}

bool LocalSearch::improve_from(int t1) {
  for (int dir = 0; dir < 2; ++dir) {
    const int t2 = dir == 0 ? tour_.next(t1) : tour_.prev(t1);
    if (inst_.is_fixed(t1, t2) || (in_trial_ && kept_edge(t1, t2))) continue;
    removed_.clear();
    added_.clear();
    removed_.push(t1, t2);
    chain_start_ = ticks_;
    const size_t mark = journal_.size();
    if (kopt_k_ > 0 ? kopt_step(0, t1, t2, edge_d(t1, t2)) : step(0, t1, t2, edge_d(t1, t2))) {
      cost_ -= gain_;
      note_changes(mark, true);
      return true;
    }
    if (stopped_) return false;
  }
  return false;
}

void LocalSearch::run_queue() {
  while (qhead_ < queue_.size()) {
    if ((++ticks_ & 15) == 0 && clock_.expired()) stopped_ = true;
    if (stopped_) break;
    const int v = queue_[qhead_++];
    queued_[v] = 0;
    if (!is_touched_[v]) is_touched_[v] = 1, touched_.push_back(v);
    if (improve_from(v))
      push(v);
    else
      failed_at_[v] = changes_;
    if (qhead_ > 4096 && 2 * qhead_ > queue_.size()) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(qhead_));
      qhead_ = 0;
    }
  }
  if (stopped_) {
    for (size_t k = qhead_; k < queue_.size(); ++k) queued_[queue_[k]] = 0;
  }
  queue_.clear();
  qhead_ = 0;
}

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
  two_opt(x, b1, d2, e);
  two_opt(x, d2, d1, c2);
  two_opt(d2, c2, c1, b2);
  two_opt(c2, b2, b1, e);
  cost_ -= best;
  note_changes(mark);
  for (int v : {x, b1, b2, c1, c2, d1, d2, e}) push(v);
  return true;
}

void LocalSearch::descend() {
  descend_chains();
  while (inst_.atsp && !stopped_ && (or_opt() || city_double_bridge())) descend_chains();
}

// Up to this many cities the asymmetric descent also tries every double bridge of the city tour.
constexpr int EXACT_DOUBLE_BRIDGE = 100;

bool LocalSearch::city_double_bridge() {
  const int n = inst_.n;
  // Quartic: the first descent only; after a kick the chains and or_opt repair locally.
  if (n < 8 || n > EXACT_DOUBLE_BRIDGE || !full_or_opt_ || !load_cities()) return false;
  auto c = [&](int a, int b) { return inst_.p->cost(a, b); };
  const std::vector<int>& o = city_order_;
  // Arcs leaving positions i < j < k < l are cut; A B C D becomes A D C B (no path turns).
  for (int i = 0; i < n - 3; ++i) {
    if ((++ticks_ & 63) == 0 && clock_.expired()) {
      stopped_ = true;
      return false;
    }
    const int a1 = o[i], b1 = o[i + 1];
    const int64_t ci = c(a1, b1);
    for (int j = i + 1; j < n - 2; ++j) {
      const int b2 = o[j], c1 = o[j + 1];
      const int64_t cij = ci + c(b2, c1);
      for (int k = j + 1; k < n - 1; ++k) {
        const int c2 = o[k], d1 = o[k + 1];
        const int64_t g3 = cij + c(c2, d1) - c(a1, d1) - c(c2, b1);
        for (int l = k + 1; l < n; ++l) {
          const int d2 = o[l], e = o[l + 1 == n ? 0 : l + 1];
          const int64_t gain = g3 + c(d2, e) - c(d2, c1) - c(b2, e);
          if (gain <= 0) continue;
          const int X = a1 + n, B1 = b1, B2 = b2 + n, C1 = c1, C2 = c2 + n, D1 = d1, D2 = d2 + n, E = e;
          two_opt(X, B1, D2, E);
          two_opt(X, D2, D1, C2);
          two_opt(D2, C2, C1, B2);
          two_opt(C2, B2, B1, E);
          cost_ -= gain;
          for (int v : {a1, b1, b2, c1, c2, d1, d2, e}) push(v), push(v + n);
          load_cities();
          return true;
        }
      }
    }
  }
  return false;
}

bool LocalSearch::load_cities() {
  const int n = inst_.n;
  const bool fwd = tour_.next(0) == n;
  city_order_.clear();
  city_pos_.assign(n, -1);
  int v = 0;
  for (int k = 0; k < n; ++k) {
    if (v >= n || city_pos_[v] >= 0) return false;
    const int x = fwd ? tour_.next(v) : tour_.prev(v);
    if (x != v + n) return false;
    city_pos_[v] = k;
    city_order_.push_back(v);
    v = fwd ? tour_.next(x) : tour_.prev(x);
  }
  if (v != 0) return false;
  fwd_sum_.assign(2 * n, 0);
  bwd_sum_.assign(2 * n, 0);
  for (int k = 1; k < 2 * n; ++k) {
    const int a = city_order_[(k - 1) % n], b = city_order_[k % n];
    fwd_sum_[k] = fwd_sum_[k - 1] + inst_.p->cost(a, b);
    bwd_sum_[k] = bwd_sum_[k - 1] + inst_.p->cost(b, a);
  }
  return true;
}

void LocalSearch::reverse_cities(int i, int len) {
  const int n = inst_.n;
  const int s1 = city_order_[i], s2 = city_order_[(i + len - 1) % n];
  const int p = city_order_[(i + n - 1) % n], q = city_order_[(i + len) % n];
  // Turn the node path around, then put every city's entry before its exit again.
  two_opt(p + n, s1, s2 + n, q);
  for (int k = 0; k < len; ++k) {
    const int v = city_order_[(i + k) % n];
    const int before = tour_.next(v + n) == v ? tour_.prev(v + n) : tour_.next(v + n);
    const int after = tour_.next(v) == v + n ? tour_.prev(v) : tour_.next(v);
    two_opt(before, v + n, v, after);
  }
  for (int v : {p + n, s1, s1 + n, s2, s2 + n, q}) push(v);
}

// Up to this many cities every segment insertion point is tried for paths of any length.
constexpr int EXACT_OR_OPT = 150;
// Up to this many cities an asymmetric trial kicks with a double bridge over the whole tour.
constexpr int WIDE_KICK = 200;
// Longest kick segment otherwise, in cities. Symmetric trials find markedly better tours with
// long segments, but each costs more: under a time limit, and on asymmetric problems, the short
// segments do as well or better.
constexpr int LONG_KICK_SEGMENT = 100;
constexpr int SHORT_KICK_SEGMENT = 30;
// Draws of an aimed kick's first cut before it settles for a settled edge.
constexpr int AIM_TRIES = 20;

bool LocalSearch::or_opt() {
  const int n = inst_.n;
  if (in_near_.empty() && n >= 8) {
    // The cheapest arcs into every city.
    constexpr int IN_NEAR_COUNT = 8;
    in_near_.resize(n);
    std::vector<int> all;
    for (int v = 0; v < n; ++v) {
      all.clear();
      for (int u = 0; u < n; ++u)
        if (u != v) all.push_back(u);
      const size_t k = std::min<size_t>(IN_NEAR_COUNT, all.size());
      std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end(), [&](int x, int y) {
        const int64_t cx = inst_.p->cost(x, v), cy = inst_.p->cost(y, v);
        return cx != cy ? cx < cy : x < y;
      });
      in_near_[v].assign(all.begin(), all.begin() + static_cast<long>(k));
    }
  }
  // Paths of up to three cities; every insertion point is tried.
  const int max_len = std::min(3, n - 3);
  if (n < 8 || !load_cities()) return false;
  // After a trial only paths starting near the cities the trial touched are examined (the rest
  // of the tour was examined before the kick).
  city_mark_.assign(n, full_or_opt_ ? 1 : 0);
  if (!full_or_opt_)
    for (const auto& e : journal_)
      for (int v : e) city_mark_[v % n] = 1;
  auto mark = [&](std::initializer_list<int> cities) {
    for (int v : cities) city_mark_[v] = 1;
  };
  auto c = [&](int a, int b) { return inst_.p->cost(a, b); };
  // Cost change of running the path of len cities from position i backwards (inner arcs only).
  auto turn = [&](int i, int len) {
    return (bwd_sum_[i + len - 1] - bwd_sum_[i]) - (fwd_sum_[i + len - 1] - fwd_sum_[i]);
  };
  bool any = false;
  for (int round = 0; round < 64; ++round) {
    bool improved = false;
    for (int k = 0; k < n; ++k) {
      if ((++ticks_ & 63) == 0 && clock_.expired()) {
        stopped_ = true;
        return any;
      }
      const int s1 = city_order_[k], p = city_order_[k == 0 ? n - 1 : k - 1];
      if (!city_mark_[s1] && !city_mark_[p]) continue;
      bool moved = false;
      int s2 = s1;
      for (int len = 1; len <= max_len; ++len) {
        if (len > 1) s2 = city_order_[(k + len - 1) % n];
        const int q = city_order_[(k + len) % n];
        if (q == p) break;
        const int64_t g = c(p, s1) + c(s2, q) - c(p, q);
        if (g <= 0) continue;
        const int64_t tr = len > 1 ? turn(k, len) : 0;
        // Insertion between a and its successor b, for a on the path q .. p, as it is or reversed.
        int64_t best = 0;
        int ba = -1;
        bool brev = false;
        for (int j = (k + len) % n;; j = j + 1 == n ? 0 : j + 1) {
          const int a = city_order_[j];
          if (a == p) break;
          const int b = city_order_[j + 1 == n ? 0 : j + 1];
          const int64_t gain = g - (c(a, s1) + c(s2, b) - c(a, b));
          if (gain > best) best = gain, ba = a, brev = false;
          if (len > 1) {
            const int64_t rgain = g - (c(a, s2) + c(s1, b) - c(a, b) + tr);
            if (rgain > best) best = rgain, ba = a, brev = true;
          }
        }
        if (ba < 0) continue;
        const int b = city_order_[(city_pos_[ba] + 1) % n];
        mark({p, s1, s2, q, ba, b});
        const int P = p + n, S1 = s1, S2X = s2 + n, Q = q, AX = ba + n, B = b;
        two_opt(P, S1, AX, B);
        two_opt(P, AX, Q, S2X);
        two_opt(AX, S2X, S1, B);
        for (int v : {P, p, S1, S2X, s2, Q, q + n, AX, ba, B, b + n}) push(v);
        load_cities();
        if (brev) {
          reverse_cities(city_pos_[s1], len);
          load_cities();
        }
        cost_ -= best;
        improved = any = moved = true;
        break;
      }
      // Any longer path s1 .. s2 moved between a and b, a being a cheap predecessor of s1.
      if (!moved) {
        ticks_ += static_cast<uint64_t>(n);  // work accounting: the scans below are linear or worse
        int64_t best = 0;
        int ba = -1, bs2 = -1;
        // Small problems try every predecessor (the exact segment-insertion neighbourhood, cubic
        // per pass); larger ones only the cheapest arcs into s1 under the gain criterion.
        const bool exact = n <= EXACT_OR_OPT;
        const int na = exact ? n : static_cast<int>(in_near_[s1].size());
        for (int ia = 0; ia < na; ++ia) {
          const int a = exact ? city_order_[ia] : in_near_[s1][ia];
          if (a == p || (exact && a == s1)) continue;
          const int64_t g1 = c(p, s1) - c(a, s1);
          if (!exact && g1 <= 0) continue;
          const int b = city_order_[(city_pos_[a] + 1) % n];
          const int64_t g2 = g1 + c(a, b);
          // s2 runs from s1 up to the city before a.
          for (int j = k;; j = j + 1 == n ? 0 : j + 1) {
            const int e = city_order_[j];
            if (e == a) break;
            const int q = city_order_[j + 1 == n ? 0 : j + 1];
            if (q == p) break;
            const int64_t gain = g2 - c(e, b) + c(e, q) - c(p, q);
            if (gain > best) best = gain, ba = a, bs2 = e;
          }
        }
        if (ba >= 0) {
          const int s2 = bs2, q = city_order_[(city_pos_[s2] + 1) % n];
          const int b = city_order_[(city_pos_[ba] + 1) % n];
          mark({p, s1, s2, q, ba, b});
          two_opt(p + n, s1, ba + n, b);
          two_opt(p + n, ba + n, q, s2 + n);
          two_opt(ba + n, s2 + n, s1, b);
          for (int v : {p + n, p, s1, s2 + n, s2, q, q + n, ba + n, ba, b, b + n}) push(v);
          load_cities();
          cost_ -= best;
          improved = any = moved = true;
        }
      }
      // Path reversal: (p, s1 .. s2, q) becomes (p, s2 .. s1, q).
      if (!moved) {
        int64_t best = 0;
        int blen = -1;
        for (int len = 2; len <= n - 2; ++len) {
          const int e = city_order_[(k + len - 1) % n], q = city_order_[(k + len) % n];
          const int64_t delta = c(p, e) + c(s1, q) - c(p, s1) - c(e, q) + turn(k, len);
          if (delta < best) best = delta, blen = len;
        }
        if (blen > 0) {
          mark({p, city_order_[(k + blen - 1) % n], city_order_[(k + blen) % n]});
          reverse_cities(k, blen);
          cost_ += best;
          improved = any = true;
          load_cities();
          continue;
        }
      }
    }
    if (!improved) break;
  }
  return any;
}

void LocalSearch::descend_chains() {
  for (;;) {
    run_queue();
    if (stopped_) break;
    bool improved = false;
    std::vector<int> nodes;
    nodes.swap(touched_);
    for (int v : nodes) is_touched_[v] = 0;
    for (int v : nodes)
      if (use_double_bridge_ && double_bridge_from(v)) improved = true;
    if (!improved) break;
  }
  for (int v : touched_) is_touched_[v] = 0;
  touched_.clear();
}

void LocalSearch::optimize_all() {
  for (int v : tour_.order()) push(v);
  breadth_ = descent_breadth_;
  full_or_opt_ = true;
  descend();
  // A node is searched again only when a move changes one of its tour edges, but a k-opt move
  // from it reaches nodes far along the tour, so moves that later changes opened up elsewhere
  // are missed. One more sweep finds most of them (a further sweep seldom finds anything). It
  // searches again from the nodes whose first two chain levels (the tour neighbours t2 and
  // their candidates t3) saw a change since their last failed search: about three quarters of
  // the gain of a sweep from every node, at about a third of its time. Under a time limit that
  // time stays with the trials.
  if (kopt_k_ > 0 && !clock_.deadline && !stopped_) {
    descend_where_changed();
    near_sweep();
    if (inst_.N < PLAIN_SWEEP_NODES) unpenalised_sweep();
  }
  full_or_opt_ = false;
  breadth_ = trial_breadth_;
  journal_.clear();
  kept_valid_ = false;
}

// The candidate lists rank edges by alpha-nearness over a sparse graph (the Delaunay graph for
// DELAUNAY), so an edge outside it never enters a move, even where the optimum holds it: on a
// copy of kroA200 the descent stopped 0.19 % above the optimum, one 2-opt move away, both of
// whose edges join a node to its fourth or sixth nearest neighbour. One sweep from every node
// over its nearest neighbours by cost, with moves of up to three cuts (the best chain step
// only), finds such moves cheaply; the k-opt chains on the usual lists then go on from where the
// tour changed. One trial on 48 renumbered copies of the 100-1,000-node TSPLIB instances: 0.138
// -> 0.117 % (moves of five cuts over these lists: about as good at several times the time; a
// second round, or 16 neighbours, or quadrant neighbours: no better; the nearest neighbours in
// the lists themselves: worse).
void LocalSearch::near_sweep() {
  if (kopt_k_ == 0) return;  // the 2- and 3-opt chains of asymmetric and mTSP searches keep their lists
  SearchParams near_params;
  near_params.candidate_type = CandidateType::NearestNeighbor;
  near_params.max_candidates = NEAR_SWEEP_NEIGHBOURS;
  Rng unused(1);
  const Candidates near = make_candidates(inst_, near_params, unused, clock_, nullptr);
  const Candidates* lists = cand_;
  const int k = kopt_k_;
  cand_ = &near;
  kopt_k_ = std::min(kopt_k_, NEAR_SWEEP_K);
  breadth_ = {1};
  for (int v : tour_.order()) push(v);
  descend();
  cand_ = lists;
  kopt_k_ = k;
  breadth_ = descent_breadth_;
  descend_where_changed();
}

// The gain criterion judges partial moves by the ascent's penalised costs, which steer the
// chains towards the 1-trees' edges but also end chains whose partial sums stay positive only
// by the plain costs. A closed move gains the same either way, so a sweep from every node under
// the plain costs is a second neighbourhood of the same tours: one trial on 48 renumbered copies
// of the 100-1,000-node TSPLIB instances went from 0.106 to 0.092 % (better in 44 of 48), for
// about a quarter more work on the slowest ones (a sweep of breadth (5,3) instead of the
// descent's: 0.098 %).
void LocalSearch::unpenalised_sweep() {
  if (std::all_of(pi_.begin(), pi_.end(), [](double p) { return p == 0; })) return;
  std::vector<double> pi(pi_.size(), 0.0);
  pi_.swap(pi);
  for (int v : tour_.order()) push(v);
  descend();
  pi_.swap(pi);
  descend_where_changed();
}

void LocalSearch::descend_where_changed() {
  for (int v : tour_.order())
    if (changed_near(v)) push(v);
  descend();
}

void LocalSearch::optimize_from(const std::vector<int>& nodes) {
  for (int v : nodes) push(v);
  breadth_ = descent_breadth_;
  descend();
  breadth_ = trial_breadth_;
  journal_.clear();
  kept_valid_ = false;
}

bool LocalSearch::settled_edge(int a) const {
  const int b = tour_.next(a);
  for (int k = cand_->begin(a); k < cand_->end(a); ++k)
    if (cand_->node[k] == b) return cand_->value[k] == 0;
  return false;
}

bool LocalSearch::trial(int64_t slack) {
  const int N = tour_.size();
  if (N < 8 || stopped_ || kicks_ == 0) return false;
  journal_.clear();
  // Only restricted trials look at the kept tour's edges, so only they keep track of them.
  if (restricted_ && !kept_valid_) keep_tour();
  const int64_t before = cost_;
  in_trial_ = restricted_;
  for (int k = 0; k < kicks_; ++k) kick();
  run_queue();
  kick_removed_.clear();
  descend();
  in_trial_ = false;
  if (cost_ <= before + slack) {
    // Only the ends of the changed edges have new neighbours.
    if (restricted_)
      for (const auto& j : journal_)
        for (int v : j) kept_[v] = {tour_.prev(v), tour_.next(v)};
    journal_.clear();
    return cost_ < before;
  }
  // Searches of this trial failed on the kicked tour, not on the one restored.
  note_changes(0);
  undo_to(0);
  cost_ = before;
  return false;
}

void LocalSearch::set_narrow_trials(bool narrow) {
  trial_breadth_ = narrow ? std::vector<int>{1} : wide_trial_breadth_;
  breadth_ = trial_breadth_;
}

void LocalSearch::set_deep_trials() {
  // The 2- and 3-opt chains, and BACKTRACKING, already repair as deep as the first descent.
  std::vector<int> deep = {5, 5, 3};
  if (kopt_k_ == 0 || trial_breadth_.size() >= deep.size()) return;
  if (max_breadth_ > 0)
    for (int& w : deep) w = std::min(w, max_breadth_);
  breadth_ = trial_breadth_ = wide_trial_breadth_ = deep;
}

void LocalSearch::kick() {
  const int N = tour_.size();
  const int m = kick_segments_;
  const int unit = inst_.atsp ? 2 : 1;
  const int room = (N - 2) / unit;  // the m segments together, in units
  // Asymmetric tours of up to a few hundred cities: a double bridge of any segment lengths (it
  // needs no reversal, and local kicks keep falling back into the same deep local optima).
  const int reach = kick_segment_ > 0      ? kick_segment_
                    : !inst_.atsp          ? (clock_.deadline ? SHORT_KICK_SEGMENT : LONG_KICK_SEGMENT)
                    : inst_.n <= WIDE_KICK ? room / m
                                           : SHORT_KICK_SEGMENT;
  const int L = std::max(1, std::min(reach, room / m));
  std::vector<int> len(m);
  for (int& l : len) l = 1 + rng_.below(L);
  // Symmetric kicks without a time limit cut only edges that may be wrong, where they can: not
  // settled ones (see settled_edge). Kicks that break settled edges mostly end in a worse tour;
  // aimed ones improve the tour more often, at about 1.6 times the work per trial.
  const bool aimed = !inst_.atsp && !clock_.deadline;
  int x = tour_.at(rng_.below(N));
  for (int k = 0; aimed && k < AIM_TRIES && settled_edge(x); ++k) x = tour_.at(rng_.below(N));
  if (inst_.is_fixed(x, tour_.next(x))) x = tour_.next(x);
  auto advance = [&](int v, int steps) {
    for (int s = 0; s < steps; ++s) v = tour_.next(v);
    return v;
  };
  // Segments S0 .. S(m-1) follow x; x S0 S1 .. S(m-1) e becomes x S(m-1) .. S1 S0 e, every
  // segment in its own direction, so all m + 1 edges between them are new. An aimed kick
  // lengthens a segment up to the next unsettled edge, by at most L and within the room left.
  std::vector<int> s(m), t(m);
  int spare = aimed ? room - std::accumulate(len.begin(), len.end(), 0) : 0;
  int v = x;
  for (int i = 0; i < m; ++i) {
    s[i] = tour_.next(v);
    t[i] = advance(s[i], len[i] * unit - 1);
    for (int k = 0; k < L && spare > 0 && settled_edge(t[i]); ++k, --spare) t[i] = tour_.next(t[i]);
    v = t[i];
  }
  const int e = tour_.next(v);
  int64_t delta = inst_.d(x, s[m - 1]) + inst_.d(t[0], e) - inst_.d(x, s[0]) - inst_.d(t[m - 1], e);
  for (int i = 0; i + 1 < m; ++i) delta += inst_.d(t[i + 1], s[i]) - inst_.d(t[i], s[i + 1]);
  // The search may not simply put the removed edges back: it has to find another repair.
  kick_removed_.push(x, s[0]);
  for (int i = 0; i + 1 < m; ++i) kick_removed_.push(t[i], s[i + 1]);
  kick_removed_.push(t[m - 1], e);
  const size_t mark = journal_.size();
  if (m == 3) {
    two_opt(x, s[0], t[2], e);
    two_opt(x, t[2], s[2], t[1]);
    two_opt(t[2], t[1], s[1], t[0]);
    two_opt(t[1], t[0], s[0], e);
  } else {
    // Turn the whole stretch, then every segment back.
    two_opt(x, s[0], t[m - 1], e);
    for (int i = m - 1; i >= 0; --i)
      if (s[i] != t[i]) two_opt(i == m - 1 ? x : t[i + 1], t[i], s[i], i == 0 ? e : t[i - 1]);
  }
  cost_ += delta;
  note_changes(mark);
  push(x), push(e);
  for (int i = 0; i < m; ++i) push(s[i]), push(t[i]);
}

namespace {

// Cubic assignment above this size would cost more than the whole search.
constexpr int PATCHING_LIMIT = 1000;

// Karp's patching: the minimum-cost assignment (every city one successor, no loops), solved by
// the Hungarian method with potentials, whose cycles are then joined one at a time: the smallest
// cycle is merged into another through the pair of arcs (a, a'), (b, b') whose exchange for
// (a, b'), (b, a') costs least. Assignment cycles already hold most arcs of good asymmetric tours.
std::vector<int> patched_assignment(const Problem& p) {
  const int n = p.n;
  int64_t big = 1;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j) big = std::max<int64_t>(big, std::llabs(p.cost(i, j)));
  big = big * (n + 1) + 1;  // a loop never pays
  auto c = [&](int i, int j) { return i == j ? big : p.cost(i, j); };
  // Rows and columns 1-based; column 0 is the free one.
  const int64_t INF = std::numeric_limits<int64_t>::max() / 4;
  std::vector<int64_t> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
  std::vector<int> match(n + 1, 0), way(n + 1, 0);
  std::vector<char> used(n + 1);
  for (int i = 1; i <= n; ++i) {
    match[0] = i;
    int j0 = 0;
    std::fill(minv.begin(), minv.end(), INF);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const int i0 = match[j0];
      int64_t delta = INF;
      int j1 = 0;
      for (int j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const int64_t cur = c(i0 - 1, j - 1) - u[i0] - v[j];
        if (cur < minv[j]) minv[j] = cur, way[j] = j0;
        if (minv[j] < delta) delta = minv[j], j1 = j;
      }
      for (int j = 0; j <= n; ++j) {
        if (used[j])
          u[match[j]] += delta, v[j] -= delta;
        else
          minv[j] -= delta;
      }
      j0 = j1;
    } while (match[j0] != 0);
    do {
      const int j1 = way[j0];
      match[j0] = match[j1];
      j0 = j1;
    } while (j0);
  }
  std::vector<int> succ(n);
  for (int j = 1; j <= n; ++j) succ[match[j] - 1] = j - 1;
  // Cycle labels.
  std::vector<int> cyc(n, -1), size;
  for (int s = 0; s < n; ++s) {
    if (cyc[s] >= 0) continue;
    int len = 0;
    for (int x = s; cyc[x] < 0; x = succ[x]) cyc[x] = static_cast<int>(size.size()), ++len;
    size.push_back(len);
  }
  int cycles = static_cast<int>(size.size());
  while (cycles > 1) {
    int small = -1;
    for (int k = 0; k < static_cast<int>(size.size()); ++k)
      if (size[k] > 0 && (small < 0 || size[k] < size[small])) small = k;
    int64_t best = INF;
    int ba = -1, bb = -1;
    for (int a = 0; a < n; ++a) {
      if (cyc[a] != small) continue;
      for (int b = 0; b < n; ++b) {
        if (cyc[b] == small) continue;
        const int64_t d = p.cost(a, succ[b]) + p.cost(b, succ[a]) - p.cost(a, succ[a]) - p.cost(b, succ[b]);
        if (d < best) best = d, ba = a, bb = b;
      }
    }
    const int other = cyc[bb];
    for (int x = 0; x < n; ++x)
      if (cyc[x] == small) cyc[x] = other;
    size[other] += size[small];
    size[small] = 0;
    std::swap(succ[ba], succ[bb]);
    --cycles;
  }
  std::vector<int> tour{0};
  for (int x = succ[0]; x != 0; x = succ[x]) tour.push_back(x);
  return tour;
}

}  // namespace

std::vector<int> construct_tour(const Instance& inst, const Candidates& cand, Rng& rng, double noise, double penalty) {
  const int N = inst.N;
  std::vector<int> order;
  order.reserve(N);
  if (N <= 3) {
    for (int i = 0; i < N; ++i) order.push_back(i);
    return order;
  }
  if (inst.atsp && noise == 0 && inst.n <= PATCHING_LIMIT) {
    for (int c : patched_assignment(*inst.p)) order.push_back(c), order.push_back(c + inst.n);
    return order;
  }
  if (inst.atsp) {
    // Nearest neighbour on the cities, then entry/exit pairs.
    const int n = inst.n;
    std::vector<char> used(n, 0);
    int cur = rng.below(n);
    std::vector<int> cities{cur};
    used[cur] = 1;
    for (int k = 1; k < n; ++k) {
      int best = -1;
      double bc = 0;
      for (int j = 0; j < n; ++j) {
        if (used[j]) continue;
        double c = static_cast<double>(inst.p->cost(cur, j)) * (1.0 + noise * rng.unit());
        if (best < 0 || c < bc) bc = c, best = j;
      }
      used[best] = 1;
      cities.push_back(best);
      cur = best;
    }
    for (int c : cities) order.push_back(c), order.push_back(c + n);
    return order;
  }
  struct E {
    double c;
    int a, b;
  };
  std::vector<E> edges;
  for (int i = 0; i < N; ++i)
    for (int k = cand.begin(i); k < cand.end(i); ++k) {
      int j = cand.node[k];
      double c = static_cast<double>(cand.cost[k]);
      if (penalty > 0 && !cand.pi.empty()) c += penalty * (cand.pi[i] + cand.pi[j]);
      if (noise > 0) c *= 1.0 + noise * rng.unit();
      edges.push_back({c, std::min(i, j), std::max(i, j)});
    }
  std::sort(edges.begin(), edges.end(),
            [](const E& x, const E& y) { return x.c != y.c ? x.c < y.c : (x.a != y.a ? x.a < y.a : x.b < y.b); });
  std::vector<int> uf(N), deg(N, 0);
  std::iota(uf.begin(), uf.end(), 0);
  auto find = [&](int a) {
    while (uf[a] != a) a = uf[a] = uf[uf[a]];
    return a;
  };
  std::vector<std::array<int, 2>> adj(N, {-1, -1});
  int joined = 0;
  for (const E& e : edges) {
    if (deg[e.a] >= 2 || deg[e.b] >= 2) continue;
    int ra = find(e.a), rb = find(e.b);
    if (ra == rb) continue;
    uf[ra] = rb;
    adj[e.a][deg[e.a]++] = e.b;
    adj[e.b][deg[e.b]++] = e.a;
    if (++joined == N - 1) break;
  }
  // Collect path fragments.
  std::vector<std::vector<int>> frags;
  std::vector<char> seen(N, 0);
  for (int s = 0; s < N; ++s) {
    if (seen[s] || deg[s] == 2) continue;
    std::vector<int> path;
    int prev = -1, cur = s;
    while (cur >= 0) {
      seen[cur] = 1;
      path.push_back(cur);
      int nx = -1;
      for (int t = 0; t < deg[cur]; ++t)
        if (adj[cur][t] != prev) nx = adj[cur][t];
      prev = cur;
      cur = nx;
    }
    frags.push_back(std::move(path));
  }
  if (frags.size() == 1) return frags[0];
  std::vector<int> fragment_order(frags.size());
  std::iota(fragment_order.begin(), fragment_order.end(), 0);
  if (inst.p->has_coordinates()) {
    std::vector<int> h = hilbert_order(*inst.p);
    std::vector<int> rank(N);
    for (int k = 0; k < N; ++k) rank[h[k]] = k;
    std::vector<int> key(frags.size());
    for (size_t f = 0; f < frags.size(); ++f) key[f] = std::min(rank[frags[f].front()], rank[frags[f].back()]);
    std::sort(fragment_order.begin(), fragment_order.end(), [&](int a, int b) { return key[a] < key[b]; });
    for (int f : fragment_order) {
      auto& path = frags[f];
      if (!order.empty() && inst.d(order.back(), path.back()) < inst.d(order.back(), path.front()))
        std::reverse(path.begin(), path.end());
      order.insert(order.end(), path.begin(), path.end());
    }
    return order;
  }
  // Without coordinates: repeatedly append the fragment with the nearest endpoint.
  std::vector<char> used(frags.size(), 0);
  order = frags[0];
  used[0] = 1;
  for (size_t k = 1; k < frags.size(); ++k) {
    int end = order.back(), bf = -1;
    bool rev = false;
    int64_t bc = 0;
    for (size_t f = 0; f < frags.size(); ++f) {
      if (used[f]) continue;
      int64_t c1 = inst.d(end, frags[f].front()), c2 = inst.d(end, frags[f].back());
      if (bf < 0 || c1 < bc) bc = c1, bf = static_cast<int>(f), rev = false;
      if (c2 < bc) bc = c2, bf = static_cast<int>(f), rev = true;
    }
    used[bf] = 1;
    auto& path = frags[bf];
    if (rev) std::reverse(path.begin(), path.end());
    order.insert(order.end(), path.begin(), path.end());
  }
  return order;
}

std::vector<int> walk_tour(const Instance& inst, const Candidates& cand, Rng& rng, bool random) {
  const int N = inst.N;
  std::vector<int> order;
  order.reserve(N);
  if (N == 0) return order;
  std::vector<char> used(N, 0);
  std::vector<int> fallback;  // visiting order for the jumps when no candidate is free
  if (inst.p->has_coordinates()) fallback = hilbert_order(*inst.p);
  size_t next_fallback = 0;
  std::vector<int> free_cands;
  int cur = rng.below(N);
  for (;;) {
    used[cur] = 1;
    order.push_back(cur);
    if (static_cast<int>(order.size()) == N) break;
    int nxt = -1;
    free_cands.clear();
    for (int k = cand.begin(cur); k < cand.end(cur); ++k)
      if (!used[cand.node[k]]) free_cands.push_back(k);
    if (!free_cands.empty()) {
      int pick = free_cands[0];
      if (random)
        pick = free_cands[rng.pick(static_cast<int>(free_cands.size()))];
      else
        for (int k : free_cands)
          if (cand.cost[k] < cand.cost[pick]) pick = k;
      nxt = cand.node[pick];
    } else if (!fallback.empty()) {
      while (used[fallback[next_fallback]]) ++next_fallback;
      nxt = fallback[next_fallback];
    } else {
      for (int j = 0; j < N; ++j)
        if (!used[j] && (nxt < 0 || inst.d(cur, j) < inst.d(cur, nxt))) nxt = j;
    }
    cur = nxt;
  }
  return order;
}

std::vector<std::vector<int>> tour_union_candidates(const Instance& inst, const SearchParams& params, int k, Rng& rng,
                                                    const Clock& clock, std::vector<int>* best_tour) {
  const int N = inst.N;
  // Base neighbourhood for the quick tours.
  std::vector<std::vector<int>> base;
  if (inst.p->has_coordinates()) {
    const int width = std::max(1, params.popmusic_max_neighbors);
    base = inst.p->is_planar() ? quadrant_neighbors(*inst.p, width) : nearest_neighbors(*inst.p, width);
  } else {
    base.resize(N);
    for (int i = 0; i < N; ++i) {
      std::vector<int> all;
      for (int j = 0; j < N; ++j)
        if (j != i) all.push_back(j);
      size_t kk = std::min<size_t>(static_cast<size_t>(std::max(1, params.popmusic_max_neighbors)), all.size());
      std::partial_sort(all.begin(), all.begin() + kk, all.end(), [&](int a, int b) {
        int64_t ca = inst.d(i, a), cb = inst.d(i, b);
        return ca != cb ? ca < cb : a < b;
      });
      all.resize(kk);
      base[i] = std::move(all);
    }
  }
  Candidates c;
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
    if (s > 0 && clock.expired()) break;
    // Keep this preprocessing within a few seconds on large inputs.
    if (s > 2 && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) break;
    LocalSearch ls(inst, c, light, rng, clock);
    ls.set_tour(construct_tour(inst, c, rng, s == 0 ? 0.0 : 0.5));
    ls.optimize_all();
    for (int t = 0; t < params.popmusic_trials && !clock.expired(); ++t) ls.trial();
    const std::vector<int> ord = ls.order();
    if (s == 0 || ls.cost() < best_cost) best_cost = ls.cost(), *best_tour = ord;
    for (int q = 0; q < N; ++q) {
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
      if (std::find(out[i].begin(), out[i].end(), j) == out[i].end()) out[i].push_back(j);
    }
  }
  return out;
}

}  // namespace circuva::engine::detail
