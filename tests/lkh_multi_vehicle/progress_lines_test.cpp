// LKH-3's progress lines as the runner reads them from its standard output.
#include <gtest/gtest.h>

#include "lkh_multi_vehicle/progress_lines.hpp"

namespace circuva::lkh {
namespace {

using Kind = ProgressLine::Kind;

// parse_progress_line reads four LKH-3 line shapes and returns the number each carries: the
// ascent's lower bound, an improved cost, a run's final cost, and the bound on exact distances.
// Lines that only begin like one are not read, nor are lines with a malformed number or stray text
// after the number. An improvement numbered 0 is read, but a run numbered 0 is not. A trailing
// carriage return is tolerated.
TEST(ProgressLines, LkhShapesAreReadAndEverythingElseIsNot) {
  const struct {
    const char* line;
    std::optional<Kind> kind;
    double value;
  } cases[] = {
      {"Lower bound = 7542.0, Gap = 0.12%, Ascent time = 0.50 sec.", Kind::ASCENT_BOUND, 7542.0},
      {"Lower bound = 7542.5, Ascent time = 0.50 sec.", Kind::ASCENT_BOUND, 7542.5},
      {"* 3: Cost = 7598, Gap = 0.7424%, Time = 0.61 sec.", Kind::IMPROVEMENT, 7598},
      {"* 12: Cost = 7598, Time = 0.61 sec.\r", Kind::IMPROVEMENT, 7598},
      {"Run 1: Cost = 7554, Time = 1.20 sec.", Kind::RUN_END, 7554},
      {"Run 2: Cost = 7554, Trials = 100, Time = 1.20 sec.", Kind::RUN_END, 7554},
      {"Run 1: Cost = 7554", Kind::RUN_END, 7554},
      {"Lower bound of the exact distances = 7531.4271", Kind::EXACT_BOUND, 7531.4271},
      {"Lower bound of the exact distances = 1e3", Kind::EXACT_BOUND, 1000},
      // Not progress: other lines of LKH-3, pieces of lines, and garbage.
      {"PARAMETER_FILE = problem.par", std::nullopt, 0},
      {"Cost.min = 7554, Cost.avg = 7554.00, Cost.max = 7554", std::nullopt, 0},
      {"Lower bound = ", std::nullopt, 0},
      {"Lower bound = 7542", std::nullopt, 0},
      {"Lower bound of the exact distances = 12 sec", std::nullopt, 0},
      {"Lower bound of the exact distances = nan", std::nullopt, 0},
      {"* 3: Cost = ", std::nullopt, 0},
      {"* 3: Cost = 75x8, Time = 1 sec.", std::nullopt, 0},
      {"* x: Cost = 7598", std::nullopt, 0},
      {"* 0: Cost = 1311159, Time = 1.01 sec.", Kind::IMPROVEMENT, 1311159},
      {"Run 0: Cost = 7598", std::nullopt, 0},
      {"Run 1.5: Cost = 7554", std::nullopt, 0},
      {"Run : Cost = 7554", std::nullopt, 0},
      {"*** 3: Cost = 1", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"\xff\xfe garbage", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = parse_progress_line(c.line);
    // The ASSERT ends the test at the first mismatch in whether a line was read, so the
    // dereference below never meets an empty result.
    ASSERT_EQ(read.has_value(), c.kind.has_value());
    if (!read) continue;
    EXPECT_EQ(read->kind, *c.kind);
    EXPECT_DOUBLE_EQ(read->value, c.value);
  }
}

}  // namespace
}  // namespace circuva::lkh
