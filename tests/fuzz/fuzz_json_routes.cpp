// libFuzzer target: the plain functions behind the planner's JSON routes and the readers of
// service answers (see fuzz_json_routes.hpp for the input layout).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_json_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  circuva::fuzz::exercise_json_route(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
