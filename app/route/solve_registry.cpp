/*
 * Keeps named solves in one map behind one mutex and serves their progress over HTTP. start enters
 * a solve and finish marks it done, stamping the time from the injected clock. start and find
 * first drop entries that finished more than KEEP_FINISHED ago, so expiry happens on access rather
 * than on a timer. The two routes look a solve up by the id in the path, then either answer a
 * progress snapshot as ordered JSON or ask the solver to stop.
 */
#include "app/route/solve_registry.hpp"

#include <algorithm>

#include "app/server/json_http.hpp"

namespace circuva::app {

using OJson = nlohmann::ordered_json;

// Length is checked before the characters, so a 7-character id fails at once; an id of the right
// length with a dot or a space fails the character test.
bool is_valid_request_id(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

bool SolveRegistry::start(const std::string& id, const std::string& method, std::shared_ptr<SolveProgress> progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  forget_old_locked();
  auto it = solves_.find(id);
  // Only a solve still running blocks the id; a finished entry, or one the sweep just erased, is
  // replaced by a fresh entry with no finish time.
  if (it != solves_.end() && !it->second.finished_at) return false;
  solves_[id] = Kept{{method, std::move(progress)}, std::nullopt};
  return true;
}

void SolveRegistry::finish(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = solves_.find(id);
  // An id never started, or already forgotten, is ignored.
  if (it == solves_.end()) return;
  it->second.entry.progress->done();
  // This stamp opens the KEEP_FINISHED window; a second finish call restarts it.
  it->second.finished_at = now_();
}

std::optional<SolveRegistry::Entry> SolveRegistry::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  forget_old_locked();
  auto it = solves_.find(id);
  if (it == solves_.end()) return std::nullopt;
  // The copied entry shares ownership of the progress, so it stays usable even if a later sweep
  // erases the map entry.
  return it->second.entry;
}

void SolveRegistry::forget_old_locked() {
  const auto now = now_();
  // Running solves never expire. With KEEP_FINISHED at 120 s, a solve finished at t = 0 is erased
  // by the first access after t = 120 s, strictly later.
  for (auto it = solves_.begin(); it != solves_.end();) {
    if (it->second.finished_at && now - *it->second.finished_at > KEEP_FINISHED)
      it = solves_.erase(it);
    else
      ++it;
  }
}

namespace {

const char* state_name(SolveProgress::State state) {
  switch (state) {
    case SolveProgress::State::QUEUED:
      return "queued";
    case SolveProgress::State::RUNNING:
      return "running";
    case SolveProgress::State::DONE:
      return "done";
  }
  // Reached only for a value outside the three named states.
  return "running";
}

OJson number_or_null(const std::optional<double>& value) { return value ? OJson(*value) : OJson(nullptr); }

// Keys in the order they were written.
void send_ordered(httplib::Response& res, int status, const OJson& body) {
  res.status = status;
  // The replace handler writes invalid UTF-8 as a replacement character instead of throwing;
  // ordered_json keeps keys in insertion order.
  res.set_content(body.dump(-1, ' ', false, OJson::error_handler_t::replace), "application/json");
}

void answer_unknown(httplib::Response& res, const std::string& id) {
  send_json_error(res, 404, "No solve with request_id " + id + " is known.");
}

}  // namespace

OJson progress_answer(const std::string& id, const SolveRegistry::Entry& entry, bool with_tour) {
  const SolveProgress::Snapshot s = entry.progress->snapshot(with_tour);
  std::optional<double> gap;
  // Example: best 110 and bound 100 give a gap of 10 percent. A missing or zero bound leaves the
  // gap null and avoids dividing by zero.
  if (s.best_length && s.lower_bound && *s.lower_bound > 0)
    gap = 100.0 * (*s.best_length - *s.lower_bound) / *s.lower_bound;
  OJson answer{{"request_id", id},
               {"state", state_name(s.state)},
               {"method", entry.method},
               {"elapsed_seconds", s.elapsed_seconds},
               {"best_length", number_or_null(s.best_length)},
               {"lower_bound", number_or_null(s.lower_bound)},
               {"gap_percent", number_or_null(gap)},
               {"improvements", s.improvements}};
  // A solve that has not yet joined the queue has no place to tell.
  if (s.state == SolveProgress::State::QUEUED && s.queue_place > 0) answer["queue_place"] = s.queue_place;
  if (s.lower_bound) answer["lower_bound_proven"] = s.lower_bound_proven;
  if (s.stop_requested) answer["stop_requested"] = true;
  // When asked for, the key is always present, null until a tour exists.
  if (with_tour) answer["best_tour"] = s.best_tour ? OJson(*s.best_tour) : OJson(nullptr);
  return answer;
}

void register_solve_progress_routes(httplib::Server& server, SolveRegistry& registry) {
  server.Get(R"(/api/solve/([^/]+))", [&registry](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const auto entry = registry.find(id);
    if (!entry) return answer_unknown(res, id);
    const std::string tour = req.get_param_value("tour");
    // Only "1" or "true" add the tour; any other value, or none, leaves it out.
    send_ordered(res, 200, progress_answer(id, *entry, tour == "1" || tour == "true"));
  });
  server.Post(R"(/api/solve/([^/]+)/stop)", [&registry](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    const auto entry = registry.find(id);
    if (!entry) return answer_unknown(res, id);
    // The answer says "stopping" at once; it does not wait for the solver to react.
    entry->progress->request_stop();
    send_ordered(res, 200, OJson{{"status", "success"}, {"request_id", id}, {"state", "stopping"}});
  });
}

}  // namespace circuva::app
