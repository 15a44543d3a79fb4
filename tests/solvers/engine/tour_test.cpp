#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "solvers/engine/detail/tour.hpp"

using circuva::engine::detail::Tour;

namespace {

// The tour as a plain cyclic sequence: a 2-opt move reverses the path between its new edges.
struct NaiveTour {
  std::vector<int> seq;
  int at(int v) const { return static_cast<int>(std::find(seq.begin(), seq.end(), v) - seq.begin()); }
  int next(int v) const { return seq[(at(v) + 1) % seq.size()]; }
  int prev(int v) const { return seq[(at(v) + seq.size() - 1) % seq.size()]; }
  void reverse(int from, int to) {  // the forward path from `from` to `to`
    const int n = static_cast<int>(seq.size());
    int i = at(from), j = at(to);
    for (int len = ((j - i + n) % n + 1) / 2; len > 0; --len, i = (i + 1) % n, j = (j + n - 1) % n)
      std::swap(seq[i], seq[j]);
  }
};

// Every query of the tour against the naive sequence (up to the direction of travel, which a
// reversal of the shorter side may turn).
void expect_same(const Tour& t, const NaiveTour& ref, std::mt19937_64& rng) {
  const int n = t.size();
  const std::vector<int> order = t.order();
  ASSERT_EQ(static_cast<int>(order.size()), n);
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (int v = 0; v < n; ++v) ASSERT_EQ(sorted[v], v);
  for (int v = 0; v < n; ++v) {
    const int p = t.pos(v);
    ASSERT_EQ(order[p], v);
    ASSERT_EQ(t.at(p), v);
    ASSERT_EQ(t.next(v), order[(p + 1) % n]);
    ASSERT_EQ(t.prev(v), order[(p + n - 1) % n]);
  }
  const int v0 = order[0];
  const bool same_way = ref.next(v0) == order[1];
  const int r0 = ref.at(v0);
  for (int k = 0; k < n; ++k) ASSERT_EQ(order[k], ref.seq[(same_way ? r0 + k : r0 - k + n) % n]) << "position " << k;
  for (int q = 0; q < 20; ++q) {
    const int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n), c = static_cast<int>(rng() % n);
    const int pa = t.pos(a), pb = t.pos(b), pc = t.pos(c);
    const bool on_path = (pb - pa + n) % n <= (pc - pa + n) % n;
    ASSERT_EQ(t.between(a, b, c), on_path);
  }
}

}  // namespace

// Random 2-opt moves, long and short, in both directions, each checked against the naive tour:
// the array, lists with tiny segments (many splits, frequent rebuilds) and the size-chosen list.
TEST(Tour, EveryMoveMatchesANaiveTour) {
  struct Case {
    int n, segment, moves;
  };
  const Case cases[] = {{9, 0, 300},   {60, 0, 400},    {64, 2, 400},
                        {300, 5, 600}, {1000, 31, 600}, {Tour::LIST_NODES, 0, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n = " << c.n << ", segment = " << c.segment);
    std::mt19937_64 rng(static_cast<uint64_t>(c.n) * 7919 + c.segment);
    NaiveTour ref;
    ref.seq.resize(c.n);
    std::iota(ref.seq.begin(), ref.seq.end(), 0);
    std::shuffle(ref.seq.begin(), ref.seq.end(), rng);
    Tour t;
    t.init(ref.seq, c.segment);
    expect_same(t, ref, rng);
    for (int m = 0; m < c.moves && !testing::Test::HasFatalFailure(); ++m) {
      const int a = static_cast<int>(rng() % c.n);
      const bool forward = rng() % 2 == 0;
      // Half the moves end near a (short paths), half anywhere (long ones).
      int cnode = a;
      const int steps = rng() % 2 == 0 ? 2 + static_cast<int>(rng() % 40) : 2 + static_cast<int>(rng() % (c.n - 3));
      for (int s = 0; s < steps; ++s) cnode = forward ? t.next(cnode) : t.prev(cnode);
      const int b = forward ? t.next(a) : t.prev(a);
      const int d = forward ? t.next(cnode) : t.prev(cnode);
      if (cnode == a || cnode == b || d == a) continue;
      if (forward)
        ref.reverse(ref.next(a) == b ? b : cnode, ref.next(a) == b ? cnode : b);
      else
        ref.reverse(ref.prev(a) == b ? cnode : b, ref.prev(a) == b ? b : cnode);
      t.two_opt(a, b, cnode, d);
      ASSERT_TRUE((t.next(a) == cnode || t.prev(a) == cnode) && (t.next(b) == d || t.prev(b) == d));
      expect_same(t, ref, rng);
    }
  }
}
