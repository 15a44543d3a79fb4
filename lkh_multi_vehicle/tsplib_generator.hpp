// Text of the TSPLIB problem file that LKH-3 reads (PROBLEM_FILE).
#pragma once

#include <string>
#include <string_view>

#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::lkh {

// Lines are joined by single line feeds, with no line feed after the closing "EOF".
// A malformed point or matrix row throws std::invalid_argument naming the fault.
class TSPLIBGenerator {
 public:
  // Road problems as an explicit matrix, everything else as node coordinates.
  static std::string generate(const ProblemSpec& spec, std::string_view name = "LKH_problem");
  static std::string generate_air_tsp(const ProblemSpec& spec, std::string_view name = "LKH_problem");
  static std::string generate_explicit_matrix(const ProblemSpec& spec, std::string_view name = "LKH_problem");
};

}  // namespace circuva::lkh
