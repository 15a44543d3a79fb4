// Hostile request bodies through the real server: each is refused with a client error, and
// the server goes on serving with the user's points intact.
#include <gtest/gtest.h>
#ifndef _WIN32  // (on Windows httplib.h brings in the socket API)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace circuva::test {
namespace {
using nlohmann::json;

// The byte limit matches the 1 MiB that the test sets through the environment.
constexpr std::size_t LIMIT = 1024 * 1024;  // TSP_DESKTOP_MAX_BODY_MB=1 below

// nested(2, true) gives {"a":{"a":1}} and nested(2, false) gives [[1]], with depth equal to
// levels.
std::string nested(std::size_t levels, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

struct RawAnswer {
  // text holds every byte received; status comes from its status line.
  int status = 0;  // 0: no answer
  std::string text;
};

// Sends raw bytes (optionally closing our sending side) and reads the answer until the server
// closes or goes quiet. Sending may fail part-way: the server may refuse before reading all.
#ifdef _WIN32
using Socket = SOCKET;
const Socket NO_SOCKET = INVALID_SOCKET;
constexpr int SEND_FLAGS = 0;  // no SIGPIPE to avoid
constexpr int SHUT_SENDING = SD_SEND;
void close_socket(Socket s) { ::closesocket(s); }
// 5 s time-outs on sending and receiving keep a silent server from hanging the test.
void set_timeouts(Socket s) {
  const DWORD milliseconds = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
// MSG_NOSIGNAL turns a send to a connection the server has closed into an error return instead of
// a SIGPIPE that would end the process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_SENDING = SHUT_WR;
void close_socket(Socket s) { ::close(s); }
// The same 5 s bounds as on Windows, given as a timeval.
void set_timeouts(Socket s) {
  timeval timeout{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}
#endif

// Returns status 0 when the socket or connect fails or when the answer does not begin with an
// HTTP/1.1 status line.
RawAnswer raw_exchange(int port, const std::string& bytes, bool close_sending_side) {
  RawAnswer out;
  Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == NO_SOCKET) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  set_timeouts(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Bytes are sent in pieces of at most 1 MiB, which fit the int count that send takes.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
      const auto n = ::send(fd, bytes.data() + sent, chunk, SEND_FLAGS);
      // Sending stops at the first failure, since the server may have answered and closed; any
      // answer is still read below.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The half-close tells the server that no more bytes will come while leaving the reading side
    // open.
    if (close_sending_side) ::shutdown(fd, SHUT_SENDING);
    char buffer[4096];
    // Reading goes on until the server closes, an error occurs or the receive time-out ends it.
    for (int n; (n = static_cast<int>(::recv(fd, buffer, sizeof buffer, 0))) > 0;)
      out.text.append(buffer, static_cast<std::size_t>(n));
    // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 413 ..." yields 413 from offset 9.
    if (out.text.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(out.text.substr(9, 3));
  }
  close_socket(fd);
  return out;
}

std::string post_head(const TestServer& server, const std::string& path, const std::string& extra_headers) {
  // Each extra header must end in CRLF; the blank line ends the head, and callers append the body.
  return "POST " + path + " HTTP/1.1\r\nHost: " + server.host_header() + "\r\n" + extra_headers + "\r\n";
}

struct BodyCase {
  const char* name;
  const char* path;
  std::string content_type;
  std::string body;
  int status;
  const char* message;  // part of the JSON error message; nullptr: not checked
};

TEST(HostileBodies, AreRefusedAndTheServerKeepsServingItsPoints) {
  TestServer::Options options;
  options.env = {{"TSP_DESKTOP_MAX_BODY_MB", "1"}};
  TestServer server(options);
  // The two points added first let every case check that the stored data survives.
  ASSERT_EQ(server.post_json("/add_point", {{"x", 1}, {"y", 2}})->status, 200);
  ASSERT_EQ(server.post_json("/add_point", {{"x", 3}, {"y", 4}})->status, 200);

  const std::string json_type = "application/json";
  const std::string deep_limit = "JSON nesting deeper than 256 levels";
  const std::string three_points = R"([{"x": 0, "y": 0}, {"x": 3, "y": 4}, {"x": 6, "y": 1}])";
  // Nesting past 256 levels, even unclosed, is refused before deep parsing. 1e999 and a 401-digit
  // integer cannot be decoded as numbers. Non-JSON types get 415.
  const std::vector<BodyCase> cases = {
      {"deep objects", "/calculate_route", json_type, nested(100000, true), 400, deep_limit.c_str()},
      {"deep arrays", "/calculate_route", json_type, nested(100000, false), 400, deep_limit.c_str()},
      {"deep points", "/calculate_route", json_type, R"({"points": )" + nested(5000, false) + "}", 400,
       deep_limit.c_str()},
      {"deep add", "/add_point", json_type, nested(100000, true), 400, deep_limit.c_str()},
      {"deep delete", "/delete_point", json_type, nested(100000, true), 400, deep_limit.c_str()},
      {"unterminated deep", "/calculate_route", json_type, std::string(500000, '{'), 400, deep_limit.c_str()},
      {"long string", "/calculate_route", json_type,
       R"({"method": ")" + std::string(900000, 'x') + R"(", "points": )" + three_points + "}", 400, nullptr},
      {"long key", "/add_point", json_type, R"({")" + std::string(900000, 'k') + R"(": 1})", 400, "Invalid data"},
      {"huge number", "/calculate_route", json_type,
       R"({"points": [{"x": 1e999, "y": 0}, {"x": 1, "y": 1}, {"x": 2, "y": 3}]})", 400,
       "failed to decode JSON object"},
      {"huge integer", "/add_point", json_type, R"({"x": 1)" + std::string(400, '0') + R"(, "y": 1})", 400,
       "failed to decode JSON object"},
      {"invalid UTF-8", "/calculate_route", json_type, "{\"method\": \"\xff\xfe\xc3\", \"points\": []}", 400,
       "failed to decode JSON object"},
      {"truncated JSON", "/calculate_route", json_type, R"({"points": [{"x": 1, "y": )", 400,
       "failed to decode JSON object"},
      {"text/plain", "/calculate_route", "text/plain", three_points, 415, nullptr},
      {"form", "/add_point", "application/x-www-form-urlencoded", "x=1&y=2", 415, nullptr},
      {"no content type", "/delete_point", "", R"({"x": 1, "y": 2})", 415, nullptr},
  };

  // Expects exactly the two points plus (9, 9) with z 0. It then deletes (9, 9) within a tolerance
  // of 0.1, so each case starts from the same two points.
  auto expect_points_intact = [&](const std::string& after) {
    auto res = server.post_json("/add_point", {{"x", 9}, {"y", 9}});
    ASSERT_TRUE(res) << "no answer after " << after;
    ASSERT_EQ(res->status, 200) << after;
    EXPECT_EQ(json_body(res).at("points"), json::parse("[[1.0,2.0,0.0],[3.0,4.0,0.0],[9.0,9.0,0.0]]")) << after;
    ASSERT_EQ(server.post_json("/delete_point", {{"x", 9}, {"y", 9}, {"tolerance", 0.1}})->status, 200) << after;
  };

  for (const auto& c : cases) {
    // A 60 s client time-out leaves room for the large bodies.
    auto client = server.client(60);
    auto res = c.content_type.empty() ? client->Post(c.path, c.body, "") : client->Post(c.path, c.body, c.content_type);
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body.substr(0, 300);
    if (c.message) {
      // Where a message is given, the refusal must be JSON with status "error" and contain that
      // text.
      ASSERT_NE(res->get_header_value("Content-Type").find("application/json"), std::string::npos) << c.name;
      const json answer = json::parse(res->body);
      EXPECT_EQ(answer.value("status", ""), "error") << c.name;
      EXPECT_NE(answer.value("message", "").find(c.message), std::string::npos) << c.name << ": " << res->body;
    }
    expect_points_intact(c.name);
  }

  // Bodies over the limit (a client library gives up writing once the server refuses and
  // closes) and framing that a client library would not produce.
  struct RawCase {
    const char* name;
    std::string bytes;
    bool close_sending_side;
    int status;
    const char* message;  // part of the answer; nullptr: not checked
  };
  // The wrapper makes this body a few bytes larger than LIMIT.
  const std::string over_limit_body = R"({"method": ")" + std::string(LIMIT, 'x') + R"("})";
  // Three chunks of half the limit total 1.5 times the limit, with the size line in hex. The
  // expected answer is 411, asking for a declared length.
  const std::string chunk_of_limit = [] {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", LIMIT / 2);
    return std::string(size) + std::string(LIMIT / 2, ' ') + "\r\n";
  }();
  // A client library would not send these: bodies past the limit, one byte over on the bulk route,
  // a huge declared length with only "{", chunked framing, and a short body followed by a
  // half-close.
  const std::vector<RawCase> raw_cases = {
      {"over the limit",
       post_head(
           server, "/calculate_route",
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(over_limit_body.size()) + "\r\n") +
           over_limit_body,
       false, 413, "Payload Too Large: the request body is larger than the limit of 1 MiB"},
      {"over the limit, bulk",
       post_head(server, "/bulk_add_points",
                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(LIMIT + 1) + "\r\n") +
           std::string(LIMIT + 1, ' '),
       false, 413, "limit of 1 MiB"},
      {"declared far beyond the limit",
       post_head(server, "/calculate_route", "Content-Type: application/json\r\nContent-Length: 99999999999\r\n") + "{",
       false, 413, "limit of 1 MiB"},
      {"chunked",
       post_head(server, "/calculate_route", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
           chunk_of_limit + chunk_of_limit + chunk_of_limit + "0\r\n\r\n",
       false, 411, "Length Required"},
      // The client ends its side before the declared length: the framework drops the
      // connection without an answer, at once rather than after the read time-out.
      {"body shorter than declared",
       post_head(server, "/calculate_route", "Content-Type: application/json\r\nContent-Length: 100\r\n") +
           R"({"points": [)",
       true, 0, nullptr},
  };
  for (const auto& c : raw_cases) {
    // Each exchange must end within 4 s, less than the 5 s socket time-outs, so refusals come at
    // once rather than after a stall.
    const auto started = std::chrono::steady_clock::now();
    const RawAnswer answer = raw_exchange(server.port(), c.bytes, c.close_sending_side);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.text.substr(0, 300);
    if (c.message) {
      EXPECT_NE(answer.text.find(c.message), std::string::npos) << c.name << ": " << answer.text;
    }
    // Even after raw framing errors the server keeps its points and answers normal requests.
    expect_points_intact(c.name);
  }
}

}  // namespace
}  // namespace circuva::test
