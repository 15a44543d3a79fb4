// Problems and their distance functions, and the random streams the search draws from.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using namespace circuva::engine::test_fixtures;

TEST(Problem, DistanceFunctionsFollowTsplibRounding) {
  struct Case {
    Metric m;
    double x1, y1, z1, x2, y2, z2;
    int64_t expected;
  };
  const Case cases[] = {
      {Metric::EUC_2D, 0, 0, 0, 3, 4, 0, 5},      {Metric::EUC_2D, 0, 0, 0, 1, 1, 0, 1},  // 1.414 rounds down
      {Metric::EUC_2D, 0, 0, 0, 1.5, 2, 0, 3},                                            // 2.5 rounds up
      {Metric::CEIL_2D, 0, 0, 0, 1, 1, 0, 2},     {Metric::CEIL_2D, 0, 0, 0, 3, 4, 0, 5},
      {Metric::ATT, 0, 0, 0, 10, 0, 0, 4},     // sqrt(10) = 3.16 -> 4
      {Metric::ATT, 0, 0, 0, 30, 40, 0, 16},   // sqrt(250) = 15.8 -> 16
      {Metric::GEO, 0, 0, 0, 0, 1, 0, 112},    // one degree of longitude on the equator
      {Metric::GEO, 0, 0, 0, 0, 0.30, 0, 56},  // DDD.MM: 0.30 is 30 minutes
      {Metric::EUC_3D, 0, 0, 0, 1, 2, 2, 3},      {Metric::EXACT_2D, 0, 0, 0, 1, 1, 0, 1414},  // three decimals kept
      {Metric::EXACT_3D, 0, 0, 0, 1, 2, 2, 3000},
  };
  for (const Case& c : cases) {
    Problem p;
    p.n = 2;
    p.metric = c.m;
    p.x = {c.x1, c.x2};
    p.y = {c.y1, c.y2};
    p.z = {c.z1, c.z2};
    EXPECT_EQ(p.cost(0, 1), c.expected) << "metric " << static_cast<int>(c.m);
    EXPECT_EQ(p.cost(1, 0), c.expected);
  }
}

TEST(Problem, ExplicitMatrixIsDirectional) {
  Problem p;
  p.n = 3;
  p.metric = Metric::EXPLICIT;
  p.matrix = {0, 1, 2, 3, 0, 4, 5, 6, 0};
  EXPECT_EQ(p.cost(0, 1), 1);
  EXPECT_EQ(p.cost(1, 0), 3);
  EXPECT_FALSE(p.is_symmetric());
  EXPECT_EQ(p.tour_cost({0, 1, 2}), 1 + 4 + 5);
  p.matrix = {0, 1, 2, 1, 0, 4, 2, 4, 0};
  EXPECT_TRUE(p.is_symmetric());
}

// Neighbouring seeds must give unrelated streams: a stream that is another seed's stream shifted
// by a few draws repeats that seed's kicks, so runs with SEED 1, 2, ... would be near copies.
TEST(Rng, NeighbouringSeedsGiveUnrelatedStreams) {
  for (uint64_t seed : {0, 1, 2, 7, 1000}) {
    detail::Rng a(seed), b(seed + 1);
    std::set<uint64_t> first;
    for (int k = 0; k < 256; ++k) first.insert(a.next());
    int shared = 0;
    for (int k = 0; k < 256; ++k) shared += static_cast<int>(first.count(b.next()));
    EXPECT_EQ(shared, 0) << "seeds " << seed << " and " << seed + 1;
  }
}
