#include "app/server/desktop_main.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h
#include <shellapi.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include "app/server/app_context.hpp"
#include "app/server/log.hpp"
#include "app/server/server_runner.hpp"
#include "app/server/startup.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf16.hpp"

namespace circuva::app {
namespace {

// How long a solver gets to end after being asked to stop before it is killed.
constexpr double SOLVER_STOP_GRACE_SECONDS = 1.0;
// How long a stop from outside (a signal, a console event) leaves to the main flow's own stop:
// its solvers' grace and its two seconds for requests in flight, within the five seconds that
// Windows gives a process after its console has closed.
constexpr double MAIN_FLOW_STOP_SECONDS = 4.0;

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::unique_ptr<httplib::Client> make_client(const ServerAddress& server, double timeout_seconds) {
  auto client = std::make_unique<httplib::Client>(server.host, server.port);
  auto timeout = std::chrono::duration<double>(timeout_seconds);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  client->set_connection_timeout(micros);
  client->set_read_timeout(micros);
  client->set_write_timeout(micros);
  return client;
}

// Ends the planner the way /shutdown does, from outside the request threads: asks the server
// to stop, ends every solver, and exits.
[[noreturn]] void stop_from_outside(const ServerAddress& server) {
  print_line("Shutting down the web server...");
  if (request_server_shutdown(server)) {
    // The main flow now stops the solvers, lets their runs tidy up (an LKH run removes its work
    // folder once its solver has ended) and exits the process; this thread waits for that.
    std::this_thread::sleep_for(std::chrono::duration<double>(MAIN_FLOW_STOP_SECONDS));
  } else {
    print_line("Failed to connect to the server for shutdown.");
  }
  // The main flow did not get to its stop step, or has not finished it.
  end_all_child_processes(SOLVER_STOP_GRACE_SECONDS);
  std::fflush(nullptr);
  std::_Exit(0);
}

#ifdef _WIN32

const ServerAddress* g_stop_server = nullptr;

// Ctrl+C and Ctrl+Break in the console, the console window closed, the user logging off or
// the system shutting down. Windows runs the handler on a thread of its own; after a close,
// log-off or shut-down event it ends the process some seconds later whatever the handler
// does, which leaves time for the solvers' one-second grace.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_from_outside(*g_stop_server);
    default:
      return FALSE;
  }
}

void install_stop_signal_handling(const ServerAddress& server) {
  g_stop_server = new ServerAddress(server);  // lives as long as the process
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The user's default browser, as the desktop opens addresses.
bool open_with_default_browser(const std::string& url) {
  const auto wide = utf16_from_utf8(url);
  if (!wide) return false;
  const auto result = ::ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

#else

// The signals that end the planner the way /shutdown does: an interrupt from the terminal,
// and SIGTERM and SIGHUP, which the desktop session sends when it ends. Left to their
// default action the last two would end the process at once and leave its solvers running.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Stop handling runs on a thread that waits for the stop signals, which every thread keeps
// blocked; so the work is ordinary code rather than a signal handler. Solvers are started
// with an empty signal mask, so they still receive the SIGTERM that ends them.
void install_stop_signal_handling(const ServerAddress& server) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : STOP_SIGNALS) sigaddset(&set, signal_number);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([server, set] {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    stop_from_outside(server);
  }).detach();
}

#endif

}  // namespace

std::vector<std::vector<std::string>> browser_commands(const std::string& url,
                                                       const std::optional<std::string>& browser_env) {
  std::vector<std::vector<std::string>> commands;
  if (browser_env && !trim(*browser_env).empty()) {
    std::string entry;
    std::istringstream in(*browser_env);
    while (std::getline(in, entry, ':')) {
      auto words = split_words(entry);
      if (words.empty()) continue;
      bool placed = false;
      for (auto& word : words) {
        for (size_t pos = word.find("%s"); pos != std::string::npos; pos = word.find("%s", pos + url.size())) {
          word.replace(pos, 2, url);
          placed = true;
        }
      }
      if (!placed) words.push_back(url);
      commands.push_back(words);
    }
  }
  commands.push_back({"xdg-open", url});
  return commands;
}

void open_browser(const std::string& url, const EnvLookup& env) {
  auto commands = browser_commands(url, env("BROWSER"));
#ifdef _WIN32
  commands.pop_back();  // xdg-open: Windows opens the address with the default browser below
#endif
  for (const auto& command : commands) {
    if (circuva::spawn_detached(command, true)) return;
  }
#ifdef _WIN32
  open_with_default_browser(url);
#endif
}

bool probe_running_server(const ServerAddress& server, double timeout_seconds) {
  auto client = make_client(server, timeout_seconds);
  auto result = client->Post(server.path + "/api/desktop/heartbeat", "{}", "application/json");
  return result && result->status < 400;
}

bool request_server_shutdown(const ServerAddress& server) {
  auto client = make_client(server, 30.0);
  client->set_connection_timeout(std::chrono::seconds(5));
  auto result = client->Post(server.path + "/shutdown");
  return static_cast<bool>(result);
}

int run_desktop_main(const EnvLookup& env) {
#ifndef _WIN32
  // A browser that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
#endif

  Config config;
  try {
    config = load_config(env, find_bundle_dir());
  } catch (const ConfigError& e) {
    log_error(std::string("configuration error: ") + e.what());
    return 2;
  }
  App app = build_app(std::move(config));
  AppContext& ctx = *app.ctx;
  const ServerAddress& server = ctx.config.server;

  // 1. stop signal handling (SIGINT, SIGTERM, SIGHUP)
  install_stop_signal_handling(server);

  // 2. single-instance probe
  if (probe_running_server(server, 1.5)) {
    open_browser(server.url, env);
    return 0;
  }

  // 3. server thread
  ServerRunner runner(*app.server);
  std::string error;
  if (runner.bind(server.host, server.port, &error) < 0) {
    log_error(error);
    return 1;
  }
  ctx.request_server_stop = [&runner] { runner.request_stop(); };
  runner.start();

  // 4. watchdog
  std::thread watchdog([&ctx] { ctx.lifecycle->_desktop_heartbeat_watchdog(); });

  // 5. browser one second later (not when the process is already stopping)
  std::thread browser_timer([&ctx, &env] {
    if (!ctx.shutdown_event.wait_for(1.0)) open_browser(ctx.config.server.url, env);
  });

  // 6. wait on the shutdown event, waking at least once per second
  while (!ctx.shutdown_event.wait_for(1.0)) {
  }

  // 7. stop the refined solver processes, then every other child we started (LKH runs),
  // each with its process group, so that none goes on re-parented after we exit
  cancel_refined_solver_processes(ctx);
  end_all_child_processes(SOLVER_STOP_GRACE_SECONDS);

  // 8. exit 0. Requests still in flight do not hold the process: give them a moment,
  // then end without waiting for them.
  runner.request_stop();
  bool stopped = runner.wait_stopped(2.0);
  watchdog.join();
  browser_timer.join();
  std::fflush(nullptr);
  if (!stopped) std::_Exit(0);
  ctx.request_server_stop = nullptr;
  runner.stop();
  return 0;
}

}  // namespace circuva::app
