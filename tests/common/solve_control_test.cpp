// Solver slots: at most `capacity` solves at once, the rest served in arrival order, and a
// waiter whose client has gone leaves the queue; a running child is stopped as soon as its
// client has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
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
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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
  EXPECT_TRUE(order.empty());
  // One slot stays taken, so the waiters pass through the other one by one.
  first.reset();
  for (auto& waiter : waiters) waiter.join();
  second.reset();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(slots.running(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(SolverSlots, AWaiterWhoseClientLeftDropsOutAndTheNextMovesUp) {
  SolverSlots slots(1);
  auto held = slots.acquire();
  std::atomic<bool> gone{false};
  bool abandoned_got_slot = true;
  std::thread abandoned([&] { abandoned_got_slot = slots.acquire([&] { return gone.load(); }).has_value(); });
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  std::atomic<bool> next_served{false};
  std::thread next([&] {
    auto slot = slots.acquire();
    next_served = true;
  });
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 2; }));

  gone = true;
  abandoned.join();
  EXPECT_FALSE(abandoned_got_slot);
  EXPECT_EQ(slots.waiting(), 1u);
  EXPECT_FALSE(next_served);  // the slot is still held

  held.reset();
  next.join();
  EXPECT_TRUE(next_served);
  EXPECT_EQ(slots.running(), 0u);
}

TEST(RunProcess, AChildWhoseClientLeftIsStoppedAtOnce) {
  std::atomic<bool> gone{false};
  SolverSlots slots(1);
  ProcessOptions options;
  options.argv = {"/bin/sleep", "30"};
  options.capture_output = true;
  std::thread leave([&] {
    std::this_thread::sleep_for(300ms);
    gone = true;
  });
  const auto started = std::chrono::steady_clock::now();
  ProcessRun run = run_process(options, 60.0, 5.0, SolveControl{&slots, [&] { return gone.load(); }});
  leave.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.abandoned);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.term_signal, std::optional<int>(SIGTERM));
  EXPECT_EQ(slots.running(), 0u);  // the slot went back with the child's end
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
  ProcessRun run = run_process(options, 10.0, 5.0, SolveControl{&slots, [&] { return gone.load(); }});
  leave.join();
  EXPECT_FALSE(run.started);
  EXPECT_TRUE(run.abandoned);
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace circuva
