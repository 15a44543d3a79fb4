// The road tables the planner fetched last, so that a tour edited by hand is measured on the very
// table its solve used, at once, instead of asking the routing server again.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "app/clients/osrm_client.hpp"

namespace circuva::app {

class RoadTableCache {
 public:
  explicit RoadTableCache(std::size_t capacity = 4) : capacity_(capacity) {}

  // The table of `points` with at least the annotations asked for: a kept one of the same server
  // and points, else the server's (kept when it succeeds, in place of a kept table of the same
  // points, the oldest kept one dropped beyond the capacity). Safe to call from several threads; the server is asked
  // outside the lock.
  RoadTableOutcome table(const OsrmConfig& config, const std::vector<GeoPoint>& points,
                         RoadTableAnnotations annotations);

  std::size_t size() const;

 private:
  struct Entry {
    std::string server_url;
    std::vector<GeoPoint> points;
    RoadTable table;
  };

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // the most recently used first
};

}  // namespace circuva::app
