// The timetable of a road tour: departure forms, times past midnight and past a date, the time
// spent at stops, and the values refused.
#include <gtest/gtest.h>

#include "app/route/route_calculation.hpp"
#include "app/route/timetable.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;

TEST(Timetable, TimesKeepTheFormOfTheDeparture) {
  const struct {
    const char* departure;
    double after;
    const char* shown;
  } cases[] = {
      {"08:00", 0, "08:00"},
      {"08:00", 89.4, "08:01"},  // to the nearest minute
      {"08:00", 29.9, "08:00"},
      {"23:50", 1200, "00:10+1"},  // the next day
      {"00:00", 2 * 86400 + 60, "00:01+2"},
      {"08:00:30", 89.4, "08:01:59"},  // with seconds when the departure has them
      {"2026-12-31T23:30", 3600, "2027-01-01T00:30"},
      {"2028-02-28T23:00:00", 7200, "2028-02-29T01:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.departure);
    const auto request = read_timetable_request({{"departure_time", c.departure}}, {0});
    ASSERT_TRUE(request && request->departure);
    EXPECT_EQ(clock_text(*request->departure, c.after), c.shown);
  }
}

TEST(Timetable, OnlyAskedForAndValuesThatCannotBeReadAreRefused) {
  EXPECT_FALSE(read_timetable_request({{"points", {{{"lat", 1}, {"lon", 2}}}}}, {0}));
  ASSERT_TRUE(read_timetable_request({{"points", {{{"lat", 1}, {"lon", 2}, {"service_seconds", 60}}}}}, {0}));
  const struct {
    json body;
    const char* message;
  } refused[] = {
      {{{"departure_time", "8 am"}}, "departure_time must be a time of day (HH:MM) or a local date and time"},
      {{{"departure_time", 800}}, "departure_time must be a time of day (HH:MM) or a local date and time"},
      {{{"departure_time", "24:00"}}, "departure_time is no time of day: 24:00"},
      {{{"departure_time", "2026-02-30T08:00"}}, "departure_time is no date: 2026-02-30T08:00"},
      {{{"service_seconds", -1}}, "service_seconds must be a number of seconds from 0 to 86400"},
      {{{"service_seconds", "300"}}, "service_seconds must be a number of seconds from 0 to 86400"},
      {{{"points", {{{"lat", 1}, {"lon", 2}}, {{"lat", 3}, {"lon", 4}, {"service_seconds", true}}}}},
       "service_seconds of point 2 must be a number of seconds from 0 to 86400"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body.dump());
    try {
      read_timetable_request(r.body, {0, 1});
      ADD_FAILURE() << "not refused";
    } catch (const RouteRefusal& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("Invalid parameter value: ") + r.message, 0), 0u) << e.what();
    }
  }
}

TEST(Timetable, ArrivalsAddDrivingAndTheTimeSpentBeforeAndTheStartHasNone) {
  // Unique points 0..2 posted as 0, 2 and 3 (posted 1 repeated 0); one-way times.
  const lkh::DistanceMatrix durations = {{0, 100, 200}, {150, 0, 50}, {300, 60, 0}};
  const json body = {{"departure_time", "09:00"},
                     {"service_seconds", 120},
                     {"points",
                      {{{"lat", 0}, {"lon", 0}, {"service_seconds", 999}},
                       {{"lat", 0}, {"lon", 0}},
                       {{"lat", 1}, {"lon", 1}, {"service_seconds", 600}},
                       {{"lat", 2}, {"lon", 2}}}}};
  const auto request = read_timetable_request(body, {0, 2, 3});
  ASSERT_TRUE(request);
  const auto t = route_timetable(*request, {0, 2, 1}, durations, {0, 2, 3}, 1);
  // 0 -(200)-> 2, 120 s there -(60)-> 1, 600 s there -(150)-> back to 0.
  const std::vector<std::tuple<int, double, double, const char*>> expected = {
      {0, 0, 0, "09:00"}, {3, 200, 320, "09:03"}, {2, 380, 980, "09:06"}, {0, 1130, 1130, "09:19"}};
  ASSERT_EQ(t["stops"].size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& stop = t["stops"][k];
    EXPECT_EQ(stop["index"], std::get<0>(expected[k])) << k;
    EXPECT_DOUBLE_EQ(stop["arrival_seconds"].get<double>(), std::get<1>(expected[k])) << k;
    EXPECT_DOUBLE_EQ(stop["departure_seconds"].get<double>(), std::get<2>(expected[k])) << k;
    EXPECT_EQ(stop["arrival"], std::get<3>(expected[k])) << k;
  }
  EXPECT_DOUBLE_EQ(t["driving_seconds"].get<double>(), 410);
  EXPECT_DOUBLE_EQ(t["service_seconds"].get<double>(), 720);
  EXPECT_EQ(t["end"], "09:19");
  // Without a departure the times are seconds only.
  const auto relative = route_timetable(*read_timetable_request({{"service_seconds", 60}}, {0, 2, 3}), {0, 1, 2},
                                        durations, {0, 2, 3}, 2);
  EXPECT_FALSE(relative["stops"][1].contains("arrival"));
  EXPECT_FALSE(relative.contains("end"));
  EXPECT_EQ(relative["vehicle_id"], 2);
}

}  // namespace
}  // namespace circuva::app
