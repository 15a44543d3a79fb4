/*
 * Looks for the real OSRM folder beside the source root, starts its start.sh under a watchdog
 * shell on a free loopback port, and polls the server until it answers, ends, or runs out of time.
 * The constructor tries up to three starts, because a port found free can be taken before the
 * server binds it. Every failed start leaves its reason in error_, together with the tail of the
 * server log. real_osrm_absence turns a server, or the lack of one, into a skip or a failure with
 * a reason.
 */
#include "tests/support/real_osrm.hpp"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {

constexpr double START_TIMEOUT_SECONDS = 20.0;
constexpr int START_ATTEMPTS = 3;  // another port when the chosen one was taken meanwhile

// An empty value and "0" both count as unset.
bool set_and_not_zero(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Keeps only the last `size` characters behind "...": a 2500-character log gives "..." plus its
// last 2000.
std::string tail(const std::string& text, std::size_t size = 2000) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

// Where the server is looked for: next to the project root.
std::filesystem::path expected_directory() { return (source_root() / ".." / "shared" / "osrm").lexically_normal(); }

std::string missing_reason() {
  return "no real OSRM server on this machine (" + expected_directory().string() + " is absent)";
}

}  // namespace

std::optional<std::filesystem::path> real_osrm_directory() {
  const std::filesystem::path directory = expected_directory();
  std::error_code ec;
  // Only a regular start.sh counts, and an error while checking it (ec) also counts as absent.
  if (!std::filesystem::is_regular_file(directory / "start.sh", ec)) return std::nullopt;
  return directory;
}

bool real_osrm_required() { return set_and_not_zero("CI") || set_and_not_zero("CIRCUVA_REQUIRE_REAL_OSRM"); }

RealOsrm::RealOsrm(std::optional<int> max_table_size) {
  const auto directory = real_osrm_directory();
  if (!directory) {
    error_ = missing_reason();
    return;
  }
  for (int attempt = 0; attempt < START_ATTEMPTS && !running(); ++attempt) {
    if (start(*directory, max_table_size)) return;
  }
}

bool RealOsrm::start(const std::filesystem::path& directory, std::optional<int> max_table_size) {
  // Another process can take this port before the server binds it; the constructor's retries cover
  // that case.
  port_ = find_free_port();
  const std::filesystem::path log = log_dir_.path() / ("osrm-" + std::to_string(port_) + ".log");
  // The server logs every request: its output goes to a file, so that it never waits on a pipe.
  // A shell watches this process besides and ends the server should it end without a word (a
  // test that crashes), so that no server outlives its tests.
  ProcessOptions options;
  // After "-c" the script gets $0 "sh", $1 the log, $2 this process's pid, then start.sh and the
  // port, which become "$@" after shift 2.
  options.argv = {"/bin/sh",
                  "-c",
                  R"(log=$1; owner=$2; shift 2
"$@" >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; exit 0' TERM INT
while kill -0 "$owner" 2>/dev/null && kill -0 "$server" 2>/dev/null; do sleep 0.2; done
kill "$server" 2>/dev/null
wait "$server")",
                  "sh",
                  log.string(),
                  std::to_string(::getpid()),
                  (directory / "start.sh").string(),
                  std::to_string(port_)};
  // Appended after the port, so these reach start.sh as its trailing arguments.
  if (max_table_size) {
    options.argv.push_back("--max-table-size");
    options.argv.push_back(std::to_string(*max_table_size));
  }
  options.working_dir = source_root().string();
  options.capture_output = false;
  std::string spawn_error;
  auto child = ChildProcess::spawn(options, &spawn_error);
  if (!child) {
    error_ = "the real OSRM server could not be started: " + spawn_error;
    return false;
  }
  httplib::Client client("127.0.0.1", port_);
  // A short connect timeout keeps each poll quick while nothing listens yet.
  client.set_connection_timeout(std::chrono::milliseconds(200));
  client.set_read_timeout(std::chrono::seconds(5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(START_TIMEOUT_SECONDS);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 50 ms wait also paces the loop, and the shell only exits once the server has ended or
    // this process is gone.
    if (child->wait_for(0.05)) {
      error_ = "the real OSRM server ended at start (exit " + std::to_string(child->exit_code().value_or(-1)) +
               "): " + tail(read_file(log));
      return false;
    }
    // A failed connection or any status other than 200 means polling goes on until the deadline.
    if (auto res = client.Get("/nearest/v1/driving/7.4246,43.7384"); res && res->status == 200) {
      child_ = std::move(child);
      return true;
    }
  }
  error_ = "the real OSRM server did not answer within " + std::to_string(int(START_TIMEOUT_SECONDS)) +
           " s: " + tail(read_file(log));
  return false;  // the child's destructor ends its group
}

RealOsrm::~RealOsrm() {
  // Without a running child there is nothing to stop; otherwise it gets 5 s to end after
  // terminate() before kill(), then 5 s more.
  if (!child_) return;
  child_->terminate();
  if (!child_->wait_for(5.0)) child_->kill();
  child_->wait_for(5.0);
}

std::string RealOsrm::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::unique_ptr<RealOsrm> start_real_osrm(std::optional<int> max_table_size) {
  // Returning no object at all lets real_osrm_absence tell a missing folder, skipped unless
  // required, from a failed start.
  if (!real_osrm_directory()) return nullptr;
  return std::make_unique<RealOsrm>(max_table_size);
}

std::optional<RealOsrmAbsence> real_osrm_absence(const RealOsrm* server) {
  if (server && server->running()) return std::nullopt;
  // A server that was built but does not run always fails the test, with its own error.
  if (server) return RealOsrmAbsence{true, server->error()};
  if (!real_osrm_directory()) {
    const std::string reason = missing_reason();
    if (real_osrm_required()) return RealOsrmAbsence{true, reason + "; CI or CIRCUVA_REQUIRE_REAL_OSRM requires it"};
    return RealOsrmAbsence{false, reason};
  }
  // The folder exists but no server was passed, so the test fails.
  return RealOsrmAbsence{true, "the real OSRM server was not started"};
}

}  // namespace circuva::test
