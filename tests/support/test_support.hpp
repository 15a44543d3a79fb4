#pragma once
// Test helpers shared by every test folder:
// - TempDir, write_file, read_file (test_files.hpp);
// - TestServer: the real planner server, built as the program builds it, serving on a
//   free loopback port in this process, with a temporary LOCALAPPDATA;
// - PlannerProcess: the real build/circuva as a child process with its own environment (POSIX);
// - small HTTP helpers.
//
// Typical use:
//   circuva::test::TestServer server;                 // started, port chosen
//   auto res = server.post_json("/add_point", {{"x", 1}, {"y", 2}});
//   ASSERT_TRUE(res); EXPECT_EQ(res->status, 200);
//   auto body = circuva::test::json_body(res);

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/server/app_context.hpp"
#include "app/server/server_runner.hpp"
#include "app/server/startup.hpp"
#include "common/process.hpp"
#include "tests/support/test_files.hpp"

namespace circuva::test {

namespace fs = std::filesystem;

// The source tree (templates/, static/) and the built planner executable.
fs::path source_root();
fs::path circuva_executable();

// A TCP port on 127.0.0.1 that was free a moment ago.
int find_free_port();

// Processes whose parent is `pid` and that have not ended (zombies are not counted). Linux
// reads /proc, Windows takes a snapshot of the system's processes.
std::vector<int> live_children_of(int pid);
// True while `pid` exists and has not ended (and, on Linux, is not a zombie).
bool process_alive(int pid);
// This process's id.
int current_process_id();

// The parsed JSON body of an answer (throws when there is none or it is not JSON).
nlohmann::json json_body(const httplib::Result& result);

// An environment for the program: `vars` first; the program's own variables
// (LOCALAPPDATA, TSP_*, LKH_*, VERANTO_*, BROWSER) are otherwise unset; everything
// else (PATH, HOME, ...) comes from this process.
app::EnvLookup isolated_env(std::map<std::string, std::string> vars);

class TestServer {
 public:
  struct Options {
    // Extra environment (TSP_DESKTOP_SERVER_URL without a port, or with port 0, gives a
    // free port). LOCALAPPDATA defaults to a temporary directory.
    std::map<std::string, std::string> env;
    // Resource directory; default: the source tree.
    std::optional<fs::path> bundle_dir;
    // Runs after start-up (services created, routes registered) and before serving:
    // replace a service, add a test-only route, ...
    std::function<void(app::AppContext&, httplib::Server&)> before_start;
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();  // stops serving and waits for requests in flight
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;     // http://127.0.0.1:<port>
  std::string host_header() const;  // 127.0.0.1:<port>
  app::AppContext& ctx() { return *app_.ctx; }
  httplib::Server& server() { return *app_.server; }
  const fs::path& local_app_data() const { return local_app_data_.path(); }

  // A client for this server (timeouts in seconds).
  std::unique_ptr<httplib::Client> client(double timeout_seconds = 30.0) const;
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) const;
  httplib::Result post_json(const std::string& path, const nlohmann::json& body,
                            const httplib::Headers& headers = {}) const;
  httplib::Result post(const std::string& path, const std::string& body, const std::string& content_type,
                       const httplib::Headers& headers = {}) const;

  // Stops serving now (the destructor does it otherwise).
  void stop();

 private:
  TempDir local_app_data_;
  app::App app_;
  std::unique_ptr<app::ServerRunner> runner_;
  int port_ = 0;
};

#ifndef _WIN32
// The real program as a child process. Its environment is isolated_env() of `env`
// plus LOCALAPPDATA (a temporary directory unless given), BROWSER=true unless given,
// and TSP_DESKTOP_SERVER_URL on a free port unless given. POSIX only: the environment is
// handed over through env(1) and the program is stopped by signals.
class PlannerProcess {
 public:
  explicit PlannerProcess(std::map<std::string, std::string> env = {});
  ~PlannerProcess();  // kills the program if it still runs

  bool started() const { return child_ != nullptr; }
  const std::string& start_error() const { return start_error_; }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const fs::path& local_app_data() const { return local_app_data_; }
  ChildProcess& child() { return *child_; }

  // Polls /__debug/ui until it answers 200.
  bool wait_until_serving(double timeout_seconds);
  // Sends a signal to the program itself (not its group).
  void send_signal(int signal_number);
  // Waits for the end; the exit code, or nullopt on time-out or death by signal.
  std::optional<int> wait_exit(double timeout_seconds);
  std::string take_stdout() { return child_->take_stdout(); }
  std::string take_stderr() { return child_->take_stderr(); }

 private:
  TempDir temp_;
  fs::path local_app_data_;
  std::string url_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::string start_error_;
};
#endif

}  // namespace circuva::test
