/*
 * Tests the desktop lifecycle in pieces: the pure shutdown rule, which paths count as activity,
 * page ids read from request bodies, and the retention period. A DesktopLifecycle fixture then
 * runs on a clock the test sets by hand. Pages opening, closing and sending heartbeats keep a set
 * of open ids and of recently closed ids. The last close sets a deadline grace seconds ahead, and
 * check_shutdown_due sets the shared ShutdownEvent once the deadline passes with no request in
 * flight. The watchdog tests run on the real clock, in a thread that polls until the event is set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/server/desktop_lifecycle.hpp"

namespace circuva::app {
namespace {

TEST(ShutdownRule, DueOnlyWithNothingInFlightNoPageAndDeadlineReached) {
  struct Case {
    double now;
    long active;
    std::size_t open;
    std::optional<double> deadline;
    bool due;
  };
  // Each row breaks one condition at a time. Due needs no request in flight, no page open, a
  // deadline present and now at or past it; 100 against 100 is due, 99.9 is not.
  const Case cases[] = {
      {100, 0, 0, 100.0, true},          // at the deadline
      {101, 0, 0, 100.0, true},          // after it
      {99.9, 0, 0, 100.0, false},        // before it
      {101, 1, 0, 100.0, false},         // a request in flight
      {101, 0, 1, 100.0, false},         // a page open
      {101, 0, 0, std::nullopt, false},  // no page has closed yet
  };
  for (const auto& c : cases) {
    // The trace prints the inputs of the row that fails.
    SCOPED_TRACE(testing::Message() << c.now << " " << c.active << " " << c.open);
    EXPECT_EQ(_desktop_shutdown_is_due(c.now, c.active, c.open, c.deadline), c.due);
  }
}

TEST(ActivityTracking, HeartbeatsStaticFilesAndIconAreNotCounted) {
  // Anything under "/static/", the bare prefix included, is not counted, nor are the heartbeat and
  // favicon. "/staticx" shows the slash is required, and /help/a.png shows that images elsewhere
  // still count.
  const std::pair<const char*, bool> cases[] = {
      {"/api/desktop/heartbeat", false},
      {"/static/css/styles.css", false},
      {"/static/", false},
      {"/favicon.ico", false},
      {"/", true},
      {"/calculate_route", true},
      {"/api/desktop/page-close", true},
      {"/staticx", true},
      {"/help/a.png", true},
  };
  for (const auto& [path, tracked] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(_should_track_desktop_request_activity(path), tracked);
  }
}

TEST(PageId, TakenFromPageIdThenPageIdCamelCase) {
  using nlohmann::json;
  // page_id is tried first and skipped when empty, blank, null or false, falling back to pageId.
  // Whitespace is trimmed and numbers are turned into text. A missing or non-object body gives "".
  const std::pair<std::optional<json>, std::string> cases[] = {
      {std::nullopt, ""},
      {json::array({1, 2}), ""},
      {json("page"), ""},
      {json::object(), ""},
      {json{{"page_id", "A"}}, "A"},
      {json{{"page_id", "  A \n"}}, "A"},
      {json{{"pageId", "B"}}, "B"},
      {json{{"page_id", ""}, {"pageId", "B"}}, "B"},
      {json{{"page_id", nullptr}, {"pageId", "B"}}, "B"},
      {json{{"page_id", false}, {"pageId", "B"}}, "B"},
      {json{{"page_id", "A"}, {"pageId", "B"}}, "A"},
      {json{{"page_id", 42}}, "42"},
      {json{{"page_id", "   "}}, ""},
  };
  for (const auto& [body, id] : cases) {
    SCOPED_TRACE(body ? body->dump() : "<none>");
    EXPECT_EQ(extract_desktop_page_id(body), id);
  }
}

TEST(Retention, LargerOfGracePlusSixtyAndNinety) {
  // Retention is the larger of grace + 60 and 90: 30 gives 90, 10 gives max(70, 90) = 90, and 100
  // gives 160.
  EXPECT_DOUBLE_EQ(desktop_retention_seconds(30), 90);
  EXPECT_DOUBLE_EQ(desktop_retention_seconds(10), 90);
  EXPECT_DOUBLE_EQ(desktop_retention_seconds(100), 160);
}

// The lifecycle with a clock the test moves by hand.
class Lifecycle : public ::testing::Test {
 protected:
  double now_ = 1000.0;
  ShutdownEvent event_;
  // event_ is declared first so it exists when lc_ is built with it. The clock lambda reads now_
  // on each call, so the lifecycle sees the test's changes.
  DesktopLifecycle lc_{30.0, event_, [this] { return now_; }};
  DesktopLifecycle::Snapshot s() const { return lc_.snapshot(); }
};

TEST_F(Lifecycle, LastCloseSetsTheDeadlineAfterTheGracePeriod) {
  lc_._register_desktop_page_open("A");
  EXPECT_FALSE(s().deadline);
  now_ = 1010;
  lc_._register_desktop_page_close("A");
  ASSERT_TRUE(s().deadline);
  // The close at 1010 plus the grace of 30 gives a deadline of 1040.
  EXPECT_DOUBLE_EQ(*s().deadline, 1040);
  EXPECT_TRUE(s().open_page_ids.empty());
  EXPECT_FALSE(lc_.check_shutdown_due(1039.9));
  EXPECT_FALSE(event_.is_set());
  // At the deadline itself shutdown is due, and the check sets the event.
  EXPECT_TRUE(lc_.check_shutdown_due(1040));
  EXPECT_TRUE(event_.is_set());
}

TEST_F(Lifecycle, ReloadCloseThenOpenKeepsRunning) {
  lc_._register_desktop_page_open("A");
  lc_._register_desktop_page_close("A");
  // Reopening the id cancels the deadline and drops A from the recently closed set.
  lc_._register_desktop_page_open("A");
  EXPECT_FALSE(s().deadline);
  EXPECT_EQ(s().open_page_ids.count("A"), 1u);
  EXPECT_EQ(s().recently_closed_page_ids.count("A"), 0u);
  EXPECT_FALSE(lc_.check_shutdown_due(now_ + 1000));
}

// A closed at 1000 and the retention for a grace of 30 is 90, so heartbeats from A are ignored
// through 1090 and cannot keep a closed page alive.
TEST_F(Lifecycle, HeartbeatRightAfterCloseDoesNotReopenUntilRetentionPassed) {
  lc_._register_desktop_page_open("A");
  lc_._register_desktop_page_close("A");
  now_ += 5;
  lc_._mark_desktop_heartbeat("A");
  EXPECT_TRUE(s().open_page_ids.empty());
  EXPECT_TRUE(s().deadline);
  // exactly at the retention the id is still kept (only strictly older ones go)
  now_ = 1000 + 90;
  lc_._mark_desktop_heartbeat("A");
  EXPECT_TRUE(s().open_page_ids.empty());
  now_ = 1000 + 90.5;
  lc_._mark_desktop_heartbeat("A");  // cleans up first at its end, so this one still does nothing
  EXPECT_TRUE(s().recently_closed_page_ids.empty());
  lc_._mark_desktop_heartbeat("A");
  EXPECT_EQ(s().open_page_ids.count("A"), 1u);
  EXPECT_FALSE(s().deadline);
}

TEST_F(Lifecycle, EmptyHeartbeatChangesNothing) {
  lc_._register_desktop_page_open("A");
  lc_._register_desktop_page_close("A");
  auto before = s();
  lc_._mark_desktop_heartbeat("");
  EXPECT_EQ(s().deadline, before.deadline);
  EXPECT_EQ(s().open_page_ids, before.open_page_ids);
  EXPECT_EQ(s().active_request_count, 0);
}

// Closing A while B is open sets no deadline. B's close at 1005 gives 1035, and a close of C,
// which was never open, at 1020 moves it to 1050.
TEST_F(Lifecycle, DeadlineOnlyWhenTheLastOfSeveralPagesCloses) {
  lc_._register_desktop_page_open("A");
  lc_._register_desktop_page_open("B");
  lc_._register_desktop_page_close("A");
  EXPECT_FALSE(s().deadline);
  now_ = 1005;
  lc_._register_desktop_page_close("B");
  ASSERT_TRUE(s().deadline);
  EXPECT_DOUBLE_EQ(*s().deadline, 1035);
  now_ = 1020;  // a further close while none is open moves the deadline
  lc_._register_desktop_page_close("C");
  EXPECT_DOUBLE_EQ(*s().deadline, 1050);
}

TEST_F(Lifecycle, OpenWithoutIdClearsTheDeadlineAndRegistersNothing) {
  lc_._register_desktop_page_close("A");
  // An open without an id adds nothing to the set but still cancels the deadline.
  lc_._register_desktop_page_open("");
  EXPECT_FALSE(s().deadline);
  EXPECT_TRUE(s().open_page_ids.empty());
}

TEST_F(Lifecycle, RequestInFlightPostponesTheEnd) {
  lc_._register_desktop_page_close("A");
  lc_._begin_desktop_activity();
  EXPECT_FALSE(lc_.check_shutdown_due(now_ + 100));
  lc_._end_desktop_activity();
  // The count is clamped at zero, so an extra end cannot hide a later request in flight.
  lc_._end_desktop_activity();  // never below zero
  EXPECT_EQ(s().active_request_count, 0);
  EXPECT_TRUE(lc_.check_shutdown_due(now_ + 100));
}

TEST_F(Lifecycle, RequestHooksCountEachCountedRequestDownOnce) {
  bool counted = false;
  // The start hook sets counted only for a tracked path. The end hook counts down only when
  // counted is set, then clears it, so the second end does nothing.
  track_desktop_request_activity_start(lc_, "/calculate_route", counted);
  EXPECT_TRUE(counted);
  EXPECT_EQ(s().active_request_count, 1);
  track_desktop_request_activity_end(lc_, counted);
  track_desktop_request_activity_end(lc_, counted);
  EXPECT_EQ(s().active_request_count, 0);
  lc_._begin_desktop_activity();  // another request still in flight
  // A static path leaves counted false, so its end leaves the other request's count of 1 in place.
  track_desktop_request_activity_start(lc_, "/static/js/scripts.js", counted);
  EXPECT_FALSE(counted);
  track_desktop_request_activity_end(lc_, counted);
  EXPECT_EQ(s().active_request_count, 1);
}

TEST_F(Lifecycle, ConcurrentPageAndActivityOperationsStayConsistent) {
  std::vector<std::thread> threads;
  // 8 threads each run 500 balanced rounds on their own page id, so every count and set must
  // return to empty if the lifecycle is kept under one lock.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      std::string id = "page-" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        lc_._begin_desktop_activity();
        lc_._register_desktop_page_open(id);
        lc_._mark_desktop_heartbeat(id);
        lc_._register_desktop_page_close(id);
        lc_._end_desktop_activity();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto snap = s();
  EXPECT_EQ(snap.active_request_count, 0);
  EXPECT_TRUE(snap.open_page_ids.empty());
  EXPECT_TRUE(snap.deadline);  // the last operation of all was a close with no page left open
}

TEST(Watchdog, SetsTheEventOnceDueAndEnds) {
  ShutdownEvent event;
  // The grace is 0.05 s and the watchdog polls every 0.02 s. While A is open, 100 ms pass with no
  // event; after the close the deadline passes within about 50 ms.
  DesktopLifecycle lc(0.05, event);  // real monotonic clock
  lc._register_desktop_page_open("A");
  std::thread watchdog([&] { lc._desktop_heartbeat_watchdog(0.02); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(event.is_set());  // the page is open
  lc._register_desktop_page_close("A");
  // The wait is bounded at 5 s; the join then shows the watchdog returned after setting the event.
  EXPECT_TRUE(event.wait_for(5.0));
  watchdog.join();
}

TEST(Watchdog, EndsWhenTheEventIsSetElsewhere) {
  ShutdownEvent event;
  DesktopLifecycle lc(30, event);
  auto start = std::chrono::steady_clock::now();
  // The 10 s interval is far longer than the 5 s bound below, so only the event can end the wait
  // early.
  std::thread watchdog([&] { lc._desktop_heartbeat_watchdog(10.0); });
  event.set();
  watchdog.join();
  // woken by the event, not by the end of its 10 s interval
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace circuva::app
