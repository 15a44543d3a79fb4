// Serves a stand-in's httplib server on a free loopback port, on a thread of its own.
#pragma once

#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace circuva::test {

class LoopbackListener {
 public:
  // Binds `server` (its routes set) to a free loopback port and serves it until stop();
  // throws std::runtime_error, naming `what`, when no port can be bound.
  LoopbackListener(httplib::Server& server, const std::string& what);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void stop();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server& server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace circuva::test
