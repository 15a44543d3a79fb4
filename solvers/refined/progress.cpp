/*
 * Reports new best tours and lower bounds as JSON lines and holds back bursts of improvements.
 * improvement() either prints at once or parks the newest best in pending_. The watcher thread,
 * flush(), lower_bound() and the destructor print a parked line. All of them work under mu_, which
 * guards best_, pending_, last_line_ and last_tour_.
 */
#include "solvers/refined/progress.hpp"

#include <nlohmann/json.hpp>

namespace circuva::refined {

using SteadyClock = std::chrono::steady_clock;

ProgressReporter::ProgressReporter(std::FILE* out, SteadyClock::time_point started, double units)
    : out_(out), started_(started), units_(units), watcher_([this] { watch(); }) {}

// closing_ is set and the parked line printed under the lock before the notify, so the watcher
// exits on waking and no line is lost at shutdown.
ProgressReporter::~ProgressReporter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    if (pending_) print_locked(*pending_);
    pending_.reset();
  }
  wake_.notify_all();
  watcher_.join();
}

double ProgressReporter::elapsed() const {
  return std::chrono::duration<double>(SteadyClock::now() - started_).count();
}

void ProgressReporter::improvement(const std::vector<int>& tour, int64_t cost) {
  std::lock_guard<std::mutex> lock(mu_);
  // Equal costs are dropped too; only a strictly shorter tour is reported.
  if (cost >= best_) return;
  best_ = cost;
  Pending p{static_cast<double>(cost) / units_, elapsed(), {}};
  // The tour is kept only when its line may carry it.
  if (p.elapsed - last_tour_ >= TOUR_SECONDS) p.tour = tour;
  // With THROTTLE_SECONDS 0.1, a best found at 2.00 s after a line at 1.95 s is parked. It is
  // printed with its own time of 2.00 s, unless a better tour replaces it first.
  if (p.elapsed - last_line_ >= THROTTLE_SECONDS) {
    pending_.reset();
    print_locked(p);
  } else {
    pending_ = std::move(p);
  }
}

void ProgressReporter::lower_bound(double value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) print_locked(*pending_);  // the lines stay in the order of their times
  pending_.reset();
  nlohmann::ordered_json line = {{"progress", "lower_bound"}, {"lower_bound", value}, {"elapsed_seconds", elapsed()}};
  std::fputs((line.dump() + "\n").c_str(), out_);
  std::fflush(out_);
}

void ProgressReporter::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) print_locked(*pending_);
  pending_.reset();
}

void ProgressReporter::print_locked(Pending& p) {
  nlohmann::ordered_json line = {{"progress", "improvement"}, {"cost", p.cost}, {"elapsed_seconds", p.elapsed}};
  if (!p.tour.empty()) {
    line["tour"] = p.tour;
    last_tour_ = p.elapsed;
  }
  std::fputs((line.dump() + "\n").c_str(), out_);
  std::fflush(out_);
  last_line_ = p.elapsed;
}

void ProgressReporter::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    // The timed wait lets the watcher check the parked line without any notify; only the
    // destructor notifies.
    wake_.wait_for(lock, std::chrono::duration<double>(THROTTLE_SECONDS));
    if (pending_ && elapsed() - last_line_ >= THROTTLE_SECONDS) {
      print_locked(*pending_);
      pending_.reset();
    }
  }
}

}  // namespace circuva::refined
