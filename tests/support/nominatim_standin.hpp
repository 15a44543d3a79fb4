// A small Nominatim stand-in for tests: an HTTP server on a loopback port that answers
// the "search" service (format=json, limit=1) from a table of known places, and that can
// be told to fail or to answer slowly for chosen queries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_listener.hpp"

namespace httplib {
class Server;
}

namespace circuva::test {

class NominatimStandin {
 public:
  struct Request {
    std::string query;       // "q" as the service decoded it
    std::string user_agent;  // the User-Agent header
    std::string target;      // path and query as sent
    std::chrono::steady_clock::time_point arrival;
  };

  NominatimStandin();  // starts listening on 127.0.0.1, any free port
  ~NominatimStandin();
  NominatimStandin(const NominatimStandin&) = delete;
  NominatimStandin& operator=(const NominatimStandin&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // Answers for a query; a query not in the table has no match (an empty list).
  void add_place(const std::string& query, double lat, double lon);
  void fail_with_status(const std::string& query, int status);
  void answer_slowly(const std::string& query, std::chrono::milliseconds delay);

  std::vector<Request> requests() const;

 private:
  struct Plan {
    enum class Kind { PLACE, HTTP_STATUS, SLOW } kind = Kind::PLACE;
    double lat = 0.0;
    double lon = 0.0;
    int status = 200;
    std::chrono::milliseconds delay{0};
  };

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<LoopbackListener> listener_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Plan> plans_;
  std::vector<Request> requests_;
};

}  // namespace circuva::test
