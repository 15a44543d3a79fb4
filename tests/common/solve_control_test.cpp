// Solver slots: at most `capacity` solves at once, the rest served in arrival order, and a
// waiter whose client has gone leaves the queue; a running child is stopped as soon as its
// client has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/solve_control.hpp"

namespace circuva {
namespace {

using namespace std::chrono_literals;

// Polls `condition` for up to five seconds.
template <typename Condition>
bool eventually(Condition condition) {
  // The deadline is fixed once before the loop, and the condition is checked before the clock, so
  // a condition that holds on the last check still counts as met.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Capacity 2 is filled from the main thread before any waiter starts, so every waiter has to
// queue; the expected order {0, 1, 2} holds only because each thread starts after the previous one
// is seen in the queue.
TEST(SolverSlots, WaitersAreServedInArrivalOrderWithinTheCapacity) {
  SolverSlots slots(2);
  auto first = slots.acquire();
  auto second = slots.acquire();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(slots.running(), 2u);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // The waiter records its index once acquire returns and keeps the slot for 20 ms after, so the
    // next waiter cannot get in until this one's slot goes out of scope.
    waiters.emplace_back([&, i] {
      auto slot = slots.acquire();
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }
      std::this_thread::sleep_for(20ms);
    });
    // Each waiter queues before the next one arrives.
    ASSERT_TRUE(eventually([&] { return slots.waiting() == static_cast<size_t>(i + 1); }));
  }
  // Both slots are still held, so no waiter can have been served.
  EXPECT_TRUE(order.empty());
  // One slot stays taken, so the waiters pass through the other one by one.
  first.reset();
  // The waiters are joined before `second` is released, so all three passed through the single
  // slot that `first` freed.
  for (auto& waiter : waiters) waiter.join();
  second.reset();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // After every slot is released both counters are back to zero, so slots given to waiters are
  // returned in full.
  EXPECT_EQ(slots.running(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(SolverSlots, AWaiterWhoseClientLeftDropsOutAndTheNextMovesUp) {
  SolverSlots slots(1);
  auto held = slots.acquire();
  std::atomic<bool> gone{false};
  bool abandoned_got_slot = true;
  // abandoned_got_slot starts true, so the check below passes only if acquire really returned an
  // empty optional after the client check turned true.
  std::thread abandoned([&] { abandoned_got_slot = slots.acquire([&] { return gone.load(); }).has_value(); });
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  std::atomic<bool> next_served{false};
  std::thread next([&] {
    auto slot = slots.acquire();
    next_served = true;
  });
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 2; }));

  // Only the first waiter watches `gone`: its acquire must notice the change while queued, return
  // no slot and leave the queue, taking waiting from 2 to 1.
  gone = true;
  abandoned.join();
  EXPECT_FALSE(abandoned_got_slot);
  EXPECT_EQ(slots.waiting(), 1u);
  // Leaving the queue does not free the held slot; `next` is now first in line but still waits.
  EXPECT_FALSE(next_served);  // the slot is still held

  held.reset();
  // Releasing the held slot lets `next` through; once it ends its slot goes back, so running is
  // zero.
  next.join();
  EXPECT_TRUE(next_served);
  EXPECT_EQ(slots.running(), 0u);
}

TEST(RunProcess, AChildWhoseClientLeftIsStoppedAtOnce) {
  std::atomic<bool> gone{false};
  SolverSlots slots(1);
  ProcessOptions options;
  // The child would sleep 30 seconds, so ending within 2 seconds can only come from the client
  // check turning true after 300 ms.
  options.argv = {"/bin/sleep", "30"};
  options.capture_output = true;
  std::thread leave([&] {
    std::this_thread::sleep_for(300ms);
    gone = true;
  });
  const auto started = std::chrono::steady_clock::now();
  ProcessRun run = run_process(options, 60.0, 5.0, SolveControl{&slots, [&] { return gone.load(); }, nullptr});
  leave.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.abandoned);
  // timed_out stays false, so the stop came from the client check and not from a limit.
  EXPECT_FALSE(run.timed_out);
  // The child ended by SIGTERM, so the run reports that signal and not an exit code.
  EXPECT_EQ(run.term_signal, std::optional<int>(SIGTERM));
  EXPECT_EQ(slots.running(), 0u);  // the slot went back with the child's end
}

TEST(RunProcess, AStopRequestAsksTheChildToStopAndWaitsForItsAnswer) {
  // A child that answers its best so far on SIGTERM, as the solvers do.
  ProcessOptions options;
  // The script prints "started", then loops; on TERM it prints one more line and exits 0, so exit
  // code 0 shows the stop was sent as SIGTERM and the run waited for the child's own exit.
  options.argv = {"/bin/sh", "-c", "trap 'echo best-so-far; exit 0' TERM; echo started; while :; do sleep 0.05; done"};
  auto progress = std::make_shared<SolveProgress>();
  std::vector<std::string> lines;
  options.on_stdout_line = [&](std::string_view line) {
    lines.emplace_back(line);
    // The stop is requested from the stdout callback, while run_process is still reading the
    // child's output, so the run must pick the request up mid-run.
    if (line == "started") progress->request_stop();
  };
  ProcessRun run = run_process(options, 30.0, 5.0, SolveControl{nullptr, {}, progress});
  EXPECT_EQ(run.exit_code, std::optional<int>(0));
  EXPECT_FALSE(run.abandoned);
  EXPECT_EQ(run.out, "started\nbest-so-far\n");
  // The line written after the stop request still reaches both the captured output and the
  // callback, in order.
  EXPECT_EQ(lines, (std::vector<std::string>{"started", "best-so-far"}));
  const SolveProgress::Snapshot s = progress->snapshot(false);
  EXPECT_TRUE(s.stop_requested);
  EXPECT_TRUE(s.stopped_early);
}

// improved(120) after 100 changes nothing; only 90 lowers the best, so improvements counts 100 and
// 90 and gives 2.
TEST(SolveProgress, TheBestLengthOnlyFallsAndAProvenBoundOutranksAnEstimate) {
  SolveProgress progress;
  progress.improved(100);
  progress.improved(120);  // a later run's first tours
  progress.improved(90, std::vector<int>{1, 0, 2});
  const struct {
    double value;
    bool proven;
    double expected;
    bool expected_proven;
  } bounds[] = {
      {80, false, 80, false},  // the first estimate
      {85, false, 85, false},  // a better estimate
      {70, true, 70, true},    // a proof replaces any estimate
      {88, false, 70, true},   // an estimate never replaces a proof
      {75, true, 75, true},    // a better proof
      {72, true, 75, true},
  };
  // The rows run in order on the same progress, so each expected bound depends on the earlier
  // rows: 88 unproven after the proven 70 leaves 70, and 72 proven after the proven 75 leaves 75,
  // as a proven bound only rises.
  for (const auto& b : bounds) {
    progress.bound(b.value, b.proven);
    const auto s = progress.snapshot(true);
    EXPECT_EQ(s.lower_bound, b.expected) << b.value;
    EXPECT_EQ(s.lower_bound_proven, b.expected_proven) << b.value;
  }
  const auto s = progress.snapshot(true);
  EXPECT_EQ(s.best_length, 90.0);
  EXPECT_EQ(s.improvements, 2u);
  // best_tour comes from the only call that passed a tour, the one with length 90.
  EXPECT_EQ(s.best_tour, (std::vector<int>{1, 0, 2}));
}

TEST(SolveProgress, AQueuedSolveKnowsItsPlaceUntilItRuns) {
  SolverSlots slots(1);
  auto held = slots.acquire();
  auto first = std::make_shared<SolveProgress>();
  auto second = std::make_shared<SolveProgress>();
  std::optional<SolverSlots::Slot> a, b;
  // await_turn fills the optional when the slot is granted and returns only then, so joining the
  // thread means its slot is held.
  std::thread t1([&] { SolveControl{&slots, {}, first}.await_turn(a); });
  ASSERT_TRUE(eventually([&] { return first->snapshot(false).queue_place == 1; }));
  std::thread t2([&] { SolveControl{&slots, {}, second}.await_turn(b); });
  ASSERT_TRUE(eventually([&] { return second->snapshot(false).queue_place == 2; }));
  EXPECT_EQ(second->snapshot(false).state, SolveProgress::State::QUEUED);
  held.reset();
  t1.join();
  EXPECT_EQ(first->snapshot(false).state, SolveProgress::State::RUNNING);
  // Once t1 takes the freed slot, the second waiter's place falls from 2 to 1 while it is still
  // queued.
  ASSERT_TRUE(eventually([&] { return second->snapshot(false).queue_place == 1; })) << "moved up";
  a.reset();
  t2.join();
  EXPECT_EQ(second->snapshot(false).state, SolveProgress::State::RUNNING);
}

TEST(RunProcess, NothingStartsForAClientThatLeftWhileQueued) {
  SolverSlots slots(1);
  auto held = slots.acquire();
  std::atomic<bool> gone{false};
  std::thread leave([&] {
    std::this_thread::sleep_for(300ms);
    gone = true;
  });
  ProcessOptions options;
  options.argv = {"/bin/true"};
  ProcessRun run = run_process(options, 10.0, 5.0, SolveControl{&slots, [&] { return gone.load(); }, nullptr});
  leave.join();
  EXPECT_FALSE(run.started);
  EXPECT_TRUE(run.abandoned);
  // The client leaves after 300 ms while the only slot is held, so /bin/true never starts, and the
  // abandoned waiter is taken out of the queue.
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace circuva
