// Progress of a solve as JSON lines (standard error of refined_tsp_cli): new best tours and the
// proven lower bound, while the search runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace circuva::refined {

// One compact JSON object per line, flushed at once:
//   {"progress":"improvement","cost":<length>,"elapsed_seconds":<s>[,"tour":[...]]}
//   {"progress":"lower_bound","lower_bound":<length>,"elapsed_seconds":<s>}
// Lengths are in the request's units; the tour holds 0-based indices of the request's points.
// New best tours come in bursts: at most one line per THROTTLE_SECONDS (the last of a burst is
// printed by a watcher thread when no later one follows, and by flush()), and the tour at most
// once per TOUR_SECONDS. Thread-safe: the search's threads report concurrently.
class ProgressReporter {
 public:
  static constexpr double THROTTLE_SECONDS = 0.1;
  static constexpr double TOUR_SECONDS = 1.0;

  // `units`: the reported costs' units per unit of the request's coordinates.
  ProgressReporter(std::FILE* out, std::chrono::steady_clock::time_point started, double units);
  ~ProgressReporter();  // flushes
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // A tour and its cost in `units`; ignored unless shorter than every one reported before.
  void improvement(const std::vector<int>& tour, int64_t cost);
  void lower_bound(double value);
  // The last new best tour, if it still waits.
  void flush();

 private:
  struct Pending {
    double cost = 0;
    double elapsed = 0;
    std::vector<int> tour;
  };
  double elapsed() const;
  void print_locked(Pending& p);
  void watch();

  std::FILE* const out_;
  const std::chrono::steady_clock::time_point started_;
  const double units_;
  std::mutex mu_;
  std::condition_variable wake_;
  int64_t best_ = INT64_MAX;
  std::optional<Pending> pending_;
  double last_line_ = -1e9, last_tour_ = -1e9;
  bool closing_ = false;
  std::thread watcher_;  // last: started once the rest is ready
};

}  // namespace circuva::refined
