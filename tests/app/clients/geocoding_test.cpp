// Geocoding: the client and the endpoint against the Nominatim stand-in, and the spacing
// of lookups to the public service, checked with a clock of our own.
#include "app/clients/geocoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/support/nominatim_standin.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using app::GeocodeFailure;
using app::GeocodeMatch;
using app::GeocodeNoMatch;
using app::NominatimClient;
using app::NominatimConfig;
using app::RequestSpacer;
using app::SpacingClock;

// Time moves only when someone sleeps (or the test moves it); every sleep is recorded.
class FakeClock final : public SpacingClock {
 public:
  // Guarded by the mutex because the spacer may read the time from several test threads at once.
  TimePoint now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Time never moves backwards here: a wait for a turn already past leaves now unchanged. Every
  // call is still recorded, so the tests can count how many lookups waited for their turn.
  void sleep_until(TimePoint when) override {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::max(now_, when);
    sleeps_.push_back(when);
  }
  // Returns a copy, so callers can read it while other threads keep sleeping.
  std::vector<TimePoint> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  // Stands for idle time between lookups and records no sleep.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }

 private:
  std::mutex mutex_;
  // Starts at the clock's epoch, so tests can compare against TimePoint{} plus an offset.
  TimePoint now_{};
  std::vector<TimePoint> sleeps_;
};

// Sorted starts are at least `interval` apart.
void expect_spaced(std::vector<SpacingClock::TimePoint> starts, std::chrono::milliseconds interval) {
  // Threads record their starts in any order. After sorting, checking neighbours bounds every
  // pair. With fewer than two starts nothing is checked.
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], interval) << "start " << i;
  }
}

// The spacer defaults to null, which is what make_geolocator gives services that are not the
// public one.
std::unique_ptr<NominatimClient> client_for(const NominatimStandin& standin, std::chrono::milliseconds timeout = 2s,
                                            std::shared_ptr<RequestSpacer> spacer = nullptr) {
  NominatimConfig config;
  config.base_url = standin.base_url();
  config.timeout = timeout;
  config.spacer = std::move(spacer);
  return std::make_unique<NominatimClient>(config);
}

TEST(RequestSpacer, StartsAreASecondApartAcrossThreads) {
  auto clock = std::make_shared<FakeClock>();
  RequestSpacer spacer(1000ms, clock);
  const auto origin = clock->now();
  // The first turn is due at once, at the fake clock's origin.
  EXPECT_EQ(spacer.wait_turn(), origin);
  // The second turn is due 1 s after the first. The fake sleep moves now to origin + 1 s.
  EXPECT_EQ(spacer.wait_turn(), origin + 1s);
  clock->advance(5s);  // a long quiet time: the next one starts at once
  // Now is origin + 1 s + 5 s = origin + 6 s, later than the due origin + 2 s, so the turn takes
  // the current time.
  EXPECT_EQ(spacer.wait_turn(), origin + 6s);

  // Eight threads race for turns. Each must still come at least 1 s after the previous one, so the
  // earliest is no sooner than origin + 7 s.
  std::vector<SpacingClock::TimePoint> starts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    threads.emplace_back([&, i] { starts[i] = spacer.wait_turn(); });
  }
  for (auto& t : threads) t.join();
  expect_spaced(starts, 1000ms);
  EXPECT_GE(*std::min_element(starts.begin(), starts.end()), origin + 7s);
}

TEST(RequestSpacer, RealSleepsKeepTheInterval) {
  // Uses the real steady clock: the second and third turns each wait 150 ms, so at least 300 ms
  // pass.
  RequestSpacer spacer(150ms, app::steady_spacing_clock());
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) spacer.wait_turn();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST(Geolocator, PublicServiceIsSpacedProcessWideAndOwnServicesAreNot) {
  // No URL, a blank one, or the public host with other letter case and a trailing slash all lead
  // to the same process-wide spacer, compared here by pointer.
  auto public_one = app::make_geolocator(std::nullopt);
  EXPECT_EQ(public_one->config().base_url, "https://nominatim.openstreetmap.org");
  EXPECT_EQ(public_one->config().user_agent, "Veranto_Circuva/3.0");
  EXPECT_EQ(public_one->config().timeout, 10s);
  EXPECT_EQ(public_one->config().spacer, app::public_nominatim_spacer());
  EXPECT_EQ(app::make_geolocator("  ")->config().spacer, app::public_nominatim_spacer());
  EXPECT_EQ(app::make_geolocator("https://NOMINATIM.openstreetmap.org/")->config().spacer,
            app::public_nominatim_spacer());

  // Surrounding spaces and the trailing slash are trimmed, and an own service gets no spacer.
  auto own = app::make_geolocator(" http://127.0.0.1:8088/nominatim/ ");
  EXPECT_EQ(own->config().base_url, "http://127.0.0.1:8088/nominatim");
  EXPECT_EQ(own->config().spacer, nullptr);
  // Host names that merely contain the public host name, and other hosts, do not count as the
  // public service.
  for (const char* url : {"http://nominatim.example.org", "https://nominatim.openstreetmap.org.example.com",
                          "http://localhost:8080/search"}) {
    EXPECT_FALSE(app::is_public_nominatim(url)) << url;
  }
}

TEST(NominatimClient, OutcomesOfALookup) {
  NominatimStandin standin;
  standin.add_place("Marienplatz 1, München & Co", 48.1372, 11.5756);
  standin.fail_with_status("broken", 503);
  standin.answer_slowly("slow", 3000ms);
  // The short limit only for the slow place: a loaded machine may take longer than that
  // to answer the others.
  auto client = client_for(standin, 10s);
  // Shares the standin, but with a 300 ms limit that the 3 s slow answer must exceed.
  auto impatient = client_for(standin, 300ms);

  // The query's non-ASCII letter and '&' must reach the service unchanged, as the recorded request
  // below shows.
  auto found = client->geocode("Marienplatz 1, München & Co");
  ASSERT_TRUE(std::holds_alternative<GeocodeMatch>(found));
  EXPECT_DOUBLE_EQ(std::get<GeocodeMatch>(found).lat, 48.1372);
  EXPECT_DOUBLE_EQ(std::get<GeocodeMatch>(found).lon, 11.5756);
  // An unknown address is a no-match result, not a failure.
  EXPECT_TRUE(std::holds_alternative<GeocodeNoMatch>(client->geocode("Nowhere")));
  auto broken = client->geocode("broken");
  ASSERT_TRUE(std::holds_alternative<GeocodeFailure>(broken));
  // An HTTP error status becomes a failure whose text carries the status.
  EXPECT_EQ(std::get<GeocodeFailure>(broken).text, "the geocoding service answered HTTP status 503");

  const auto before = std::chrono::steady_clock::now();
  auto slow = impatient->geocode("slow");
  // 2.5 s is well under the standin's 3 s delay, so the client gave up on its own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  ASSERT_TRUE(std::holds_alternative<GeocodeFailure>(slow));
  // The 300 ms limit appears in the text as seconds, 0.3 s.
  EXPECT_EQ(std::get<GeocodeFailure>(slow).text, "no answer from the geocoding service within 0.3 s");

  const auto requests = standin.requests();
  // Found, Nowhere, broken and slow make four requests. The refused client below never reaches the
  // standin.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].query, "Marienplatz 1, München & Co");
  EXPECT_EQ(requests[0].user_agent, "Veranto_Circuva/3.0");

  NominatimConfig nowhere;
  // A free port has nothing listening on it, so the connection is refused.
  nowhere.base_url = "http://127.0.0.1:" + std::to_string(find_free_port());
  auto refused = NominatimClient(nowhere).geocode("x");
  ASSERT_TRUE(std::holds_alternative<GeocodeFailure>(refused));
  EXPECT_EQ(std::get<GeocodeFailure>(refused).text, "could not connect to the geocoding service");
}

TEST(GeocodeAddresses, LookupsToThePublicServiceStartASecondApart) {
  NominatimStandin standin;
  standin.add_place("a", 1, 2);
  auto clock = std::make_shared<FakeClock>();
  // One spacer is shared by the client and, through it, by both threads, as the process-wide
  // public spacer would be.
  auto spacer = std::make_shared<RequestSpacer>(1000ms, clock);
  auto client = client_for(standin, 2s, spacer);
  // Two requests at once share the process's spacing.
  json first;
  json second;
  // With a 0 ms last argument, every sleep on the fake clock comes from the spacer.
  std::thread other([&] { second = app::geocode_addresses({"a", "b", "a"}, *client, 0ms); });
  first = app::geocode_addresses({"b", "a"}, *client, 0ms);
  other.join();
  // Each address gets its own result, duplicates included. The repeated "a" is looked up again, so
  // 2 + 3 = 5 requests.
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 3u);
  ASSERT_EQ(standin.requests().size(), 5u);
  // Every lookup waited for its turn: five starts, none closer than 1 s to another.
  const auto starts = clock->sleeps();
  ASSERT_EQ(starts.size(), 5u);
  expect_spaced(starts, 1000ms);
  // Five starts 1 s apart from the epoch fall at 0, 1, 2, 3 and 4 s. The first sleep is for a time
  // already reached and moves nothing.
  EXPECT_EQ(clock->now(), SpacingClock::TimePoint{} + 4s);
}

class GeocodeHttp : public ::testing::Test {
 protected:
  // The standin and server are built once for the whole suite and shared by its tests.
  // TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    standin_ = new NominatimStandin();
    standin_->add_place("Marienplatz 1, München", 48.1372, 11.5756);
    standin_->add_place("Karlsplatz", 48.139, 11.566);
    // An empty address is a real entry the standin answers. The test of entries expects it to be
    // looked up like any other.
    standin_->add_place("", 0.5, 0.25);
    standin_->add_place("42", 4.2, 2.4);
    standin_->answer_slowly("slow street", 3000ms);
    TestServer::Options options;
    // The trailing slash is trimmed, as for own services in the geolocator test.
    options.env["TSP_NOMINATIM_URL"] = standin_->base_url() + "/";
    // The service's time-out, shortened so that the slow answer costs little time.
    options.before_start = [](app::AppContext& ctx, httplib::Server&) {
      NominatimConfig config = ctx.geolocator->config();
      config.timeout = 400ms;
      ctx.geolocator = std::make_unique<NominatimClient>(config);
    };
    server_ = new TestServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete standin_;
  }
  static NominatimStandin* standin_;
  static TestServer* server_;
};
NominatimStandin* GeocodeHttp::standin_ = nullptr;
TestServer* GeocodeHttp::server_ = nullptr;

TEST_F(GeocodeHttp, ServiceTimeOutOnlyAffectsItsAddress) {
  const auto before = std::chrono::steady_clock::now();
  auto res = server_->post_json("/geocode", {{"addresses", {"Marienplatz 1, München", "slow street", "Karlsplatz"}}});
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json expected = {
      {"status", "success"},
      {"results",
       {{{"address", "Marienplatz 1, München"}, {"lat", 48.1372}, {"lon", 11.5756}, {"status", "ok"}},
        {{"address", "slow street"},
         {"lat", nullptr},
         {"lon", nullptr},
         {"status", "error"},
         {"message", "Geocoding service error: no answer from the geocoding service within 0.4 s"}},
        {{"address", "Karlsplatz"}, {"lat", 48.139}, {"lon", 11.566}, {"status", "ok"}}}}};
  // Only the slow address gets an error entry, with the 0.4 s limit in its text. Its neighbours
  // still succeed.
  EXPECT_EQ(json_body(res), expected);
  // Three pauses of 0.1 s, the one after the last address included.
  EXPECT_GE(took, 700ms);
}

TEST_F(GeocodeHttp, EveryEntryGetsItsResultInOrder) {
  // The number 42 is echoed as a number in its result and is still found as a place.
  auto res = server_->post_json("/geocode", {{"addresses", {"Atlantis", "", "Karlsplatz", 42}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json results = json_body(res)["results"];
  ASSERT_EQ(results.size(), 4u);
  // A lookup without a match becomes an error entry with null coordinates, not a refusal of the
  // whole request.
  EXPECT_EQ(results[0], (json{{"address", "Atlantis"},
                              {"lat", nullptr},
                              {"lon", nullptr},
                              {"status", "error"},
                              {"message", "Address not found"}}));
  EXPECT_EQ(results[1], (json{{"address", ""}, {"lat", 0.5}, {"lon", 0.25}, {"status", "ok"}}));
  EXPECT_EQ(results[2]["status"], "ok");
  EXPECT_EQ(results[3], (json{{"address", 42}, {"lat", 4.2}, {"lon", 2.4}, {"status", "ok"}}));

  // An empty list is a success with an empty result list.
  auto empty = server_->post_json("/geocode", {{"addresses", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(json_body(empty), (json{{"status", "success"}, {"results", json::array()}}));
}

TEST_F(GeocodeHttp, MalformedRequestsAreRefused) {
  const std::string format = "Invalid data format. Expecting {\"addresses\": [\"addr1\", \"addr2\", ...]}";
  // An array held under another key, a string instead of an array, a top-level array and null are
  // all refused with 400 and the same message.
  for (const json& body :
       {json{{"addresses", "Karlsplatz"}}, json{{"address", {"Karlsplatz"}}}, json::array({"a"}), json(nullptr)}) {
    auto res = server_->post_json("/geocode", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body.dump();
    EXPECT_EQ(json_body(res), (json{{"status", "error"}, {"message", format}})) << body.dump();
  }
  // Unparseable JSON is not refused as a format error but answered with 500.
  auto broken = server_->post("/geocode", "{\"addresses\": [", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  // rfind with position 0 equal to 0 checks that the message starts with the prefix.
  EXPECT_EQ(json_body(broken)["message"].get<std::string>().rfind("Internal server error: ", 0), 0u);
}

}  // namespace
}  // namespace circuva::test
