// Text of the LKH-3 parameter file.
#pragma once

#include <optional>
#include <string>

#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::lkh {

class ParFileGenerator {
 public:
  // File names are bare names relative to the run's work directory. The mTSP solution and
  // candidate file lines are written only for a non-empty name.
  static std::string generate(const ProblemSpec& spec, const std::string& problem_file = "problem.tsp",
                              const std::string& output_file = "solution.tour",
                              const std::optional<std::string>& mtsp_result_file = std::nullopt,
                              const std::optional<std::string>& candidate_file = std::nullopt);

  // The candidate set type to write, or nothing. Delaunay candidates exist only in the
  // plane, so a spatial air problem asks for ALPHA instead.
  static std::optional<std::string> _candidate_set_type_for_lkh(const ProblemSpec& spec);
};

}  // namespace circuva::lkh
