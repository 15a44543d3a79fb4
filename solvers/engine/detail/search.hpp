// Tour representation and the Lin-Kernighan style local search with kicked trials.
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include "solvers/engine/detail/internal.hpp"
#include "solvers/engine/detail/tour.hpp"

namespace circuva::engine::detail {

// A short list of edges with the number of listed edges at every node and the other ends of its
// first two, so that asking about an edge costs a few look-ups.
class EdgeList {
 public:
  void init(int nodes) {
    at_.assign(nodes, 0);
    slot_.assign(2 * static_cast<size_t>(nodes), -1);
  }
  void push(int a, int b) {
    edges_.push_back({a, b});
    note(a, b), note(b, a);
  }
  size_t size() const { return edges_.size(); }
  bool empty() const { return edges_.empty(); }
  // Edges leave in the reverse order of their coming, so a node's slots stay right.
  void resize(size_t k) {
    for (; edges_.size() > k; edges_.pop_back()) --at_[edges_.back().first], --at_[edges_.back().second];
  }
  void clear() { resize(0); }
  // Whether a listed edge ends at a.
  bool touches(int a) const { return !edges_.empty() && at_[a] != 0; }
  bool contains(int a, int b) const {
    if (edges_.empty() || at_[a] == 0 || at_[b] == 0) return false;
    // A chain never lists more than two edges at a node (a removed edge is not added again and
    // an added one not removed), so the slots nearly always answer.
    if (at_[a] <= 2) return in_slots(a, b);
    if (at_[b] <= 2) return in_slots(b, a);
    for (const auto& e : edges_)
      if ((e.first == a && e.second == b) || (e.first == b && e.second == a)) return true;
    return false;
  }

 private:
  bool in_slots(int a, int b) const { return slot_[2 * a] == b || (at_[a] == 2 && slot_[2 * a + 1] == b); }
  void note(int a, int b) {
    if (at_[a] < 2) slot_[2 * a + at_[a]] = b;
    ++at_[a];
  }
  std::vector<std::pair<int, int>> edges_;
  std::vector<int> at_;    // listed edges per node
  std::vector<int> slot_;  // the other ends of a node's first two listed edges
};

class LocalSearch {
 public:
  LocalSearch(const Instance& inst, const Candidates& cand, const SearchParams& params, Rng& rng, const Clock& clock);
  void set_tour(const std::vector<int>& order);
  int64_t cost() const { return cost_; }
  // A deterministic measure of the search work done so far (chain steps, queue pops, scans).
  uint64_t work() const { return ticks_; }
  // Nodes moved by the tour's reversals so far.
  uint64_t moved() const { return tour_.moved(); }
  std::vector<int> order() const { return tour_.order(); }
  // Local search from every node until no improving move is found (or time is up).
  void optimize_all();
  // One sweep from every node over its nearest neighbours by cost instead of the candidate lists
  // (moves of up to three cuts), then the k-opt chains where the tour changed; optimize_all
  // closes with it when there is no time limit. Only for searches with k-opt chains.
  void near_sweep();
  // One sweep from every node with the gain criterion on the plain costs instead of the
  // penalised ones, then the usual search where the tour changed; optimize_all closes with it
  // after near_sweep (below PLAIN_SWEEP_NODES). Nothing to do without penalties.
  void unpenalised_sweep();
  // Local search from the given nodes only (the rest of the tour is taken as locally optimal),
  // as deep as the first descent; for tours that differ from a local optimum in a few places.
  void optimize_from(const std::vector<int>& nodes);
  // One kicked trial: a segment-local double bridge and local search around it. Keeps the new
  // tour when it is at most `slack` longer than the previous one, else restores the previous
  // one. Returns true on strict improvement.
  // A trial's moves start only by breaking an edge the kept tour does not have (the kick's and
  // the repair's own edges): the kept tour is locally optimal, so a move that starts by breaking
  // one of its edges was looked for before.
  bool trial(int64_t slack = 0);
  // Narrow trials repair a kick with chains that follow the best move of every level (no
  // backtracking): several times cheaper, for when the time left does not cover the remaining
  // trials at full breadth.
  void set_narrow_trials(bool narrow);
  // Deep trials repair a kick with the k-opt chains at breadth (5, 5, 3) instead of (5, 3):
  // about twice the work per trial, for runs whose trial count, not a time limit, bounds them.
  void set_deep_trials();

 private:
  // ---- Move types ----
  struct Move {
    int type;  // 0: 2-opt step, 1: segment swap (3-opt), 2: double reversal (3-opt)
    int t3, t4, t5, t6;
    int64_t open, close;
  };
  // Sequential k-opt basic move (k up to moves_.kopt_k): removed edges (t[2i], t[2i+1]), added
  // edges (t[2i+1], t[2i+2]) and the closing edge (t[2k-1], t[0]); a move that leaves several
  // cycles may be made whole by patches: a simple one removes (v, u) and (w, x) and adds (v, w)
  // and (u, x); an alternating one removes (v, u), (w, x), (y, z) and adds (u, w), (x, y), (z, v).
  static constexpr int MAX_PATCHES = 4;  // five segments form at most five cycles
  static constexpr int MAX_CUTS = 5 + 3 * MAX_PATCHES;
  struct KMove {
    std::array<int, 10> t;
    int k;
    int64_t open, close;                     // gain before and after the closing edge (0: not positive)
    double rank;                             // open gain under the penalised costs
    std::array<bool, 5> forward;             // whether t[2i+1] follows t[2i] in the tour
    std::array<int, 5> cut_pos;              // tour position of cut i's first node; -1 until asked
    std::array<int, 6 * MAX_PATCHES> patch;  // six nodes per patch; simple ones use the first four
    std::array<bool, MAX_PATCHES> alternating;
    int patches = 0;
  };
  // The segments between the removed edges of a move and the cycles its added edges make of
  // them. order: the walk of the cycle through segment 0 (segment index, +1 or -1 for its
  // direction), which is the new tour when it is the only cycle.
  struct Arrangement {
    int m = 0;
    std::array<int, 2 * MAX_CUTS> ends;  // slot 2j: first node of segment j; 2j+1: its last node
    std::array<int, 2 * MAX_CUTS> mate;  // the slot an added edge joins to each slot
    std::array<int, MAX_CUTS> cycle;     // cycle of each segment
    int cycles = 0;
    std::array<std::pair<int, int>, MAX_CUTS> order;
  };
  // The best patch found for a move's small cycle: its nodes as in KMove::patch and its gain.
  struct PatchPick {
    std::array<int, 6> nodes;
    bool alternating = false;
    int64_t gain = 0;
    bool found = false;
  };
  // Work (ticks) of the k-opt chains from one t1 after which their levels go on with the best move
  // only. On clustered inputs the long edges keep the gain criterion open, and the backtracking
  // breadth alone then explores thousands of chains per node; elsewhere it is seldom reached.
  static constexpr uint64_t CHAIN_WORK = 10'000;

  // ---- State shared by the move families ----
  // Which moves the chains make; set from the parameters (near_sweep lowers kopt_k for a while).
  struct MoveKinds {
    bool three_opt = true;        // 3-opt steps on the first chain level
    bool three_opt_later = true;  // ... and on the levels after it
    int kopt_k = 0;               // > 0: chain steps are sequential k-opt moves up to this k
    int patching_c = 0;           // cycles an improving k-opt move may have joined by simple patches
    int patching_a = 0;           // ... and by alternating ones
    bool double_bridge = true;    // the segment-limited double bridge after the chains
  };
  // How many moves each chain level goes on with, in the first descent and in trials.
  struct Breadth {
    std::vector<int> now, descent, trial;
    std::vector<int> wide_trial;  // the trials' breadth when they are not narrow
    int max_depth = 50;
    int cap = 0;  // a caller's bound on every level's breadth; 0: none
  };
  struct Kicks {
    int count = 1;
    int segments = 3;
    int longest = 0;  // longest segment of a kick; 0: by the problem's type
  };
  // The tour the trials keep, for restricted trials whose moves may not start on its edges.
  struct KeptTour {
    std::vector<std::array<int, 2>> nbr;  // both neighbours of every node in the kept tour
    bool valid = false;                   // rebuilt after set_tour or a descent
    bool restricted = false;
    bool in_trial = false;  // moves may not start on a kept edge
  };
  // Nodes waiting for a search from them, in arrival order.
  struct NodeQueue {
    std::vector<int> nodes;
    size_t head = 0;
    std::vector<char> queued;
  };
  // Stamps of kept tour changes (moves, double bridges, kicks, undone trials); per node, the stamp
  // when one of its tour edges last changed and when a search from it last failed (0: not since
  // set_tour).
  struct ChangeStamps {
    uint64_t now = 0;
    std::vector<uint64_t> changed_at, failed_at;
  };
  // Nodes examined since the last double-bridge pass.
  struct NodeSet {
    std::vector<int> nodes;
    std::vector<char> in;
  };
  // Asymmetric problems: the tour as a sequence of cities, for the passes that move paths of it.
  struct CityTour {
    std::vector<int> order, pos;
    std::vector<std::vector<int>> in_near;  // per city, the cities with the cheapest arcs into it
    std::vector<char> mark;                 // cities whose paths or_opt examines
    bool full_pass = false;                 // or_opt examines every city (the first descent)
    std::vector<int64_t> fwd_sum, bwd_sum;  // prefix sums of arc costs along the doubled city order
  };

  // ---- Tour edits, journal and tabu lists (local_search.cpp, inline below) ----
  // The cost of the tour edge (a, b), kept per node for both of its tour edges: the chains ask
  // for it at every candidate, and on the plane it costs a square root.
  int64_t edge_d(int a, int b) const { return nbr_[a][0] == b ? nbr_d_[a][0] : nbr_d_[a][1]; }
  void set_edges(int a, int b, int c, int d);  // tour_.two_opt(a, b, c, d), with the edge costs
  void two_opt(int a, int b, int c, int d);    // set_edges, journaled for undo
  void undo_to(size_t mark);
  void push(int v);
  // Whether a tour edge at v, its tour neighbours or their candidates changed since the last
  // failed search from v.
  bool changed_near(int v) const;
  // Stamps the nodes of the journal's entries from `mark` on as changed now (and queues them,
  // in journal order, with `queue`).
  void note_changes(size_t mark, bool queue = false);
  // Whether (a, b) is an edge of the tour the trials keep; rebuilt after set_tour or a descent.
  bool kept_edge(int a, int b) const { return kept_.nbr[a][0] == b || kept_.nbr[a][1] == b; }
  void keep_tour();
  bool tabu_add(int a, int b) const { return kick_removed_.contains(a, b) || removed_.contains(a, b); }
  bool tabu_kick(int a, int b) const { return kick_removed_.contains(a, b); }
  bool tabu_remove(int a, int b) const { return added_.contains(a, b); }
  // How many moves a chain level goes on with; 0 at the depth bound or when time is up, 1 once
  // the k-opt chains from the current t1 have done CHAIN_WORK.
  int breadth_at(int level);

  // ---- 2- and 3-opt chains (chains.cpp) ----
  bool improve_from(int t1);
  bool step(int level, int t1, int t2, int64_t g);
  void apply(const Move& m, int t1, int t2);
  // How many of a level's moves the chain goes on with (the largest open gains, sorted to the
  // front).
  template <class M>
  int choices(int level, std::vector<M>& moves);

  // ---- Sequential k-opt chains and patching (kopt.cpp) ----
  bool kopt_step(int level, int t1, int t2, int64_t g);
  // Depth-first search of the move's remaining edges. Returns true with `cur` holding the first
  // improving closable move; otherwise `keep` holds the `width` closable moves of the largest
  // open gain under the penalised costs, largest first.
  bool kopt_search(int depth, KMove& cur, int64_t g, std::vector<KMove>& keep, size_t width);
  // removed and added: m node pairs each. True when the move gives one tour.
  bool arrange(const int* removed, const int* added, int m, Arrangement& r) const;
  // The same answer for a sequential move without patches, from the cut positions alone (looked
  // up once per cut and kept in the move for the deeper levels of the search).
  bool closes(KMove& m) const;
  // The removed and added edges of a move as node pairs; returns how many of each.
  static int move_edges(const KMove& m, std::array<int, 2 * MAX_CUTS>& removed, std::array<int, 2 * MAX_CUTS>& added);
  // Joins the cycles of an improving but not closable move by up to moves_.patching_c simple and
  // moves_.patching_a alternating patches, the best one each time; true when one tour results
  // with a positive gain.
  bool patch(KMove& m);
  static int smallest_cycle(const Arrangement& r);
  // The edges (v, u) of the small cycle that a patch may break, either node as v, into
  // patch_edges_: those within PATCH_REACH places of one of its segment ends.
  void collect_patch_edges(const Arrangement& r, int small);
  // The best simple or alternating patch (of the kinds allowed) that joins the small cycle to
  // another; with two cycles left only one that leaves the move's `gain` positive.
  PatchPick best_patch(const Arrangement& r, int small, bool simple, bool alternating, int64_t gain);
  void apply_kopt(const KMove& m);

  // ---- Non-sequential double bridge (double_bridge.cpp) ----
  // The best segment-limited double bridge whose first new edge is a candidate of x; applied
  // when it gains. Returns true when the tour improved.
  bool double_bridge_from(int x);

  // ---- Descents (descent.cpp) ----
  void run_queue();
  // Local search to a tour that neither the chains nor the double bridges improve (and, for an
  // asymmetric problem, no orientation-keeping segment insertion either).
  void descend();
  void descend_chains();
  // Descends again from the nodes where changed_near holds.
  void descend_where_changed();

  // ---- Asymmetric city-tour passes (asymmetric.cpp) ----
  // Moves a path of up to three cities to any other place in the city tour, keeping its
  // direction (a segment swap, no reversal), while that gains. Chains on the transformed problem
  // only find such moves through candidate edges; this pass tries every insertion point.
  // Returns true when the tour improved.
  // Also reverses a path of cities in place (asymmetric 2-opt) or inserts it reversed: moves that
  // the transformed problem can only make by replacing every arc of the path at once.
  bool or_opt();
  // Up to 100 cities: the first improving double bridge of the city tour (all four cut arcs
  // free), applied. Returns true when the tour improved.
  bool city_double_bridge();
  void find_in_near();  // per city, the cities with the cheapest arcs into it (once per search)
  // The three moves or_opt tries for the path that starts at city position k (s1, after p), in
  // this order; each makes the best of its kind when that gains and returns whether it did.
  // Paths of up to three cities put between any two neighbours, as they are or reversed.
  bool insert_short_path(int k, int p, int s1);
  // Any longer path put after a cheap predecessor of s1 (every city on small problems).
  bool insert_long_path(int k, int p, int s1);
  // (p, s1 .. s2, q) becomes (p, s2 .. s1, q).
  bool reverse_path(int k, int p, int s1);
  bool load_cities();
  void reverse_cities(int i, int len);  // the path of len cities from city position i
  int64_t arc(int a, int b) const { return inst_.p->cost(a, b); }
  // Cost change of running the path of len cities from position i backwards (inner arcs only).
  int64_t turn_cost(int i, int len) const {
    return (cities_.bwd_sum[i + len - 1] - cities_.bwd_sum[i]) - (cities_.fwd_sum[i + len - 1] - cities_.fwd_sum[i]);
  }
  void mark_cities(std::initializer_list<int> cities) {
    for (int v : cities) cities_.mark[v] = 1;
  }

  // ---- Trials and kicks (trials.cpp) ----
  // A segment-local k-swap: kicks_.segments consecutive segments put in reverse order, each kept
  // in its direction (a double bridge for three). Its removed edges become tabu for the repair.
  void kick();
  // Whether the tour edge from a to its successor is a zero-value candidate edge of a (for alpha
  // candidates an edge of the minimum 1-tree; else a's nearest candidate): good tours keep
  // nearly all of those, so kicks that cut them are seldom repaid.
  bool settled_edge(int a) const;

  // ---- Data ----
  const Instance& inst_;
  const Candidates* cand_;  // the lists the search follows (near_sweep swaps in others for a while)
  std::vector<double> pi_;  // the candidates' node penalties, 0 without them
  Rng& rng_;
  const Clock& clock_;
  Tour tour_;
  int64_t cost_ = 0;
  std::vector<std::array<int, 2>> nbr_;        // each node's tour neighbours, in no order
  std::vector<std::array<int64_t, 2>> nbr_d_;  // and the costs of those edges
  std::vector<std::array<int, 4>> journal_;
  MoveKinds moves_;
  Breadth breadth_;
  Kicks kicks_;
  KeptTour kept_;
  NodeQueue queue_;
  ChangeStamps stamps_;
  NodeSet touched_;
  CityTour cities_;
  EdgeList removed_, added_, kick_removed_;
  std::vector<std::vector<Move>> bufs_;           // move lists per chain level
  std::vector<std::vector<KMove>> kbufs_;         // k-opt move lists per chain level
  std::vector<std::pair<int, int>> patch_edges_;  // edges of the small cycle a patch may break
  int64_t gain_ = 0;                              // gain of the move found by the last successful step()
  uint64_t ticks_ = 0;
  uint64_t chain_start_ = 0;  // ticks_ when the current chain began
  bool stopped_ = false;
};

// Inner-loop helpers of every move family, defined here so that each of their files inlines them.

inline void LocalSearch::set_edges(int a, int b, int c, int d) {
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

inline void LocalSearch::two_opt(int a, int b, int c, int d) {
  set_edges(a, b, c, d);
  journal_.push_back({a, b, c, d});
}

inline void LocalSearch::push(int v) {
  if (queue_.queued[v]) return;
  queue_.queued[v] = 1;
  queue_.nodes.push_back(v);
}

inline int LocalSearch::breadth_at(int level) {
  if (level + 1 >= breadth_.max_depth) return 0;
  if ((++ticks_ & 255) == 0 && clock_.expired()) {
    stopped_ = true;
    return 0;
  }
  if (moves_.kopt_k > 0 && level > 0 && ticks_ - chain_start_ > CHAIN_WORK) return 1;
  return level < static_cast<int>(breadth_.now.size()) ? breadth_.now[level] : 1;
}

// Greedy matching on candidate edges, fragments joined along a space-filling curve (or by
// nearest endpoints without coordinates). `noise` > 0 randomises edge costs for restarts;
// `penalty` > 0 adds that share of the ascent's node penalties to every edge's cost.
std::vector<int> construct_tour(const Instance& inst, const Candidates& cand, Rng& rng, double noise,
                                double penalty = 0.0);

// Union of edges of several quick local optima, ranked by frequency (POPMUSIC-like candidates).
// `best_tour` receives the best of those local optima.
std::vector<std::vector<int>> tour_union_candidates(const Instance& inst, const SearchParams& params, int k, Rng& rng,
                                                    const Clock& clock, std::vector<int>* best_tour);

// A tour that goes from node to node along candidate edges: to the nearest unvisited candidate,
// or (random) to a random one; when none is left, to the next unvisited node on the Hilbert
// curve (coordinates) or the nearest unvisited node. Symmetric problems.
std::vector<int> walk_tour(const Instance& inst, const Candidates& cand, Rng& rng, bool random);

}  // namespace circuva::engine::detail
