// Kicked trials: a segment-local double bridge (or k-swap), the repair around it, and keeping
// or undoing the result.
#include <algorithm>
#include <numeric>
#include <vector>

#include "solvers/engine/detail/search.hpp"

namespace circuva::engine::detail {

// Up to this many cities an asymmetric trial kicks with a double bridge over the whole tour.
constexpr int WIDE_KICK = 200;
// Longest kick segment otherwise, in cities. Symmetric trials find markedly better tours with
// long segments, but each costs more: under a time limit, and on asymmetric problems, the short
// segments do as well or better.
constexpr int LONG_KICK_SEGMENT = 100;
constexpr int SHORT_KICK_SEGMENT = 30;
// Draws of an aimed kick's first cut before it settles for a settled edge.
constexpr int AIM_TRIES = 20;

bool LocalSearch::settled_edge(int a) const {
  const int b = tour_.next(a);
  for (int k = cand_->begin(a); k < cand_->end(a); ++k)
    if (cand_->node[k] == b) return cand_->value[k] == 0;
  return false;
}

bool LocalSearch::trial(int64_t slack) {
  const int N = tour_.size();
  if (N < 8 || stopped_ || kicks_.count == 0) return false;
  journal_.clear();
  // Only restricted trials look at the kept tour's edges, so only they keep track of them.
  if (kept_.restricted && !kept_.valid) keep_tour();
  const int64_t before = cost_;
  kept_.in_trial = kept_.restricted;
  for (int k = 0; k < kicks_.count; ++k) kick();
  run_queue();
  kick_removed_.clear();
  descend();
  kept_.in_trial = false;
  if (cost_ <= before + slack) {
    // Only the ends of the changed edges have new neighbours.
    if (kept_.restricted)
      for (const auto& j : journal_)
        for (int v : j) kept_.nbr[v] = {tour_.prev(v), tour_.next(v)};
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
  breadth_.trial = narrow ? std::vector<int>{1} : breadth_.wide_trial;
  breadth_.now = breadth_.trial;
}

void LocalSearch::set_deep_trials() {
  // The 2- and 3-opt chains, and BACKTRACKING, already repair as deep as the first descent.
  std::vector<int> deep = {5, 5, 3};
  if (moves_.kopt_k == 0 || breadth_.trial.size() >= deep.size()) return;
  if (breadth_.cap > 0)
    for (int& w : deep) w = std::min(w, breadth_.cap);
  breadth_.now = breadth_.trial = breadth_.wide_trial = deep;
}

void LocalSearch::kick() {
  const int N = tour_.size();
  const int m = kicks_.segments;
  const int unit = inst_.atsp ? 2 : 1;
  const int room = (N - 2) / unit;  // the m segments together, in units
  // Asymmetric tours of up to a few hundred cities: a double bridge of any segment lengths (it
  // needs no reversal, and local kicks keep falling back into the same deep local optima).
  const int reach = kicks_.longest > 0     ? kicks_.longest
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

}  // namespace circuva::engine::detail
