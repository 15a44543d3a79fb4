// The lenient readers side by side: each table row is one value and what every reading of
// that kind makes of it, so the differences between the readings stay visible.
#include "common/lenient_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace circuva;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// The int64 bounds that the saturating reading clamps to.
constexpr int64_t HIGHEST = std::numeric_limits<int64_t>::max();
constexpr int64_t LOWEST = std::numeric_limits<int64_t>::min();
// An empty optional, for rows where a reading refuses the value.
const std::optional<int64_t> NONE;

// is_empty_value counts null, false, numeric zero (including -0.0), "" and empty containers as
// empty. is_flag_on accepts true, any nonzero number (even NaN and the unsigned
// 18446744073709551615), and the texts 1, true, yes and on, trimmed and in any case, but not "2".
// is_null_or_empty_text holds only for null and "".
TEST(LenientJson, TruthinessFlagsAndBlankness) {
  struct Case {
    Json value;
    bool empty;         // is_empty_value
    bool flag_on;       // is_flag_on
    bool null_or_text;  // is_null_or_empty_text
  };
  const std::vector<Case> cases = {
      {nullptr, true, false, true},
      {false, true, false, false},
      {true, false, true, false},
      {0, true, false, false},
      {0.0, true, false, false},
      {-0.0, true, false, false},
      {2, false, true, false},
      {0.5, false, true, false},
      {Json::parse("18446744073709551615"), false, true, false},
      {std::nan(""), false, true, false},
      {"", true, false, true},
      {" ", false, false, false},
      {"0", false, false, false},
      {"false", false, false, false},
      {"no", false, false, false},
      {"abc", false, false, false},
      {"1", false, true, false},
      {" TRUE ", false, true, false},
      {"Yes", false, true, false},
      {"on", false, true, false},
      {"2", false, false, false},
      {Json::array(), true, false, false},
      {Json::array({0}), false, false, false},
      {Json::object(), true, false, false},
      {Json{{"a", 1}}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_empty_value(c.value), c.empty) << c.value.dump();
    // The same emptiness check through ordered_json, so both flavours must agree.
    EXPECT_EQ(is_empty_value(OJson(c.value)), c.empty) << c.value.dump();
    EXPECT_EQ(is_flag_on(c.value), c.flag_on) << c.value.dump();
    EXPECT_EQ(is_null_or_empty_text(c.value), c.null_or_text) << c.value.dump();
  }
}

// read_integer truncates reals toward zero (-3.7 gives -3) and accepts booleans and trimmed signed
// decimal text. It refuses anything outside int64: the double 2^63 is one past HIGHEST, while
// -2^63 fits exactly. The saturating reading clamps those values to HIGHEST or LOWEST instead, but
// still refuses NaN. read_integer_of_number accepts only JSON numbers, so booleans and text give
// nothing.
TEST(LenientJson, Integers) {
  struct Case {
    Json value;
    std::optional<int64_t> strict;      // read_integer
    std::optional<int64_t> saturating;  // read_integer_saturating
    std::optional<int64_t> number;      // read_integer_of_number
  };
  const std::vector<Case> cases = {
      {42, 42, 42, 42},
      {-7, -7, -7, -7},
      {Json::parse("9223372036854775807"), HIGHEST, HIGHEST, HIGHEST},
      {Json::parse("18446744073709551615"), NONE, HIGHEST, NONE},
      {-3.7, -3, -3, -3},
      {3.99, 3, 3, 3},
      {-9223372036854775808.0, LOWEST, LOWEST, LOWEST},
      {9223372036854775808.0, NONE, HIGHEST, NONE},
      {1e300, NONE, HIGHEST, NONE},
      {-1e300, NONE, LOWEST, NONE},
      {std::numeric_limits<double>::infinity(), NONE, HIGHEST, NONE},
      {std::nan(""), NONE, NONE, NONE},
      {true, 1, 1, NONE},
      {false, 0, 0, NONE},
      {"  -12 ", -12, -12, NONE},
      {"+5", 5, 5, NONE},
      {"007", 7, 7, NONE},
      {"99999999999999999999999", NONE, HIGHEST, NONE},
      {"-99999999999999999999999", NONE, LOWEST, NONE},
      {"", NONE, NONE, NONE},
      {"   ", NONE, NONE, NONE},
      {"-", NONE, NONE, NONE},
      {"+-5", NONE, NONE, NONE},
      {"1e3", NONE, NONE, NONE},
      {"5.0", NONE, NONE, NONE},
      {"0x10", NONE, NONE, NONE},
      {"1 2", NONE, NONE, NONE},
      {nullptr, NONE, NONE, NONE},
      {Json::array({1}), NONE, NONE, NONE},
      {Json::object(), NONE, NONE, NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_integer(c.value), c.strict) << c.value.dump();
    EXPECT_EQ(read_integer_saturating(c.value), c.saturating) << c.value.dump();
    EXPECT_EQ(read_integer_of_number(c.value), c.number) << c.value.dump();
    EXPECT_EQ(read_integer_of_number(OJson(c.value)), c.number) << c.value.dump();
  }
}

// read_real accepts numbers and trimmed decimal text with an exponent or a bare leading dot. It
// refuses non-finite values given either as numbers or as text, a comma as the decimal mark, empty
// text, booleans, null and arrays.
TEST(LenientJson, Reals) {
  struct Case {
    Json value;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {2.5, 2.5},
      {-3, -3.0},
      {" 1e3 ", 1000.0},
      {"+0.25", 0.25},
      {"-.5", -0.5},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1.0}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_real(c.value), c.expected) << c.value.dump();
}

// member_or returns a stored null as it is, non_null_member_or falls back on null as well, and
// member_or_null gives null wherever the others fall back. Arrays, null and text count as lacking
// the key.
TEST(LenientJson, Members) {
  struct Case {
    Json object;
    Json member_or;           // member_or(object, "k", "fallback")
    Json non_null_member_or;  // non_null_member_or(object, "k", "fallback")
    Json member_or_null;      // member_or_null(object, "k")
  };
  const std::vector<Case> cases = {
      {Json{{"k", 3}}, 3, 3, 3},
      {Json{{"k", nullptr}}, nullptr, "fallback", nullptr},
      {Json{{"k", false}}, false, false, false},
      {Json{{"other", 1}}, "fallback", "fallback", nullptr},
      {Json::object(), "fallback", "fallback", nullptr},
      {Json::array({1, 2}), "fallback", "fallback", nullptr},
      {nullptr, "fallback", "fallback", nullptr},
      {"k", "fallback", "fallback", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_or(c.object, "k", "fallback"), c.member_or) << c.object.dump();
    EXPECT_EQ(non_null_member_or(c.object, "k", "fallback"), c.non_null_member_or) << c.object.dump();
    EXPECT_EQ(member_or_null(c.object, "k"), c.member_or_null) << c.object.dump();
    // The ordered result is converted back to Json so it can be compared with the same table
    // column.
    EXPECT_EQ(Json(non_null_member_or(OJson(c.object), "k", "fallback")), c.non_null_member_or) << c.object.dump();
  }
}

// Blank values (null, "", 0, false, an empty array) default to EUC_2D. Names match in any case
// with outer spaces trimmed, and a single space, tab, hyphen or underscore may separate the parts.
// Plain, 3D and FLOAT spellings all map to the 2D name. A doubled separator, a newline, unknown
// names and non-text values give nothing.
TEST(LenientJson, AirEdgeWeightTypeNames) {
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "EUC_2D"},
      {"", "EUC_2D"},
      {0, "EUC_2D"},
      {false, "EUC_2D"},
      {Json::array(), "EUC_2D"},
      {"EUC", "EUC_2D"},
      {"euclidean", "EUC_2D"},
      {"euc2d", "EUC_2D"},
      {"euc 3d", "EUC_2D"},
      {"EUC-3D", "EUC_2D"},
      {"EXACT", "EXACT_2D"},
      {"exact_float", "EXACT_2D"},
      {"Exact-Float", "EXACT_2D"},
      {" exact 3d ", "EXACT_2D"},
      {"exact\t2d", "EXACT_2D"},
      {"GEO", std::nullopt},
      {"EUC__2D", std::nullopt},
      {"exact\n2d", std::nullopt},
      {2, std::nullopt},
      {true, std::nullopt},
      {Json::array({"EXACT"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(air_edge_weight_type_name(c.value), c.expected) << c.value.dump();
}

}  // namespace
