// The tour the local search changes: successor, predecessor, order queries and path reversal.
#pragma once

#include <cstdint>
#include <vector>

namespace circuva::engine::detail {

// Up to LIST_NODES nodes the tour is an array with a position index; a reversal turns the
// shorter of the two sides, so a 2-opt move costs at most n/2 swaps and usually far less.
// From LIST_NODES on it is a two-level list: segments of about sqrt(n) nodes, each an array
// slice read forwards or backwards (its reversal bit), in a ring of segments. A long reversal
// splits the two end segments at the path's ends and then turns the run of whole segments
// between them (their order and their bits), so every 2-opt move costs O(sqrt n) instead of O(n).
class Tour {
 public:
  static constexpr int LIST_NODES = 25'000;
  // segment: the segment length of the two-level list; 0 chooses by size (array below
  // LIST_NODES, about sqrt(n) above); positive values force the list (for tests).
  void init(const std::vector<int>& order, int segment = 0);
  int size() const { return n_; }
  [[gnu::always_inline]] int next(int a) const {
    if (!list_) {
      const int p = pos_[a] + 1;
      return order_[p == n_ ? 0 : p];
    }
    const Segment& s = seg_[at_[a].seg];
    const int i = at_[a].idx + (s.rev ? -1 : 1);
    return i >= s.lo && i < s.hi ? s.nodes[i] : first(seg_[ring_[s.rank + 1 == nseg() ? 0 : s.rank + 1]]);
  }
  [[gnu::always_inline]] int prev(int a) const {
    if (!list_) {
      const int p = pos_[a];
      return order_[p == 0 ? n_ - 1 : p - 1];
    }
    const Segment& s = seg_[at_[a].seg];
    const int i = at_[a].idx + (s.rev ? 1 : -1);
    return i >= s.lo && i < s.hi ? s.nodes[i] : last(seg_[ring_[s.rank == 0 ? nseg() - 1 : s.rank - 1]]);
  }
  // Position of a in the tour, 0 .. n-1: pos(next(a)) == pos(a) + 1 except where the tour wraps.
  int pos(int a) const {
    if (!list_) return pos_[a];
    const Segment& s = seg_[at_[a].seg];
    return s.start + (s.rev ? s.hi - 1 - at_[a].idx : at_[a].idx - s.lo);
  }
  // The node at position p.
  int at(int p) const;
  // Whether b lies on the forward path from a to c (inclusive).
  bool between(int a, int b, int c) const {
    const int pa = pos(a), pb = pos(b), pc = pos(c);
    if (pa <= pc) return pa <= pb && pb <= pc;
    return pb >= pa || pb <= pc;
  }
  // Replaces the tour edges (a,b) and (c,d) by (a,c) and (b,d); b and d must lie on the same
  // side of a and c respectively (b = next(a) and d = next(c), or both prev).
  void two_opt(int a, int b, int c, int d);
  // The nodes in tour order, from position 0.
  const std::vector<int>& order() const;
  // Nodes moved by reversals so far (a measure of their work).
  uint64_t moved() const { return moved_; }

 private:
  struct Segment {
    std::vector<int> nodes;  // the slice [lo, hi) holds the segment's nodes
    int lo = 0, hi = 0;
    bool rev = false;  // read from hi - 1 down to lo
    int rank = 0;      // place in the ring
    int start = 0;     // position of its first node
  };
  static int first(const Segment& s) { return s.rev ? s.nodes[s.hi - 1] : s.nodes[s.lo]; }
  static int last(const Segment& s) { return s.rev ? s.nodes[s.lo] : s.nodes[s.hi - 1]; }
  int nseg() const { return static_cast<int>(ring_.size()); }
  void reverse_path(int a, int b);
  void swap_reverse(int a, int b, int len);
  // Makes a the first node of its segment; returns its segment.
  int split_before(int a);
  void renumber(int from_rank);
  void rebuild();
  uint64_t moved_ = 0;

  int n_ = 0;
  bool list_ = false;
  std::vector<int> pos_;            // array: position of every node
  mutable std::vector<int> order_;  // array: the tour; list: filled on demand by order()
  int segment_ = 0;                 // list: target segment length
  std::vector<Segment> seg_;
  std::vector<int> ring_;  // segment ids by rank
  struct Place {
    int seg = 0, idx = 0;  // segment of a node and its index in that segment's array
  };
  std::vector<Place> at_;
};

}  // namespace circuva::engine::detail
