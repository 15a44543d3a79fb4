// Replays the inputs kept from fuzzing the JSON routes (and the seeds) through the same
// harness as the fuzz target: each must be answered or refused, never crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_json_routes.hpp"

namespace fs = std::filesystem;

TEST(JsonRoutesFuzzRegressions, KeptInputsAreAnsweredOrRefused) {
  size_t replayed = 0;
  for (const char* group : {"regressions", "seeds"}) {
    const fs::path dir = fs::path(FUZZ_DIR) / group / "json_routes";
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_NO_THROW(circuva::fuzz::exercise_json_route(text.str())) << entry.path();
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}
