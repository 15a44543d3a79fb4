// What a solve started by one request waits for, may be stopped by, and tells while it runs.
//
// SolverSlots bounds how many solver processes run at once: a solve takes a slot before
// its process starts and gives it back when the process has ended; solves that find every
// slot taken wait in arrival order. SolveControl carries a request's slots, its "abandoned"
// check (the client has gone), which the solver runners poll while they wait for a slot and
// while the solver runs, and optionally the solve's progress, where the runners write what
// the solver reports and where a user's stop request arrives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // while waiting: the waiter leaves the queue and the ones behind it move up. `on_place`
  // hears the waiter's place in the queue (1 = next) whenever it looks.
  std::optional<Slot> acquire(const std::function<bool()>& abandoned = {},
                              const std::function<void(std::size_t place)>& on_place = {});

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

// A solve's progress as the solver reports it, in the unit of the solve's answer. Written by
// the solver runners, read by whoever watches the solve; every member is safe across threads.
class SolveProgress {
 public:
  enum class State { QUEUED, RUNNING, DONE };

  struct Snapshot {
    State state = State::QUEUED;
    std::size_t queue_place = 0;  // while queued: 1 = next; 0 before it has joined the queue
    double elapsed_seconds = 0;   // since the solver started; 0 while queued
    std::optional<double> best_length;
    std::optional<double> lower_bound;
    bool lower_bound_proven = false;  // a true bound of the problem posed, not only the solver's estimate
    std::size_t improvements = 0;
    std::optional<std::vector<int>> best_tour;  // only when asked for and known
    bool stop_requested = false;
    bool stopped_early = false;  // the solver was told to stop and answered its best so far
  };

  void queued(std::size_t place);
  void running();
  void done();
  void improved(double length, std::optional<std::vector<int>> tour = std::nullopt);
  // A proven bound replaces an estimate and is never replaced by one; among bounds of the same
  // kind the highest stands.
  void bound(double lower_bound, bool proven);
  // Where the best tour so far can be read while the solver writes it (a file, say); used
  // when the solver does not report its tours itself. Cleared before the source goes away.
  void set_tour_source(std::function<std::optional<std::vector<int>>()> source);

  void request_stop();
  bool stop_requested() const;
  void stopped_early();

  Snapshot snapshot(bool with_tour) const;

 private:
  mutable std::mutex mutex_;
  State state_ = State::QUEUED;
  std::size_t queue_place_ = 0;
  std::optional<double> started_at_, ended_at_;
  std::optional<double> best_length_, lower_bound_;
  bool lower_bound_proven_ = false;
  std::size_t improvements_ = 0;
  std::vector<int> best_tour_;
  std::function<std::optional<std::vector<int>>()> tour_source_;
  bool stop_requested_ = false, stopped_early_ = false;
};

struct SolveControl {
  SolverSlots* slots = nullptr;             // nullptr: no bound
  std::function<bool()> abandoned;          // empty: never abandoned
  std::shared_ptr<SolveProgress> progress;  // nullptr: nobody watches

  bool is_abandoned() const { return abandoned && abandoned(); }
  bool stop_requested() const { return progress && progress->stop_requested(); }
  // Waits for this solve's turn, taking a slot into `slot` when there are slots. False when
  // the client left first: the solve must not start.
  bool await_turn(std::optional<SolverSlots::Slot>& slot) const;
};

}  // namespace circuva
