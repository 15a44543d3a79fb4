// Shared body of the JSON route fuzz target and of its regression replay test.
//
// An input is one selector byte followed by the text that the route or service would
// receive. Every text goes through the bounded JSON reader first, as request bodies and
// service answers do; what it accepts is handed to the plain function behind the route.
// Refusals (error answers, structured errors) are fine; a crash, a sanitizer report or an
// exception of another kind is a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace circuva::fuzz {

enum class JsonRouteInput : uint8_t {
  SETTINGS_NORMALIZE,
  SETTINGS_MIGRATE,
  COUNT
};

// Runs one input; the selector byte is taken modulo the number of inputs.
void exercise_json_route(std::string_view input);

}  // namespace circuva::fuzz
