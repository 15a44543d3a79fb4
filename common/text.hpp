// Small text and number helpers shared by the file writers, parsers and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace circuva {

// ASCII white space (blank, tab, line feed, carriage return, form feed, vertical tab).
bool is_space(char c);
std::string_view trim(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Whole text is a decimal integer with an optional sign; nothing on overflow.
std::optional<int64_t> parse_int(std::string_view text);
// Whole text is a decimal real (optional sign, fraction, exponent); nothing otherwise.
// Non-finite spellings ("inf", "nan") are refused.
std::optional<double> parse_real(std::string_view text);

// C's %g: 300.0 -> "300", 2.5 -> "2.5".
std::string format_g(double value);
// Shortest decimal text that reads back as the same double; integral values carry no
// fractional part (30.0 -> "30", 12.5 -> "12.5").
std::string format_shortest(double value);
// Shortest text that reads back to the same double, always written as a real: plain
// notation with at least one digit after the point for 0 and magnitudes in [1e-4, 1e16)
// (30.0 -> "30.0"), else exponent notation with a signed exponent of at least two digits
// (5e-05, 1e+16); "nan", "inf", "-inf" for the non-finite values.
std::string format_shortest_real(double value);
// Nearest integer, ties to even, as plain decimal text (2.5 -> "2", -0.4 -> "0").
// Nothing for a non-finite value.
std::optional<std::string> round_half_even_text(double value);

// The text form of a request value as the page's older tools print it: text as it is,
// true and false as "True" and "False", null as "None", numbers and containers as JSON
// (a real keeps its fraction: 2.0 -> "2.0").
std::string text_of(const nlohmann::json& value);
std::string text_of(const nlohmann::ordered_json& value);
// A value as messages quote it: text in single quotes, anything else as JSON.
std::string quoted_text_of(const nlohmann::json& value);
std::string quoted_text_of(const nlohmann::ordered_json& value);

// Valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// The first max_chars code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t max_chars);

}  // namespace circuva
