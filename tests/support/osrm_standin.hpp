// A small OSRM stand-in for tests: an HTTP server on a loopback port that answers the
// "table" and "route" services (profile "driving", API v1) in OSRM's JSON format from a
// synthetic road network, and that can be told to fail in the ways a client must handle.
//
// The network is a 3 x 4 street grid plus one isolated node:
//
//   row 2  N8 ==== N9 ==== N10 ==== N11    "Hauptstrasse"   (500 m, 25 s per block, both ways)
//          |       |        ^        |
//   row 1  N4 ---> N5 ---> N6 ----> N7     "Bahnhofstrasse" (500 m, 50 s, one way eastwards)
//          |       |        ^        :
//   row 0  N0 ---- N1 ---- N2 ----- N3     "Lindenstrasse"  (500 m, 50 s, both ways)
//
//   columns (400 m, 40 s per block): "Ahornweg" (col 0), "Birkenweg" (col 1),
//   "Kastanienallee" (col 2, one way northwards), "Ulmenweg" (col 3, except the unnamed
//   block N3-N7). N12 "Insel" has no street: every pair with it has no route.
//
// Paths are the fastest (least duration); the table's distances are those of the fastest
// paths, as OSRM reports them. The table takes OSRM's "sources" and "destinations" (indices
// into the coordinates); its waypoints give the metres from each coordinate to its node.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_listener.hpp"

namespace httplib {
class Server;
}

namespace circuva::test {

class OsrmStandin {
 public:
  enum class Service { ANY, TABLE, ROUTE };
  enum class Failure {
    NONE,
    ERROR_STATUS,  // HTTP error status with an OSRM error body
    CODE_NOT_OK,   // status 200, "code" other than "Ok", with a "message"
    NULL_ENTRY,    // table: entry [0][1] of every matrix is null
    MISSING_KEY,   // status 200, "code" "Ok", but no "distances"/"durations"/"routes"
    SLOW,          // the normal answer after a delay
    NOT_JSON,      // status 200 with a body that is not JSON
  };

  struct Node {
    double lat;
    double lon;
  };

  OsrmStandin();  // starts listening on 127.0.0.1, any free port
  ~OsrmStandin();
  OsrmStandin(const OsrmStandin&) = delete;
  OsrmStandin& operator=(const OsrmStandin&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  int port() const { return listener_->port(); }

  // Every later request of `service` fails this way (Failure::NONE restores normal answers).
  void fail(Failure failure, Service service = Service::ANY);
  void set_error_status(int status);       // for ErrorStatus; default 400
  void set_delay_seconds(double seconds);  // for Slow; default 2.0
  // Tables of more than limit x limit sources and destinations are refused as OSRM refuses
  // them (400, code "TooBig"); 0, the default, takes any size.
  void set_max_table_size(std::size_t limit);
  // Every later request of `service` gets exactly this answer (takes precedence over fail()).
  void set_canned_answer(Service service, int status, std::string body);
  void reset();  // normal answers again; the request log stays

  // Path and query of every request received, in arrival order.
  std::vector<std::string> requests() const;
  std::size_t request_count() const;
  void clear_requests();

  // The network's nodes, N0..N12 (lat, lon).
  static const std::vector<Node>& nodes();
  static constexpr int ISLAND_NODE = 12;
  // Fastest-path values between nodes, as the table service reports them; nothing when
  // there is no route.
  static std::optional<double> distance_m(int from, int to);
  static std::optional<double> duration_s(int from, int to);

 private:
  struct Canned {
    int status;
    std::string body;
  };
  struct Plan {
    Failure failure = Failure::NONE;
    std::optional<Canned> canned;
  };
  Plan plan_for(Service service) const;
  bool sleep_interruptibly(double seconds);  // false when stopping

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<LoopbackListener> listener_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<Service, Failure> failures_;
  std::map<Service, Canned> canned_;
  int error_status_ = 400;
  double delay_seconds_ = 2.0;
  std::size_t max_table_size_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace circuva::test
