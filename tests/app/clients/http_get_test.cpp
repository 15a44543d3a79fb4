// http_get against a cpp-httplib server on loopback: answers, redirects, the body limit and
// the failures its callers tell apart. The same test runs on every platform (on Windows it
// drives WinHTTP).
#include "app/clients/http_get.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/loopback_listener.hpp"

namespace circuva::app {
namespace {

using namespace std::chrono_literals;

// 6 MiB that no off-by-one chunk boundary leaves unchanged.
std::string large_body() {
  // The extra 7 bytes make the size odd, so it is no multiple of any power-of-two buffer size.
  std::string out(6 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

// Records every request and answers it according to its path.
class TestServer {
 public:
  struct Received {
    std::string target;
    std::string user_agent;
    std::string extra;  // X-Circuva-Test
  };

  TestServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    listener_ = std::make_unique<test::LoopbackListener>(server_, "http_get test server");
  }
  // Sets stopping_ and wakes a stalled /stall handler before stopping the listener, so the
  // shutdown does not wait out the 5 s stall.
  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    listener_->stop();
  }

  std::string origin() const { return listener_->base_url(); }
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // The request is recorded before any stall, so received() also sees requests that never get an
  // answer.
  void answer(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({req.target, req.get_header_value("User-Agent"), req.get_header_value("X-Circuva-Test")});
    }
    if (req.path == "/large") {
      res.set_content(large_body(), "text/plain");
    } else if (req.path == "/chunked") {
      // offset is the number of bytes already sent. Pieces of 'x', 'y' and 'z' go out at offsets
      // 0, 5000 and 10000, and the stream ends at 15000.
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset < 3 * 5000) {
          const std::string piece(5000, static_cast<char>('x' + offset / 5000));
          sink.write(piece.data(), piece.size());
        } else {
          sink.done();
        }
        return true;
      });
    } else if (req.path == "/moved") {
      res.set_redirect("/landed?from=moved", 302);
    } else if (req.path == "/stall") {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits up to 5 s or until the destructor sets stopping_. The client's shorter read time-out
      // ends the request first.
      stop_cv_.wait_for(lock, 5s, [this] { return stopping_; });
      res.set_content("late", "text/plain");
    } else if (req.path == "/missing") {
      res.status = 404;
      res.set_content("{\"message\":\"no such thing\"}", "application/json");
    } else {
      // Echoes the raw target, so tests see exactly what the client sent.
      res.set_content("target " + req.target, "text/plain");
    }
  }

  httplib::Server server_;
  std::unique_ptr<test::LoopbackListener> listener_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Received> received_;
};

// Generous 10 s limits keep slow machines from failing. Tests about time-outs set their own.
HttpGetRequest request_for(const std::string& origin, const std::string& target) {
  HttpGetRequest request;
  request.origin = origin;
  request.target = target;
  request.connect_timeout = 10s;
  request.read_timeout = 10s;
  return request;
}

TEST(HttpGet, AnswersComeBackWithTheirStatusAndWholeBody) {
  TestServer server;
  const std::string large = large_body();
  struct Case {
    const char* name;
    std::string target;
    bool follow_redirects;
    std::size_t max_body_bytes;
    HttpGetFailure failure;
    int status;
    std::string body;
  };
  // The limit is exact: the large body at exactly its size passes and one byte less fails. The
  // 15000-byte chunked answer exceeds 12000 without any length given in advance.
  const std::vector<Case> cases = {
      {"plain", "/plain?a=1&b=two", true, HTTP_GET_MAX_BODY_BYTES, HttpGetFailure::NONE, 200,
       "target /plain?a=1&b=two"},
      // Sent as it is: no escaping of "," ";" added, none of "%20" undone or doubled.
      {"literal path", "/table/v1/driving/13.388,52.517;13.397,52.529?annotations=distance,duration&q=a%20b%2Cc", true,
       HTTP_GET_MAX_BODY_BYTES, HttpGetFailure::NONE, 200,
       "target /table/v1/driving/13.388,52.517;13.397,52.529?annotations=distance,duration&q=a%20b%2Cc"},
      {"large", "/large", true, HTTP_GET_MAX_BODY_BYTES, HttpGetFailure::NONE, 200, large},
      {"large at its limit", "/large", true, large.size(), HttpGetFailure::NONE, 200, large},
      {"large beyond its limit", "/large", true, large.size() - 1, HttpGetFailure::BODY_TOO_LARGE, 0, ""},
      {"chunked", "/chunked", true, HTTP_GET_MAX_BODY_BYTES, HttpGetFailure::NONE, 200,
       std::string(5000, 'x') + std::string(5000, 'y') + std::string(5000, 'z')},
      {"chunked beyond its limit", "/chunked", true, 12000, HttpGetFailure::BODY_TOO_LARGE, 0, ""},
      {"error status", "/missing", true, HTTP_GET_MAX_BODY_BYTES, HttpGetFailure::NONE, 404,
       "{\"message\":\"no such thing\"}"},
      {"redirect followed", "/moved", true, HTTP_GET_MAX_BODY_BYTES, HttpGetFailure::NONE, 200,
       "target /landed?from=moved"},
      {"redirect not followed", "/moved", false, HTTP_GET_MAX_BODY_BYTES, HttpGetFailure::NONE, 302, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpGetRequest request = request_for(server.origin(), c.target);
    request.follow_redirects = c.follow_redirects;
    request.max_body_bytes = c.max_body_bytes;
    // A body over the limit is reported as a failure rather than as an HTTP status.
    const HttpGetResult result = http_get(request);
    EXPECT_EQ(result.failure, c.failure) << result.detail;
    if (c.failure == HttpGetFailure::NONE) {
      EXPECT_EQ(result.status, c.status);
      EXPECT_TRUE(result.body == c.body) << result.body.size() << " bytes";
    } else {
      // The detail names the limit that was exceeded, and the partial body is discarded.
      EXPECT_EQ(result.detail, "answer larger than " + std::to_string(c.max_body_bytes) + " bytes");
      EXPECT_TRUE(result.body.empty());
    }
  }
}

TEST(HttpGet, HeadersReachTheServer) {
  TestServer server;
  HttpGetRequest request = request_for(server.origin(), "/plain");
  // The non-ASCII header value must arrive byte for byte.
  request.headers = {{"User-Agent", "Veranto_Circuva/3.0"}, {"X-Circuva-Test", "zwei Wörter"}};
  ASSERT_EQ(http_get(request).status, 200);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].user_agent, "Veranto_Circuva/3.0");
  EXPECT_EQ(received[0].extra, "zwei Wörter");
}

TEST(HttpGet, AStallingServerIsAReadFailureAfterTheReadTimeOut) {
  TestServer server;
  HttpGetRequest request = request_for(server.origin(), "/stall");
  request.read_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const HttpGetResult result = http_get(request);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.failure, HttpGetFailure::READ) << result.detail;
  EXPECT_FALSE(result.detail.empty());
  // The lower bound shows the read time-out was honoured. The upper bound shows the client did not
  // wait out the server's 5 s stall.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpGet, AClosedPortIsAConnectionFailure) {
  std::string origin;
  {
    // The server is destroyed at the end of this block, so its port is closed when the request is
    // made.
    TestServer closed;
    origin = closed.origin();
  }
  const HttpGetResult result = http_get(request_for(origin, "/plain"));
  EXPECT_EQ(result.failure, HttpGetFailure::CONNECTION) << result.detail;
  EXPECT_FALSE(result.detail.empty());
  EXPECT_EQ(result.status, 0);
}

TEST(HttpGet, OnlyHttpAndHttpsAreSpoken) {
  // An unsupported scheme throws instead of returning a failure result.
  EXPECT_THROW(http_get(request_for("ftp://127.0.0.1:21", "/")), std::invalid_argument);
  // A plain server asked for TLS: the handshake fails, the address itself is usable.
  TestServer server;
  // Same host and port, but the https scheme.
  HttpGetRequest request =
      request_for("https://127.0.0.1:" + server.origin().substr(server.origin().rfind(':') + 1), "/plain");
  request.connect_timeout = 3s;
  request.read_timeout = 3s;
  const HttpGetResult result = http_get(request);
  EXPECT_NE(result.failure, HttpGetFailure::NONE);
  // The failure must come from the connection or the TLS handshake, not from parsing the address.
  EXPECT_NE(result.failure, HttpGetFailure::INVALID_ADDRESS) << result.detail;
}

}  // namespace
}  // namespace circuva::app
