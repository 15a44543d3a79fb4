/*
 * Turns loosely typed JSON values into flags, integers, reals, members and an edge weight type
 * name, giving nothing instead of throwing when a value cannot be read. The helpers in the
 * anonymous namespace are templates, so the json and ordered_json overloads share one body.
 * fit_number places a number against the 64-bit range. The strict, saturating and number-only
 * integer readers all go through it and differ only in what they make of out-of-range values and
 * of text.
 */
#include "common/lenient_json.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace circuva {

using nlohmann::json;

namespace {

constexpr int64_t INT64_LOWEST = std::numeric_limits<int64_t>::min();
constexpr int64_t INT64_HIGHEST = std::numeric_limits<int64_t>::max();
// 2^63: the first real beyond the 64-bit range; -2^63 itself is still inside.
constexpr double TWO_TO_63 = 9223372036854775808.0;

// Floats are tested before the general number case: read as int64_t, 0.5 would be cut to 0 and
// wrongly count as empty. NaN compares unequal to 0.0, so a NaN counts as given.
template <class Json>
bool is_empty_form(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.template get<bool>();
  if (value.is_string()) return value.template get_ref<const std::string&>().empty();
  if (value.is_number_float()) return value.template get<double>() == 0.0;
  if (value.is_number()) return value.template get<int64_t>() == 0;
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// How a JSON number fares as a 64-bit integer: its value, or which side of the range it
// lies beyond; NaN is neither.
enum class Fit { INSIDE, ABOVE, BELOW, NOT_A_NUMBER };
struct NumberFit {
  Fit fit = Fit::NOT_A_NUMBER;
  int64_t value = 0;
};

// Reals are cut toward zero and compared against 2^63 as a double, because the highest int64
// converted to double rounds up to 2^63 and a cast from there would overflow. Example: 9.3e18 and
// +infinity give ABOVE; -9223372036854775808.0 truncates to exactly -2^63, is not below it, and is
// cast without loss.
template <class Json>
NumberFit fit_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_HIGHEST)) return {Fit::ABOVE, 0};
    return {Fit::INSIDE, static_cast<int64_t>(u)};
  }
  if (value.is_number_integer()) return {Fit::INSIDE, value.template get<int64_t>()};
  const double d = value.template get<double>();
  if (std::isnan(d)) return {Fit::NOT_A_NUMBER, 0};
  const double t = std::trunc(d);
  if (t >= TWO_TO_63) return {Fit::ABOVE, 0};
  if (t < -TWO_TO_63) return {Fit::BELOW, 0};
  return {Fit::INSIDE, static_cast<int64_t>(t)};
}

// The trimmed text when it is a sign and decimal digits only.
std::optional<std::string_view> integer_text(const std::string& text) {
  // Example: " -42 " gives "-42"; "+" alone or empty text leaves no digits and gives nothing. The
  // view points into text, so text must outlive it.
  std::string_view t = trim(text);
  size_t digits_from = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (digits_from == t.size()) return std::nullopt;
  for (size_t k = digits_from; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  return t;
}

template <class Json>
std::optional<int64_t> integer_of_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const NumberFit n = fit_number(value);
  if (n.fit != Fit::INSIDE) return std::nullopt;
  return n.value;
}

}  // namespace

bool is_empty_value(const json& value) { return is_empty_form(value); }
bool is_empty_value(const nlohmann::ordered_json& value) { return is_empty_form(value); }

bool is_null_or_empty_text(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Numbers are compared as doubles, so 0.5 counts as on even though read_integer would cut it to 0.
bool is_flag_on(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string t = to_lower_ascii(trim(value.get_ref<const std::string&>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
  }
  return false;
}

std::optional<int64_t> read_integer(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return integer_of_number(value);
  if (value.is_string()) return parse_int(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

// Text must pass integer_text first, so only a pure digit string that parse_int rejects is treated
// as out of range. Text such as "1e30" or "12abc" gives nothing rather than a saturated value.
// Example: "-99999999999999999999" gives INT64_LOWEST.
std::optional<int64_t> read_integer_saturating(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) {
    const NumberFit n = fit_number(value);
    switch (n.fit) {
      case Fit::INSIDE:
        return n.value;
      case Fit::ABOVE:
        return INT64_HIGHEST;
      case Fit::BELOW:
        return INT64_LOWEST;
      case Fit::NOT_A_NUMBER:
        return std::nullopt;
    }
  }
  if (value.is_string()) {
    const auto text = integer_text(value.get_ref<const std::string&>());
    if (!text) return std::nullopt;
    if (auto parsed = parse_int(*text)) return parsed;
    // Only digits, yet no 64-bit integer: beyond the range on the side of its sign.
    return text->front() == '-' ? INT64_LOWEST : INT64_HIGHEST;
  }
  return std::nullopt;
}

std::optional<int64_t> read_integer_of_number(const json& value) { return integer_of_number(value); }
std::optional<int64_t> read_integer_of_number(const nlohmann::ordered_json& value) { return integer_of_number(value); }

std::optional<double> read_real(const json& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (value.is_string()) return parse_real(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

const json& member_or_null(const json& object, const char* key) {
  // A function-local static, so the reference returned for a missing member stays valid after the
  // call.
  static const json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

std::optional<std::string> air_edge_weight_type_name(const json& value) {
  // Empty values become the text "EUC_2D" before normalising, so null, false, 0, "" and [] all
  // name EUC_2D. After normalising, "euc-2d" reads as EUC_2D, and "exact 3d" reads as EXACT_3D,
  // which maps to EXACT_2D.
  std::string text = is_empty_value(value) ? "EUC_2D" : text_of(value);
  text = to_upper_ascii(trim(text));
  for (char& c : text) {
    if (c == '-' || c == ' ' || c == '\t') c = '_';
  }
  for (const char* name : {"EUC", "EUCLIDEAN", "EUC2D", "EUC_2D", "EUC3D", "EUC_3D"}) {
    if (text == name) return "EUC_2D";
  }
  for (const char* name : {"EXACT", "EXACT_FLOAT", "EXACT2D", "EXACT_2D", "EXACT3D", "EXACT_3D"}) {
    if (text == name) return "EXACT_2D";
  }
  return std::nullopt;
}

}  // namespace circuva
