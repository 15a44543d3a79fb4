#pragma once
// Runs an httplib server on a background thread: bind first (so a failure to listen
// is known at once), then serve until stopped.

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace circuva::app {

class ServerRunner {
 public:
  explicit ServerRunner(httplib::Server& server) : server_(server) {}
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;
  ~ServerRunner();

  // Binds host:port (port 0: any free port). Returns the bound port, or -1 with a
  // readable reason in `error`.
  int bind(const std::string& host, int port, std::string* error);

  // Serves on a background thread. Call after a successful bind.
  void start();

  // Stops serving and joins the thread; waits for requests in flight. Idempotent.
  void stop();

  // Asks the server to stop from any thread, request threads included: the stop runs on
  // a background thread of its own so that the current answer still goes out.
  void request_stop();

  // Waits up to `seconds` for the serving thread to end; true when it has.
  bool wait_stopped(double seconds);

 private:
  httplib::Server& server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool started_ = false;
  std::vector<std::thread> stoppers_;
};

}  // namespace circuva::app
