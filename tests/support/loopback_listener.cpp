/*
 * Serves an httplib server from a thread of its own on a free port of 127.0.0.1. The constructor
 * waits up to five seconds for the server to report that it runs, and stop(), which the destructor
 * also calls, stops the server and then joins that thread.
 */
#include "tests/support/loopback_listener.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace circuva::test {

LoopbackListener::LoopbackListener(httplib::Server& server, const std::string& what) : server_(server) {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error(what + ": cannot bind a loopback port");
  // The port is bound before the thread starts, so port() is valid as soon as the constructor
  // returns, even if the wait below ends before the server reports running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace circuva::test
