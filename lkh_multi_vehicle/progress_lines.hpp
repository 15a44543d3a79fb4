// LKH-3's progress as it prints it on standard output while it solves:
//   Lower bound = 7542.0, Gap = 0.12%, Ascent time = 0.50 sec.   (the ascent's bound)
//   * 3: Cost = 7598, Gap = 0.7424%, Time = 0.61 sec.             (a better tour in a run;
//                                                                  trial 0: its starting tour)
//   Run 1: Cost = 7554, Time = 1.20 sec.                          (the end of a run)
// and, from our own solver only, the bound proven for the exact (unrounded) distances:
//   Lower bound of the exact distances = 7531.42
// Values are in the problem file's cost units. Anything else is no progress.
#pragma once

#include <optional>
#include <string_view>

namespace circuva::lkh {

struct ProgressLine {
  enum class Kind { ASCENT_BOUND, IMPROVEMENT, RUN_END, EXACT_BOUND };
  Kind kind;
  double value;  // the bound or the tour's cost
};

std::optional<ProgressLine> parse_progress_line(std::string_view line);

}  // namespace circuva::lkh
