// The real planner program as a child process: interrupt, second start, shutdown route,
// end after the last page closed, and start-up failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;
using Env = std::map<std::string, std::string>;

// A BROWSER command that records each address it is asked to open.
struct BrowserRecorder {
  TempDir dir{"circuva-browser"};
  fs::path script = dir.path() / "browser.sh";
  fs::path log = dir.path() / "opened.txt";
  BrowserRecorder() { write_file(script, "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\n", true); }
  std::string opened() const { return fs::exists(log) ? read_file(log) : ""; }
  bool wait_opened(double seconds) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!opened().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

httplib::Result post_to(const PlannerProcess& p, const std::string& path, const std::string& body = "{}") {
  httplib::Client client("127.0.0.1", p.port());
  client.set_read_timeout(std::chrono::seconds(10));
  return client.Post(path, body, "application/json");
}

TEST(Program, InterruptEndsWithStatusZero) {
  BrowserRecorder browser;
  PlannerProcess planner({{"BROWSER", browser.script.string()}});
  ASSERT_TRUE(planner.started()) << planner.start_error();
  ASSERT_TRUE(planner.wait_until_serving(20)) << planner.take_stderr();
  // the browser timer opens the configured address about one second after start
  EXPECT_TRUE(browser.wait_opened(10));
  EXPECT_EQ(browser.opened(), planner.url() + "\n");

  planner.send_signal(SIGINT);
  auto status = planner.wait_exit(20);
  ASSERT_TRUE(status.has_value()) << "did not exit";
  EXPECT_EQ(*status, 0);
  std::string out = planner.take_stdout();
  EXPECT_NE(out.find("Shutting down the web server"), std::string::npos);
  EXPECT_EQ(out.find("Failed to connect"), std::string::npos);
}

TEST(Program, SecondStartOnlyOpensTheBrowserWhileTheFirstServes) {
  PlannerProcess first;
  ASSERT_TRUE(first.started()) << first.start_error();
  ASSERT_TRUE(first.wait_until_serving(20)) << first.take_stderr();
  // some state in the first instance, to show that the second does not replace it
  ASSERT_EQ(post_to(first, "/add_point", R"({"x": 1, "y": 2})")->status, 200);

  BrowserRecorder browser;
  PlannerProcess second({{"BROWSER", browser.script.string()}, {"TSP_DESKTOP_SERVER_URL", first.url() + "/"}});
  ASSERT_TRUE(second.started()) << second.start_error();
  auto status = second.wait_exit(20);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << second.take_stderr();
  // the opener runs detached, so it may finish after the second copy has exited
  EXPECT_TRUE(browser.wait_opened(10));
  EXPECT_EQ(browser.opened(), first.url() + "\n");

  // the first one still serves, with its points
  auto res = post_to(first, "/add_point", R"({"x": 3, "y": 4})");
  ASSERT_TRUE(res);
  EXPECT_EQ(json_body(res).at("points").size(), 2u);
  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait_exit(20), std::optional<int>(0));
}

TEST(Program, ShutdownRouteEndsTheProcessWithStatusZero) {
  PlannerProcess planner;
  ASSERT_TRUE(planner.wait_until_serving(20)) << planner.take_stderr();
  auto res = post_to(planner, "/shutdown", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(planner.wait_exit(20), std::optional<int>(0));
}

TEST(Program, EndsByItselfAfterTheLastPageClosed) {
  PlannerProcess planner(Env{{"TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS", "0.5"}});
  ASSERT_TRUE(planner.wait_until_serving(20)) << planner.take_stderr();
  ASSERT_EQ(post_to(planner, "/api/desktop/page-open", R"({"page_id": "A"})")->status, 200);
  auto closed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(post_to(planner, "/api/desktop/page-close", R"({"page_id": "A"})")->status, 200);
  auto status = planner.wait_exit(20);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // grace 0.5 s, then the next watchdog check (5 s) and the main flow's second
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(9));
}

TEST(Program, AddressInUseIsReportedWithNonZeroStatus) {
  // Another program holds the port (it accepts connections but never answers).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  PlannerProcess planner(Env{{"TSP_DESKTOP_SERVER_URL", "http://127.0.0.1:" + std::to_string(port)}});
  auto status = planner.wait_exit(20);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "kept waiting";
  EXPECT_NE(*status, 0);
  EXPECT_NE(planner.take_stderr().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST(Program, GracePeriodThatIsNoNumberStopsStartUp) {
  PlannerProcess planner(Env{{"TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS", "soon"}});
  auto status = planner.wait_exit(20);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(planner.take_stderr().find("TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS"), std::string::npos);
}

}  // namespace
}  // namespace circuva::test
