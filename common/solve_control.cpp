/*
 * Bounds how many solves run at once and records each solve's progress. Each acquire call takes a
 * rising ticket, joins a FIFO queue and waits on the condition variable until its ticket is at the
 * front and fewer than capacity solves run. The Slot it returns gives the place back from its
 * destructor through release, which wakes every waiter. SolveControl::await_turn wraps acquire and
 * passes the queue place, then the switch to running, into an attached SolveProgress.
 * SolveProgress keeps state, times, best length, bound and tour under one mutex, so runner threads
 * can write while watchers read through snapshot.
 */
#include "common/solve_control.hpp"

#include <algorithm>
#include <chrono>

namespace circuva {

// A capacity of 0 becomes 1. With 0, no waiter could ever pass the running_ < capacity_ test.
SolverSlots::SolverSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

SolverSlots::Slot::~Slot() {
  // A moved-from Slot has a null owner, so running_ goes down once for each slot handed out.
  if (owner_) owner_->release();
}

std::optional<SolverSlots::Slot> SolverSlots::acquire(const std::function<bool()>& abandoned,
                                                      const std::function<void(std::size_t place)>& on_place) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Tickets are issued under the lock, so queue_ stays in arrival order and its front is always
  // the oldest waiter.
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto poll = std::chrono::duration<double>(ABANDONED_POLL_SECONDS);
  for (;;) {
    // Only the head may take a slot, even when a free slot could serve someone further back. This
    // keeps the queue first come first served.
    if (queue_.front() == ticket && running_ < capacity_) {
      queue_.pop_front();
      ++running_;
      // With capacity 3 and one solve running, the new head also fits (running 2 < 3), so it is
      // woken now instead of sleeping out its poll.
      cv_.notify_all();  // the next in line may find a slot too
      return Slot(this);
    }
    // Places are 1-based: a ticket at index 1 of queue_ reports place 2.
    const auto place = static_cast<std::size_t>(std::find(queue_.begin(), queue_.end(), ticket) - queue_.begin()) + 1;
    // The check may ask the network: never while the lock is held.
    lock.unlock();
    if (on_place) on_place(place);
    const bool gone = abandoned && abandoned();
    lock.lock();
    // Only the call that owns a ticket pops or erases it, so the ticket is still queued here.
    // Erasing it and notifying lets the waiter behind re-check whether it is now the head.
    if (gone) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      cv_.notify_all();
      return std::nullopt;
    }
    // The timed wait repeats the place report and the abandoned check about every
    // ABANDONED_POLL_SECONDS even when nobody notifies. Early wakeups are harmless because the
    // loop tests again.
    cv_.wait_for(lock, poll);
  }
}

// Reached only from Slot's destructor. notify_all wakes every waiter, but only the head can pass.
void SolverSlots::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  cv_.notify_all();
}

std::size_t SolverSlots::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::size_t SolverSlots::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

// With no slots nothing waits: the abandoned check runs once. Otherwise the taken slot is moved
// into the caller's optional, and the place is held until that optional is destroyed.
bool SolveControl::await_turn(std::optional<SolverSlots::Slot>& slot) const {
  if (!slots) {
    if (is_abandoned()) return false;
    if (progress) progress->running();
    return true;
  }
  std::function<void(std::size_t)> on_place;
  // The lambda captures this and is only called inside acquire, while this control is alive.
  if (progress) on_place = [this](std::size_t place) { progress->queued(place); };
  std::optional<SolverSlots::Slot> taken = slots->acquire(abandoned, on_place);
  if (!taken) return false;
  slot.emplace(std::move(*taken));
  if (progress) progress->running();
  return true;
}

namespace {

// Uses the steady clock, so elapsed times ignore wall-clock changes. Only differences between its
// readings mean anything.
double progress_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void SolveProgress::queued(std::size_t place) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A late place report after running() or done() is ignored, so it cannot overwrite the state.
  if (state_ == State::QUEUED) queue_place_ = place;
}

void SolveProgress::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::RUNNING;
  queue_place_ = 0;
  if (!started_at_) started_at_ = progress_clock_seconds();
}

void SolveProgress::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::DONE;
  queue_place_ = 0;
  if (!ended_at_) ended_at_ = progress_clock_seconds();
  tour_source_ = nullptr;
}

void SolveProgress::improved(double length, std::optional<std::vector<int>> tour) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A report that is no better (a later run's first tours, say) is no improvement.
  if (!best_length_ || length < *best_length_) {
    // Lengths reported as 100, 90, 95 leave a best length of 90 and an improvement count of 2.
    best_length_ = length;
    ++improvements_;
  }
  if (tour) best_tour_ = std::move(*tour);
}

void SolveProgress::bound(double lower_bound, bool proven) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once the bound is proven, estimates are ignored. Estimate 50 followed by proven 40 stores
  // proven 40; a later proven 45 then replaces it.
  if (lower_bound_proven_ && !proven) return;
  if (!lower_bound_ || lower_bound > *lower_bound_ || (proven && !lower_bound_proven_)) {
    lower_bound_ = lower_bound;
    lower_bound_proven_ = proven;
  }
}

void SolveProgress::set_tour_source(std::function<std::optional<std::vector<int>>()> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  tour_source_ = std::move(source);
}

void SolveProgress::request_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_requested_ = true;
}

bool SolveProgress::stop_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_requested_;
}

void SolveProgress::stopped_early() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_early_ = true;
}

SolveProgress::Snapshot SolveProgress::snapshot(bool with_tour) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Snapshot s;
  s.state = state_;
  s.queue_place = queue_place_;
  // A queued solve keeps 0. A running solve measures up to now, and a finished one up to its end
  // time.
  if (started_at_) s.elapsed_seconds = (ended_at_ ? *ended_at_ : progress_clock_seconds()) - *started_at_;
  s.best_length = best_length_;
  s.lower_bound = lower_bound_;
  s.lower_bound_proven = lower_bound_proven_;
  s.improvements = improvements_;
  s.stop_requested = stop_requested_;
  s.stopped_early = stopped_early_;
  if (with_tour) {
    // The source reads a small file: quick enough to hold the lock, which keeps the source
    // from being cleared (and its file removed) while it reads.
    if (tour_source_) {
      if (auto tour = tour_source_()) s.best_tour = std::move(*tour);
    }
    // Falls back to the last reported tour when there is no source or the source yields nothing.
    if (!s.best_tour && !best_tour_.empty()) s.best_tour = best_tour_;
  }
  return s;
}

}  // namespace circuva
