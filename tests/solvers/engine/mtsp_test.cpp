// Multiple salesmen: exact results on tiny instances against exhaustive search, validity and
// limits on larger ones, and the infeasibility checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "solvers/engine/mtsp.hpp"
#include "tests/solvers/engine/engine_fixtures.hpp"

using namespace circuva::engine;
using circuva::engine::test_fixtures::matrix_from;
using circuva::engine::test_fixtures::points_from;

namespace {

// The cases below were chosen on problems drawn from std::mt19937.
Problem random_points(int n, uint32_t seed) {
  // The lambda holds the generator by reference, so each coordinate draw advances one stream: the
  // same seed always rebuilds the same integer points in 0..1000.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> c(0, 1000);
  return points_from(n, Metric::EUC_2D, [&] { return c(rng); });
}

// Costs are drawn from 1 to 100, so no off-diagonal entry can be zero and a seed always rebuilds
// the same matrix.
Problem random_matrix(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> c(1, 100);
  return matrix_from(n, false, [&] { return c(rng); });
}

// Exhaustive optimum: best closed route for every customer subset (Held-Karp), then every
// assignment of customers to the labelled vehicles.
MtspScore brute_force(const Problem& p, int depot, int m, MtspObjective obj, int lo, int hi) {
  // Customers are every node but the depot; customer i of this list is bit i in the subset masks
  // below.
  std::vector<int> cust;
  for (int v = 0; v < p.n; ++v)
    if (v != depot) cust.push_back(v);
  const int C = static_cast<int>(cust.size());
  // A quarter of the largest value leaves room to add a cost to an unreached state without
  // overflow.
  const int64_t inf = INT64_MAX / 4;
  // hk[mask][i] is the cheapest path that leaves the depot, visits exactly the customers in mask
  // and ends at customer i; with n = 8 that is 128 masks by 7 customers.
  std::vector<std::vector<int64_t>> hk(1 << C, std::vector<int64_t>(C, inf));
  // One-customer paths seed the table: the depot straight to that customer.
  for (int i = 0; i < C; ++i) hk[1 << i][i] = p.cost(depot, cust[i]);
  // Masks grow only by adding bits, so each state is final before any larger mask is built from
  // it.
  for (int mask = 1; mask < (1 << C); ++mask)
    for (int i = 0; i < C; ++i) {
      // Skips pairs where i is not in the mask, or the path cannot be reached yet.
      if (!(mask >> i & 1) || hk[mask][i] >= inf) continue;
      for (int j = 0; j < C; ++j)
        if (!(mask >> j & 1))
          hk[mask | 1 << j][j] = std::min(hk[mask | 1 << j][j], hk[mask][i] + p.cost(cust[i], cust[j]));
    }
  // route[mask] closes each best path back to the depot; the empty mask costs 0, for a vehicle
  // that never leaves.
  std::vector<int64_t> route(1 << C, inf);
  route[0] = 0;
  for (int mask = 1; mask < (1 << C); ++mask)
    for (int i = 0; i < C; ++i)
      if (mask >> i & 1) route[mask] = std::min(route[mask], hk[mask][i] + p.cost(cust[i], depot));
  // Stays at inf when no assignment meets the size limits.
  MtspScore best{inf, inf};
  // label[i] is the vehicle of customer i, so all m^C labelled assignments are tried; 3 vehicles
  // and 7 customers give 2187.
  std::vector<int> label(C, 0);
  while (true) {
    std::vector<int> masks(m, 0);
    for (int i = 0; i < C; ++i) masks[label[i]] |= 1 << i;
    bool ok = true;
    MtspScore s;
    for (int k = 0; k < m && ok; ++k) {
      // A route's size counts its customers only; one size outside [lo, hi] rejects the whole
      // assignment.
      int size = __builtin_popcount(masks[k]);
      if (size < lo || size > hi) ok = false;
      s.total += route[masks[k]];
      // MINMAX scores the longest route, MINMAX_SIZE the largest customer count; total always sums
      // every route's cost.
      if (obj == MtspObjective::MINMAX) s.primary = std::max(s.primary, route[masks[k]]);
      if (obj == MtspObjective::MINMAX_SIZE) s.primary = std::max<int64_t>(s.primary, size);
    }
    // For MINSUM the primary score is the total itself.
    if (obj == MtspObjective::MINSUM) s.primary = s.total;
    // Assignments are ranked by MtspScore's own ordering, which sees both fields.
    if (ok && s < best) best = s;
    // Adds one to label as a base-m counter: digits that reach m wrap to 0 and carry, so with m =
    // 2 the labels {1, 1, 0} become {0, 0, 1}.
    int i = 0;
    while (i < C && ++label[i] == m) label[i++] = 0;
    // A carry past the last digit means every assignment has been seen.
    if (i == C) break;
  }
  return best;
}

// Every point but the depot exactly once, every route from the depot, sizes within limits,
// reported costs equal to the closed route costs.
void expect_valid(const Problem& p, const MtspResult& r, int depot, int m, int lo, int hi) {
  // Exactly m routes are expected, including routes that serve nobody.
  ASSERT_EQ(static_cast<int>(r.routes.size()), m);
  ASSERT_EQ(r.route_costs.size(), r.routes.size());
  std::vector<int> seen(p.n, 0);
  for (size_t k = 0; k < r.routes.size(); ++k) {
    const auto& route = r.routes[k];
    ASSERT_FALSE(route.empty());
    EXPECT_EQ(route.front(), depot);
    // The size leaves out the depot at the front, matching the count used by brute_force.
    int size = static_cast<int>(route.size()) - 1;
    EXPECT_GE(size, lo);
    EXPECT_LE(size, hi);
    for (size_t i = 1; i < route.size(); ++i) {
      ASSERT_GE(route[i], 0);
      ASSERT_LT(route[i], p.n);
      ++seen[route[i]];
    }
    // A route holding only the depot costs 0; any other route is priced as a closed tour back to
    // the depot.
    EXPECT_EQ(r.route_costs[k], route.size() < 2 ? 0 : p.tour_cost(route));
  }
  // The depot must never appear after a route's front, and every other node must appear exactly
  // once.
  for (int v = 0; v < p.n; ++v) EXPECT_EQ(seen[v], v == depot ? 0 : 1) << "node " << v;
}

// One run of one trial keeps each solve short; the optimality checks rely on the tiny instances.
SearchParams quick_params(uint64_t seed = 1) {
  SearchParams sp;
  sp.seed = seed;
  sp.runs = 1;
  sp.max_trials = 1;
  return sp;
}

TEST(Mtsp, OptimalOnTinyInstancesForEveryObjectiveAndLimit) {
  struct Case {
    int n, m;
    MtspObjective obj;
    int lo, hi;
  };  // lo/hi -1: defaults
  // Each case is run on points and on matrices, for three seeds.
  const Case cases[] = {
      {8, 2, MtspObjective::MINSUM, -1, -1},    {8, 3, MtspObjective::MINSUM, 2, -1},
      {8, 2, MtspObjective::MINSUM, 0, 4},      {8, 3, MtspObjective::MINSUM, 0, -1},
      {8, 2, MtspObjective::MINMAX, -1, -1},    {8, 3, MtspObjective::MINMAX, 1, 3},
      {7, 3, MtspObjective::MINMAX, 0, 5},      {8, 2, MtspObjective::MINMAX_SIZE, -1, -1},
      {8, 3, MtspObjective::MINMAX_SIZE, 2, 3}, {8, 3, MtspObjective::MINMAX_SIZE, 0, -1},
  };
  for (bool matrix : {false, true}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      for (const auto& c : cases) {
        Problem p = matrix ? random_matrix(c.n, seed) : random_points(c.n, seed);
        // Moves the depot with the seed (nodes 1, 2, 3), so the depot is not always node 0.
        const int depot = static_cast<int>(seed) % c.n;
        SCOPED_TRACE(testing::Message() << (matrix ? "matrix" : "points") << " seed " << seed << " n " << c.n << " m "
                                        << c.m << " obj " << static_cast<int>(c.obj) << " lo " << c.lo << " hi "
                                        << c.hi);
        MtspResult r = solve_mtsp(p, depot, c.m, c.obj, c.lo, c.hi, quick_params(seed));
        // The limits are resolved once from lo and hi, -1 included, and the same bounds go to the
        // validity check and the exhaustive search.
        MtspLimits lim = mtsp_limits(c.n, c.m, c.lo, c.hi);
        expect_valid(p, r, depot, c.m, lim.min_size, lim.max_size);
        MtspScore want = brute_force(p, depot, c.m, c.obj, lim.min_size, lim.max_size);
        MtspScore got = mtsp_score(p, r, c.obj);
        // Matching the total as well as the primary score means the solver must also find the best
        // total among the best primary scores.
        EXPECT_EQ(got.primary, want.primary);
        EXPECT_EQ(got.total, want.total);
      }
    }
  }
}

TEST(Mtsp, ValidAndWithinLimitsOnLargerInstances) {
  struct Case {
    bool matrix;
    int n, m;
    MtspObjective obj;
    int lo, hi;
  };
  const Case cases[] = {
      {false, 150, 5, MtspObjective::MINSUM, 20, 40},      {false, 150, 4, MtspObjective::MINMAX, -1, -1},
      {false, 150, 7, MtspObjective::MINMAX_SIZE, -1, -1}, {true, 80, 4, MtspObjective::MINSUM, 0, 30},
      {true, 80, 3, MtspObjective::MINMAX, 25, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " m " << c.m << " obj " << static_cast<int>(c.obj));
    Problem p = c.matrix ? random_matrix(c.n, 11) : random_points(c.n, 11);
    // Cut short by a deadline: what comes back must still be complete and within the limits.
    SearchParams sp = quick_params();
    // 300 ms is short for 150 points, so this also checks what a deadline leaves behind.
    sp.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    MtspResult r = solve_mtsp(p, 3, c.m, c.obj, c.lo, c.hi, sp);
    MtspLimits lim = mtsp_limits(c.n, c.m, c.lo, c.hi);
    expect_valid(p, r, 3, c.m, lim.min_size, lim.max_size);
    if (c.obj == MtspObjective::MINMAX_SIZE) {
      // With the default limits the smallest possible largest route is ceil((n - 1) / m); for 150
      // points and 7 salesmen that is ceil(149 / 7) = 22.
      EXPECT_EQ(mtsp_score(p, r, c.obj).primary, (c.n - 1 + c.m - 1) / c.m);
    }
  }
}

// TSPLIB eil51 with the depot at its first point and three salesmen: the longest route can be
// 159 long; a search that judges moves by the longest route alone stalls at 162 for most seeds.
TEST(Mtsp, LongestRouteOfEil51WithThreeSalesmenReachesTheBestKnown) {
  const int xy[51][2] = {{37, 52}, {49, 49}, {52, 64}, {20, 26}, {40, 30}, {21, 47}, {17, 63}, {31, 62}, {52, 33},
                         {51, 21}, {42, 41}, {31, 32}, {5, 25},  {12, 42}, {36, 16}, {52, 41}, {27, 23}, {17, 33},
                         {13, 13}, {57, 58}, {62, 42}, {42, 57}, {16, 57}, {8, 52},  {7, 38},  {27, 68}, {30, 48},
                         {43, 67}, {58, 48}, {58, 27}, {37, 69}, {38, 46}, {46, 10}, {61, 33}, {62, 63}, {63, 69},
                         {32, 22}, {45, 35}, {59, 15}, {5, 6},   {10, 17}, {21, 10}, {5, 64},  {30, 15}, {39, 10},
                         {32, 39}, {25, 32}, {25, 55}, {48, 28}, {56, 37}, {30, 40}};
  Problem p;
  p.n = 51;
  p.metric = Metric::EUC_2D;
  // The comma operator pushes both coordinates of each point.
  for (const auto& c : xy) p.x.push_back(c[0]), p.y.push_back(c[1]);
  for (uint64_t seed : {1, 3, 5}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    MtspResult r = solve_mtsp(p, 0, 3, MtspObjective::MINMAX, -1, -1, quick_params(seed));
    // The sizes checked are 1 to 50: every salesman serves at least one of the 50 customers.
    expect_valid(p, r, 0, 3, 1, 50);
    EXPECT_LE(mtsp_score(p, r, MtspObjective::MINMAX).primary, 159);
  }
}

TEST(Mtsp, SameSeedSameResult) {
  Problem p = random_points(25, 5);
  MtspResult a = solve_mtsp(p, 0, 3, MtspObjective::MINMAX, -1, -1, quick_params(9));
  MtspResult b = solve_mtsp(p, 0, 3, MtspObjective::MINMAX, -1, -1, quick_params(9));
  // A fixed seed must give the very same routes, in the same order.
  EXPECT_EQ(a.routes, b.routes);
}

TEST(Mtsp, ImprovementsAreReportedAsOneTourWithTheDepotRepeated) {
  Problem p = random_points(30, 2);
  SearchParams sp = quick_params();
  std::vector<int> last;
  int64_t last_cost = -1;
  int calls = 0;
  // Each improvement arrives as one flat tour with cost; the last call must describe the returned
  // result.
  sp.on_improvement = [&](const std::vector<int>& tour, int64_t cost) {
    ++calls;
    if (last_cost >= 0) {
      EXPECT_LE(cost, last_cost * 2);  // a MinMax improvement may raise the total a little
    }
    last = tour;
    last_cost = cost;
  };
  MtspResult r = solve_mtsp(p, 4, 3, MtspObjective::MINSUM, -1, -1, sp);
  ASSERT_GT(calls, 0);
  // Rebuilds that flat form: routes concatenated in order, each beginning with the depot.
  std::vector<int> joined;
  int64_t total = 0;
  for (size_t k = 0; k < r.routes.size(); ++k) {
    joined.insert(joined.end(), r.routes[k].begin(), r.routes[k].end());
    total += r.route_costs[k];
  }
  EXPECT_EQ(last, joined);
  // The reported cost is the sum of the closed route costs.
  EXPECT_EQ(last_cost, total);
  // Depot 4 opens each of the 3 routes once.
  EXPECT_EQ(std::count(last.begin(), last.end(), 4), 3);
}

TEST(Mtsp, ImpossibleLimitsAreFoundBeforeSolving) {
  struct Case {
    int n, depot, m, lo, hi;
    const char* fault;
  };
  // Each fault message is looked up by substring; the depot case names index 9 as depot 10 in the
  // message.
  const Case cases[] = {
      {5, 0, 5, -1, -1, "more salesmen (5) than points besides the depot (4)"},
      {9, 0, 3, 4, -1, "SALESMEN (3) x MTSP_MIN_SIZE (4) exceeds the 8 points"},
      {9, 0, 3, 5, 3, "MTSP_MIN_SIZE (5) is greater than MTSP_MAX_SIZE (3)"},
      {9, 0, 3, -1, 2, "SALESMEN (3) x MTSP_MAX_SIZE (2) cannot serve the 8 points"},
      {9, 9, 3, -1, -1, "depot 10 is not a node"},
  };
  Problem p = random_points(9, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Problem q = random_points(c.n, 1);
    // The streamed message shows the actual text when the substring is not found.
    EXPECT_NE(mtsp_infeasibility(c.n, c.depot, c.m, c.lo, c.hi).find(c.fault), std::string::npos)
        << mtsp_infeasibility(c.n, c.depot, c.m, c.lo, c.hi);
    // The same limits must also stop solve_mtsp with MtspInfeasible before any search.
    EXPECT_THROW(solve_mtsp(q, c.depot, c.m, MtspObjective::MINSUM, c.lo, c.hi, quick_params()), MtspInfeasible);
  }
  // Zero-size routes are allowed when asked for: more vehicles than points then works.
  MtspResult r = solve_mtsp(random_points(4, 1), 0, 5, MtspObjective::MINSUM, 0, -1, quick_params());
  // 4 points with depot 0 leave 3 customers for 5 vehicles, so at least two routes hold only the
  // depot, and no route can exceed 3 customers.
  expect_valid(random_points(4, 1), r, 0, 5, 0, 3);
}

}  // namespace
