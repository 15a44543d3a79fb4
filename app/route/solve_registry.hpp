// Solves a client named with a "request_id", so that it can watch them while they run and stop
// them: GET /api/solve/<id> answers the progress, POST /api/solve/<id>/stop asks the solver for
// its best tour so far. A finished solve stays readable for a while after its answer.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/solve_control.hpp"

namespace circuva::app {

// 8 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_request_id(std::string_view id);
inline constexpr const char* INVALID_REQUEST_ID =
    "Invalid parameter value: request_id must be 8 to 64 characters of A-Z, a-z, 0-9, _ and -";

class SolveRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a finished solve stays readable.
  static constexpr std::chrono::seconds KEEP_FINISHED{120};

  explicit SolveRegistry(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Enters a solve under `id`; false while a solve of that id is still running (a finished one
  // is replaced).
  bool start(const std::string& id, const std::string& method, std::shared_ptr<SolveProgress> progress);
  void finish(const std::string& id);

  struct Entry {
    std::string method;
    std::shared_ptr<SolveProgress> progress;
  };
  std::optional<Entry> find(const std::string& id);

 private:
  struct Kept {
    Entry entry;
    std::optional<Clock::time_point> finished_at;
  };
  void forget_old_locked();

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> solves_;
};

// The progress answer: {"request_id", "state", "method", "elapsed_seconds", "best_length",
// "lower_bound", "gap_percent", "improvements"} (lengths in the unit of the answer, null while
// unknown), with "queue_place" once a queued solve has its place, and "best_tour" when asked for.
nlohmann::ordered_json progress_answer(const std::string& id, const SolveRegistry::Entry& entry, bool with_tour);

// GET /api/solve/<id> (?tour=1 adds the best tour) and POST /api/solve/<id>/stop.
void register_solve_progress_routes(httplib::Server& server, SolveRegistry& registry);

}  // namespace circuva::app
