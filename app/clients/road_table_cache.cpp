/*
 * Serves road tables from a short most-recently-used list keyed by server URL and exact point
 * sequence, and asks the routing client on a miss. Lookup and insertion hold the mutex, but the
 * fetch runs unlocked, so two threads missing on the same points may both fetch; the later insert
 * removes the earlier entry.
 */
#include "app/clients/road_table_cache.hpp"

#include <algorithm>

namespace circuva::app {
namespace {

bool same_points(const std::vector<GeoPoint>& a, const std::vector<GeoPoint>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const GeoPoint& p, const GeoPoint& q) { return p.lat == q.lat && p.lon == q.lon; });
}

bool covers(const RoadTable& table, RoadTableAnnotations annotations) {
  // A kept table answers only if it carries every annotation asked for; a distances-only table
  // cannot serve a request for durations.
  return (!annotations.distances || table.distances_km) && (!annotations.durations || table.durations_sec);
}

}  // namespace

RoadTableOutcome RoadTableCache::table(const OsrmConfig& config, const std::vector<GeoPoint>& points,
                                       RoadTableAnnotations annotations) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.server_url == config.server_url && same_points(e.points, points) && covers(e.table, annotations);
    });
    if (kept != entries_.end()) {
      // The hit moves to the front without copying, so the back of the list always holds the least
      // recently used entry, which eviction drops.
      entries_.splice(entries_.begin(), entries_, kept);
      RoadTableOutcome outcome;
      outcome.table = kept->table;
      return outcome;
    }
  }
  RoadTableOutcome outcome = get_osrm_road_table(config, points, annotations);
  // Failed fetches are not kept, and a capacity of 0 turns keeping off.
  if (outcome.table && capacity_ > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new table replaces a kept one of the same points with fewer annotations.
    entries_.remove_if(
        [&](const Entry& e) { return e.server_url == config.server_url && same_points(e.points, points); });
    entries_.push_front({config.server_url, points, *outcome.table});
    if (entries_.size() > capacity_) entries_.pop_back();
  }
  return outcome;
}

std::size_t RoadTableCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace circuva::app
