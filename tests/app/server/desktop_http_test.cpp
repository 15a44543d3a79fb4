// The desktop lifecycle routes and request hooks over real HTTP.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/server/desktop_main.hpp"
#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;

// Each call is checked through ok, which requires status 200 and exactly {"status":"success"}.
// Empty, malformed and non-object bodies therefore succeed instead of being refused.
TEST(DesktopRoutes, PageOpenHeartbeatAndClose) {
  TestServer server;
  auto& lc = *server.ctx().lifecycle;
  auto ok = [&](const std::string& path, const std::string& body, const std::string& type = "application/json") {
    auto res = server.post(path, body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path << " " << body;
    EXPECT_EQ(json_body(res), json({{"status", "success"}}));
  };
  ok("/api/desktop/page-open", R"({"pageId": "A"})");
  // The camelCase key pageId names the page here; the close below uses page_id for the same page.
  EXPECT_EQ(lc.snapshot().open_page_ids, (std::set<std::string>{"A"}));
  // no id, a malformed body, a body that is no object: "desktop-page"
  ok("/api/desktop/page-open", "");
  ok("/api/desktop/page-open", "{not json");
  ok("/api/desktop/page-open", "[1]");
  // The fallback id is a single set entry, so three opens without an id add only "desktop-page".
  EXPECT_EQ(lc.snapshot().open_page_ids, (std::set<std::string>{"A", "desktop-page"}));
  ok("/api/desktop/page-close", R"({"page_id": "A"})");
  // An empty text/plain body also maps to "desktop-page", so this closes the last open page and
  // sets the deadline.
  ok("/api/desktop/page-close", "", "text/plain");
  auto snap = lc.snapshot();
  EXPECT_TRUE(snap.open_page_ids.empty());
  ASSERT_TRUE(snap.deadline);
  // The deadline should lie about 30 s past the lifecycle's clock, with 5 s allowed for the time
  // the requests take.
  EXPECT_NEAR(*snap.deadline - lc.now(), 30.0, 5.0);
  // the probe's heartbeat {} changes nothing; a heartbeat from A right after its close neither
  ok("/api/desktop/heartbeat", "{}");
  ok("/api/desktop/heartbeat", R"({"page_id": "A"})");
  EXPECT_TRUE(lc.snapshot().open_page_ids.empty());
  // The deadline must keep its exact value, not merely stay set.
  EXPECT_EQ(lc.snapshot().deadline, snap.deadline);
  // B was never closed, so its heartbeat registers it as open and cancels the deadline.
  ok("/api/desktop/heartbeat", R"({"page_id": "B"})");
  EXPECT_EQ(lc.snapshot().open_page_ids, (std::set<std::string>{"B"}));
  EXPECT_FALSE(lc.snapshot().deadline);
  EXPECT_FALSE(server.ctx().shutdown_event.is_set());
}

TEST(DesktopRoutes, RequestsInFlightAreCountedAndAlwaysCountedDown) {
  // A route that holds its request until the test releases it.
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false;
  TestServer::Options options;
  // The route is added before the server starts, so it passes through the same request hooks as
  // the real routes.
  options.before_start = [&](app::AppContext&, httplib::Server& s) {
    s.Post("/test/hold", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cv.notify_all();
      // The handler blocks inside the request, so its activity count stays up until the test sets
      // release.
      cv.wait(lock, [&] { return release; });
      res.set_content("{}", "application/json");
    });
  };
  TestServer server(options);
  auto& lc = *server.ctx().lifecycle;

  // The post runs on its own thread because it returns only once the held handler finishes.
  auto held = std::async(std::launch::async, [&] { return server.post_json("/test/hold", json::object()); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The wait is bounded, so a handler that never runs fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_EQ(lc.snapshot().active_request_count, 1);
  // the last page closes while the request runs: not due until it has finished
  server.post_json("/api/desktop/page-close", {{"page_id", "A"}});
  // now + 1000 lies far past any grace period, so only the request in flight can keep shutdown
  // from being due.
  EXPECT_FALSE(lc.check_shutdown_due(lc.now() + 1000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // answers of every kind leave the count where it was
  server.get("/");
  server.get("/no/such/path");
  server.get("/static/css/styles.css");
  server.get("/static/../x");
  server.post("/add_point", "x", "text/plain");
  server.post_json("/add_point", {{"x", "bad"}, {"y", 1}});
  server.get("/", {{"Host", "evil.example:1"}});
  server.post_json("/clear_all", json::object(), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(lc.snapshot().active_request_count, 0);
  // The count is 0 and page-close set a deadline, so shutdown is now due.
  EXPECT_TRUE(lc.check_shutdown_due(lc.now() + 1000));
}

TEST(DesktopRoutes, ShutdownSetsTheEventAndStopsTheServer) {
  TestServer server;
  auto res = server.post("/shutdown", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json_body(res), json({{"status", "success"}, {"message", "Server shutting down..."}}));
  EXPECT_TRUE(server.ctx().shutdown_event.is_set());
  // the server stops serving shortly after the answer
  bool stopped = false;
  // The loop polls up to 100 times, with a 1 s client time-out and 50 ms pauses; a failed GET
  // means the server has stopped.
  for (int i = 0; i < 100 && !stopped; ++i) {
    auto client = server.client(1.0);
    stopped = !client->Get("/__debug/ui");
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stopped);
}

TEST(DesktopRoutes, CrossSiteShutdownIsRefused) {
  TestServer server;
  auto res = server.post("/shutdown", "", "text/plain", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(server.ctx().shutdown_event.is_set());
  // The Host names a foreign name with the right port; it is refused like the foreign Origin.
  auto rebinding =
      server.post("/shutdown", "", "text/plain", {{"Host", "evil.example:" + std::to_string(server.port())}});
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);
  EXPECT_FALSE(server.ctx().shutdown_event.is_set());
  // After both refusals the server still answers.
  EXPECT_EQ(server.get("/__debug/ui")->status, 200);
}

TEST(DesktopClient, ProbeFindsAServingPlannerOnly) {
  TestServer server;
  EXPECT_TRUE(app::probe_running_server(server.ctx().config.server, 1.5));
  EXPECT_FALSE(server.ctx().lifecycle->snapshot().active_request_count);  // the probe is no activity

  // Nothing listens on a free port, so the probe finds no server.
  app::ServerAddress nobody{"", "127.0.0.1", find_free_port(), ""};
  EXPECT_FALSE(app::probe_running_server(nobody, 1.5));

  // something else answers there with a client error: not a planner
  httplib::Server other;
  app::ServerRunner runner(other);
  // Port 0 lets the system choose a free port, and bind returns that port.
  int port = runner.bind("127.0.0.1", 0, nullptr);
  ASSERT_GT(port, 0);
  runner.start();
  EXPECT_FALSE(app::probe_running_server(app::ServerAddress{"", "127.0.0.1", port, ""}, 1.5));
}

TEST(DesktopClient, InterruptShutdownRequestReachesTheShutdownRoute) {
  TestServer server;
  // The request reaches /shutdown and sets the event; with no server at the address it returns
  // false.
  EXPECT_TRUE(app::request_server_shutdown(server.ctx().config.server));
  EXPECT_TRUE(server.ctx().shutdown_event.is_set());
  app::ServerAddress nobody{"", "127.0.0.1", find_free_port(), ""};
  EXPECT_FALSE(app::request_server_shutdown(nobody));
}

}  // namespace
}  // namespace circuva::test
