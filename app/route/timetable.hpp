// A road tour's timetable: when each stop is reached and left, from a departure time, the time
// spent at each stop and the road durations between stops. Plain values in and out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::app {

// When the tour leaves: a time of day ("08:00", "08:00:30") or a local date and time
// ("2026-12-18T08:00"); answers give their times in the same form.
struct Departure {
  std::optional<std::chrono::year_month_day> date;  // the date and time form
  long long seconds_of_day = 0;
  bool with_seconds = false;  // the departure was written with seconds: so are the answer's times
};

struct TimetableRequest {
  std::optional<Departure> departure;   // none: times are given as seconds since departure only
  std::vector<double> service_seconds;  // per unique point
};

// Reads "departure_time", "service_seconds" and the points' own "service_seconds" (`origins`:
// the posted index of each unique point). Nothing when none of them is sent. A value that
// cannot be read throws RouteRefusal naming it.
std::optional<TimetableRequest> read_timetable_request(const nlohmann::json& body,
                                                       const std::vector<std::size_t>& origins);

// The time from one unique point to another, in seconds.
using TravelTime = std::function<double(int from, int to)>;

// The travel times of an air problem between its unique points (two or three coordinates), the
// plane's unit taken as a kilometre, at the body's "speed_kmh"; nothing when it sends no speed.
// A speed that is no positive number (at most 10,000) throws RouteRefusal naming it.
std::optional<TravelTime> air_travel_times(const nlohmann::json& body, const std::vector<std::vector<double>>& points);

// An air timetable: when to leave, the time at the stops, and the travel times at the speed.
struct AirTimetable {
  TimetableRequest timetable;
  TravelTime travel;
};

// The timetable keys with "speed_kmh" (see both readers above); nothing unless both are sent.
std::optional<AirTimetable> read_air_timetable(const nlohmann::json& body, const std::vector<std::size_t>& origins,
                                               const std::vector<std::vector<double>>& points);

// A clock text of the departure's form for `seconds` after midnight of its day.
std::string clock_text(const Departure& departure, double seconds_after_departure);

// One route's timetable, {"vehicle_id", "stops", "driving_seconds", "service_seconds", "end_seconds"[, "end"]}:
// `route` holds unique point indices from the start (the depot), not repeated at the end;
// each stop is {"index" (posted), "arrival_seconds", "departure_seconds"[, "arrival", "departure"]},
// the first the start at 0 with no time spent there, the last the return to it (an open route,
// `returns` false, ends at its last stop).
nlohmann::ordered_json route_timetable(const TimetableRequest& request, const std::vector<int>& route,
                                       const TravelTime& travel, const std::vector<std::size_t>& origins,
                                       long long vehicle_id, bool returns = true);
// The same with the durations of a road table.
nlohmann::ordered_json route_timetable(const TimetableRequest& request, const std::vector<int>& route,
                                       const lkh::DistanceMatrix& durations, const std::vector<std::size_t>& origins,
                                       long long vehicle_id, bool returns = true);

}  // namespace circuva::app
