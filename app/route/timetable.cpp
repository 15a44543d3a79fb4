/*
 * Reads a request's timetable keys and builds one timetable per route. read_timetable_request
 * decides whether a timetable is wanted and gives each unique point a service time. Leg times come
 * from air_travel_times or from a road duration table. route_timetable walks the route, summing
 * driving and service seconds, and clock_text writes each offset from the departure in the
 * departure's own form. Every unreadable value throws RouteRefusal with an "Invalid parameter
 * value:" message.
 */
#include "app/route/timetable.hpp"

#include <cmath>
#include <cstdio>
#include <regex>

#include "app/route/route_calculation.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;
// Used both as the upper bound for service times and to carry clock times past midnight into later
// days.
constexpr long long DAY = 24 * 3600;

[[noreturn]] void refuse(const std::string& what) { throw RouteRefusal("Invalid parameter value: " + what); }

Departure read_departure(const json& value) {
  // Groups 1 to 3 hold the optional date, 4 and 5 hours and minutes, 6 optional seconds. "08:00"
  // and "08:00:30" match; "8:00" does not, since two digits are required.
  static const std::regex FORM(R"(^(?:(\d{4})-(\d{2})-(\d{2})T)?(\d{2}):(\d{2})(?::(\d{2}))?$)");
  std::smatch m;
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (!value.is_string() || !std::regex_match(text, m, FORM)) {
    refuse("departure_time must be a time of day (HH:MM) or a local date and time (YYYY-MM-DDTHH:MM)");
  }
  Departure departure;
  const int hours = std::stoi(m[4]), minutes = std::stoi(m[5]), seconds = m[6].matched ? std::stoi(m[6]) : 0;
  // The pattern lets through "24:00" or "07:75"; this range check refuses them.
  if (hours > 23 || minutes > 59 || seconds > 59) refuse("departure_time is no time of day: " + text);
  departure.seconds_of_day = hours * 3600LL + minutes * 60LL + seconds;
  departure.with_seconds = m[6].matched;
  if (m[1].matched) {
    const std::chrono::year_month_day date{std::chrono::year(std::stoi(m[1])),
                                           std::chrono::month(static_cast<unsigned>(std::stoi(m[2]))),
                                           std::chrono::day(static_cast<unsigned>(std::stoi(m[3])))};
    // ok() refuses a month 13 or a day that its month lacks, such as February 30.
    if (!date.ok()) refuse("departure_time is no date: " + text);
    departure.date = date;
  }
  return departure;
}

// Seconds spent at a stop: a number of at least 0 and at most a day.
double read_service(const json& value, const std::string& name) {
  // Both bounds are inclusive: 0 and 86400 pass, while -1, 86401 or a string are refused.
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
      value.get<double>() > DAY) {
    refuse(name + " must be a number of seconds from 0 to 86400");
  }
  return value.get<double>();
}

}  // namespace

std::optional<TimetableRequest> read_timetable_request(const json& body, const std::vector<std::size_t>& origins) {
  const json* points = body.contains("points") && body["points"].is_array() ? &body["points"] : nullptr;
  // Yields the point's own key only when its posted entry exists and is an object; otherwise the
  // common value applies.
  auto own_service = [&](std::size_t posted) -> const json* {
    if (!points || posted >= points->size() || !(*points)[posted].is_object()) return nullptr;
    const auto it = (*points)[posted].find("service_seconds");
    return it == (*points)[posted].end() ? nullptr : &*it;
  };
  // Presence is enough, even with a null value, which the readers below then refuse.
  bool asked = body.contains("departure_time") || body.contains("service_seconds");
  for (std::size_t k = 0; k < origins.size() && !asked; ++k) asked = own_service(origins[k]) != nullptr;
  if (!asked) return std::nullopt;

  TimetableRequest request;
  if (body.contains("departure_time")) request.departure = read_departure(body["departure_time"]);
  // Without a common value, points lacking their own spend 0 s.
  const double common = body.contains("service_seconds") ? read_service(body["service_seconds"], "service_seconds") : 0;
  for (std::size_t k = 0; k < origins.size(); ++k) {
    const json* own = own_service(origins[k]);
    request.service_seconds.push_back(
        own ? read_service(*own, "service_seconds of point " + std::to_string(origins[k] + 1)) : common);
  }
  return request;
}

std::string clock_text(const Departure& departure, double seconds_after_departure) {
  // Times are shown to the second when the departure was, else to the nearest minute.
  const long long unit = departure.with_seconds ? 1 : 60;
  // Offsets are rounded to the unit shown. Example: departure 08:00 (28800 s) plus 89 s rounds to
  // one minute, giving 28860 s, which reads "08:01".
  const long long total = departure.seconds_of_day + std::llround(seconds_after_departure / unit) * unit;
  // Example: 90000 s gives days 1 and of_day 3600, so a time-only departure prints "01:00+1".
  const long long days = total / DAY, of_day = total % DAY;
  char clock[16];
  if (departure.with_seconds) {
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", of_day / 3600, of_day / 60 % 60, of_day % 60);
  } else {
    std::snprintf(clock, sizeof clock, "%02lld:%02lld", of_day / 3600, of_day / 60 % 60);
  }
  if (departure.date) {
    // Adding days through sys_days carries correctly into the next month or year.
    const std::chrono::year_month_day date{std::chrono::sys_days(*departure.date) + std::chrono::days(days)};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%s", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock);
    return text;
  }
  // A time of day past midnight says on which later day it is.
  return days > 0 ? std::string(clock) + "+" + std::to_string(days) : std::string(clock);
}

std::optional<TravelTime> air_travel_times(const json& body, const std::vector<std::vector<double>>& points) {
  // An absent or null speed means no air timetable; this is not an error.
  if (!body.is_object() || !body.contains("speed_kmh") || body["speed_kmh"].is_null()) return std::nullopt;
  const json& value = body["speed_kmh"];
  const double speed = value.is_number() ? value.get<double>() : 0.0;
  // A non-number becomes 0, so the same refusal covers it. NaN fails the comparison too; the
  // allowed range is above 0 up to 10000.
  if (!(speed > 0 && speed <= 10000)) refuse("speed_kmh must be a speed in km/h above 0, got " + value.dump());
  // The function keeps a reference to `points`, which must outlive it. Example: at 60 km/h each
  // unit costs 60 s, so a leg of length 3 takes 180 s.
  return [&points, seconds_per_unit = 3600.0 / speed](int from, int to) {
    const auto& a = points.at(static_cast<std::size_t>(from));
    const auto& b = points.at(static_cast<std::size_t>(to));
    double sum = 0;
    // Points of unequal dimension are compared on their shared coordinates only.
    for (std::size_t d = 0; d < a.size() && d < b.size(); ++d) sum += (a[d] - b[d]) * (a[d] - b[d]);
    return std::sqrt(sum) * seconds_per_unit;
  };
}

std::optional<AirTimetable> read_air_timetable(const json& body, const std::vector<std::size_t>& origins,
                                               const std::vector<std::vector<double>>& points) {
  // The timetable keys are read first, so a bad departure_time still throws when no speed is sent;
  // without a speed the result is empty.
  std::optional<TimetableRequest> timetable = read_timetable_request(body, origins);
  if (!timetable) return std::nullopt;
  std::optional<TravelTime> travel = air_travel_times(body, points);
  if (!travel) return std::nullopt;
  return AirTimetable{std::move(*timetable), std::move(*travel)};
}

OJson route_timetable(const TimetableRequest& request, const std::vector<int>& route,
                      const lkh::DistanceMatrix& durations, const std::vector<std::size_t>& origins,
                      long long vehicle_id, bool returns) {
  // at() throws std::out_of_range for an index outside the table.
  const TravelTime travel = [&durations](int from, int to) {
    return durations.at(static_cast<std::size_t>(from)).at(static_cast<std::size_t>(to));
  };
  return route_timetable(request, route, travel, origins, vehicle_id, returns);
}

OJson route_timetable(const TimetableRequest& request, const std::vector<int>& route, const TravelTime& travel,
                      const std::vector<std::size_t>& origins, long long vehicle_id, bool returns) {
  OJson stops = OJson::array();
  double now = 0, driving = 0, service = 0;
  auto entry = [&](int point, double arrival, double departure) {
    // Stops report the posted index, found through `origins`.
    OJson stop{{"index", origins.at(static_cast<std::size_t>(point))},
               {"arrival_seconds", arrival},
               {"departure_seconds", departure}};
    if (request.departure) {
      stop["arrival"] = clock_text(*request.departure, arrival);
      stop["departure"] = clock_text(*request.departure, departure);
    }
    stops.push_back(std::move(stop));
  };
  for (std::size_t k = 0; k < route.size(); ++k) {
    const int point = route[k];
    if (k > 0) {
      const double leg = travel(route[k - 1], point);
      driving += leg;
      now += leg;
    }
    // The start has no time spent at it: the tour leaves from there.
    const double stay = k == 0 ? 0 : request.service_seconds.at(static_cast<std::size_t>(point));
    entry(point, now, now + stay);
    now += stay;
    service += stay;
  }
  // The return adds a leg but no time spent, so arrival equals departure.
  if (returns && !route.empty()) {
    const double back = travel(route.back(), route.front());
    driving += back;
    now += back;
    entry(route.front(), now, now);
  }
  OJson timetable{{"vehicle_id", vehicle_id},
                  {"stops", std::move(stops)},
                  {"driving_seconds", driving},
                  {"service_seconds", service},
                  {"end_seconds", now}};
  // A clock text for the end exists only with a departure time.
  if (request.departure) timetable["end"] = clock_text(*request.departure, now);
  return timetable;
}

}  // namespace circuva::app
