// libFuzzer target: the TSPLIB problem reader.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_lkh3_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  circuva::lkh3::fuzz::exercise_problem(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
