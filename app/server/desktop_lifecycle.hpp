#pragma once
// Desktop page lifecycle: the server lives as long as a browser page of it is open.
// Pages report open, heartbeat and close; requests in flight are counted; a watchdog
// sets the shutdown event once the last page has closed, the grace period has passed
// and nothing is in flight.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace circuva::app {

// Readings of a monotonic clock in fractional seconds.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

// Set at most once, never cleared; safe to set and wait on from any thread.
class ShutdownEvent {
 public:
  void set();
  bool is_set() const;
  // Waits until set or `seconds` have passed; returns whether it is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

inline constexpr const char* DEFAULT_DESKTOP_PAGE_ID = "desktop-page";
inline constexpr double DESKTOP_WATCHDOG_INTERVAL_SECONDS = 5.0;

// The shutdown rule: nothing in flight, no page open, a deadline set and reached.
bool _desktop_shutdown_is_due(double now, long active_request_count, std::size_t open_page_count,
                              std::optional<double> deadline);

// False for heartbeats, static files and the icon, which must not keep the server alive.
bool _should_track_desktop_request_activity(std::string_view path);

// Page id from a request body: `page_id`, else `pageId` (absent, null, empty or false
// passes on), as text without surrounding white space; "" when there is none.
std::string extract_desktop_page_id(const std::optional<nlohmann::json>& body);

// Retention of recently closed ids: max(grace + 60, 90) seconds.
double desktop_retention_seconds(double grace_seconds);

class DesktopLifecycle {
 public:
  struct Snapshot {
    std::set<std::string> open_page_ids;
    std::map<std::string, double> recently_closed_page_ids;
    std::optional<double> deadline;
    long active_request_count = 0;
  };

  DesktopLifecycle(double grace_seconds, ShutdownEvent& shutdown_event, MonotonicClock clock = monotonic_seconds);

  void _register_desktop_page_open(const std::string& page_id);
  void _mark_desktop_heartbeat(const std::string& page_id);
  void _register_desktop_page_close(const std::string& page_id);
  void _begin_desktop_activity();
  void _end_desktop_activity();

  // One watchdog check: evaluates the rule at `now` and, when due, sets the shutdown
  // event in the same hold of the lock. Returns whether it was due.
  bool check_shutdown_due(double now);

  // Runs the watchdog loop until the shutdown event is set (by it or anyone else).
  void _desktop_heartbeat_watchdog(double interval_seconds = DESKTOP_WATCHDOG_INTERVAL_SECONDS);

  Snapshot snapshot() const;
  double grace_seconds() const { return grace_seconds_; }
  double retention_seconds() const { return retention_seconds_; }
  double now() const { return clock_(); }

 private:
  // Caller holds _desktop_heartbeat_lock.
  void _cleanup_recently_closed_desktop_pages(double now);

  const double grace_seconds_;
  const double retention_seconds_;
  ShutdownEvent& shutdown_event_;
  MonotonicClock clock_;

  mutable std::mutex _desktop_heartbeat_lock;
  std::set<std::string> _desktop_open_page_ids;
  std::map<std::string, double> _desktop_recently_closed_page_ids;
  std::optional<double> _desktop_page_close_deadline;
  long _desktop_active_request_count = 0;
};

// The request hooks: called before and at the end of every request. `counted` carries
// the decision of the start hook to the end hook.
void track_desktop_request_activity_start(DesktopLifecycle& lifecycle, std::string_view path, bool& counted);
void track_desktop_request_activity_end(DesktopLifecycle& lifecycle, bool& counted);

// What the desktop routes use, bound by the composition root to the process's services.
// The members are read at each request, so what is set once the server runs (its stop)
// is seen.
struct DesktopRoutesContext {
  DesktopLifecycle& lifecycle;
  ShutdownEvent& shutdown_event;
  // Stops every running refined solver process.
  std::function<void()> cancel_solver_processes;
  // Stops the HTTP server from within a request; empty when none runs.
  const std::function<void()>& request_server_stop;
};

// POST /shutdown, /api/desktop/heartbeat, /api/desktop/page-open, /api/desktop/page-close.
void register_desktop_routes(httplib::Server& server, const DesktopRoutesContext& ctx);

}  // namespace circuva::app
