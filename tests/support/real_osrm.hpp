// The real OSRM routing server of this machine (osrm-routed over the Monaco road network in
// ../shared/osrm next to the project root) as a child process on a free loopback port.
//
// Where that folder is absent the tests that need the server are skipped by name with the
// reason; where CI or CIRCUVA_REQUIRE_REAL_OSRM is set (scripts/test.sh sets the latter) they
// fail instead. A folder whose server does not start fails them everywhere.
//
// Typical use, one server for a whole suite:
//   static void SetUpTestSuite() { osrm_ = circuva::test::start_real_osrm().release(); }
//   static void TearDownTestSuite() { delete osrm_; }
//   void SetUp() override { CIRCUVA_REQUIRE_REAL_OSRM(osrm_); }
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "tests/support/test_files.hpp"

namespace circuva::test {

// Monaco, as the server's road network covers it.
inline constexpr double MONACO_LAT_MIN = 43.724, MONACO_LAT_MAX = 43.752;
inline constexpr double MONACO_LON_MIN = 7.409, MONACO_LON_MAX = 7.440;

// The folder with start.sh, or nothing when this machine has none.
std::optional<std::filesystem::path> real_osrm_directory();
// True when a missing server must fail the tests: CI or CIRCUVA_REQUIRE_REAL_OSRM set (not "0").
bool real_osrm_required();

class RealOsrm {
 public:
  // Starts start.sh on a free port (the server's own table limit unless `max_table_size`)
  // and waits until it answers; see running() and error().
  explicit RealOsrm(std::optional<int> max_table_size = std::nullopt);
  ~RealOsrm();  // ends the server's whole process group
  RealOsrm(const RealOsrm&) = delete;
  RealOsrm& operator=(const RealOsrm&) = delete;

  bool running() const { return child_ != nullptr; }
  const std::string& error() const { return error_; }  // why it does not run
  std::string base_url() const;                        // "http://127.0.0.1:{port}"

 private:
  bool start(const std::filesystem::path& directory, std::optional<int> max_table_size);

  TempDir log_dir_{"real-osrm"};
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string error_;
};

// A server when the folder is present (running or with its error), nothing without it.
std::unique_ptr<RealOsrm> start_real_osrm(std::optional<int> max_table_size = std::nullopt);

// Why a test cannot use `server`, and whether that fails it; nothing when it runs.
struct RealOsrmAbsence {
  bool fail = false;
  std::string reason;
};
std::optional<RealOsrmAbsence> real_osrm_absence(const RealOsrm* server);

}  // namespace circuva::test

// Skips the test (or fails it, see above) unless `server` runs.
#define CIRCUVA_REQUIRE_REAL_OSRM(server)                                   \
  do {                                                                      \
    if (const auto absence_ = ::circuva::test::real_osrm_absence(server)) { \
      if (absence_->fail) FAIL() << absence_->reason;                       \
      GTEST_SKIP() << absence_->reason;                                     \
    }                                                                       \
  } while (false)
