// Shared body of the reader fuzz targets and of the regression replay test: a reader must
// either accept the input or reject it with InputError; an accepted problem must be usable.
#pragma once

#include <string_view>

#include "solvers/lkh3/tsplib_io.hpp"

namespace circuva::lkh3::fuzz {

inline void exercise_problem(std::string_view text) {
  ProblemFile pf;
  try {
    pf = parse_problem(text);
  } catch (const InputError&) {
    return;
  }
  const engine::Problem& p = pf.problem;
  // Every cost the solver could ask for, on problems small enough to enumerate.
  const int n = p.n <= 64 ? p.n : 64;
  std::vector<int> tour;
  for (int i = 0; i < n; ++i) {
    tour.push_back(i);
    for (int j = 0; j < n; ++j)
      if (i != j) (void)p.cost(i, j);
  }
  (void)p.tour_cost(tour);
  (void)p.is_symmetric();
  (void)format_tour(pf.name, tour, 0, p.n);
}

inline void exercise_parameters(std::string_view text) {
  try {
    Parameters par = parse_parameters(text);
    (void)par;
  } catch (const InputError&) {
  }
}

}  // namespace circuva::lkh3::fuzz
