// Lenient reading of request and answer values: the page, the settings file and the solvers
// send numbers as text, flags as "on", and leave keys out or null. Every reader of such
// values in the planner uses these, so a value means the same wherever it is read.
//
// Where two callers need a different reading, each reading has its own name that says how
// it differs (a flag versus truthiness, a strict versus a saturating integer); none of them
// throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace circuva {

// ---- Truthiness ----

// The values a request treats as "not given" (Python's falsy values): null, false, zero
// (NaN is not zero), empty text, an empty array or object. Everything else counts as given.
bool is_empty_value(const nlohmann::json& value);
bool is_empty_value(const nlohmann::ordered_json& value);

// Narrower than is_empty_value: only null and the empty text. For keys where false, 0 or an
// empty list are values in their own right (they are read as their text).
bool is_null_or_empty_text(const nlohmann::json& value);

// A switch as forms and scripts send it: true; a number other than zero; text that is "1",
// "true", "yes" or "on" (trimmed, any case). Everything else is off, unlike is_empty_value:
// the texts "0", "false" or "off" and any other text are off, and so are arrays and objects.
bool is_flag_on(const nlohmann::json& value);

// ---- Integers ----

// An integer as the LKH parameters are written: integers as they are, true and false as 1
// and 0, finite reals cut toward zero, text (blanks around allowed) holding a signed decimal
// integer. Nothing for any other value and for a value beyond the 64-bit range.
std::optional<int64_t> read_integer(const nlohmann::json& value);

// read_integer, but values beyond the 64-bit range (reals, including infinities, and long
// digit texts) give the nearest 64-bit integer instead of nothing; NaN gives nothing. For
// readers that check bounds afterwards, so a huge value fails the bound, not the reading.
std::optional<int64_t> read_integer_saturating(const nlohmann::json& value);

// read_integer, but only JSON numbers count: true, false and text give nothing. For
// answers of our own solvers, whose integers are never spelt as text.
std::optional<int64_t> read_integer_of_number(const nlohmann::json& value);
std::optional<int64_t> read_integer_of_number(const nlohmann::ordered_json& value);

// ---- Reals ----

// A finite JSON number, or text (blanks around allowed) that is wholly a decimal number;
// nothing otherwise (also for "inf" and "nan").
std::optional<double> read_real(const nlohmann::json& value);

// ---- Members ----

// The member `key` of `object`; `fallback` when it is absent or `object` is no object. A
// member that is present but null is returned as null.
template <class Json>
Json member_or(const Json& object, const char* key, std::type_identity_t<Json> fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// member_or, but a null member also gives `fallback`.
template <class Json>
Json non_null_member_or(const Json& object, const char* key, std::type_identity_t<Json> fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? fallback : *it;
}

// member_or(object, key, null) without a copy: the member itself, or a null that lives for
// the whole program.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key);

// ---- Names ----

// The LKH air edge weight type a value names: "EUC_2D" for the empty values of
// is_empty_value and the spellings EUC, EUCLIDEAN, EUC2D, EUC_2D, EUC3D, EUC_3D; "EXACT_2D"
// for EXACT, EXACT_FLOAT, EXACT2D, EXACT_2D, EXACT3D, EXACT_3D. The text is trimmed and
// upper-cased, and '-', blank and tab read as '_'. Nothing for any other value; whether that
// is refused or replaced by "EUC_2D" is the caller's choice.
std::optional<std::string> air_edge_weight_type_name(const nlohmann::json& value);

}  // namespace circuva
