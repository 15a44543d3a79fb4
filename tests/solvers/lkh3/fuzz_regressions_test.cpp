// Replays the inputs kept from fuzzing (and the fuzz seeds) through the readers: each must be
// accepted or rejected with InputError, never crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fuzz/fuzz_lkh3_readers.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> inputs(const std::string& kind) {
  std::vector<std::string> out;
  for (const char* group : {"regressions", "seeds"}) {
    fs::path dir = fs::path(FUZZ_DIR) / group / kind;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
  }
  return out;
}

TEST(FuzzRegressions, ProblemReaderSurvivesKeptInputs) {
  auto all = inputs("problem");
  ASSERT_FALSE(all.empty());
  for (const auto& text : all) EXPECT_NO_THROW(circuva::lkh3::fuzz::exercise_problem(text));
}

TEST(FuzzRegressions, ParameterReaderSurvivesKeptInputs) {
  auto all = inputs("parameters");
  ASSERT_FALSE(all.empty());
  for (const auto& text : all) EXPECT_NO_THROW(circuva::lkh3::fuzz::exercise_parameters(text));
}

}  // namespace
