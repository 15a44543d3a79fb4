/*
 * Runs the bound ascent on a thread of its own and hands its bounds to the caller. The thread
 * shares `cancel_` and `target_` as atomics, while `mu_` guards the flags and `best_`. start()
 * launches the ascent once. offer_tour() lowers the level it aims at. finish() waits for a first
 * bound, closes the callback, then cancels and joins.
 */
#include "solvers/engine/bound_thread.hpp"

#include <chrono>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "solvers/engine/bound.hpp"

namespace circuva::engine {
namespace {

// The nice value of the thread once its first bound is out.
constexpr int BOUND_THREAD_NICE = 10;
constexpr double REPORT_SECONDS = 0.25;

void lower_thread_priority() {
#ifdef __linux__
  // Passing the thread id from gettid renices only this thread, not the whole process.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), BOUND_THREAD_NICE);
#elif defined(_WIN32)
  // Windows has no nice values: below normal, the thread runs on what the search leaves.
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
}

}  // namespace

BoundThread::BoundThread(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                         std::function<void(double)> on_bound)
    : x_(std::move(x)), y_(std::move(y)), z_(std::move(z)), on_bound_(std::move(on_bound)) {}

BoundThread::~BoundThread() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void BoundThread::start(std::vector<double> penalties) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  thread_ = std::thread([this, pi = std::move(penalties)] {
    BoundAscentParams params;
    params.cancel = &cancel_;
    params.target = &target_;
    params.report_seconds = REPORT_SECONDS;
    bool lowered = false;
    // The priority drops only once the first bound is out, so that bound is worked out at the
    // caller's priority.
    params.on_bound = [this, &lowered](double bound, int) {
      if (!lowered) {
        lower_thread_priority();
        lowered = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under `mu_`: once finish() has set `closed_`, no bound reaches `on_bound_`.
      if (closed_) return;
      best_ = bound;
      if (on_bound_) on_bound_(bound);
      done_ = true;
      ready_.notify_all();
    };
    raise_one_tree_bound(x_, y_, z_, pi, params);
    std::lock_guard<std::mutex> lock(mu_);
    // This wakes finish() even when no bound came, so it need not wait out its full timeout.
    done_ = true;  // cancelled before the first bound
    ready_.notify_all();
  });
}

void BoundThread::offer_tour(double length) {
  double known = target_.load();
  // The target only falls. With 100 known, offering 90 stores it, but a later 95 leaves the loop
  // at once. A failed exchange reloads `known`.
  while ((known <= 0 || length < known) && !target_.compare_exchange_weak(known, length)) {
  }
}

std::optional<double> BoundThread::finish(double seconds) {
  std::optional<double> best;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (started_) ready_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; });
    closed_ = true;
    best = best_;
  }
  // Cancelled and joined outside the lock, because the thread's callback takes `mu_`.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
  return best;
}

}  // namespace circuva::engine
