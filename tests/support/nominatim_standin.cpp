/*
 * Answers "search" requests from a table of plans keyed by query. The handler records every
 * request and copies the query's plan while holding the mutex, then releases it, so setup calls
 * from the test never wait on an answer in progress. A known query is answered as a place, as a
 * failure status, or after a delay; an unknown query gets an empty list. The destructor sets
 * stopping_ and wakes any delayed handler before the listener stops, so shutdown never waits out a
 * long delay.
 */
#include "tests/support/nominatim_standin.hpp"

#include <stdexcept>

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace circuva::test {

NominatimStandin::NominatimStandin() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string query = req.get_param_value("q");
    Plan plan;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The request is recorded before the parameters are checked, so requests that get a 400 also
      // appear in requests().
      requests_.push_back({query, req.get_header_value("User-Agent"), req.target, std::chrono::steady_clock::now()});
      if (auto it = plans_.find(query); it != plans_.end()) {
        plan = it->second;
        known = true;
      }
    }
    if (req.get_param_value("format") != "json" || req.get_param_value("limit") != "1") {
      res.status = 400;
      res.set_content("{\"error\": \"format=json and limit=1 expected\"}", "application/json");
      return;
    }
    if (known && plan.kind == Plan::Kind::SLOW) {
      std::unique_lock<std::mutex> lock(mutex_);
      // wait_for returns true only when stopping_ became true; the handler then returns at once.
      // After the full delay it goes on and answers as a place at latitude and longitude 0, since
      // a slow plan keeps those at zero.
      if (stop_cv_.wait_for(lock, plan.delay, [this] { return stopping_; })) return;
    }
    if (known && plan.kind == Plan::Kind::HTTP_STATUS) {
      res.status = plan.status;
      res.set_content("<html><body>Service unavailable</body></html>", "text/html");
      return;
    }
    nlohmann::json places = nlohmann::json::array();
    if (known) {
      // Nominatim writes coordinates as decimal strings.
      places.push_back({{"place_id", 1000},
                        {"lat", nlohmann::json(plan.lat).dump()},
                        {"lon", nlohmann::json(plan.lon).dump()},
                        {"display_name", query},
                        {"importance", 0.5}});
    }
    res.set_content(places.dump(), "application/json; charset=utf-8");
  });

  listener_ = std::make_unique<LoopbackListener>(*server_, "Nominatim stand-in");
}

NominatimStandin::~NominatimStandin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the flag under the mutex before notifying means a handler that is about to wait
    // still sees it. The listener is stopped afterwards, so its join does not block on a handler
    // that is still waiting.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  listener_->stop();
}

std::string NominatimStandin::base_url() const { return listener_->base_url(); }

void NominatimStandin::add_place(const std::string& query, double lat, double lon) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[query] = Plan{Plan::Kind::PLACE, lat, lon, 200, {}};
}

void NominatimStandin::fail_with_status(const std::string& query, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[query] = Plan{Plan::Kind::HTTP_STATUS, 0, 0, status, {}};
}

void NominatimStandin::answer_slowly(const std::string& query, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[query] = Plan{Plan::Kind::SLOW, 0, 0, 200, delay};
}

std::vector<NominatimStandin::Request> NominatimStandin::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace circuva::test
