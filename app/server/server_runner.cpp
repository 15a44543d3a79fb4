#include "app/server/server_runner.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace circuva::app {

ServerRunner::~ServerRunner() { stop(); }

int ServerRunner::bind(const std::string& host, int port, std::string* error) {
#ifdef _WIN32
  // The library's default on Windows leaves SO_REUSEADDR set, which lets a second program take
  // the same port; the address is ours alone instead, so a second planner fails to bind.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
#endif
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server_.bind_to_any_port(host);
  } else if (server_.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    if (error != nullptr) {
      *error = "cannot listen on " + host + ":" + std::to_string(port) +
               (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    }
    return -1;
  }
  return bound;
}

void ServerRunner::start() {
  started_ = true;
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    cv_.notify_all();
  });
}

void ServerRunner::stop() {
  std::vector<std::thread> stoppers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stoppers.swap(stoppers_);
  }
  for (auto& t : stoppers) t.join();
  if (!thread_.joinable()) return;
  // The serving loop may not have begun yet, and a stop before it begins is lost:
  // repeat until the thread has ended.
  while (!wait_stopped(0.05)) server_.stop();
  thread_.join();
}

void ServerRunner::request_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stoppers_.emplace_back([this] { server_.stop(); });
}

bool ServerRunner::wait_stopped(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return true;
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; });
}

}  // namespace circuva::app
