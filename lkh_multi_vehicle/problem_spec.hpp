// One LKH-3 problem: kind, distances, points, road matrix, vehicles and search parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lkh_multi_vehicle/point.hpp"

namespace circuva::lkh {

// Row i, column j: cost from point i to point j (kilometres or seconds).
using DistanceMatrix = std::vector<std::vector<double>>;

// A request value that cannot be read as the type its key needs.
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class ProblemType { TSP, MTSP };
enum class DistanceType { AIR, ROAD };
enum class MtspObjective { MINSUM, MINMAX, MINMAX_SIZE };
enum class RoadObjective { DISTANCE_KM, DURATION_SEC };

// Text value of a member: "tsp", "mtsp", "air", "road", "MINSUM", "MINMAX", "MINMAX_SIZE",
// "distance_km", "duration_sec".
std::string_view value_of(ProblemType v);
std::string_view value_of(DistanceType v);
std::string_view value_of(MtspObjective v);
std::string_view value_of(RoadObjective v);

// Exact, case-sensitive lookup by value; ConversionError for a value of no member.
template <class Enum>
Enum enum_from_value(std::string_view value);
template <>
ProblemType enum_from_value<ProblemType>(std::string_view value);
template <>
DistanceType enum_from_value<DistanceType>(std::string_view value);
template <>
MtspObjective enum_from_value<MtspObjective>(std::string_view value);
template <>
RoadObjective enum_from_value<RoadObjective>(std::string_view value);

// Request value conversions; the lenient readings themselves are in common/lenient_json.hpp.
// Strict integer: read_integer, with ConversionError naming the key for a value it cannot
// read.
int64_t to_int_strict(const nlohmann::json& value, std::string_view key = "value");
// Candidate set type: null, empty text, zero, false, or an empty array or map give nothing;
// otherwise the value's text, upper-cased (and nothing if it holds a line break).
std::optional<std::string> candidate_set_type_value(const nlohmann::json* value);

// True when name is a bare file name: not empty, no '/' or '\\', not "." or "..",
// no line break.
bool is_bare_file_name(std::string_view name);

// The caller's JSON points as the driver's: arrays of two or three numbers, and for a road
// problem also objects with numeric lat and lon (either may be absent). Throws
// ConversionError naming the first point that is neither, in the words the problem file
// writer used when it read the JSON itself.
PointList points_from_json(const std::vector<nlohmann::json>& points, DistanceType distance_type);

struct ProblemSpec {
  ProblemType problem_type = ProblemType::TSP;
  DistanceType distance_type = DistanceType::AIR;
  PointList points;
  std::optional<DistanceMatrix> distance_matrix;
  RoadObjective road_objective = RoadObjective::DISTANCE_KM;
  int64_t vehicles = 1;
  MtspObjective mtsp_objective = MtspObjective::MINSUM;
  int64_t depot_index = 1;  // 1-based node id of the depot
  std::optional<int64_t> mtsp_min_size;
  std::optional<int64_t> mtsp_max_size;
  int64_t move_type = 5;
  int64_t patching_c = 0;
  int64_t patching_a = 0;
  int64_t runs = 1;
  int64_t popmusic_solutions = 50;
  std::optional<int64_t> max_trials;
  std::optional<std::string> candidate_set_type;
  std::optional<int64_t> max_candidates;
  std::optional<int64_t> initial_period;
  std::string air_edge_weight_type = "EUC_2D";
  std::optional<double> time_limit;
  bool write_candidate_file = false;
  std::optional<std::string> candidate_file_name;
  std::optional<int64_t> candidate_file_max_width;
  int64_t scale = 1;
  // The explicit matrix is symmetric: the problem file is a TSP rather than an ATSP.
  bool symmetric_matrix = false;
  // An open route solved as a closed tour: the last point is a dummy node whose edges cost nothing
  // to the points that may end the path. Its tours are longer than their paths by this many units
  // of the matrix (an end fixed alone costs one prohibitive edge); a tour read while the solver
  // runs leaves the dummy out.
  std::optional<double> open_route_offset;

  // Reads the keys of a request map (a JSON object); every other key is ignored. The points
  // come as the caller's JSON values (see points_from_json).
  // Throws ConversionError when a strict key holds a value it cannot read, or a point
  // cannot be one.
  static ProblemSpec from_request(const nlohmann::json& data, const std::vector<nlohmann::json>& points,
                                  std::optional<DistanceMatrix> distance_matrix = std::nullopt);

  // Every reason why the problem cannot be solved, in a fixed order; empty when it can.
  std::vector<std::string> validate() const;

  // Drops values that break the record's invariants (non-finite time limit, a candidate
  // set type with a line break, a candidate file name that is not a bare name). Direct
  // construction should end with this; the runner applies it to its own copy.
  void enforce_invariants();

  // Number of coordinates the air writer uses: 3 when the first point has three, else 2.
  int air_dimension() const;
};

}  // namespace circuva::lkh
