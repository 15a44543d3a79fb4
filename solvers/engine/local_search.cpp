// Setting up the search, the tour with its edge costs, the journal of 2-opt moves, the change
// stamps and the queue of nodes to search from.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// From this many nodes the k-opt descent keeps its shallower breadth. On the 1,000-20,000-node
// TSPLIB instances the deeper one took 13 % more time for 0.334 % against 0.313 % (one trial),
// and the trials of pcb3038 (3,038 of them, seeds 1-6) ended at 0.060 % against 0.037 %.
constexpr int DEEP_DESCENT_NODES = 1000;

LocalSearch::LocalSearch(const Instance& inst, const Candidates& cand, const SearchParams& params, Rng& rng,
                         const Clock& clock)
    : inst_(inst), cand_(&cand), rng_(rng), clock_(clock) {
  const int mt = params.move_type;
  moves_.three_opt = mt >= 3;
  // Backtracking breadth of the first chain levels; deeper levels follow the best step only.
  // The descent from a constructed tour searches deeper than the repairs after a kick.
  moves_.three_opt_later = params.subsequent_move_type > 0 ? params.subsequent_move_type >= 3 : moves_.three_opt;
  if (mt >= 5)
    breadth_.descent = {5, 5, 5, 3, 3, 3}, breadth_.trial = {5, 5, 3, 3};
  else if (mt == 4)
    breadth_.descent = breadth_.trial = {5, 3};
  if (params.max_swaps > 0) breadth_.max_depth = std::min(params.max_swaps, std::max(1, inst.N));
  moves_.double_bridge = params.nonsequential_moves;
  kicks_.count = params.kicks;
  kept_.restricted = params.restricted_search;
  kicks_.segments = params.kick_type > 4 ? params.kick_type - 1 : 3;
  kicks_.longest = params.kick_segment;
  // Symmetric problems search sequential k-opt moves as one step; the asymmetric transform
  // keeps its reversal-free 2- and 3-opt steps.
  if (!inst.atsp && mt >= 4 && params.kopt_moves && params.subsequent_move_type == 0) {
    moves_.kopt_k = std::min(mt, 5);
    moves_.patching_c = std::clamp(params.patching_c, 0, MAX_PATCHES);
    moves_.patching_a = std::clamp(params.patching_a, 0, MAX_PATCHES - moves_.patching_c);
    // One k-opt step already covers what the breadth of 2- and 3-opt chains searched for.
    breadth_.descent = {5, 5, 3, 2}, breadth_.trial = {5, 3};
    // Below DEEP_DESCENT_NODES the descent's fourth level gets breadth 3 and a fifth one breadth
    // 2: about 7 % more work on the slowest 100-1,000-node TSPLIB instances (CHAIN_WORK holds
    // it), and one trial on 48 renumbered copies of those instances ends at 0.106 % instead of
    // 0.117 % (a fifth level alone, or a sixth of breadth 2: about as good).
    if (inst.N < DEEP_DESCENT_NODES) breadth_.descent = {5, 5, 3, 3, 2};
  }
  // Asymmetric problems admit only reversal-free moves, so their repairs search as deep as the
  // first descent (cheap there, and it finds markedly better tours per trial).
  if (inst.atsp || params.backtracking) breadth_.trial = breadth_.descent;
  breadth_.cap = params.max_breadth;
  if (params.max_breadth > 0)
    for (auto* b : {&breadth_.descent, &breadth_.trial})
      for (int& w : *b) w = std::min(w, params.max_breadth);
  breadth_.now = breadth_.wide_trial = breadth_.trial;
  pi_ = cand.pi;
  pi_.resize(inst.N, 0.0);
  queue_.queued.assign(inst.N, 0);
  stamps_.changed_at.assign(inst.N, 0);
  stamps_.failed_at.assign(inst.N, 0);
  touched_.in.assign(inst.N, 0);
  for (EdgeList* l : {&removed_, &added_, &kick_removed_}) l->init(inst.N);
  bufs_.resize(breadth_.max_depth + 1);
  kbufs_.resize(breadth_.max_depth + 1);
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
  kept_.valid = false;
  std::fill(stamps_.failed_at.begin(), stamps_.failed_at.end(), 0);
}

void LocalSearch::keep_tour() {
  const int n = tour_.size();
  kept_.nbr.resize(n);
  for (int v = 0; v < n; ++v) kept_.nbr[v] = {tour_.prev(v), tour_.next(v)};
  kept_.valid = true;
}

void LocalSearch::note_changes(size_t mark, bool queue) {
  ++stamps_.now;
  for (size_t k = mark; k < journal_.size(); ++k)
    for (int v : journal_[k]) {
      stamps_.changed_at[v] = stamps_.now;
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
  const uint64_t since = stamps_.failed_at[v];
  if (since == 0 || stamps_.changed_at[v] > since) return true;
  for (int t2 : {tour_.next(v), tour_.prev(v)}) {
    if (stamps_.changed_at[t2] > since) return true;
    for (int k = cand_->begin(t2); k < cand_->end(t2); ++k) {
      const int t3 = cand_->node[k];
      if (stamps_.changed_at[t3] > since) return true;
    }
  }
  return false;
}

}  // namespace circuva::engine::detail
