// One outbound GET to an outside service (the OSRM server, the geocoder), the same on every
// platform: WinHTTP on Windows (the system's TLS, certificate store and proxy settings),
// cpp-httplib everywhere else (http_get_httplib.cpp, http_get_winhttp.cpp).
//
// Each call has its own connection, closed when the answer has been read. A failure to get
// an answer comes back as a kind of ours and a short technical text; any HTTP status,
// errors included, is an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace circuva::app {

// The largest body read; a longer answer is a failure (BODY_TOO_LARGE). Far above what a
// road table of thousands of points takes, below what would exhaust a desktop's memory
// once parsed.
inline constexpr std::size_t HTTP_GET_MAX_BODY_BYTES = std::size_t{1} << 30;

// Why no answer came back.
enum class HttpGetFailure {
  NONE,
  INVALID_ADDRESS,     // no client can be made for the origin
  CONNECTION,          // refused, unreachable, name not resolved
  CONNECTION_TIMEOUT,  // no connection within the connect time-out
  READ,                // no answer within the read time-out, or one cut off or malformed
  WRITE,               // the request could not be sent
  TLS_CONNECTION,      // the TLS handshake failed
  TLS_VERIFICATION,    // the server's certificate was not accepted
  TLS_CERTIFICATES,    // the client's own certificates could not be loaded or were asked for
  BODY_TOO_LARGE,      // the body exceeds max_body_bytes
  OTHER,
};

struct HttpGetRequest {
  std::string origin;  // scheme://host[:port]; scheme http (default) or https
  std::string target;  // path and query, sent as they are (no escaping added)
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::microseconds connect_timeout{std::chrono::seconds(60)};
  std::chrono::microseconds read_timeout{std::chrono::seconds(60)};  // each wait for data; sending too
  bool follow_redirects = true;
  std::size_t max_body_bytes = HTTP_GET_MAX_BODY_BYTES;
};

struct HttpGetResult {
  HttpGetFailure failure = HttpGetFailure::NONE;
  int status = 0;      // the answer's status when failure is NONE
  std::string body;    // the answer's body when failure is NONE
  std::string detail;  // a failure's technical text ("Connection", "ERROR_WINHTTP_TIMEOUT", ...)
};

// The answer to GET `target` at `origin`. Throws std::invalid_argument for an origin whose
// scheme is neither http nor https, and std::out_of_range for a port number beyond int;
// every other problem is a failure of the result.
HttpGetResult http_get(const HttpGetRequest& request);

}  // namespace circuva::app
