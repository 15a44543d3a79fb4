/*
 * Strict text helpers: ASCII case and space handling, whole-string integer and real parsing, and
 * number formatting that picks a layout from the value. Also repairs UTF-8 byte by byte through
 * utf8_sequence, which checks one sequence at a time, and gives JSON values a display form. The
 * two JSON template helpers serve both nlohmann json flavours.
 */
#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

namespace circuva {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into text, valid only while the text lives. Input that is all white space gives
// an empty view.
std::string_view trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// from_chars into an unsigned value takes no sign, so the sign is read here. "+-5" still fails in
// from_chars, and "-" alone fails the length check. Parsing into uint64 lets
// "-9223372036854775808" through: its magnitude is INT64_MAX + 1, which maps to the minimum.
std::optional<int64_t> parse_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  size_t pos = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos >= text.size()) return std::nullopt;
  uint64_t magnitude = 0;
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, magnitude);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  constexpr uint64_t INT64_MAX_U = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > INT64_MAX_U + 1) return std::nullopt;
    return magnitude == INT64_MAX_U + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > INT64_MAX_U) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// from_chars for double accepts a leading '-' but not '+', so one '+' is stripped here. "+-1" is
// refused so a second sign cannot follow.
std::optional<double> parse_real(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  if (text[0] == '+') {
    pos = 1;
    if (text.size() > 1 && text[1] == '-') return std::nullopt;
  }
  std::string_view body = text.substr(pos);
  if (body.empty()) return std::nullopt;
  // Only digits, point, sign and exponent: from_chars alone would also take "inf", "nan".
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing text is refused: for "1e", from_chars reads "1" and stops short of the end.
  if (ptr != body.data() + body.size()) return std::nullopt;
  // A value too large for a double, such as "1e999", is refused rather than clamped.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string format_g(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// Traces: 1234.5 gives "1.2345e+03", digits "12345", exponent 3, integer length 4, so "1234.5".
// 30.0 gives digits "3", exponent 1, zero padding, so "30.0". 0.00012 gives exponent -4, so "0." +
// "000" + "12".
std::string format_shortest_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out by the decimal exponent.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, end);
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto e_pos = text.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  const int exponent = std::stoi(text.substr(e_pos + 1));

  // Plain layout covers exponents -4 through 15. 1e16 falls through and becomes "1e+16", and 5e-05
  // becomes "5e-05".
  if (exponent >= -4 && exponent < 16) {
    std::string out = sign;
    if (exponent >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int magnitude = std::abs(exponent);
  out += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) out += "0";
  out += std::to_string(magnitude);
  return out;
}

std::string format_shortest(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e18) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value == 0 ? 0.0 : value);
    return buffer;
  }
  char buffer[64];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return format_g(value);
  return std::string(buffer, ptr);
}

std::optional<std::string> round_half_even_text(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // nearbyint follows the default rounding mode, which is to nearest with ties to even.
  double rounded = std::nearbyint(value);
  // This catches -0.0, so -0.4 rounds to "0" rather than "-0". The 400-byte buffer holds the 309
  // digits of the largest finite double.
  if (rounded == 0) return std::string("0");
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", rounded);
  return std::string(buffer);
}

namespace {

// Length of the valid UTF-8 sequence at text[pos], or the length of its longest valid
// prefix negated (at least 1) when the sequence is broken.
int utf8_sequence(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  // Bytes below 0x80 are single-byte characters.
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 would only start overlong encodings, and F5 and above lie past the Unicode range, so
  // those leads end in -1, like a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Narrowing the second byte refuses overlong forms after E0 and F0, UTF-16 surrogates after
    // ED, and code points above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    // A negative result counts the bytes consumed. For example, E2 82 at the end of the text gives
    // -2, and both bytes become one replacement.
    if (pos + k >= text.size()) return -k;
    unsigned char c = byte(pos + k);
    unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return -k;
  }
  return length;
}

}  // namespace

// Each broken sequence turns into one three-byte replacement, so the output can be longer than the
// input.
std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    int n = utf8_sequence(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<size_t>(n)));
      pos += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      pos += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string utf8_prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0, pos = 0;
  while (pos < text.size()) {
    // Counts bytes that begin a code point and stops at the start of code point max_chars + 1. The
    // kept last character therefore keeps its continuation bytes; this relies on the input being
    // valid UTF-8.
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      if (chars == max_chars) break;
      ++chars;
    }
    ++pos;
  }
  return std::string(text.substr(0, pos));
}

namespace {

template <class Json>
std::string text_form(const Json& value) {
  // dump with the replace handler turns invalid UTF-8 inside containers into replacement
  // characters instead of throwing.
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_boolean()) return value.template get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
std::string quoted_form(const Json& value) {
  // The text goes between the quotes unescaped, so an embedded quote stays as it is.
  if (value.is_string()) return "'" + value.template get<std::string>() + "'";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string text_of(const nlohmann::json& value) { return text_form(value); }
std::string text_of(const nlohmann::ordered_json& value) { return text_form(value); }
std::string quoted_text_of(const nlohmann::json& value) { return quoted_form(value); }
std::string quoted_text_of(const nlohmann::ordered_json& value) { return quoted_form(value); }

}  // namespace circuva
