// What a solve started by one request waits for and may be stopped by.
//
// SolverSlots bounds how many solver processes run at once: a solve takes a slot before
// its process starts and gives it back when the process has ended; solves that find every
// slot taken wait in arrival order. SolveControl carries a request's slots and its
// "abandoned" check (the client has gone), which the solver runners poll while they wait
// for a slot and while the solver runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace circuva {

// How often a waiting solve or a running solver looks at its abandoned check.
inline constexpr double ABANDONED_POLL_SECONDS = 0.2;

class SolverSlots {
 public:
  explicit SolverSlots(std::size_t capacity);
  SolverSlots(const SolverSlots&) = delete;
  SolverSlots& operator=(const SolverSlots&) = delete;

  // A taken slot; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class SolverSlots;
    explicit Slot(SolverSlots* owner) : owner_(owner) {}
    SolverSlots* owner_;
  };

  // Waits for a free slot, first come first served. Nothing when `abandoned` turns true
  // while waiting: the waiter leaves the queue and the ones behind it move up.
  std::optional<Slot> acquire(const std::function<bool()>& abandoned = {});

  std::size_t capacity() const { return capacity_; }
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  void release();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of the waiting solves, oldest first
};

struct SolveControl {
  SolverSlots* slots = nullptr;     // nullptr: no bound
  std::function<bool()> abandoned;  // empty: never abandoned

  bool is_abandoned() const { return abandoned && abandoned(); }
  // Waits for this solve's turn, taking a slot into `slot` when there are slots. False when
  // the client left first: the solve must not start.
  bool await_turn(std::optional<SolverSlots::Slot>& slot) const;
};

}  // namespace circuva
