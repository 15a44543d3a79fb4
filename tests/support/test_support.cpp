/*
 * Runs the planner for tests, either inside this process or as a child process. TestServer builds
 * the app from an isolated environment with a private LOCALAPPDATA, binds it to loopback and
 * serves through a ServerRunner until stop() or destruction. PlannerProcess, on POSIX only,
 * launches the built executable through env(1) after stripping the program's own variables. Both
 * paths rely on is_program_variable, so TSP_, LKH_ and VERANTO_ variables, LOCALAPPDATA and
 * BROWSER come only from what the test supplies. The per-platform process helpers let tests see
 * which children a process still has running.
 */
#include "tests/support/test_support.hpp"

#ifdef _WIN32
// (httplib.h brought in the socket API.)
#include <tlhelp32.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/environment.hpp"

namespace circuva::test {

// Both paths are macros the build defines.
fs::path source_root() { return CIRCUVA_TEST_SOURCE_ROOT; }
fs::path circuva_executable() { return CIRCUVA_TEST_EXECUTABLE; }

#ifdef _WIN32

int current_process_id() { return static_cast<int>(::GetCurrentProcessId()); }

bool process_alive(int pid) {
  // An id with no process, or one this process may not open, reads as not alive.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  // An ended process reports its exit code instead of STILL_ACTIVE, so it counts as dead.
  const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return alive;
}

std::vector<int> live_children_of(int pid) {
  std::vector<int> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  // dwSize must be set before Process32FirstW reads the first entry.
  entry.dwSize = sizeof entry;
  for (bool more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    const int child = static_cast<int>(entry.th32ProcessID);
    // A process id is reused once its process has ended: a child is alive by its own handle.
    if (static_cast<int>(entry.th32ParentProcessID) == pid && child != pid && process_alive(child)) {
      found.push_back(child);
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

int find_free_port() {
  SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and getsockname then reads which one it picked.
  // Once the socket is closed the port is free again, so another process may take it before the
  // caller binds.
  addr.sin_port = 0;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(sock);
    throw std::runtime_error("bind() failed");
  }
  int len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::closesocket(sock);
  return port;
}

#else

namespace {

// State letter and parent of a process from /proc/<pid>/stat; the name may hold blanks.
bool read_stat(int pid, char& state, int& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may contain blanks or ')'. The last ')' therefore
  // ends it, and the state letter and parent id follow two characters later. For example, "42 (my
  // prog) S 1 ..." gives state 'S' and parent 1.
  const auto close = text.rfind(')');
  // A missing /proc entry gives empty text, so the process counts as absent.
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  return static_cast<bool>(fields >> state >> parent);
}

}  // namespace

int current_process_id() { return static_cast<int>(::getpid()); }

bool process_alive(int pid) {
  char state = 0;
  int parent = 0;
  // 'Z' marks a zombie, which has ended but has not yet been reaped.
  return read_stat(pid, state, parent) && state != 'Z';
}

std::vector<int> live_children_of(int pid) {
  std::vector<int> found;
  std::error_code ec;
  // Every error goes into ec, so an unreadable /proc yields an empty list instead of an exception.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit entries are processes; names such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // A process that ends between the listing and the read fails read_stat and is skipped.
    if (read_stat(std::stoi(name), state, parent) && parent == pid && state != 'Z') {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

int find_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

#endif

nlohmann::json json_body(const httplib::Result& result) {
  // A failed request, such as a refused connection or a time-out, throws with the library's error
  // name. A body that is not JSON makes parse throw.
  if (!result) throw std::runtime_error("no answer: " + httplib::to_string(result.error()));
  return nlohmann::json::parse(result->body);
}

namespace {
bool is_program_variable(const std::string& name) {
  // rfind with position 0 matches only at the start, so this is a prefix test.
  for (const char* prefix : {"TSP_", "LKH_", "VERANTO_"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return name == "LOCALAPPDATA" || name == "BROWSER";
}
}  // namespace

app::EnvLookup isolated_env(std::map<std::string, std::string> vars) {
  // Lookup order: an explicit entry wins, even for a program variable. A program variable that is
  // not given resolves to nullopt, and anything else comes from this process. For example, with
  // {"TSP_X": "1"}, TSP_X gives "1", TSP_Y gives nullopt and PATH gives this process's value.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    if (is_program_variable(name)) return std::nullopt;
    return environment_variable(name);
  };
}

// ---------------------------------------------------------------- TestServer

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : local_app_data_("circuva-localappdata") {
  // emplace keeps any value the caller put in options.env, so these three are only defaults. Port
  // 0 in the URL asks for a free port.
  std::map<std::string, std::string> env = options.env;
  env.emplace("LOCALAPPDATA", local_app_data_.path().string());
  env.emplace("TSP_DESKTOP_SERVER_URL", "http://127.0.0.1:0");
  env.emplace("BROWSER", "true");
  app::Config config = app::load_config(isolated_env(env), options.bundle_dir.value_or(source_root()));
  app_ = app::build_app(std::move(config));
  // The hook sees the built context and server before any port is bound, so whatever it replaces
  // or adds is in place for the first request.
  if (options.before_start) options.before_start(*app_.ctx, *app_.server);

  runner_ = std::make_unique<app::ServerRunner>(*app_.server);
  app::ServerAddress& address = app_.ctx->config.server;
  std::string error;
  // A negative result means binding failed, with the reason written into error.
  port_ = runner_->bind(address.host, address.port, &error);
  if (port_ < 0) throw std::runtime_error("test server: " + error);
  if (address.port == 0) {
    // The address names the port actually bound, as it would have been configured.
    address.port = port_;
    address.url = "http://" + address.host + ":" + std::to_string(port_);
  }
  // Server code can stop the runner through this callback. The raw pointer stays valid while
  // runner_ owns the runner.
  app_.ctx->request_server_stop = [runner = runner_.get()] { runner->request_stop(); };
  runner_->start();
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (runner_) runner_->stop();
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string TestServer::host_header() const { return "127.0.0.1:" + std::to_string(port_); }

std::unique_ptr<httplib::Client> TestServer::client(double timeout_seconds) const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // Seconds become microseconds: the default 30.0 gives 30,000,000 and 0.5 gives 500,000.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(timeout_seconds));
  client->set_connection_timeout(micros);
  client->set_read_timeout(micros);
  client->set_write_timeout(micros);
  return client;
}

httplib::Result TestServer::get(const std::string& path, const httplib::Headers& headers) const {
  // Each request uses a fresh client with the 30-second default, and the returned Result holds the
  // response after that client is gone.
  return client()->Get(path, headers);
}

httplib::Result TestServer::post_json(const std::string& path, const nlohmann::json& body,
                                      const httplib::Headers& headers) const {
  return client()->Post(path, headers, body.dump(), "application/json");
}

httplib::Result TestServer::post(const std::string& path, const std::string& body, const std::string& content_type,
                                 const httplib::Headers& headers) const {
  return client()->Post(path, headers, body, content_type);
}

// ---------------------------------------------------------------- PlannerProcess
#ifndef _WIN32

PlannerProcess::PlannerProcess(std::map<std::string, std::string> env) : temp_("circuva-program") {
  // LOCALAPPDATA lives inside temp_, so it is removed together with it.
  local_app_data_ = temp_.path() / "localappdata";
  fs::create_directories(local_app_data_);
  env.emplace("LOCALAPPDATA", local_app_data_.string());
  env.emplace("BROWSER", "true");
  // A free port is chosen only when the caller gave no URL.
  if (env.find("TSP_DESKTOP_SERVER_URL") == env.end()) {
    env["TSP_DESKTOP_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(find_free_port());
  }
  // url_ and port_ come from parsing the final URL, whether it was supplied or generated.
  app::ServerAddress address = app::parse_server_address(env["TSP_DESKTOP_SERVER_URL"]);
  url_ = address.url;
  port_ = address.port;

  // The environment is handed over through env(1): the program's own variables are
  // cleared first, so the caller's shell settings never leak into a test.
  std::vector<std::string> argv = {"/usr/bin/env"};
  // Each entry of environ is "NAME=VALUE", and the name is the text before the first '='.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string name(*entry, std::strcspn(*entry, "="));
    if (is_program_variable(name)) argv.push_back("--unset=" + name);
  }
  // The argv becomes /usr/bin/env, then --unset=NAME for each program variable, then NAME=VALUE
  // pairs, then the executable. env(1) applies the unsets before the assignments.
  for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
  argv.push_back(circuva_executable().string());

  ProcessOptions options;
  options.argv = argv;
  options.working_dir = temp_.path().string();
  options.capture_output = true;
  options.new_session = true;
  // On failure child_ stays null and start_error_ holds the reason, which started() and
  // start_error() report.
  child_ = ChildProcess::spawn(options, &start_error_);
}

PlannerProcess::~PlannerProcess() {
  // child_ is null when spawning failed. A running child is killed and then given up to 5 seconds
  // to be reaped.
  if (child_ && !child_->exited()) {
    child_->kill();
    child_->wait_for(5.0);
  }
}

bool PlannerProcess::wait_until_serving(double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  app::ServerAddress address = app::parse_server_address(url_);
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client client(address.host, address.port);
    client.set_connection_timeout(std::chrono::milliseconds(500));
    client.set_read_timeout(std::chrono::seconds(2));
    // Any 200 from /__debug/ui means serving. A refused connection or other answer just repeats
    // the loop until the deadline.
    if (auto res = client.Get("/__debug/ui"); res && res->status == 200) return true;
    // The 0.1-second wait also serves as the pause between attempts.
    if (child_->wait_for(0.1)) return false;  // ended before serving
  }
  return false;
}

void PlannerProcess::send_signal(int signal_number) { ::kill(child_->pid(), signal_number); }

std::optional<int> PlannerProcess::wait_exit(double timeout_seconds) {
  // A time-out gives nullopt; otherwise the result is whatever the child reports as its exit code.
  if (!child_->wait_for(timeout_seconds)) return std::nullopt;
  return child_->exit_code();
}

#endif

}  // namespace circuva::test
