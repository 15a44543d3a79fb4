/*
 * Keeps the desktop server running while a browser page of it is open. The route handlers turn
 * page-open, heartbeat and page-close posts into updates of the open ids, the recently closed ids
 * and the close deadline, all under one mutex. The request hooks count requests in flight under
 * the same mutex. The watchdog wakes each interval, applies the shutdown rule and sets the
 * ShutdownEvent the main flow waits on. POST /shutdown sets that event directly and also stops the
 * solvers and the server.
 */
#include "app/server/desktop_lifecycle.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include "app/server/config.hpp"
#include "app/server/json_http.hpp"
#include "common/text.hpp"

namespace circuva::app {

double monotonic_seconds() {
  using namespace std::chrono;
  // The steady clock's epoch is arbitrary, so only differences such as deadlines are meaningful.
  // Wall-clock changes do not move them.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ShutdownEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the mutex before notifying, so a waiter testing its predicate cannot
    // miss the change.
    set_ = true;
  }
  cv_.notify_all();
}

bool ShutdownEvent::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool ShutdownEvent::wait_for(double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  auto timeout = std::chrono::duration<double>(std::max(0.0, seconds));
  // The predicate covers spurious wake-ups. A negative wait is clamped to zero and just reports
  // the current state.
  cv_.wait_for(lock, timeout, [this] { return set_; });
  return set_;
}

bool _desktop_shutdown_is_due(double now, long active_request_count, std::size_t open_page_count,
                              std::optional<double> deadline) {
  if (active_request_count > 0) return false;
  // Without a deadline it is never due, so a server whose pages never posted a close keeps
  // running. Example: grace 30 and a close at t=100 give deadline 130, which is false at 129 and
  // true at 130 when no page is open and nothing is in flight.
  return open_page_count == 0 && deadline.has_value() && now >= *deadline;
}

bool _should_track_desktop_request_activity(std::string_view path) {
  if (path == "/api/desktop/heartbeat" || path == "/favicon.ico") return false;
  return path.rfind("/static/", 0) != 0;
}

std::string extract_desktop_page_id(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return "";
  // Only null, false and "" pass on to the next key. 0, [] and {} are kept and become "0", "[]"
  // and "{}".
  auto falsy = [](const nlohmann::json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
  };
  const nlohmann::json* value = nullptr;
  for (const char* key : {"page_id", "pageId"}) {
    auto it = body->find(key);
    if (it != body->end() && !falsy(*it)) {
      value = &*it;
      break;
    }
  }
  if (value == nullptr) return "";
  std::string text = value->is_string() ? value->get<std::string>() : value->dump();
  if (value->is_boolean()) text = "True";  // only true remains here; text as the page wrote it
  return std::string(trim(text));
}

// Grace 30 gives max(90, 90) = 90 seconds, and grace 100 gives 160.
double desktop_retention_seconds(double grace_seconds) { return std::max(grace_seconds + 60.0, 90.0); }

DesktopLifecycle::DesktopLifecycle(double grace_seconds, ShutdownEvent& shutdown_event, MonotonicClock clock)
    : grace_seconds_(grace_seconds),
      retention_seconds_(desktop_retention_seconds(grace_seconds)),
      shutdown_event_(shutdown_event),
      clock_(std::move(clock)) {}

void DesktopLifecycle::_cleanup_recently_closed_desktop_pages(double now) {
  for (auto it = _desktop_recently_closed_page_ids.begin(); it != _desktop_recently_closed_page_ids.end();) {
    // Each open, heartbeat and close runs this pruning, so expired ids leave only when some page
    // reports.
    if (now - it->second > retention_seconds_) {
      it = _desktop_recently_closed_page_ids.erase(it);
    } else {
      ++it;
    }
  }
}

void DesktopLifecycle::_register_desktop_page_open(const std::string& page_id) {
  std::lock_guard<std::mutex> lock(_desktop_heartbeat_lock);
  double now = clock_();
  if (!page_id.empty()) {
    _desktop_open_page_ids.insert(page_id);
    // An explicit open takes the id out of recently closed, so its later heartbeats count again.
    _desktop_recently_closed_page_ids.erase(page_id);
  }
  // Any open cancels a pending deadline, even one posted with an empty id.
  _desktop_page_close_deadline.reset();
  _cleanup_recently_closed_desktop_pages(now);
}

void DesktopLifecycle::_mark_desktop_heartbeat(const std::string& page_id) {
  std::lock_guard<std::mutex> lock(_desktop_heartbeat_lock);
  double now = clock_();
  // A heartbeat from a recently closed id is ignored, so a late heartbeat after a close cannot
  // revive the page and cancel the deadline. After retention expires the same id counts again.
  if (!page_id.empty() && _desktop_recently_closed_page_ids.count(page_id) == 0) {
    _desktop_open_page_ids.insert(page_id);
    _desktop_page_close_deadline.reset();
  }
  _cleanup_recently_closed_desktop_pages(now);
}

void DesktopLifecycle::_register_desktop_page_close(const std::string& page_id) {
  std::lock_guard<std::mutex> lock(_desktop_heartbeat_lock);
  double now = clock_();
  if (!page_id.empty()) {
    _desktop_open_page_ids.erase(page_id);
    _desktop_recently_closed_page_ids[page_id] = now;
  }
  // The deadline is set only when no page remains, and every such close pushes it to now + grace.
  // Closing one of two pages sets none.
  if (_desktop_open_page_ids.empty()) _desktop_page_close_deadline = now + grace_seconds_;
  _cleanup_recently_closed_desktop_pages(now);
}

void DesktopLifecycle::_begin_desktop_activity() {
  std::lock_guard<std::mutex> lock(_desktop_heartbeat_lock);
  ++_desktop_active_request_count;
}

void DesktopLifecycle::_end_desktop_activity() {
  std::lock_guard<std::mutex> lock(_desktop_heartbeat_lock);
  // Clamped at zero so an end without a matching begin cannot make the count negative.
  _desktop_active_request_count = std::max(0L, _desktop_active_request_count - 1);
}

bool DesktopLifecycle::check_shutdown_due(double now) {
  std::lock_guard<std::mutex> lock(_desktop_heartbeat_lock);
  bool due = _desktop_shutdown_is_due(now, _desktop_active_request_count, _desktop_open_page_ids.size(),
                                      _desktop_page_close_deadline);
  // Set under the lock, so no page open can slip in between decision and event.
  if (due) shutdown_event_.set();
  return due;
}

void DesktopLifecycle::_desktop_heartbeat_watchdog(double interval_seconds) {
  while (true) {
    // Returns at once when anyone else has set the event. Otherwise shutdown can lag the deadline
    // by up to one interval.
    if (shutdown_event_.wait_for(interval_seconds)) return;
    if (check_shutdown_due(clock_())) return;
  }
}

DesktopLifecycle::Snapshot DesktopLifecycle::snapshot() const {
  std::lock_guard<std::mutex> lock(_desktop_heartbeat_lock);
  return Snapshot{_desktop_open_page_ids, _desktop_recently_closed_page_ids, _desktop_page_close_deadline,
                  _desktop_active_request_count};
}

void track_desktop_request_activity_start(DesktopLifecycle& lifecycle, std::string_view path, bool& counted) {
  // Cleared first so the end hook decrements only when this start incremented.
  counted = false;
  if (_should_track_desktop_request_activity(path)) {
    counted = true;
    lifecycle._begin_desktop_activity();
  }
}

void track_desktop_request_activity_end(DesktopLifecycle& lifecycle, bool& counted) {
  if (!counted) return;
  counted = false;
  lifecycle._end_desktop_activity();
}

void register_desktop_routes(httplib::Server& server, const DesktopRoutesContext& ctx) {
  server.Post("/api/desktop/heartbeat", [ctx](const httplib::Request& req, httplib::Response& res) {
    // A heartbeat without an id changes nothing but the pruning, while open and close fall back to
    // DEFAULT_DESKTOP_PAGE_ID.
    ctx.lifecycle._mark_desktop_heartbeat(extract_desktop_page_id(try_read_json_body(req)));
    send_json(res, 200, {{"status", "success"}});
  });

  server.Post("/api/desktop/page-open", [ctx](const httplib::Request& req, httplib::Response& res) {
    std::string id = extract_desktop_page_id(try_read_json_body(req));
    ctx.lifecycle._register_desktop_page_open(id.empty() ? DEFAULT_DESKTOP_PAGE_ID : id);
    send_json(res, 200, {{"status", "success"}});
  });

  server.Post("/api/desktop/page-close", [ctx](const httplib::Request& req, httplib::Response& res) {
    std::string id = extract_desktop_page_id(try_read_json_body(req));
    ctx.lifecycle._register_desktop_page_close(id.empty() ? DEFAULT_DESKTOP_PAGE_ID : id);
    send_json(res, 200, {{"status", "success"}});
  });

  server.Post("/shutdown", [ctx](const httplib::Request&, httplib::Response& res) {
    // The event is set first so the watchdog and the main flow see the stop before the solvers and
    // server are told. Either callback may be empty and is then skipped.
    ctx.shutdown_event.set();
    if (ctx.cancel_solver_processes) ctx.cancel_solver_processes();
    if (ctx.request_server_stop) ctx.request_server_stop();
    send_json(res, 200, {{"status", "success"}, {"message", "Server shutting down..."}});
  });
}

}  // namespace circuva::app
