// Array tour and two-level list tour (see detail/tour.hpp).
#include "solvers/engine/detail/tour.hpp"

#include <algorithm>
#include <cmath>

namespace circuva::engine::detail {

void Tour::init(const std::vector<int>& order, int segment) {
  n_ = static_cast<int>(order.size());
  if (segment <= 0 && n_ >= LIST_NODES) segment = static_cast<int>(std::sqrt(static_cast<double>(n_)));
  // The list needs several segments; a path of half the tour must never fit into one of them.
  list_ = segment > 0 && n_ >= 8;
  order_ = order;
  if (!list_) {
    seg_.clear(), ring_.clear(), at_.clear();
    pos_.assign(n_, 0);
    for (int k = 0; k < n_; ++k) pos_[order_[k]] = k;
    return;
  }
  pos_.clear();
  segment_ = std::clamp(segment, 1, n_ / 8);
  at_.assign(n_, Place{});
  rebuild();
}

void Tour::rebuild() {
  // order_ holds the tour from position 0: lay it out again in segments of the target length.
  const int count = (n_ + segment_ - 1) / segment_;
  seg_.assign(count, Segment{});
  ring_.resize(count);
  for (int r = 0; r < count; ++r) {
    Segment& s = seg_[r];
    const int from = r * segment_, to = std::min(n_, from + segment_);
    s.nodes.assign(order_.begin() + from, order_.begin() + to);
    s.hi = to - from;
    s.rank = r;
    s.start = from;
    ring_[r] = r;
    for (int i = 0; i < s.hi; ++i) at_[s.nodes[i]] = {r, i};
  }
}

const std::vector<int>& Tour::order() const {
  if (!list_) return order_;
  order_.resize(n_);
  int k = 0;
  for (int id : ring_) {
    const Segment& s = seg_[id];
    if (s.rev)
      for (int i = s.hi - 1; i >= s.lo; --i) order_[k++] = s.nodes[i];
    else
      for (int i = s.lo; i < s.hi; ++i) order_[k++] = s.nodes[i];
  }
  return order_;
}

int Tour::at(int p) const {
  if (!list_) return order_[p];
  // The last segment whose start is at most p.
  const auto it = std::upper_bound(ring_.begin(), ring_.end(), p, [&](int q, int id) { return q < seg_[id].start; });
  const Segment& s = seg_[*(it - 1)];
  const int off = p - s.start;
  return s.rev ? s.nodes[s.hi - 1 - off] : s.nodes[s.lo + off];
}

void Tour::two_opt(int a, int b, int c, int d) {
  (void)d;
  if (next(a) == b)
    reverse_path(b, c);
  else
    reverse_path(c, b);
}

void Tour::reverse_path(int a, int b) {
  int len = pos(b) - pos(a);
  if (len < 0) len += n_;
  len += 1;
  if (2 * len > n_) {
    // Turning the rest of the tour gives the same cyclic tour.
    const int na = next(b), nb = prev(a);
    a = na, b = nb;
    len = n_ - len;
  }
  if (len < 2) return;
  moved_ += static_cast<uint64_t>(len);
  if (!list_) {
    int i = pos_[a], j = pos_[b];
    // In runs that wrap around neither end of the array.
    for (int s = len / 2; s > 0;) {
      const int run = std::min({s, n_ - i, j + 1});
      for (int t = 0; t < run; ++t, ++i, --j) {
        const int u = order_[i], v = order_[j];
        order_[i] = v;
        pos_[v] = i;
        order_[j] = u;
        pos_[u] = j;
      }
      s -= run;
      if (i == n_) i = 0;
      if (j < 0) j = n_ - 1;
    }
    return;
  }
  if (len <= segment_) {
    swap_reverse(a, b, len);
    return;
  }
  const int after = next(b);
  split_before(a);
  split_before(after);
  // The path is now the run of whole segments from a's to b's. Turning the complement instead
  // when that run wraps round the ring keeps every run a plain range of ranks.
  int from = seg_[at_[a].seg].rank, to = seg_[at_[b].seg].rank;
  if (from > to) from = to + 1, to = seg_[at_[a].seg].rank - 1;
  if (from <= to) {
    std::reverse(ring_.begin() + from, ring_.begin() + to + 1);
    for (int r = from; r <= to; ++r) seg_[ring_[r]].rev = !seg_[ring_[r]].rev;
    renumber(from);
  }
  if (nseg() > 2 * ((n_ + segment_ - 1) / segment_)) {
    order();
    rebuild();
  }
}

void Tour::swap_reverse(int a, int b, int len) {
  if (at_[a].seg == at_[b].seg) {
    // Inside one segment (the path is shorter than a segment): turn that part of its slice.
    Segment& s = seg_[at_[a].seg];
    int i = std::min(at_[a].idx, at_[b].idx), j = std::max(at_[a].idx, at_[b].idx);
    if (j - i + 1 == len) {
      for (; i < j; ++i, --j) {
        std::swap(s.nodes[i], s.nodes[j]);
        at_[s.nodes[i]].idx = i;
        at_[s.nodes[j]].idx = j;
      }
      return;
    }
  }
  // Node by node, like the array, but each step follows the list.
  for (int s = len / 2; s > 0; --s) {
    const int na = next(a), pb = prev(b);
    seg_[at_[a].seg].nodes[at_[a].idx] = b;
    seg_[at_[b].seg].nodes[at_[b].idx] = a;
    std::swap(at_[a], at_[b]);
    a = na, b = pb;
  }
}

int Tour::split_before(int a) {
  const int id = at_[a].seg;
  if (first(seg_[id]) == a) return id;
  // Cut the slice where a begins (in tour order) and move the shorter piece to a new segment.
  const Segment& s = seg_[id];
  const int m = s.rev ? at_[a].idx + 1 : at_[a].idx;
  const bool low = m - s.lo <= s.hi - m;  // the piece [lo, m) moves
  const int from = low ? s.lo : m, to = low ? m : s.hi;
  // [lo, m) precedes a in the tour unless the segment is read backwards.
  const bool before = low != s.rev;
  Segment t;
  t.nodes.assign(s.nodes.begin() + from, s.nodes.begin() + to);
  t.hi = to - from;
  t.rev = s.rev;
  const int tid = static_cast<int>(seg_.size());
  for (int i = 0; i < t.hi; ++i) at_[t.nodes[i]] = {tid, i};
  const int rank = s.rank + (before ? 0 : 1);
  if (low)
    seg_[id].lo = m;
  else
    seg_[id].hi = m;
  seg_.push_back(std::move(t));
  ring_.insert(ring_.begin() + rank, tid);
  renumber(rank);
  return at_[a].seg;
}

void Tour::renumber(int from_rank) {
  int start = 0;
  if (from_rank > 0) {
    const Segment& p = seg_[ring_[from_rank - 1]];
    start = p.start + (p.hi - p.lo);
  }
  for (int r = from_rank; r < nseg(); ++r) {
    Segment& s = seg_[ring_[r]];
    s.rank = r;
    s.start = start;
    start += s.hi - s.lo;
  }
}

}  // namespace circuva::engine::detail
