/*
 * Hands out request start times at least one interval apart across threads: wait_turn reserves the
 * next start under the mutex, then sleeps outside it, so a sleeping caller never blocks others
 * from reserving.
 */
#include "app/clients/request_spacer.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace circuva::app {
namespace {

class SteadySpacingClock final : public SpacingClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(TimePoint when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

std::shared_ptr<SpacingClock> steady_spacing_clock() { return std::make_shared<SteadySpacingClock>(); }

RequestSpacer::RequestSpacer(std::chrono::milliseconds interval, std::shared_ptr<SpacingClock> clock)
    : interval_(interval), clock_(std::move(clock)) {}

SpacingClock::TimePoint RequestSpacer::wait_turn() {
  SpacingClock::TimePoint start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start = clock_->now();
    // Later callers queue behind the last reservation, even one still in the future: with 1000 ms
    // and three calls at t=0, starts are 0, 1000 and 2000.
    if (last_start_) start = std::max(start, *last_start_ + interval_);
    last_start_ = start;
  }
  clock_->sleep_until(start);
  return start;
}

}  // namespace circuva::app
