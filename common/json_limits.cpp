#include "common/json_limits.hpp"
#include "common/text.hpp"

namespace circuva {

namespace {
constexpr std::size_t MAX_MESSAGE_BYTES = 300;
}  // namespace

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The parser ends a string at the same unescaped quote, so both agree on what is
      // inside one for every text the parser does not refuse before that point.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::string json_too_deep_message(std::size_t max_depth) {
  return "JSON nesting deeper than " + std::to_string(max_depth) + " levels";
}

template <class J>
BoundedJson<J> read_bounded_json(std::string_view text, std::size_t max_depth) {
  BoundedJson<J> out;
  if (json_nesting_depth(text, max_depth) > max_depth) {
    out.fault = JsonFault::TOO_DEEP;
    out.message = json_too_deep_message(max_depth);
    return out;
  }
  try {
    out.value = J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    out.fault = JsonFault::MALFORMED;
    // The parser quotes the token it stopped at, which can be most of a huge body.
    out.message =
        utf8_prefix(sanitize_utf8(std::string_view(e.what()).substr(0, MAX_MESSAGE_BYTES)), MAX_MESSAGE_BYTES);
  }
  return out;
}

template BoundedJson<nlohmann::json> read_bounded_json(std::string_view, std::size_t);
template BoundedJson<nlohmann::ordered_json> read_bounded_json(std::string_view, std::size_t);

}  // namespace circuva
