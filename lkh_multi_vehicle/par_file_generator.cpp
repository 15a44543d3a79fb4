/*
 * Builds the text of an LKH-3 parameter file from a ProblemSpec and the given file paths, one "KEY
 * = value" line per option that is set, joined by newlines with none at the end. For an mTSP the
 * SPECIAL line comes first and the salesmen options follow the file paths. Optional settings
 * absent from the spec are left out, and TRACE_LEVEL = 1 always closes the file.
 */
#include "lkh_multi_vehicle/par_file_generator.hpp"

#include <cmath>

#include "common/text.hpp"

namespace circuva::lkh {

namespace {

bool single_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

}  // namespace

std::optional<std::string> ParFileGenerator::_candidate_set_type_for_lkh(const ProblemSpec& spec) {
  // An absent or empty type writes no CANDIDATE_SET_TYPE line; any other type is upper-cased, so
  // "delaunay" becomes "DELAUNAY".
  if (!spec.candidate_set_type || spec.candidate_set_type->empty()) return std::nullopt;
  std::string type = to_upper_ascii(*spec.candidate_set_type);
  // A Delaunay type requested with three-dimensional air distances is written as ALPHA instead.
  if (spec.distance_type == DistanceType::AIR && spec.air_dimension() == 3 &&
      (type == "DELAUNAY" || type == "DELAUNAY PURE")) {
    return std::string("ALPHA");
  }
  return type;
}

std::string ParFileGenerator::generate(const ProblemSpec& spec, const std::string& problem_file,
                                       const std::string& output_file,
                                       const std::optional<std::string>& mtsp_result_file,
                                       const std::optional<std::string>& candidate_file) {
  const bool mtsp = spec.problem_type == ProblemType::MTSP;
  std::vector<std::string> lines;
  auto param = [&lines](const char* key, const std::string& value) {
    lines.push_back(std::string(key) + " = " + value);
  };
  // SPECIAL is the only line without a key and value, and it is written before every parameter
  // line.
  if (mtsp) lines.push_back("SPECIAL");
  param("PROBLEM_FILE", problem_file);
  param("OUTPUT_TOUR_FILE", output_file);
  if (candidate_file && !candidate_file->empty()) param("CANDIDATE_FILE", *candidate_file);
  if (mtsp) {
    param("MTSP_OBJECTIVE", std::string(value_of(spec.mtsp_objective)));
    param("SALESMEN", std::to_string(spec.vehicles));
    if (spec.mtsp_min_size) param("MTSP_MIN_SIZE", std::to_string(*spec.mtsp_min_size));
    if (spec.mtsp_max_size) param("MTSP_MAX_SIZE", std::to_string(*spec.mtsp_max_size));
    if (mtsp_result_file && !mtsp_result_file->empty()) {
      param("MTSP_SOLUTION_FILE", *mtsp_result_file);
    }
  }
  param("MOVE_TYPE", std::to_string(spec.move_type));
  param("PATCHING_C", std::to_string(spec.patching_c));
  param("PATCHING_A", std::to_string(spec.patching_a));
  param("RUNS", std::to_string(spec.runs));
  param("POPMUSIC_SOLUTIONS", std::to_string(spec.popmusic_solutions));
  // A value with a line break would add parameter lines of its own; such values are
  // kept out of records already, and are skipped here should one slip through.
  if (auto type = _candidate_set_type_for_lkh(spec); type && single_line(*type)) {
    param("CANDIDATE_SET_TYPE", *type);
  }
  if (spec.max_candidates) param("MAX_CANDIDATES", std::to_string(*spec.max_candidates));
  if (spec.initial_period) param("INITIAL_PERIOD", std::to_string(*spec.initial_period));
  if (spec.max_trials) param("MAX_TRIALS", std::to_string(*spec.max_trials));
  // A non-finite time limit writes no TIME_LIMIT line; a finite one is written in its shortest
  // text form.
  if (spec.time_limit && std::isfinite(*spec.time_limit)) {
    param("TIME_LIMIT", format_shortest(*spec.time_limit));
  }
  lines.push_back("TRACE_LEVEL = 1");

  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace circuva::lkh
