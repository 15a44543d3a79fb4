/*
 * Turns a request's JSON into a ProblemSpec and checks it. Enum keys are matched by their text
 * values; from_request lets problem_type, distance_type and both objectives fall back to defaults
 * rather than fail. Integer keys are read either strictly, where ConversionError names the key, or
 * leniently, where an unreadable value counts as not given, through the readers of
 * common/lenient_json.hpp. from_request reads every key, then the points, then calls
 * enforce_invariants; validate lists what still keeps the spec from being solved and does not
 * change it.
 */
#include "lkh_multi_vehicle/problem_spec.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/lenient_json.hpp"
#include "common/text.hpp"

namespace circuva::lkh {

using nlohmann::json;

std::string_view value_of(ProblemType v) { return v == ProblemType::MTSP ? "mtsp" : "tsp"; }
std::string_view value_of(DistanceType v) { return v == DistanceType::ROAD ? "road" : "air"; }
std::string_view value_of(MtspObjective v) {
  switch (v) {
    case MtspObjective::MINMAX:
      return "MINMAX";
    case MtspObjective::MINMAX_SIZE:
      return "MINMAX_SIZE";
    case MtspObjective::MINSUM:
      // MINSUM and any value outside the three members both fall out of the switch to "MINSUM".
      break;
  }
  return "MINSUM";
}
std::string_view value_of(RoadObjective v) { return v == RoadObjective::DURATION_SEC ? "duration_sec" : "distance_km"; }

namespace {

// Scans the listed members and compares their text exactly, so "TSP" finds no ProblemType and
// throws. Only members present in the given array can ever be found.
template <class Enum, size_t N>
Enum lookup(std::string_view value, const Enum (&members)[N], std::string_view enum_name) {
  for (Enum m : members) {
    if (value_of(m) == value) return m;
  }
  throw ConversionError("'" + std::string(value) + "' is not a valid " + std::string(enum_name));
}

// Each array lists every member of its enum once; lookup and the objective loops in from_request
// search only what is listed here.
constexpr ProblemType PROBLEM_TYPES[] = {ProblemType::TSP, ProblemType::MTSP};
constexpr DistanceType DISTANCE_TYPES[] = {DistanceType::AIR, DistanceType::ROAD};
constexpr MtspObjective MTSP_OBJECTIVES[] = {MtspObjective::MINSUM, MtspObjective::MINMAX, MtspObjective::MINMAX_SIZE};
constexpr RoadObjective ROAD_OBJECTIVES[] = {RoadObjective::DISTANCE_KM, RoadObjective::DURATION_SEC};

// Either break character counts, so text with a lone carriage return is caught as well and a value
// can never span two lines.
bool has_line_break(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

// Gives nothing for a non-object (including the null map from_request accepts) or an absent key; a
// key that is present with a null value is returned as that null.
const json* find_key(const json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// The first key whenever it is present (even as null), else the second.
const json* find_two(const json& data, const char* first, const char* second) {
  const json* v = find_key(data, first);
  return v ? v : find_key(data, second);
}

// An absent key gives the fallback as written. A present one must be a JSON string (a null is
// refused too) and is ASCII case-folded, so "MTSP" reads as "mtsp".
std::string text_choice(const json& data, const char* key, const char* fallback, bool upper) {
  const json* v = find_key(data, key);
  if (!v) return fallback;
  if (!v->is_string()) {
    throw ConversionError(std::string(key) + " must be text, got " + v->dump());
  }
  const auto& text = v->get_ref<const std::string&>();
  return upper ? to_upper_ascii(text) : to_lower_ascii(text);
}

// Any present value, null included, goes through to_int_strict and throws when read_integer gives
// nothing; only an absent key takes the fallback.
int64_t strict_key(const json& data, const char* key, int64_t fallback) {
  const json* v = find_key(data, key);
  return v ? to_int_strict(*v, key) : fallback;
}

// Keys read leniently: a value that cannot be read counts as not given.
std::optional<int64_t> optional_integer(const json* value) { return value ? read_integer(*value) : std::nullopt; }

}  // namespace

template <>
ProblemType enum_from_value<ProblemType>(std::string_view value) {
  return lookup(value, PROBLEM_TYPES, "ProblemType");
}
template <>
DistanceType enum_from_value<DistanceType>(std::string_view value) {
  return lookup(value, DISTANCE_TYPES, "DistanceType");
}
template <>
MtspObjective enum_from_value<MtspObjective>(std::string_view value) {
  return lookup(value, MTSP_OBJECTIVES, "MtspObjective");
}
template <>
RoadObjective enum_from_value<RoadObjective>(std::string_view value) {
  return lookup(value, ROAD_OBJECTIVES, "RoadObjective");
}

// The message carries the value's JSON dump, e.g. for runs given "abc": invalid integer for runs:
// "abc".
int64_t to_int_strict(const json& value, std::string_view key) {
  if (auto integer = read_integer(value)) return *integer;
  throw ConversionError("invalid integer for " + std::string(key) + ": " + value.dump());
}

std::optional<std::string> candidate_set_type_value(const json* value) {
  if (!value || is_empty_value(*value)) return std::nullopt;
  std::string text = to_upper_ascii(text_of(*value));
  if (has_line_break(text)) return std::nullopt;
  return text;
}

// One find_first_of scan covers both separators and both break characters; names such as ".hidden"
// or "a..b" pass, only "." and ".." themselves are refused.
bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\\n\r") == std::string_view::npos;
}

namespace {

// Unsigned integers above INT64_MAX keep their double value but lose the integral flag, so they go
// out as reals. Negative integers are stored as signed and pass the check.
Coordinate coordinate_from_json(const json& value) {
  // An integer past int64's range would not go back out as the same digits.
  const bool integral = value.is_number_integer() &&
                        (!value.is_number_unsigned() ||
                         value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  return Coordinate{value.get<double>(), integral};
}

// The index is the 0-based position in the caller's list, e.g. "point 2 is not a sequence of two
// or three numbers".
std::string point_fault(size_t index, const char* what) { return "point " + std::to_string(index) + " is not " + what; }

// The size is checked before the elements, so [1] fails with the sequence message and [1, "a"]
// fails with the coordinate message naming k = 1.
Point air_point_from_json(const json& value, size_t index) {
  if (!value.is_array() || value.size() < 2 || value.size() > 3) {
    throw ConversionError(point_fault(index, "a sequence of two or three numbers"));
  }
  std::vector<Coordinate> coordinates;
  for (size_t k = 0; k < value.size(); ++k) {
    if (!value[k].is_number()) {
      throw ConversionError("coordinate " + std::to_string(k) + " of point " + std::to_string(index) +
                            " is not a number");
    }
    coordinates.push_back(coordinate_from_json(value[k]));
  }
  return Point::air(coordinates);
}

// Only lat and lon, each a number: anything else could not be handed back as it came.
Point geo_point_from_json(const json& value, size_t index) {
  // Any key other than lat or lon, or a non-numeric value, refuses the whole point. An empty
  // object {} is accepted and gives a geographic point with neither value.
  std::optional<Coordinate> lat, lon;
  for (const auto& [key, member] : value.items()) {
    if ((key != "lat" && key != "lon") || !member.is_number()) {
      throw ConversionError(point_fault(index, "a record of a numeric lat and lon"));
    }
    (key == "lat" ? lat : lon) = coordinate_from_json(member);
  }
  return Point::geo(lat, lon);
}

}  // namespace

// In a road problem objects become geographic points and everything else is read as air. In an air
// problem objects also go to air_point_from_json, where they fail as not a sequence.
PointList points_from_json(const std::vector<json>& points, DistanceType distance_type) {
  PointList list;
  list.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const json& value = points[i];
    list.push_back(distance_type == DistanceType::ROAD && value.is_object() ? geo_point_from_json(value, i)
                                                                            : air_point_from_json(value, i));
  }
  return list;
}

ProblemSpec ProblemSpec::from_request(const json& data, const std::vector<json>& points,
                                      std::optional<DistanceMatrix> distance_matrix) {
  // null is taken as an empty map, so every key takes its default.
  if (!data.is_object() && !data.is_null()) {
    throw ConversionError("request map must be a JSON object");
  }
  ProblemSpec spec;
  // Any text other than "mtsp" after lower-casing gives TSP, e.g. "vrp" is read as TSP without
  // error; only a non-string value throws.
  spec.problem_type = text_choice(data, "problem_type", "tsp", false) == "mtsp" ? ProblemType::MTSP : ProblemType::TSP;
  spec.distance_type =
      text_choice(data, "distance_type", "air", false) == "road" ? DistanceType::ROAD : DistanceType::AIR;
  {
    // Upper-cased and matched against the members; an unknown name keeps MINSUM.
    std::string objective = text_choice(data, "mtsp_objective", "MINSUM", true);
    spec.mtsp_objective = MtspObjective::MINSUM;
    for (MtspObjective m : MTSP_OBJECTIVES) {
      if (value_of(m) == objective) spec.mtsp_objective = m;
    }
  }
  {
    // Lower-cased and matched the same way; any other text keeps distance_km.
    std::string objective = text_choice(data, "road_objective", "distance_km", false);
    spec.road_objective = RoadObjective::DISTANCE_KM;
    for (RoadObjective m : ROAD_OBJECTIVES) {
      if (value_of(m) == objective) spec.road_objective = m;
    }
  }
  spec.distance_matrix = std::move(distance_matrix);
  // Strict keys: a present but unreadable value throws ConversionError naming the key, and the
  // fallback applies only when the key is absent.
  spec.vehicles = strict_key(data, "vehicles", 1);
  spec.depot_index = strict_key(data, "depot_index", 1);
  // Lenient: an unreadable size is treated as not given, so validate never sees it.
  spec.mtsp_min_size = optional_integer(find_key(data, "mtsp_min_size"));
  spec.mtsp_max_size = optional_integer(find_key(data, "mtsp_max_size"));
  spec.move_type = strict_key(data, "moveType", 5);
  spec.patching_c = strict_key(data, "patchingC", 0);
  spec.patching_a = strict_key(data, "patchingA", 0);
  spec.runs = strict_key(data, "runs", 1);
  spec.popmusic_solutions = strict_key(data, "popmusicSolutions", 50);
  // The camelCase spelling is looked up first: when both are given it wins, even when it holds
  // null.
  spec.max_trials = optional_integer(find_two(data, "maxTrials", "max_trials"));
  spec.candidate_set_type = candidate_set_type_value(find_two(data, "candidateSetType", "candidate_set_type"));
  spec.max_candidates = optional_integer(find_two(data, "maxCandidates", "max_candidates"));
  spec.initial_period = optional_integer(find_two(data, "initialPeriod", "initial_period"));
  // An edge weight type the planner does not know is read as the default, never refused.
  if (const json* type = find_two(data, "lkhAirEdgeWeightType", "lkh_air_edge_weight_type")) {
    spec.air_edge_weight_type = air_edge_weight_type_name(*type).value_or("EUC_2D");
  }
  // Whatever read_real yields is kept here; a non-finite limit is dropped by enforce_invariants at
  // the end.
  if (const json* limit = find_key(data, "time_limit")) spec.time_limit = read_real(*limit);
  if (const json* flag = find_key(data, "write_candidate_file")) spec.write_candidate_file = is_flag_on(*flag);
  // A name that is not text, or not a bare name, is ignored, so run_file_names falls back to its
  // default candidate file name.
  if (const json* name = find_key(data, "candidate_file_name");
      name && name->is_string() && is_bare_file_name(name->get_ref<const std::string&>())) {
    spec.candidate_file_name = name->get<std::string>();
  }
  spec.candidate_file_max_width = optional_integer(find_key(data, "candidate_file_max_width"));
  // Read after distance_type because the default depends on it: 1000 for road, 1 for air.
  spec.scale = strict_key(data, "scale", spec.distance_type == DistanceType::ROAD ? 1000 : 1);
  // Last, so that a key that cannot be read is reported as before whatever the points hold.
  spec.points = points_from_json(points, spec.distance_type);
  spec.enforce_invariants();
  return spec;
}

// Collects every message instead of stopping at the first, in the order point count, mTSP checks,
// road matrix, depot.
std::vector<std::string> ProblemSpec::validate() const {
  std::vector<std::string> errors;
  const auto n = static_cast<int64_t>(points.size());
  const std::string n_text = std::to_string(n);
  if (n < 2) errors.push_back("At least 2 points are required.");
  if (problem_type == ProblemType::MTSP) {
    if (vehicles < 2) errors.push_back("For mTSP, vehicles must be >= 2.");
    // Vehicles are compared with all points, the depot included.
    if (vehicles > n) {
      errors.push_back("vehicles (" + std::to_string(vehicles) + ") cannot exceed number of points (" + n_text + ").");
    }
    // The sizes are integers by construction, so only the sign can be wrong.
    const size_t errors_before_sizes = errors.size();
    // Only the sign and the order of the two sizes are checked here; the sharing checks below run
    // only when these added nothing.
    if (mtsp_min_size && *mtsp_min_size < 0) errors.push_back("mtsp_min_size must be >= 0.");
    if (mtsp_max_size && *mtsp_max_size < 0) errors.push_back("mtsp_max_size must be >= 0.");
    if (mtsp_min_size && mtsp_max_size && *mtsp_min_size > *mtsp_max_size) {
      errors.push_back("mtsp_min_size cannot be greater than mtsp_max_size.");
    }
    // Sizes count the stops besides the depot; limits no sharing can meet are said in words
    // before a solver is started on them (compared by division: the sizes come from requests).
    const int64_t stops = n - 1;
    // True when none of the three size checks above added a message.
    const bool sizes_readable = errors.size() == errors_before_sizes;
    const std::string vehicles_text = std::to_string(vehicles) + " vehicles";
    auto count_of_stops = [](int64_t k) { return std::to_string(k) + (k == 1 ? " stop" : " stops"); };
    // For non-negative integers, min > floor(stops / vehicles) is the same as min * vehicles >
    // stops. With 9 stops and 4 vehicles, 9 / 4 = 2, so a minimum of 3, which needs 12 stops, is
    // refused. vehicles >= 2 keeps the divisor positive.
    if (sizes_readable && vehicles >= 2 && stops >= 0 && mtsp_min_size && *mtsp_min_size > stops / vehicles) {
      errors.push_back(count_of_stops(stops) + " cannot be shared by " + vehicles_text + " with at least " +
                       count_of_stops(*mtsp_min_size) + " each.");
    }
    // (stops + vehicles - 1) / vehicles is the ceiling of stops / vehicles. 9 stops and 4 vehicles
    // give 3, so a maximum of 2, which serves only 8 stops, is refused.
    if (sizes_readable && vehicles >= 2 && stops >= 0 && mtsp_max_size &&
        *mtsp_max_size < (stops + vehicles - 1) / vehicles) {
      errors.push_back(count_of_stops(stops) + " cannot be served by " + vehicles_text + " with at most " +
                       count_of_stops(*mtsp_max_size) + " each.");
    }
  }
  if (distance_type == DistanceType::ROAD) {
    if (!distance_matrix) {
      errors.push_back("For road distance, distance_matrix is required.");
    } else if (static_cast<int64_t>(distance_matrix->size()) != n) {
      errors.push_back("distance_matrix size (" + std::to_string(distance_matrix->size()) +
                       ") does not match points (" + n_text + ").");
    }
  }
  // depot_index is 1-based, so with 5 points only 1 through 5 pass.
  if (depot_index < 1 || depot_index > n) {
    errors.push_back("depot_index (" + std::to_string(depot_index) + ") must be between 1 and " + n_text + ".");
  }
  return errors;
}

// Resets a bad value rather than refusing it, leaving the default in its place. Running this twice
// gives the same result as running it once.
void ProblemSpec::enforce_invariants() {
  if (time_limit && !std::isfinite(*time_limit)) time_limit.reset();
  if (candidate_set_type && has_line_break(*candidate_set_type)) candidate_set_type.reset();
  if (candidate_file_name && !is_bare_file_name(*candidate_file_name)) candidate_file_name.reset();
}

// Only the first point decides. A three-dimensional first point makes the writer use z for all
// points, and planar points then give 0 for it. An empty list or a geographic first point gives 2.
int ProblemSpec::air_dimension() const { return !points.empty() && points.front().dimension() == 3 ? 3 : 2; }

}  // namespace circuva::lkh
