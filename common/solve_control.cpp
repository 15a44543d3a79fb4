#include "common/solve_control.hpp"

#include <algorithm>
#include <chrono>

namespace circuva {

SolverSlots::SolverSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

SolverSlots::Slot::~Slot() {
  if (owner_) owner_->release();
}

std::optional<SolverSlots::Slot> SolverSlots::acquire(const std::function<bool()>& abandoned) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto poll = std::chrono::duration<double>(ABANDONED_POLL_SECONDS);
  for (;;) {
    if (queue_.front() == ticket && running_ < capacity_) {
      queue_.pop_front();
      ++running_;
      cv_.notify_all();  // the next in line may find a slot too
      return Slot(this);
    }
    // The check may ask the network: never while the lock is held.
    lock.unlock();
    const bool gone = abandoned && abandoned();
    lock.lock();
    if (gone) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      cv_.notify_all();
      return std::nullopt;
    }
    cv_.wait_for(lock, poll);
  }
}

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

bool SolveControl::await_turn(std::optional<SolverSlots::Slot>& slot) const {
  if (!slots) return !is_abandoned();
  std::optional<SolverSlots::Slot> taken = slots->acquire(abandoned);
  if (!taken) return false;
  slot.emplace(std::move(*taken));
  return true;
}

}  // namespace circuva
