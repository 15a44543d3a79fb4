// Descents: the queue of nodes searched until no move improves the tour, and the closing sweeps
// of the first descent.
#include <algorithm>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// The closing sweeps of a descent without a time limit also search once from every node over
// its nearest neighbours by cost, with moves of up to NEAR_SWEEP_K cuts (see near_sweep).
constexpr int NEAR_SWEEP_NEIGHBOURS = 10;
constexpr int NEAR_SWEEP_K = 3;

// Below this many nodes the first descent ends with a sweep under the plain costs (see
// unpenalised_sweep). On the 1,000-20,000-node TSPLIB instances one trial goes from 0.313 to
// 0.301 %; on 100,000 uniform points the sweep took 4-10 s on top of 17 s for a tour only 0.02 %
// shorter.
constexpr int PLAIN_SWEEP_NODES = 25'000;

void LocalSearch::run_queue() {
  while (queue_.head < queue_.nodes.size()) {
    if ((++ticks_ & 15) == 0 && clock_.expired()) stopped_ = true;
    if (stopped_) break;
    const int v = queue_.nodes[queue_.head++];
    queue_.queued[v] = 0;
    if (!touched_.in[v]) touched_.in[v] = 1, touched_.nodes.push_back(v);
    if (improve_from(v))
      push(v);
    else
      stamps_.failed_at[v] = stamps_.now;
    if (queue_.head > 4096 && 2 * queue_.head > queue_.nodes.size()) {
      queue_.nodes.erase(queue_.nodes.begin(), queue_.nodes.begin() + static_cast<long>(queue_.head));
      queue_.head = 0;
    }
  }
  if (stopped_) {
    for (size_t k = queue_.head; k < queue_.nodes.size(); ++k) queue_.queued[queue_.nodes[k]] = 0;
  }
  queue_.nodes.clear();
  queue_.head = 0;
}

void LocalSearch::descend() {
  descend_chains();
  while (inst_.atsp && !stopped_ && (or_opt() || city_double_bridge())) descend_chains();
}

void LocalSearch::descend_chains() {
  for (;;) {
    run_queue();
    if (stopped_) break;
    bool improved = false;
    std::vector<int> nodes;
    nodes.swap(touched_.nodes);
    for (int v : nodes) touched_.in[v] = 0;
    for (int v : nodes)
      if (moves_.double_bridge && double_bridge_from(v)) improved = true;
    if (!improved) break;
  }
  for (int v : touched_.nodes) touched_.in[v] = 0;
  touched_.nodes.clear();
}

void LocalSearch::optimize_all() {
  for (int v : tour_.order()) push(v);
  breadth_.now = breadth_.descent;
  cities_.full_pass = true;
  descend();
  // A node is searched again only when a move changes one of its tour edges, but a k-opt move
  // from it reaches nodes far along the tour, so moves that later changes opened up elsewhere
  // are missed. One more sweep finds most of them (a further sweep seldom finds anything). It
  // searches again from the nodes whose first two chain levels (the tour neighbours t2 and
  // their candidates t3) saw a change since their last failed search: about three quarters of
  // the gain of a sweep from every node, at about a third of its time. Under a time limit that
  // time stays with the trials.
  if (moves_.kopt_k > 0 && !clock_.deadline && !stopped_) {
    descend_where_changed();
    near_sweep();
    if (inst_.N < PLAIN_SWEEP_NODES) unpenalised_sweep();
  }
  cities_.full_pass = false;
  breadth_.now = breadth_.trial;
  journal_.clear();
  kept_.valid = false;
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
  if (moves_.kopt_k == 0) return;  // the 2- and 3-opt chains of asymmetric and mTSP searches keep their lists
  SearchParams near_params;
  near_params.candidate_type = CandidateType::NEAREST_NEIGHBOR;
  near_params.max_candidates = NEAR_SWEEP_NEIGHBOURS;
  Rng unused(1);
  const Candidates near = make_candidates(inst_, near_params, unused, clock_, nullptr);
  const Candidates* lists = cand_;
  const int k = moves_.kopt_k;
  cand_ = &near;
  moves_.kopt_k = std::min(moves_.kopt_k, NEAR_SWEEP_K);
  breadth_.now = {1};
  for (int v : tour_.order()) push(v);
  descend();
  cand_ = lists;
  moves_.kopt_k = k;
  breadth_.now = breadth_.descent;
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
  breadth_.now = breadth_.descent;
  descend();
  breadth_.now = breadth_.trial;
  journal_.clear();
  kept_.valid = false;
}

}  // namespace circuva::engine::detail
