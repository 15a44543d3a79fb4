/*
 * Tests the bounded JSON reader. json_nesting_depth counts the deepest bracket level while
 * skipping everything inside strings. read_bounded_json compares that depth with a limit
 * (JSON_MAX_DEPTH by default, 256 going by its message) before parsing anything. It returns an
 * optional value, a fault kind and a short message. The builders below make texts of an exact
 * depth, so the limit can be tested at its edge and one level past it.
 */
#include "common/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace circuva;

namespace {

// For example, nested_objects(2) gives {"a":{"a":1}}, which has depth 2.
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text.append(levels, '}');
  return text;
}

// nested_arrays(3) gives [[[]]], which has depth 3 and no value inside.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(JsonLimits, CountsNestingOutsideStringsOnly) {
  struct Case {
    const char* text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"1", 0},
      {"\"{[{[\"", 0},
      {"{}", 1},
      {"[[1],[[2]]]", 3},
      {"{\"a\":[{\"b\":\"}}]]\"}]}", 3},
      {"[\"\\\"[[[\", [1]]", 2},  // an escaped quote does not end the string
      {"[\"\\\\\", [[1]]]", 3},   // an escaped backslash does
      {"]]]][", 1},               // stray closers never go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text, 1000), c.depth) << c.text;
}

TEST(JsonLimits, AcceptsTheLimitAndRefusesOneLevelMore) {
  for (auto make : {nested_objects, nested_arrays}) {
    auto at_limit = read_bounded_json(make(JSON_MAX_DEPTH));
    ASSERT_TRUE(at_limit.value) << at_limit.message;
    EXPECT_EQ(at_limit.fault, JsonFault::NONE);

    auto above = read_bounded_json(make(JSON_MAX_DEPTH + 1));
    EXPECT_FALSE(above.value);
    EXPECT_EQ(above.fault, JsonFault::TOO_DEEP);
    EXPECT_EQ(above.message, "JSON nesting deeper than 256 levels");
  }
  // A limit of 2, read as ordered_json: three levels go over it, and the message names the limit
  // that was passed in.
  auto custom = read_bounded_json<nlohmann::ordered_json>("[[[1]]]", 2);
  EXPECT_EQ(custom.fault, JsonFault::TOO_DEEP);
  EXPECT_EQ(custom.message, "JSON nesting deeper than 2 levels");
}

TEST(JsonLimits, RefusesHostileDepthWithoutBuildingIt) {
  // 100,000 levels: copying such a document overflowed a worker's stack; the scan stops
  // at level 257 and nothing is built, also for an unterminated text.
  for (const std::string& text :
       {nested_objects(100000), nested_arrays(100000), std::string(1000000, '{'), std::string(1000000, '[')}) {
    auto read = read_bounded_json(text);
    EXPECT_EQ(read.fault, JsonFault::TOO_DEEP);
    EXPECT_FALSE(read.value);
  }
}

TEST(JsonLimits, ReportsMalformedTextWithAShortMessage) {
  // A string that is opened but never closed, a megabyte long; the 300-character bound keeps the
  // message from echoing that text back.
  const std::string long_unterminated = "\"" + std::string(1 << 20, 'x');
  const std::string cases[] = {"",
                               "{",
                               "{\"a\":}",
                               "[1,2",
                               "\"\xff\xfe\"",  // invalid UTF-8 inside a string
                               "nul",
                               "{\"a\":1} trailing",
                               long_unterminated};
  for (const auto& text : cases) {
    auto read = read_bounded_json(text);
    EXPECT_EQ(read.fault, JsonFault::MALFORMED) << text.substr(0, 40);
    EXPECT_FALSE(read.value);
    EXPECT_FALSE(read.message.empty());
    EXPECT_LE(read.message.size(), 300u);
  }
}

TEST(JsonLimits, ReadsOrdinaryDocumentsInBothFlavours) {
  auto plain = read_bounded_json(R"({"b": [1, 2.5, "x"], "a": {"c": null}})");
  ASSERT_TRUE(plain.value);
  EXPECT_EQ((*plain.value)["b"][1], 2.5);
  auto ordered = read_bounded_json<nlohmann::ordered_json>(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(ordered.value);
  EXPECT_EQ(ordered.value->begin().key(), "b");
}
