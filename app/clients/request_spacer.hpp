// Spacing of requests to a public service that allows one request at a time per interval
// (the public Nominatim and OSRM servers both ask for at most one a second). Every client
// aimed at such a service shares one process-wide RequestSpacer, so that no two requests
// to it start less than the interval apart, whichever request thread makes them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace circuva::app {

// The time source of a RequestSpacer; tests hand in their own.
class SpacingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SpacingClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_until(TimePoint when) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<SpacingClock> steady_spacing_clock();

// Gives out start times at least `interval` apart to callers on any thread. Each caller
// reserves the next free start under the lock and sleeps outside it.
class RequestSpacer {
 public:
  RequestSpacer(std::chrono::milliseconds interval, std::shared_ptr<SpacingClock> clock);
  // Waits until this caller may start; returns the start time it was given.
  SpacingClock::TimePoint wait_turn();

 private:
  const std::chrono::milliseconds interval_;
  const std::shared_ptr<SpacingClock> clock_;
  std::mutex mutex_;
  std::optional<SpacingClock::TimePoint> last_start_;
};

}  // namespace circuva::app
