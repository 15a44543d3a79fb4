// The 1-tree bound of the exact distances, raised on a thread of its own beside a search: it
// starts from the penalties of the search's ascent and rises as long as the search runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace circuva::engine {

class BoundThread {
 public:
  // Coordinates of the points (z empty in the plane); `on_bound` hears every new best bound, on
  // the bound thread, never after finish(). The first bound is worked out at the caller's
  // priority so that it comes at once; raising it afterwards runs at a lower priority and takes
  // only what the search leaves of the cores.
  BoundThread(std::vector<double> x, std::vector<double> y, std::vector<double> z,
              std::function<void(double bound)> on_bound);
  ~BoundThread();
  BoundThread(const BoundThread&) = delete;
  BoundThread& operator=(const BoundThread&) = delete;

  // Starts the ascent from `penalties` (in the coordinates' units); later calls do nothing.
  void start(std::vector<double> penalties);
  // The length of a tour the search found: the level the ascent aims at.
  void offer_tour(double length);
  // Waits up to `seconds` for the first bound, then stops the ascent; the best bound reported,
  // or nothing.
  std::optional<double> finish(double seconds);

 private:
  const std::vector<double> x_, y_, z_;
  const std::function<void(double)> on_bound_;
  std::atomic<bool> cancel_{false};
  std::atomic<double> target_{0.0};
  std::mutex mu_;
  std::condition_variable ready_;
  bool started_ = false, done_ = false, closed_ = false;
  std::optional<double> best_;
  std::thread thread_;
};

}  // namespace circuva::engine
