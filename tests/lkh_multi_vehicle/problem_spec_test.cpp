/*
 * Tests ProblemSpec::from_request, which turns a request map plus a list of raw point values into
 * a spec, and validate, which lists every problem with a spec as readable messages in a fixed
 * order. The helpers build n two-dimensional air points (i, 2i), once as JSON arrays and once as
 * Point values, so each parsing test passes only the keys it checks. The cases set out the request
 * rules. Enum lookup by value is exact and case-sensitive. Text choices fall back to defaults,
 * strict integers throw ConversionError, and lenient values fall back to unset. When a camelCase
 * key and its snake_case twin are both present, the camelCase one wins, even when it is null.
 */
#include "lkh_multi_vehicle/problem_spec.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace circuva::lkh;
using nlohmann::json;

namespace {

// Gives the raw form a caller would send: n = 2 yields [[0,0],[1,2]].
std::vector<json> air_point_values(int n) {
  std::vector<json> points;
  for (int i = 0; i < n; ++i) points.push_back(json::array({i, 2 * i}));
  return points;
}

// The parsed counterpart of air_point_values, for validate tests on specs built by hand.
PointList air_points(int n) {
  PointList points;
  for (int i = 0; i < n; ++i) points.push_back(Point::air(i, 2 * i));
  return points;
}

// Two points by default, so parsing tests can check one key at a time without tripping point-count
// rules.
ProblemSpec from(const json& data, int n = 2) { return ProblemSpec::from_request(data, air_point_values(n)); }

}  // namespace

// value_of and enum_from_value are exact inverses. The mTSP objective spells its values in upper
// case and the other enums in lower case. A case mismatch or an unknown word throws here, where
// from_request's text choices fall back to a default instead.
TEST(Enumerations, ValuesLookUpExactlyAndCaseSensitively) {
  EXPECT_EQ(value_of(ProblemType::MTSP), "mtsp");
  EXPECT_EQ(value_of(DistanceType::ROAD), "road");
  EXPECT_EQ(value_of(MtspObjective::MINMAX_SIZE), "MINMAX_SIZE");
  EXPECT_EQ(value_of(RoadObjective::DURATION_SEC), "duration_sec");
  EXPECT_EQ(enum_from_value<ProblemType>("tsp"), ProblemType::TSP);
  EXPECT_EQ(enum_from_value<DistanceType>("air"), DistanceType::AIR);
  EXPECT_EQ(enum_from_value<MtspObjective>("MINMAX"), MtspObjective::MINMAX);
  EXPECT_EQ(enum_from_value<RoadObjective>("distance_km"), RoadObjective::DISTANCE_KM);
  EXPECT_THROW(enum_from_value<ProblemType>("TSP"), ConversionError);
  EXPECT_THROW(enum_from_value<MtspObjective>("minsum"), ConversionError);
  EXPECT_THROW(enum_from_value<DistanceType>("sea"), ConversionError);
}

TEST(ProblemSpecFromRequest, EmptyMapGivesTheDefaults) {
  // An empty map must give every default, with every optional tuning field left unset.
  ProblemSpec s = from(json::object());
  EXPECT_EQ(s.problem_type, ProblemType::TSP);
  EXPECT_EQ(s.distance_type, DistanceType::AIR);
  EXPECT_EQ(s.mtsp_objective, MtspObjective::MINSUM);
  EXPECT_EQ(s.road_objective, RoadObjective::DISTANCE_KM);
  EXPECT_EQ(s.vehicles, 1);
  // depot_index counts from 1, so 1 is the first point.
  EXPECT_EQ(s.depot_index, 1);
  EXPECT_EQ(s.move_type, 5);
  EXPECT_EQ(s.patching_c, 0);
  EXPECT_EQ(s.patching_a, 0);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.popmusic_solutions, 50);
  EXPECT_EQ(s.air_edge_weight_type, "EUC_2D");
  // The air scale defaults to 1; choosing road raises the default to 1000 (see TextChoices).
  EXPECT_EQ(s.scale, 1);
  EXPECT_FALSE(s.mtsp_min_size || s.mtsp_max_size || s.max_trials || s.candidate_set_type || s.max_candidates ||
               s.initial_period || s.time_limit || s.candidate_file_name || s.candidate_file_max_width ||
               s.distance_matrix);
  EXPECT_FALSE(s.write_candidate_file);
  EXPECT_EQ(s.points.size(), 2u);
  // Keys used elsewhere are ignored here.
  EXPECT_NO_THROW(from({{"method", 5}, {"points", nullptr}, {"lkh_timeout", "x"}}));
}

TEST(ProblemSpecFromRequest, TextChoices) {
  // Text choices ignore case, and an unknown word falls back to the default instead of throwing.
  EXPECT_EQ(from({{"distance_type", "ROAD"}}).distance_type, DistanceType::ROAD);
  // Road raises the default scale to 1000 unless the request gives its own scale, as the next case
  // shows.
  EXPECT_EQ(from({{"distance_type", "ROAD"}}).scale, 1000);
  EXPECT_EQ(from({{"distance_type", "road"}, {"scale", 1}}).scale, 1);
  EXPECT_EQ(from({{"distance_type", "water"}}).distance_type, DistanceType::AIR);
  EXPECT_EQ(from({{"problem_type", "MTSP"}}).problem_type, ProblemType::MTSP);
  EXPECT_EQ(from({{"problem_type", "vrp"}}).problem_type, ProblemType::TSP);
  EXPECT_EQ(from({{"problem_type", "Tsp"}}).problem_type, ProblemType::TSP);
  EXPECT_EQ(from({{"mtsp_objective", "minmax_size"}}).mtsp_objective, MtspObjective::MINMAX_SIZE);
  // The whole word must match, so a hyphen in place of the underscore is unknown and the default
  // MINSUM stays.
  EXPECT_EQ(from({{"mtsp_objective", "minmax-size"}}).mtsp_objective, MtspObjective::MINSUM);
  EXPECT_EQ(from({{"mtsp_objective", "MinMax"}}).mtsp_objective, MtspObjective::MINMAX);
  EXPECT_EQ(from({{"road_objective", "DURATION_SEC"}}).road_objective, RoadObjective::DURATION_SEC);
  EXPECT_EQ(from({{"road_objective", "minutes"}}).road_objective, RoadObjective::DISTANCE_KM);
  // A non-text value for a text choice is a conversion error, null included.
  for (const char* key : {"problem_type", "distance_type", "mtsp_objective", "road_objective"}) {
    // Streaming the key labels any failure with the key that caused it.
    EXPECT_THROW(from({{key, 1}}), ConversionError) << key;
    EXPECT_THROW(from({{key, nullptr}}), ConversionError) << key;
  }
}

// Strict integer keys accept integers, signed and space-padded numeric text, floats truncated
// toward zero, and booleans as 1 or 0. Anything else throws ConversionError: null, empty or
// decimal text, containers, or a value beyond the int64 range.
TEST(ProblemSpecFromRequest, StrictIntegers) {
  struct Case {
    json value;
    std::optional<int64_t> expected;  // nothing: conversion error
  };
  // 2.9 gives 2 and -2.9 gives -2, which is truncation toward zero, not flooring. 1e30 is out of
  // int64 range, so it is refused instead of wrapping.
  const Case cases[] = {
      {3, 3},     {"3", 3},      {" -4 ", -4}, {"+5", 5}, {2.9, 2},    {-2.9, -2},          {true, 1},
      {false, 0}, {nullptr, {}}, {"3.5", {}},  {"", {}},  {"abc", {}}, {json::array(), {}}, {json::object(), {}},
      {1e30, {}},
  };
  // Every strict key runs through the same table, so they all share one conversion rule.
  for (const char* key :
       {"vehicles", "depot_index", "moveType", "patchingC", "patchingA", "runs", "popmusicSolutions", "scale"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + " = " + c.value.dump());
      json data = {{key, c.value}};
      // An empty expectation means the case must throw, and nothing else about the spec is
      // checked.
      if (!c.expected) {
        EXPECT_THROW(from(data), ConversionError);
        continue;
      }
      ProblemSpec s = from(data);
      const std::string k = key;
      // Maps the JSON key back to its field: camelCase keys land in snake_case fields, and scale
      // is the final branch.
      int64_t got = k == "vehicles"            ? s.vehicles
                    : k == "depot_index"       ? s.depot_index
                    : k == "moveType"          ? s.move_type
                    : k == "patchingC"         ? s.patching_c
                    : k == "patchingA"         ? s.patching_a
                    : k == "runs"              ? s.runs
                    : k == "popmusicSolutions" ? s.popmusic_solutions
                                               : s.scale;
      EXPECT_EQ(got, *c.expected);
    }
  }
}

// Lenient integers never throw; unreadable, blank or container values leave the field unset. With
// both spellings present only the camelCase key is read. A null or unreadable camelCase value
// therefore hides a good snake_case value.
TEST(ProblemSpecFromRequest, LenientIntegersAndTheTwoKeyRule) {
  struct Case {
    json data;
    std::optional<int64_t> max_trials;
  };
  // "abc" beside max_trials 100 gives nothing, not 100, because only the first key is read.
  // Otherwise numbers convert as strict integers do: 3.7 becomes 3 and true becomes 1.
  const Case cases[] = {
      {{{"maxTrials", nullptr}, {"max_trials", 100}}, std::nullopt},  // first key wins even as null
      {{{"max_trials", 100}}, 100},
      {{{"maxTrials", "abc"}, {"max_trials", 100}}, std::nullopt},
      {{{"maxTrials", " 7 "}}, 7},
      {{{"maxTrials", "   "}}, std::nullopt},
      {{{"maxTrials", 0}}, 0},
      {{{"maxTrials", 3.7}}, 3},
      {{{"maxTrials", true}}, 1},
      {{{"maxTrials", json::array({1})}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from(c.data).max_trials, c.max_trials) << c.data.dump();
  }
  // The other optional integers follow the same lenient rule: blank or non-numeric text leaves
  // them unset, and numeric text is read.
  EXPECT_EQ(from({{"mtsp_min_size", "   "}}).mtsp_min_size, std::nullopt);
  EXPECT_EQ(from({{"mtsp_min_size", "2"}}).mtsp_min_size, 2);
  EXPECT_EQ(from({{"mtsp_max_size", "x"}}).mtsp_max_size, std::nullopt);
  // max_candidates has two spellings too, and a null maxCandidates hides max_candidates 9.
  EXPECT_EQ(from({{"maxCandidates", nullptr}, {"max_candidates", 9}}).max_candidates, std::nullopt);
  EXPECT_EQ(from({{"max_candidates", 9}}).max_candidates, 9);
  EXPECT_EQ(from({{"initial_period", "100"}}).initial_period, 100);
  EXPECT_EQ(from({{"candidate_file_max_width", "4"}}).candidate_file_max_width, 4);
}

// The candidate set type is upper-cased and otherwise kept as written, inner space included. Empty
// text, non-text values and text holding a line break are dropped whole; a line break does not
// just cut the value short.
TEST(ProblemSpecFromRequest, CandidateSetType) {
  struct Case {
    json data;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"candidateSetType", "delaunay pure"}}, "DELAUNAY PURE"},
      {{{"candidate_set_type", "quadrant"}}, "QUADRANT"},
      {{{"candidateSetType", nullptr}, {"candidate_set_type", "ALPHA"}}, std::nullopt},
      {{{"candidateSetType", ""}}, std::nullopt},
      {{{"candidateSetType", 0}}, std::nullopt},
      {{{"candidateSetType", false}}, std::nullopt},
      {{{"candidateSetType", json::array()}}, std::nullopt},
      {{{"candidateSetType", json::object()}}, std::nullopt},
      {{{"candidateSetType", "alpha\nOUTPUT_TOUR_FILE = /tmp/x"}}, std::nullopt},  // one line only
  };
  for (const auto& c : cases) EXPECT_EQ(from(c.data).candidate_set_type, c.expected) << c.data.dump();
}

// Only two results ever come out, EXACT_2D or EUC_2D, so no 3D type is produced. "exact-3d",
// "exact float" and "EXACT2D" map to EXACT_2D, while "exact_2d_x", "euc 3d" and every non-text
// value give EUC_2D.
TEST(ProblemSpecFromRequest, EdgeWeightType) {
  struct Case {
    json value;
    const char* expected;
  };
  const Case cases[] = {
      {"exact-3d", "EXACT_2D"}, {"Euclidean", "EUC_2D"}, {"exact float", "EXACT_2D"}, {" exact ", "EXACT_2D"},
      {"EXACT2D", "EXACT_2D"},  {"euc 3d", "EUC_2D"},    {"manhattan", "EUC_2D"},     {nullptr, "EUC_2D"},
      {"", "EUC_2D"},           {0, "EUC_2D"},           {false, "EUC_2D"},           {"exact_2d_x", "EUC_2D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from({{"lkhAirEdgeWeightType", c.value}}).air_edge_weight_type, c.expected) << c.value.dump();
  }
  // The snake_case key works alone, but a null camelCase key beside it still wins and gives the
  // default.
  EXPECT_EQ(from({{"lkh_air_edge_weight_type", "exact"}}).air_edge_weight_type, "EXACT_2D");
  EXPECT_EQ(from({{"lkhAirEdgeWeightType", nullptr}, {"lkh_air_edge_weight_type", "exact"}}).air_edge_weight_type,
            "EUC_2D");
}

TEST(ProblemSpecFromRequest, BooleansRealsAndFileNames) {
  struct BoolCase {
    json value;
    bool expected;
  };
  const BoolCase bools[] = {
      {" YeS ", true},
      {"on", true},
      {"1", true},
      {"true", true},
      {"2", false},
      {"no", false},
      {2, true},
      {0, false},
      {0.5, true},
      {true, true},
      {nullptr, false},
      {json::array(), false},
      {json::array({1}), false},
  };
  for (const auto& c : bools) {
    EXPECT_EQ(from({{"write_candidate_file", c.value}}).write_candidate_file, c.expected) << c.value.dump();
  }

  struct RealCase {
    json value;
    std::optional<double> expected;
  };
  // time_limit takes finite reals. Trimmed numeric text is read, but text with a unit after it,
  // "inf", booleans and null leave the field unset.
  const RealCase reals[] = {
      {30, 30.0},
      {"12.5", 12.5},
      {" 7 ", 7.0},
      {"soon", std::nullopt},
      {"inf", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {"12.5s", std::nullopt},
  };
  for (const auto& c : reals) EXPECT_EQ(from({{"time_limit", c.value}}).time_limit, c.expected) << c.value.dump();

  struct NameCase {
    json value;
    std::optional<std::string> expected;
  };
  // A candidate file name must be one plain name. Any path separator, "." or "..", empty text, a
  // line break or a non-text value drops it, so the name cannot reach another directory.
  const NameCase names[] = {
      {"cands.txt", "cands.txt"},   {"../cands.txt", std::nullopt}, {"dir/cands.txt", std::nullopt},
      {"dir\\c.txt", std::nullopt}, {"..", std::nullopt},           {".", std::nullopt},
      {"", std::nullopt},           {"a\nb", std::nullopt},         {5, std::nullopt},
  };
  for (const auto& c : names) {
    EXPECT_EQ(from({{"candidate_file_name", c.value}}).candidate_file_name, c.expected) << c.value.dump();
  }
}

// validate collects every problem instead of stopping at the first. An empty vector means the spec
// may be run.
TEST(ProblemSpecValidate, MessagesInOrder) {
  struct Case {
    const char* what;
    ProblemSpec spec;
    std::vector<std::string> expected;
  };
  // Builds n air points and applies one change per case, so each case states only what differs
  // from the defaults.
  auto make = [](int n, auto&& tweak) {
    ProblemSpec s;
    s.points = air_points(n);
    tweak(s);
    return s;
  };
  const Case cases[] = {
      {"valid tsp", make(3, [](ProblemSpec&) {}), {}},
      {"one point mtsp",
       make(1, [](ProblemSpec& s) { s.problem_type = ProblemType::MTSP; }),
       {"At least 2 points are required.", "For mTSP, vehicles must be >= 2."}},
      {"too many vehicles",
       make(3,
            [](ProblemSpec& s) {
              s.problem_type = ProblemType::MTSP;
              s.vehicles = 4;
            }),
       {"vehicles (4) cannot exceed number of points (3)."}},
      {"min above max",
       make(6,
            [](ProblemSpec& s) {
              s.problem_type = ProblemType::MTSP;
              s.vehicles = 2;
              // With min above max only the ordering message appears; the capacity checks report
              // nothing here.
              s.mtsp_min_size = 5;
              s.mtsp_max_size = 3;
            }),
       {"mtsp_min_size cannot be greater than mtsp_max_size."}},
      {"negative sizes",
       make(6,
            [](ProblemSpec& s) {
              s.problem_type = ProblemType::MTSP;
              s.vehicles = 2;
              // Each negative size is reported on its own, and then their order as well, since -1
              // > -2.
              s.mtsp_min_size = -1;
              s.mtsp_max_size = -2;
            }),
       {"mtsp_min_size must be >= 0.", "mtsp_max_size must be >= 0.",
        "mtsp_min_size cannot be greater than mtsp_max_size."}},
      // 31 points: 30 stops besides the depot.
      {"too many stops each",
       make(31,
            [](ProblemSpec& s) {
              s.problem_type = ProblemType::MTSP;
              s.vehicles = 3;
              // Stops are the points less the depot, so 31 points give 30 stops. Three vehicles
              // times at least 11 is 33, which is more than 30.
              s.mtsp_min_size = 11;
            }),
       {"30 stops cannot be shared by 3 vehicles with at least 11 stops each."}},
      {"just enough stops each",
       make(31,
            [](ProblemSpec& s) {
              s.problem_type = ProblemType::MTSP;
              s.vehicles = 3;
              // 3 × 10 is exactly 30, so both bounds hold with no slack and no message is
              // produced.
              s.mtsp_min_size = 10;
              s.mtsp_max_size = 10;
            }),
       {}},
      {"too few stops each",
       make(31,
            [](ProblemSpec& s) {
              s.problem_type = ProblemType::MTSP;
              s.vehicles = 3;
              // Three vehicles times at most 9 is 27, which is fewer than 30 stops.
              s.mtsp_max_size = 9;
            }),
       {"30 stops cannot be served by 3 vehicles with at most 9 stops each."}},
      {"sizes far beyond any count",
       make(31,
            [](ProblemSpec& s) {
              s.problem_type = ProblemType::MTSP;
              s.vehicles = 3;
              // 3 × INT64_MAX would overflow int64. The single expected message shows the minimum
              // is still judged too large, and the maximum is not reported as too small.
              s.mtsp_min_size = INT64_MAX;
              s.mtsp_max_size = INT64_MAX;
            }),
       {"30 stops cannot be shared by 3 vehicles with at least 9223372036854775807 stops each."}},
      {"sizes ignored for tsp", make(3, [](ProblemSpec& s) { s.mtsp_min_size = -1; }), {}},
      {"road without matrix",
       make(3, [](ProblemSpec& s) { s.distance_type = DistanceType::ROAD; }),
       {"For road distance, distance_matrix is required."}},
      {"road short matrix",
       make(3,
            [](ProblemSpec& s) {
              s.distance_type = DistanceType::ROAD;
              // A 2×2 matrix for three points is reported with its own size.
              s.distance_matrix = DistanceMatrix{{0, 1}, {1, 0}};
            }),
       {"distance_matrix size (2) does not match points (3)."}},
      {"depot out of range",
       make(5, [](ProblemSpec& s) { s.depot_index = 9; }),
       {"depot_index (9) must be between 1 and 5."}},
      {"depot zero, no points",
       make(0, [](ProblemSpec& s) { s.depot_index = 0; }),
       {"At least 2 points are required.", "depot_index (0) must be between 1 and 0."}},
      {"tsp with zero vehicles is fine", make(3, [](ProblemSpec& s) { s.vehicles = 0; }), {}},
  };
  // vehicles is checked only for mTSP, so a TSP with zero vehicles passes.
  for (const auto& c : cases) EXPECT_EQ(c.spec.validate(), c.expected) << c.what;
}

// enforce_invariants reapplies the from_request rules to fields set directly. An infinite time
// limit, a multi-line candidate set type and a file name with directory parts are all cleared.
TEST(ProblemSpecInvariants, DirectConstructionIsCleanedUp) {
  ProblemSpec s{};
  s.time_limit = std::numeric_limits<double>::infinity();
  s.candidate_set_type = "ALPHA\r\nRUNS = 99";
  s.candidate_file_name = "../../etc/passwd";
  s.enforce_invariants();
  EXPECT_FALSE(s.time_limit || s.candidate_set_type || s.candidate_file_name);
}

TEST(ProblemSpecFromRequest, PointsAreReadOnceAndGoBackOutAsTheyCame) {
  // Each coordinate remembers whether it was written as an integer, so it goes back out as
  // written: 1 stays 1 and 2.5 stays 2.5.
  ProblemSpec s = ProblemSpec::from_request(json::object(), {json::array({1, 2.5}), json::array({-3, 4, 5})});
  // The flag beside each coordinate marks integer input, and a third coordinate makes a 3D point.
  EXPECT_EQ(s.points,
            (PointList{Point::air({{1, true}, {2.5, false}}), Point::air({{-3, true}, {4, true}, {5, true}})}));
  EXPECT_EQ(points_json(s.points).dump(), "[[1,2.5],[-3,4,5]]");
  // With one 2D point and one 3D point the reported dimension is 2.
  EXPECT_EQ(s.air_dimension(), 2);

  // Road points are kept as the JSON given, objects and arrays alike. They are written back with
  // the JSON library's sorted keys, and 2.0 stays a float.
  s = ProblemSpec::from_request({{"distance_type", "road"}},
                                {json{{"lon", 2.0}, {"lat", 1}}, json::object(), json::array({7, 8})});
  EXPECT_EQ(points_json(s.points).dump(), R"([{"lat":1,"lon":2.0},{},[7,8]])");

  // Positions in the messages count from 0: "point 1" is the second point, and "coordinate 1" is
  // the null in [1, null].
  const std::pair<json, const char*> faults[] = {
      {json::array({1, 2, 3, 4}), "point 1 is not a sequence of two or three numbers"},
      {json::array({1, nullptr}), "coordinate 1 of point 1 is not a number"},
      {json::object({{"lat", 1}, {"lon", 2}}), "point 1 is not a sequence of two or three numbers"},
  };
  for (const auto& [bad, message] : faults) {
    try {
      ProblemSpec::from_request(json::object(), {json::array({0, 0}), bad});
      // Reached only when no exception was thrown.
      ADD_FAILURE() << bad.dump();
    } catch (const ConversionError& e) {
      EXPECT_STREQ(e.what(), message) << bad.dump();
    }
  }
  // Road points must hold numbers too: a text lat is refused, and json() is a null point.
  EXPECT_THROW(ProblemSpec::from_request({{"distance_type", "road"}}, {json{{"lat", "1"}, {"lon", 2}}, json()}),
               ConversionError);
}
