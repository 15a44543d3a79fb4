// Reading JSON that comes from outside (request bodies, service answers, solver output)
// with a bound on its nesting.
//
// The depth is checked by a linear scan of the text before the parser runs, so a hostile
// document never exists in memory: copying or comparing a nlohmann value recurses once per
// level, and a body nested 100,000 objects deep overflows the stack of whatever thread
// copies it. Every document accepted here is at most max_depth levels deep.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace circuva {

// Far above anything our page, OSRM, Nominatim or the refined solver send.
inline constexpr std::size_t JSON_MAX_DEPTH = 256;

enum class JsonFault { NONE, TOO_DEEP, MALFORMED };

template <class J>
struct BoundedJson {
  std::optional<J> value;  // set exactly when fault is NONE
  JsonFault fault = JsonFault::NONE;
  std::string message;  // readable reason when value is absent
};

// Deepest nesting of arrays and objects in text (0 for a scalar), counted outside strings.
// The scan stops as soon as the depth exceeds stop_above and returns that depth.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above = JSON_MAX_DEPTH);

// The message for a document nested deeper than max_depth ("... deeper than 256 levels").
std::string json_too_deep_message(std::size_t max_depth = JSON_MAX_DEPTH);

// Parses text after the depth scan. Malformed text (invalid UTF-8 included) gives
// MALFORMED with the parser's own description; nothing throws.
template <class J = nlohmann::json>
BoundedJson<J> read_bounded_json(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);

extern template BoundedJson<nlohmann::json> read_bounded_json(std::string_view, std::size_t);
extern template BoundedJson<nlohmann::ordered_json> read_bounded_json(std::string_view, std::size_t);

}  // namespace circuva
