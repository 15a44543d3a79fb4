// Population search: initial local optima, partition crossover, descent from the changed
// nodes, kicked trials, population kicks on stalls. See population.hpp.
#include "solvers/engine/population.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>

#include "solvers/engine/detail/internal.hpp"
#include "solvers/engine/detail/search.hpp"

namespace circuva::engine {

namespace {

using detail::Candidates;
using detail::Clock;
using detail::Instance;
using detail::LocalSearch;
using detail::Rng;
using SteadyClock = std::chrono::steady_clock;

// Below this size solve_tsp answers exactly (and a double-bridge kick needs 8 nodes).
constexpr int SMALL_LIMIT = 8;
// Regions a crossover tries to take over at most; each try costs one walk around the tour.
constexpr int MAX_REGION_TRIES = 48;
// Tours up to this size get trials_per_child trials per child; larger ones proportionally more.
constexpr int TRIALS_UNIT = 1000;
// Longest segment of a population kick.
constexpr int KICK_SEGMENT = 30;
// Edge-cost noise of the constructions a restart begins with.
constexpr double RESTART_NOISE = 0.3;
// Children an edge-assembly crossover builds (one AB-cycle each), and how many of the shortest
// of them descend.
constexpr int ASSEMBLY_TRIES = 30;
constexpr size_t ASSEMBLY_CHILDREN = 3;
// Geographical problems up to this size keep all their distances (36 MB at most): each one
// costs an arc cosine otherwise, and the search asks for the same ones again and again.
constexpr int TABLE_LIMIT = 3000;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Every member has its own generator, so the search does not depend on thread scheduling.
uint64_t stream_seed(uint64_t seed, int run, int stream) {
  return mix(seed * 0x9E3779B97F4A7C15ULL +
             mix(static_cast<uint64_t>(run) * 1000003ULL + static_cast<uint64_t>(stream + 1)));
}

// A fingerprint of the tour's edge set: the same for every rotation and direction.
uint64_t edge_hash(const std::vector<int>& order) {
  const size_t n = order.size();
  uint64_t h = 0;
  for (size_t k = 0; k < n; ++k) {
    const auto a = static_cast<uint64_t>(order[k]), b = static_cast<uint64_t>(order[k + 1 == n ? 0 : k + 1]);
    h += mix((std::min(a, b) << 32) | std::max(a, b));
  }
  return h;
}

struct Member {
  std::vector<int> order;
  int64_t cost = 0;
  uint64_t hash = 0;
};

Member make_member(const LocalSearch& ls) {
  Member m{ls.order(), ls.cost(), 0};
  m.hash = edge_hash(m.order);
  return m;
}

// The two tour neighbours of every node: adj[2v] and adj[2v + 1].
void adjacency(const std::vector<int>& order, std::vector<int>& adj) {
  const int n = static_cast<int>(order.size());
  for (int k = 0; k < n; ++k) {
    const int v = order[k];
    adj[2 * v] = order[k == 0 ? n - 1 : k - 1];
    adj[2 * v + 1] = order[k + 1 == n ? 0 : k + 1];
  }
}

bool has(const std::vector<int>& adj, int u, int v) { return adj[2 * u] == v || adj[2 * u + 1] == v; }

// Partition crossover. The edges of tour a that tour b lacks and those of b that a lacks form
// the difference graph; each of its connected components is a region where the tours differ.
// Taking b's edges in a region keeps every node at degree two (the edges leaving a region are
// shared), so the child is a tour exactly when it stays one cycle. Regions where b is cheaper are
// taken greedily, best gain first, each kept when the child stays a single cycle.
class Crossover {
 public:
  explicit Crossover(int n) : n_(n), an_(2 * n), bn_(2 * n), ch_(2 * n), parent_(n), gain_(n, 0) {}

  // Writes the child to `child` and the nodes of the regions taken from b to `changed`.
  // Returns the number of regions taken (0: the child is a).
  int run(const Instance& inst, const std::vector<int>& a, const std::vector<int>& b, std::vector<int>& child,
          std::vector<int>& changed) {
    adjacency(a, an_);
    adjacency(b, bn_);
    std::iota(parent_.begin(), parent_.end(), 0);
    diff_.clear();
    for (int u = 0; u < n_; ++u) {
      bool differs = false;
      for (int s = 0; s < 2; ++s) {
        if (!has(bn_, u, an_[2 * u + s])) unite(u, an_[2 * u + s]), differs = true;
        if (!has(an_, u, bn_[2 * u + s])) unite(u, bn_[2 * u + s]);
      }
      if (differs) diff_.push_back(u);
    }
    if (diff_.empty()) return 0;
    for (int u : diff_) gain_[find(u)] = 0;
    for (int u : diff_) {
      const int r = find(u);
      const int va = an_[2 * u + 1], vb = bn_[2 * u + 1];
      if (!has(bn_, u, va)) gain_[r] += inst.d(u, va);
      if (!has(an_, u, vb)) gain_[r] -= inst.d(u, vb);
    }
    members_.clear();
    for (int u : diff_) members_.push_back({find(u), u});
    std::sort(members_.begin(), members_.end());
    regions_.clear();
    for (size_t i = 0; i < members_.size();) {
      size_t j = i;
      while (j < members_.size() && members_[j].first == members_[i].first) ++j;
      const int64_t g = gain_[members_[i].first];
      if (g > 0) regions_.push_back({g, i, j});
      i = j;
    }
    std::sort(regions_.begin(), regions_.end(),
              [](const Region& x, const Region& y) { return x.gain != y.gain ? x.gain > y.gain : x.begin < y.begin; });
    if (regions_.size() > MAX_REGION_TRIES) regions_.resize(MAX_REGION_TRIES);
    ch_ = an_;
    int taken = 0;
    for (const Region& r : regions_) {
      for (size_t k = r.begin; k < r.end; ++k) {
        const int u = members_[k].second;
        ch_[2 * u] = bn_[2 * u], ch_[2 * u + 1] = bn_[2 * u + 1];
      }
      if (single_cycle()) {
        ++taken;
        for (size_t k = r.begin; k < r.end; ++k) changed.push_back(members_[k].second);
      } else {
        for (size_t k = r.begin; k < r.end; ++k) {
          const int u = members_[k].second;
          ch_[2 * u] = an_[2 * u], ch_[2 * u + 1] = an_[2 * u + 1];
        }
      }
    }
    if (taken == 0) return 0;
    child.resize(n_);
    int prev = 0, cur = ch_[1];
    child[0] = 0;
    for (int k = 1; k < n_; ++k) {
      child[k] = cur;
      const int next = ch_[2 * cur] == prev ? ch_[2 * cur + 1] : ch_[2 * cur];
      prev = cur, cur = next;
    }
    return taken;
  }

 private:
  struct Region {
    int64_t gain;
    size_t begin, end;  // range of members_
  };
  int find(int x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void unite(int a, int b) {
    a = find(a), b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }
  bool single_cycle() const {
    int prev = 0, cur = ch_[1], count = 1;
    while (cur != 0 && count <= n_) {
      const int next = ch_[2 * cur] == prev ? ch_[2 * cur + 1] : ch_[2 * cur];
      prev = cur, cur = next;
      ++count;
    }
    return cur == 0 && count == n_;
  }

  int n_;
  std::vector<int> an_, bn_, ch_, parent_, diff_;
  std::vector<int64_t> gain_;
  std::vector<std::pair<int, int>> members_;  // (region root, node), grouped by region
  std::vector<Region> regions_;
};

// Edge-assembly crossover. The edges of a that b lacks and those of b that a lacks split into
// AB-cycles, each alternating between an edge of a and an edge of b. A child is a with the
// a-edges of one AB-cycle replaced by its b-edges: every node keeps degree two, but the tour may
// fall apart into subtours, which are joined, smallest first, by the cheapest exchange of one
// edge of the subtour and one edge of another tour at a candidate neighbour. Unlike partition
// crossover it needs no region where the tours differ in isolation, so it still recombines
// parents that differ everywhere.
class AssemblyCrossover {
 public:
  explicit AssemblyCrossover(int n)
      : n_(n),
        an_(2 * n),
        bn_(2 * n),
        ch_(2 * n),
        ra_(2 * n),
        rb_(2 * n),
        na_(n),
        nb_(n),
        at_even_(n, -1),
        at_odd_(n, -1),
        label_(n),
        size_(n) {}

  // The AB-cycles of a and b, in a random order (each a list of nodes: v0 -a- v1 -b- v2 -a- ...
  // back to v0). Returns how many there are.
  int split(const std::vector<int>& a, const std::vector<int>& b, Rng& rng) {
    adjacency(a, an_);
    adjacency(b, bn_);
    cycles_.clear();
    std::vector<int> open;  // nodes with a-edges left
    for (int u = 0; u < n_; ++u) {
      na_[u] = nb_[u] = 0;
      for (int s = 0; s < 2; ++s) {
        const int va = an_[2 * u + s], vb = bn_[2 * u + s];
        if (!has(bn_, u, va)) ra_[2 * u + na_[u]++] = va;
        if (!has(an_, u, vb)) rb_[2 * u + nb_[u]++] = vb;
      }
      if (na_[u] > 0) open.push_back(u);
    }
    std::vector<int> path;
    for (int start : open) {
      while (na_[start] > 0) {
        path.assign(1, start);
        at_even_[start] = 0;
        while (!path.empty()) {
          const int u = path.back();
          const bool a_step = path.size() % 2 == 1;  // edge index path.size()-1: even is an a-edge
          std::vector<int>& rem = a_step ? ra_ : rb_;
          int& cnt = a_step ? na_[u] : nb_[u];
          const int pick = rng.pick(cnt);
          const int v = rem[2 * u + pick];
          take(rem, cnt, u, pick);
          take_edge(a_step ? ra_ : rb_, a_step ? na_ : nb_, v, u);
          // A cycle closes when v was left by an edge of the other kind before.
          const int j = a_step ? at_odd_[v] : at_even_[v];
          if (j >= 0) {
            cycles_.emplace_back(path.begin() + j, path.end());
            // A cycle that closed on an a-edge began with a b-edge: it starts at its last node instead.
            if (a_step) std::rotate(cycles_.back().begin(), cycles_.back().end() - 1, cycles_.back().end());
            for (size_t k = j + 1; k < path.size(); ++k) clear_at(path[k], static_cast<int>(k));
            path.resize(j + 1);
            if (j == 0 && na_[path[0]] == 0 && !a_step) {
              clear_at(path[0], 0);
              path.clear();
            }
          } else {
            (path.size() % 2 == 1 ? at_odd_[v] : at_even_[v]) = static_cast<int>(path.size());
            path.push_back(v);
          }
        }
      }
    }
    for (size_t i = cycles_.size(); i > 1; --i) std::swap(cycles_[i - 1], cycles_[rng.pick(static_cast<int>(i))]);
    return static_cast<int>(cycles_.size());
  }

  // The child of AB-cycle k: written to `child`, the nodes around its new edges to `changed`.
  // Returns its length minus a's.
  int64_t child(const Instance& inst, const Candidates& cand, int k, std::vector<int>& child,
                std::vector<int>& changed) {
    ch_ = an_;
    const std::vector<int>& c = cycles_[k];
    const int m = static_cast<int>(c.size());
    int64_t delta = 0;
    for (int i = 0; i < m; i += 2) unlink(c[i], c[i + 1]), delta -= inst.d(c[i], c[i + 1]);
    for (int i = 1; i < m; i += 2) link(c[i], c[(i + 1) % m]), delta += inst.d(c[i], c[(i + 1) % m]);
    changed.insert(changed.end(), c.begin(), c.end());
    // Subtours: label every node, count the sizes.
    std::fill(label_.begin(), label_.end(), -1);
    int tours = 0;
    for (int s = 0; s < n_; ++s) {
      if (label_[s] >= 0) continue;
      int count = 0;
      walk(s, [&](int v) { label_[v] = s, ++count; });
      size_[s] = count;
      ++tours;
    }
    for (; tours > 1; --tours) {
      int small = -1;
      for (int u = 0; u < n_; ++u)
        if (label_[u] == u && (small < 0 || size_[u] < size_[small])) small = u;
      delta += join(inst, cand, small, changed);
    }
    child.resize(n_);
    int k2 = 0;
    walk(0, [&](int v) { child[k2++] = v; });
    return delta;
  }

 private:
  static void take(std::vector<int>& rem, int& cnt, int u, int slot) { rem[2 * u + slot] = rem[2 * u + --cnt]; }
  static void take_edge(std::vector<int>& rem, std::vector<int>& cnt, int u, int v) {
    for (int s = 0; s < cnt[u]; ++s)
      if (rem[2 * u + s] == v) return take(rem, cnt[u], u, s);
  }
  void clear_at(int v, int k) {
    if (at_even_[v] == k) at_even_[v] = -1;
    if (at_odd_[v] == k) at_odd_[v] = -1;
  }
  void unlink(int u, int v) {
    ch_[2 * u + (ch_[2 * u] == v ? 0 : 1)] = -1;
    ch_[2 * v + (ch_[2 * v] == u ? 0 : 1)] = -1;
  }
  void link(int u, int v) {
    ch_[2 * u + (ch_[2 * u] == -1 ? 0 : 1)] = v;
    ch_[2 * v + (ch_[2 * v] == -1 ? 0 : 1)] = u;
  }
  template <class F>
  void walk(int s, F&& visit) const {
    int prev = ch_[2 * s], cur = s;
    do {
      visit(cur);
      const int next = ch_[2 * cur] == prev ? ch_[2 * cur + 1] : ch_[2 * cur];
      prev = cur, cur = next;
    } while (cur != s);
  }
  // Joins subtour `small` (its label) to another one: removes (u, u2) of it and (v, v2) of the
  // other and adds (u, v) and (u2, v2), the cheapest such exchange with v a candidate of u
  // (any node of another subtour when no candidate of the subtour lies outside it). Returns the
  // change of length.
  int64_t join(const Instance& inst, const Candidates& cand, int small, std::vector<int>& changed) {
    members_.clear();
    walk(small, [&](int v) { members_.push_back(v); });
    int64_t best = 0;
    int bu = -1, bu2 = -1, bv = -1, bv2 = -1;
    auto consider = [&](int u, int v) {
      for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) {
          const int u2 = ch_[2 * u + s], v2 = ch_[2 * v + t];
          const int64_t g = inst.d(u, v) + inst.d(u2, v2) - inst.d(u, u2) - inst.d(v, v2);
          if (bu < 0 || g < best) best = g, bu = u, bu2 = u2, bv = v, bv2 = v2;
        }
    };
    for (int u : members_)
      for (int e = cand.begin(u); e < cand.end(u); ++e)
        if (label_[cand.node[e]] != small) consider(u, cand.node[e]);
    if (bu < 0)
      for (int u : members_)
        for (int v = 0; v < n_; ++v)
          if (label_[v] != small) consider(u, v);
    unlink(bu, bu2), unlink(bv, bv2);
    link(bu, bv), link(bu2, bv2);
    const int other = label_[bv];
    for (int u : members_) label_[u] = other;
    size_[other] += size_[small];
    changed.insert(changed.end(), {bu, bu2, bv, bv2});
    return best;
  }

  int n_;
  std::vector<int> an_, bn_, ch_;
  std::vector<int> ra_, rb_, na_, nb_;  // a-only and b-only edges not yet in a cycle
  std::vector<int> at_even_, at_odd_;   // position of a node on the open path (-1: not on it)
  std::vector<int> label_, size_, members_;
  std::vector<std::vector<int>> cycles_;
};

struct Shared {
  const Instance& inst;
  const Candidates& cand;
  const PopulationParams& params;
  SearchParams search;
  Clock clock;
  SteadyClock::time_point start;
  // The shortest tour reported to params.on_improvement so far.
  mutable std::atomic<int64_t> reported{std::numeric_limits<int64_t>::max()};
  double seconds() const { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }
  // Reports a tour to the caller when it beats every one reported before.
  void offer(const LocalSearch& ls) const {
    if (!params.on_improvement) return;
    const int64_t cost = ls.cost();
    int64_t seen = reported.load();
    while (cost < seen)
      if (reported.compare_exchange_weak(seen, cost)) {
        params.on_improvement(ls.order(), cost);
        return;
      }
  }
  void offer(const std::vector<int>& order, int64_t cost) const {
    if (!params.on_improvement) return;
    int64_t seen = reported.load();
    while (cost < seen)
      if (reported.compare_exchange_weak(seen, cost)) {
        params.on_improvement(order, cost);
        return;
      }
  }
};

struct RunOutcome {
  Member best;
  double best_seconds = 0;
  PopulationStats stats;
};

// Applies `kicks` random segment-local double bridges (x B C D e becomes x D C B e) to the
// order and notes the endpoints of the changed edges.
void kick_order(std::vector<int>& order, int kicks, Rng& rng, std::vector<int>& ends) {
  const int n = static_cast<int>(order.size());
  const int L = std::max(1, std::min(KICK_SEGMENT, (n - 2) / 3));
  std::vector<int> buf;
  for (int k = 0; k < kicks; ++k) {
    const int lb = 1 + rng.below(L), lc = 1 + rng.below(L), ld = 1 + rng.below(L);
    const int p = rng.below(n);
    auto at = [&](int off) -> int& { return order[(p + off) % n]; };
    ends.insert(ends.end(), {at(0), at(1), at(lb), at(lb + 1), at(lb + lc), at(lb + lc + 1), at(lb + lc + ld),
                             at(lb + lc + ld + 1)});
    buf.clear();
    for (int i = 1 + lb + lc; i <= lb + lc + ld; ++i) buf.push_back(at(i));
    for (int i = 1 + lb; i <= lb + lc; ++i) buf.push_back(at(i));
    for (int i = 1; i <= lb; ++i) buf.push_back(at(i));
    for (int i = 0; i < lb + lc + ld; ++i) at(1 + i) = buf[i];
  }
}

// The tour kicked `kicks` times and descended again from the kicked places.
Member kicked_descent(LocalSearch& ls, std::vector<int> order, int kicks, Rng& rng, std::vector<int>& ends) {
  ends.clear();
  kick_order(order, kicks, rng, ends);
  ls.set_tour(order);
  ls.optimize_from(ends);
  return make_member(ls);
}

// Fills Instance::table; leaves it empty when the clock runs out first (the search then asks
// the problem for each distance).
void fill_table(Instance& inst, const Clock& clock) {
  const Problem& p = *inst.p;
  const auto n = static_cast<size_t>(p.n);
  inst.table.assign(n * n, 0);
  for (size_t a = 0; a < n; ++a) {
    if (clock.expired()) {
      inst.table.clear();
      return;
    }
    for (size_t b = a + 1; b < n; ++b) {
      const int64_t c = p.cost(static_cast<int>(a), static_cast<int>(b));
      if (c < 0 || c > INT32_MAX) {
        inst.table.clear();
        return;
      }
      inst.table[a * n + b] = inst.table[b * n + a] = static_cast<int32_t>(c);
    }
  }
}

// Polling interval of a wait for the late member, for the stop flag.
constexpr auto LATE_POLL = std::chrono::milliseconds(5);

// One run of the population search: its population, its own random stream and local search,
// and the counts it reports.
class PopulationRun {
 public:
  PopulationRun(const Shared& sh, int run)
      : sh_(sh),
        prm_(sh.params),
        inst_(sh.inst),
        run_(run),
        n_(sh.inst.N),
        rng_(stream_seed(sh.params.seed, run, -1)),
        ls_(sh.inst, sh.cand, sh.search, rng_, sh.clock),
        cx_(n_),
        ax_(n_),
        late_pending_(sh.params.late_member != nullptr) {
    span_ = std::max(1, prm_.no_improvement_limit);
    if (prm_.end_when_converged && n_ < CONVERGENCE_MAX_NODES) {
      span_ = std::min(span_, std::max(CONVERGENCE_MIN_SPAN, n_ / 3));
      quiet_rounds_needed_ = n_ < CONVERGENCE_ONE_ROUND_NODES ? 1 : 2;
    }
    // A trial changes a few dozen nodes: on large tours a child gets trials in proportion to its
    // size, so that a generation still reaches the whole tour.
    child_trials_ =
        std::llround(static_cast<double>(prm_.trials_per_child) * std::max(1.0, n_ / static_cast<double>(TRIALS_UNIT)));
  }
  RunOutcome run();

 private:
  enum class Next { GENERATION, AGAIN, STOP };
  struct Assembled {
    int64_t delta;
    std::vector<int> order, changed;
  };
  void build_initial_population();
  // Whether the run goes on with a generation, looks again (the late member joined), or stops;
  // a converged population is restarted here.
  Next before_generation();
  void restart();
  // One child of two random members, descended and given its trials; true when it is a new best.
  bool next_child();
  // Puts into ls_ the child of parents ia (the shorter) and ib, descended where it changed.
  void cross(int ia, int ib);
  // The shortest of the descended children of up to ASSEMBLY_TRIES AB-cycles, or parent ia.
  void assemble(int ia, int cycles);
  void kick_population();
  // The late member descends on this search's distances and replaces the worst tour if shorter.
  bool take_late_member();
  void insert(Member m);
  int best_index() const;

  const Shared& sh_;
  const PopulationParams& prm_;
  const Instance& inst_;
  const int run_;
  const int n_;
  int P_ = 0;
  std::vector<Member> pop_;
  RunOutcome out_;
  Rng rng_;
  LocalSearch ls_;
  Crossover cx_;
  AssemblyCrossover ax_;
  std::vector<int> child_, changed_, best_child_;
  std::vector<Assembled> kept_;
  int64_t child_trials_ = 0;
  bool late_pending_;
  int span_ = 1;                 // generations without a new best that end a round
  int quiet_rounds_needed_ = 0;  // rounds in a row after a restart without a new best that end the run; 0: never
  int quiet_rounds_ = 0;
  int rounds_ = 0;          // rounds ended so far
  int64_t round_best_ = 0;  // the best cost when the current round began
  int since_best_ = 0;
  int generation_ = 0;
};

RunOutcome PopulationRun::run() {
  build_initial_population();
  for (;;) {
    const Next next = before_generation();
    if (next == Next::STOP) break;
    if (next == Next::AGAIN) continue;
    ++generation_;
    bool improved = false;
    for (int c = 0; c < std::max(1, prm_.children_per_generation); ++c) improved = next_child() || improved;
    since_best_ = improved ? 0 : since_best_ + 1;
    // A stalled population: every member but the best is kicked away from its local optimum
    // and descends again, so the next crossovers see new regions.
    if (!improved && prm_.stall_generations > 0 && since_best_ % prm_.stall_generations == 0) kick_population();
  }
  out_.stats.generations = generation_;
  return out_;
}

void PopulationRun::build_initial_population() {
  // Built in parallel, each tour from its own random stream.
  P_ = std::max(2, prm_.population);
  pop_.assign(P_, Member{});
  std::atomic<int> next{0};
  std::atomic<uint64_t> trials{0};
  const int64_t init_trials = std::llround(std::max(0.0, prm_.initial_trials_per_node) * n_);
  // The first tour is constructed (or given) and descends. With a spread, the others start from
  // it, each kicked in many places and descended again: tours that differ in many small regions,
  // which is where partition crossover combines best. Without one they are constructed too.
  const bool spread = prm_.initial_kicks_per_node > 0;
  const int spread_kicks = std::max(1, static_cast<int>(std::lround(prm_.initial_kicks_per_node * n_)));
  auto build_one = [&](int i) {
    Rng rng(stream_seed(prm_.seed, run_, i));
    LocalSearch ls(inst_, sh_.cand, sh_.search, rng, sh_.clock);
    if (i > 0 && spread) {
      std::vector<int> ends;
      kicked_descent(ls, pop_[0].order, spread_kicks, rng, ends);
    } else {
      if (i == 0 && !prm_.initial_tour.empty())
        ls.set_tour(prm_.initial_tour);
      else
        ls.set_tour(detail::construct_tour(inst_, sh_.cand, rng, i == 0 && run_ == 0 ? 0.0 : 0.3));
      ls.optimize_all();
    }
    sh_.offer(ls);
    int64_t t = 0;
    for (; t < init_trials && !sh_.clock.expired(); ++t)
      if (ls.trial()) sh_.offer(ls);
    trials += static_cast<uint64_t>(t);
    pop_[i] = make_member(ls);
  };
  if (spread) build_one(0), next = 1;
  auto build = [&] {
    for (int i; (i = next.fetch_add(1)) < P_;) {
      // Past the deadline one tour is enough to answer with.
      if (i > 0 && sh_.clock.expired()) continue;
      build_one(i);
    }
  };
  const int threads = std::max(1, std::min(prm_.batch_workers, P_));
  {
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(build);
    build();
    for (auto& th : pool) th.join();
  }
  pop_.erase(std::remove_if(pop_.begin(), pop_.end(), [](const Member& m) { return m.order.empty(); }), pop_.end());
  P_ = static_cast<int>(pop_.size());
  out_.stats.trials = trials;
  out_.stats.initial_seconds = sh_.seconds();
  out_.best = pop_[best_index()];
  out_.best_seconds = sh_.seconds();
  out_.stats.initial_best_cost = out_.best.cost;
}

PopulationRun::Next PopulationRun::before_generation() {
  if (sh_.clock.expired() || P_ < 2) {
    out_.stats.stop_reason = sh_.clock.expired() ? "deadline" : "population_too_small";
    return Next::STOP;
  }
  if (prm_.max_generations > 0 && generation_ >= prm_.max_generations) {
    if (late_pending_) take_late_member();
    out_.stats.stop_reason = "max_generations";
    return Next::STOP;
  }
  if (since_best_ < span_) return Next::GENERATION;
  // A round ends. One that began with a restart or the late member and found no new best counts
  // towards convergence: the population, started afresh around the best tour, came back to it.
  if (rounds_ > 0) quiet_rounds_ = out_.best.cost < round_best_ ? 0 : quiet_rounds_ + 1;
  ++rounds_;
  round_best_ = out_.best.cost;
  const bool converged = quiet_rounds_needed_ > 0 && quiet_rounds_ >= quiet_rounds_needed_;
  const bool spent = out_.stats.restarts >= prm_.restarts;
  if (late_pending_ && (spent || converged)) {
    // A converged run gets one more round of generations with the late member in it.
    late_pending_ = false;
    if (take_late_member()) {
      since_best_ = 0;
      return Next::AGAIN;
    }
  }
  if (spent || converged) {
    out_.stats.stop_reason = spent ? "no_improvement_limit" : "converged";
    return Next::STOP;
  }
  restart();
  since_best_ = 0;
  return Next::GENERATION;
}

void PopulationRun::restart() {
  // A converged population starts again: the best tour and new local optima of their own
  // construction, which differ from it everywhere, so that the crossovers bring it edges
  // its converged neighbourhood never had.
  ++out_.stats.restarts;
  pop_[0] = out_.best;
  for (int i = 1; i < P_ && !sh_.clock.expired(); ++i) {
    ls_.set_tour(detail::construct_tour(inst_, sh_.cand, rng_, RESTART_NOISE));
    ls_.optimize_all();
    pop_[i] = make_member(ls_);
  }
}

bool PopulationRun::next_child() {
  int ia = rng_.pick(P_), ib = rng_.pick(P_ - 1);
  if (ib >= ia) ++ib;
  if (pop_[ib].cost < pop_[ia].cost) std::swap(ia, ib);
  cross(ia, ib);
  for (int64_t t = 0; t < child_trials_ && !sh_.clock.expired(); ++t) {
    ls_.trial();
    ++out_.stats.trials;
  }
  Member m = make_member(ls_);
  bool improved = false;
  if (m.cost < out_.best.cost) {
    out_.best = m;
    out_.best_seconds = sh_.seconds();
    ++out_.stats.improvements;
    improved = true;
    sh_.offer(m.order, m.cost);
  }
  insert(std::move(m));
  return improved;
}

void PopulationRun::cross(int ia, int ib) {
  changed_.clear();
  const int taken = cx_.run(inst_, pop_[ia].order, pop_[ib].order, child_, changed_);
  if (taken > 0) {
    ls_.set_tour(child_);
    ls_.optimize_from(changed_);
    ++out_.stats.crossovers;
    out_.stats.regions_taken += taken;
  } else if (const int cycles = ax_.split(pop_[ia].order, pop_[ib].order, rng_); cycles > 0) {
    assemble(ia, cycles);
  } else {
    ls_.set_tour(pop_[ia].order);
  }
}

void PopulationRun::assemble(int ia, int cycles) {
  // Partition crossover found nothing to take. Of the children of up to ASSEMBLY_TRIES
  // AB-cycles, the ASSEMBLY_CHILDREN shortest descend; the shortest after that is kept.
  kept_.clear();
  for (int k = 0; k < std::min(cycles, ASSEMBLY_TRIES); ++k) {
    changed_.clear();
    const int64_t delta = ax_.child(inst_, sh_.cand, k, child_, changed_);
    if (kept_.size() == ASSEMBLY_CHILDREN && delta >= kept_.back().delta) continue;
    if (kept_.size() == ASSEMBLY_CHILDREN) kept_.pop_back();
    auto at = std::find_if(kept_.begin(), kept_.end(), [&](const Assembled& x) { return delta < x.delta; });
    kept_.insert(at, Assembled{delta, child_, changed_});
  }
  int64_t best_cost = 0;
  best_child_.clear();
  for (size_t k = 0; k < kept_.size() && !sh_.clock.expired(); ++k) {
    ls_.set_tour(kept_[k].order);
    ls_.optimize_from(kept_[k].changed);
    if (k == 0 || ls_.cost() < best_cost) best_cost = ls_.cost(), best_child_ = ls_.order();
  }
  ls_.set_tour(best_child_.empty() ? pop_[ia].order : best_child_);
  ++out_.stats.assemblies;
}

void PopulationRun::kick_population() {
  const int b = best_index();
  const int kicks = std::max(1, std::min(n_ / 50, 20));
  for (int i = 0; i < P_ && !sh_.clock.expired(); ++i) {
    if (i != b) pop_[i] = kicked_descent(ls_, pop_[i].order, kicks, rng_, changed_);
  }
  ++out_.stats.population_kicks;
}

bool PopulationRun::take_late_member() {
  const std::vector<int> tour = prm_.late_member->wait(prm_.deadline, prm_.stop);
  if (tour.empty() || static_cast<int>(tour.size()) != n_) return false;
  ls_.set_tour(tour);
  ls_.optimize_all();
  Member m = make_member(ls_);
  ++out_.stats.late_members;
  if (m.cost < out_.best.cost) out_.best = m, out_.best_seconds = sh_.seconds(), sh_.offer(m.order, m.cost);
  insert(std::move(m));
  return true;
}

void PopulationRun::insert(Member m) {
  int worst = 0;
  for (int i = 0; i < P_; ++i) {
    if (pop_[i].cost == m.cost && pop_[i].hash == m.hash) return;
    if (pop_[i].cost > pop_[worst].cost) worst = i;
  }
  const bool within =
      prm_.acceptance_tolerance > 0 &&
      static_cast<double>(m.cost) <= static_cast<double>(pop_[worst].cost) * (1.0 + prm_.acceptance_tolerance);
  if (m.cost < pop_[worst].cost || (within && worst != best_index())) pop_[worst] = std::move(m);
}

int PopulationRun::best_index() const {
  int b = 0;
  for (int i = 1; i < P_; ++i)
    if (pop_[i].cost < pop_[b].cost) b = i;
  return b;
}

RunOutcome run_population(const Shared& sh, int run) { return PopulationRun(sh, run).run(); }

// solve_tsp settings matching the population search's local search.
SearchParams search_params(const PopulationParams& prm) {
  SearchParams sp;
  sp.move_type = prm.move_type;
  // 2- and 3-opt chains with backtracking on the first levels: the sequential k-opt step finds
  // little more per descent and costs several times as much, and the generations live on many
  // cheap descents.
  sp.kopt_moves = false;
  // Short kicks: the generations' many brief trials repair them best.
  sp.kick_segment = KICK_SEGMENT;
  sp.candidate_type = prm.candidate_type;
  sp.max_candidates = prm.max_candidates;
  sp.initial_period = prm.initial_period;
  sp.popmusic_solutions = prm.popmusic_solutions;
  sp.seed = prm.seed;
  sp.deadline = prm.deadline;
  sp.stop = prm.stop;
  sp.on_ascent = prm.on_ascent;
  return sp;
}

}  // namespace

void LateMember::deliver(std::vector<int> tour) {
  {
    std::lock_guard lock(mutex_);
    tour_ = std::move(tour);
    delivered_ = true;
  }
  ready_.notify_all();
}

std::vector<int> LateMember::wait(std::optional<SteadyClock::time_point> deadline,
                                  const std::atomic<bool>* stop) const {
  std::unique_lock lock(mutex_);
  while (!delivered_) {
    if (stop && stop->load()) return {};
    const auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return {};
    const auto until = deadline ? std::min(*deadline, now + LATE_POLL) : now + LATE_POLL;
    ready_.wait_until(lock, until);
  }
  return tour_;
}

PopulationResult solve_population(const Problem& p, const PopulationParams& prm) {
  PopulationResult result;
  const auto start = SteadyClock::now();
  SearchParams sp = search_params(prm);
  if (p.n < SMALL_LIMIT || !p.is_symmetric()) {
    sp.on_improvement = prm.on_improvement;
    TourResult r = solve_tsp(p, sp);
    result.tour = std::move(r.tour);
    result.cost = r.cost;
    result.stats.runs = 1;
    result.stats.initial_best_cost = result.cost;
    result.stats.stop_reason = "small_or_asymmetric";
    return result;
  }
  if (p.has_coordinates()) {
    const auto n = static_cast<size_t>(p.n);
    if (p.x.size() != n || p.y.size() != n || (!p.z.empty() && p.z.size() != n))
      throw std::invalid_argument("coordinates do not match the dimension");
    for (size_t i = 0; i < n; ++i)
      if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i]) || (!p.z.empty() && !std::isfinite(p.z[i])))
        throw std::invalid_argument("coordinate not finite");
  }
  Instance inst;
  inst.p = &p;
  inst.n = inst.N = p.n;
  Clock clock{prm.deadline, prm.stop};
  if (p.metric == Metric::GEO && p.n <= TABLE_LIMIT) fill_table(inst, clock);
  detail::set_plane_coordinates(inst);
  Rng rng(prm.seed);
  Candidates cand = detail::make_candidates(inst, sp, rng, clock, {});
  Shared sh{inst, cand, prm, sp, clock, start};
  result.stats.candidates_seconds = sh.seconds();

  const int runs = std::max(1, prm.runs);
  std::vector<RunOutcome> outcomes(runs);
  std::atomic<int> next{0};
  auto work = [&] {
    for (int r; (r = next.fetch_add(1)) < runs;) {
      if (r > 0 && clock.expired()) {
        outcomes[r].best.cost = -1;
        continue;
      }
      outcomes[r] = run_population(sh, r);
    }
  };
  {
    std::vector<std::thread> pool;
    for (int t = 1; t < std::min(std::max(1, prm.run_workers), runs); ++t) pool.emplace_back(work);
    work();
    for (auto& th : pool) th.join();
  }
  int best = 0;
  for (int r = 0; r < runs; ++r) {
    const RunOutcome& o = outcomes[r];
    if (o.best.cost < 0) continue;
    PopulationStats& s = result.stats;
    ++s.runs;
    s.generations += o.stats.generations;
    s.improvements += o.stats.improvements;
    s.crossovers += o.stats.crossovers;
    s.assemblies += o.stats.assemblies;
    s.regions_taken += o.stats.regions_taken;
    s.population_kicks += o.stats.population_kicks;
    s.restarts += o.stats.restarts;
    s.late_members += o.stats.late_members;
    s.trials += o.stats.trials;
    if (r == 0) {
      s.initial_seconds = o.stats.initial_seconds;
      s.initial_best_cost = o.stats.initial_best_cost;
    }
    s.initial_best_cost = std::min(s.initial_best_cost, o.stats.initial_best_cost);
    if (o.best.cost < outcomes[best].best.cost) best = r;
  }
  result.tour = std::move(outcomes[best].best.order);
  result.cost = p.tour_cost(result.tour);
  result.stats.time_to_best_seconds = outcomes[best].best_seconds;
  result.stats.stop_reason = outcomes[best].stats.stop_reason;
  return result;
}

}  // namespace circuva::engine
