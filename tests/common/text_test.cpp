/*
 * Checks the text helpers against fixed tables of inputs and expected outputs: number formatting
 * in a six-digit general form and in shortest round-trip forms, rounding half to even,
 * whole-string parsing of integers and reals, trimming, UTF-8 repair and prefixes cut by
 * characters. Each table is checked row by row, and the input is streamed into the failure message
 * so a failing row names itself.
 */
#include "common/text.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace circuva;

TEST(Text, FormatsNumbersLikeTheCFormats) {
  struct Case {
    double value;
    const char* g;
    const char* shortest;
  };
  // format_g keeps six significant digits, so 1234567 becomes 1.23457e+06, while format_shortest
  // writes the shortest text that reads back to the same double, so 1234567 stays whole; both drop
  // a trailing ".0", so 300 gives "300".
  const Case cases[] = {
      {123.25, "123.25", "123.25"}, {-0.45, "-0.45", "-0.45"}, {0.0, "0", "0"},
      {300.0, "300", "300"},        {2.5, "2.5", "2.5"},       {12.5, "12.5", "12.5"},
      {0.1, "0.1", "0.1"},          {1e-7, "1e-07", "1e-07"},  {1234567.0, "1.23457e+06", "1234567"},
      {1e300, "1e+300", "1e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_g(c.value), c.g) << c.value;
    EXPECT_EQ(format_shortest(c.value), c.shortest) << c.value;
  }
  // The shortest form keeps all seventeen digits when fewer would read back as a different double.
  EXPECT_EQ(format_shortest(0.30000000000000004), "0.30000000000000004");
}

TEST(Text, FormatsShortestRealsInPlainOrExponentForm) {
  // format_shortest_real always shows a point in plain form (48 gives 48.0, -0.0 keeps its sign),
  // stays plain down to 1e-4 and up through 9999999999999998, and switches to exponent form at
  // 5e-5 and at 1e16, as the rows show.
  const std::vector<std::pair<double, const char*>> cases = {
      {48.0, "48.0"},
      {11.5, "11.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {13.38886, "13.38886"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {1e-4, "0.0001"},
      {-0.00012, "-0.00012"},
      {5e-5, "5e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.23e22, "1.23e+22"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1e100, "1e+100"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_shortest_real(value), expected) << "value " << value;
  }
}

TEST(Text, RoundsHalfToEven) {
  struct Case {
    double value;
    const char* text;
  };
  // Exact halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2 and 0.5 gives
  // 0; -0.4 rounds to "0" with no sign, and 1e17 is written out in full.
  const Case cases[] = {{2.5, "2"},  {3.5, "4"},    {-2.5, "-2"},
                        {0.5, "0"},  {-0.4, "0"},   {250.0, "250"},
                        {1.49, "1"}, {-3.51, "-4"}, {1e17, "100000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even_text(c.value), std::optional<std::string>(c.text));
  // NaN and infinity have no integer text, so both give nullopt rather than a string.
  EXPECT_EQ(round_half_even_text(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(round_half_even_text(std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(Text, ParsesIntegersAndRealsWhole) {
  EXPECT_EQ(parse_int("42"), 42);
  EXPECT_EQ(parse_int("-7"), -7);
  EXPECT_EQ(parse_int("+3"), 3);
  // The most negative int64 parses, while 9223372036854775808, one past the largest, is rejected
  // in the loop below.
  EXPECT_EQ(parse_int("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // The whole string must be a signed decimal integer: blanks on either side, a lone sign, a
  // fraction, an exponent, a hex prefix or a doubled sign each give nullopt.
  for (const char* bad : {"", "-", "+", "2.5", "1e3", " 1", "1 ", "9223372036854775808", "0x10", "--1"}) {
    EXPECT_EQ(parse_int(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_real("12.5"), 12.5);
  EXPECT_EQ(parse_real("+1e3"), 1000.0);
  EXPECT_EQ(parse_real("-.5"), -0.5);
  // "1e999" is rejected because it does not fit a double; "inf", "nan" and trailing text are
  // rejected too, while a missing leading digit as in "-.5" is accepted.
  for (const char* bad : {"", "abc", "inf", "nan", "1.2.3", "1e999", "12.5x", "+-1"}) {
    EXPECT_EQ(parse_real(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(trim("  a b\t\r\n"), "a b");
}

TEST(Text, RepairsInvalidUtf8AndCutsByCharacters) {
  EXPECT_EQ(sanitize_utf8("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(sanitize_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off sequence becomes one replacement, while each of the three bytes of the surrogate
  // form gets its own replacement, giving three.
  EXPECT_EQ(sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");                              // truncated sequence
  EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // The limit counts characters, not bytes: 2 keeps both two-byte characters (four bytes) and
  // drops "x", and a limit past the end returns the whole string.
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
}
