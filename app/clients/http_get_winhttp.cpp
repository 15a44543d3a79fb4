// http_get on WinHTTP (Windows): the system's TLS, certificate store and proxy settings, so
// that the public HTTPS services work without a TLS library of our own.
#include "app/clients/http_get.hpp"
#include "common/utf16.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

namespace circuva::app {
namespace {

// Closes a WinHTTP handle (session, connection or request) when it goes out of scope.
class Handle {
 public:
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// Where in the exchange an error arose: it tells a connection time-out from a read time-out.
enum class Phase { SEND, RECEIVE };

const char* winhttp_error_name(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "ERROR_WINHTTP_TIMEOUT";
    case ERROR_WINHTTP_INVALID_URL:
      return "ERROR_WINHTTP_INVALID_URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "ERROR_WINHTTP_UNRECOGNIZED_SCHEME";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "ERROR_WINHTTP_NAME_NOT_RESOLVED";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "ERROR_WINHTTP_OPERATION_CANCELLED";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "ERROR_WINHTTP_CANNOT_CONNECT";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "ERROR_WINHTTP_CONNECTION_ERROR";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "ERROR_WINHTTP_SECURE_CERT_CN_INVALID";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "ERROR_WINHTTP_SECURE_INVALID_CA";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "ERROR_WINHTTP_SECURE_CERT_REV_FAILED";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "ERROR_WINHTTP_INVALID_SERVER_RESPONSE";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "ERROR_WINHTTP_REDIRECT_FAILED";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "ERROR_WINHTTP_SECURE_CHANNEL_ERROR";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "ERROR_WINHTTP_SECURE_INVALID_CERT";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "ERROR_WINHTTP_SECURE_CERT_REVOKED";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "ERROR_WINHTTP_SECURE_FAILURE";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW";
    case WSAECONNREFUSED:
      return "WSAECONNREFUSED";
    case WSAENETUNREACH:
      return "WSAENETUNREACH";
    case WSAEHOSTUNREACH:
      return "WSAEHOSTUNREACH";
    case WSAECONNRESET:
      return "WSAECONNRESET";
    case WSAECONNABORTED:
      return "WSAECONNABORTED";
    case WSAETIMEDOUT:
      return "WSAETIMEDOUT";
    default:
      return nullptr;
  }
}

// The kind of a WinHTTP error; some implementations (Wine's) pass the socket's own errors
// on, which count as their WinHTTP counterparts.
HttpGetFailure failure_of(DWORD code, Phase phase, bool secure) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return HttpGetFailure::CONNECTION;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      // Cut off while connecting: by the server, or by a TLS handshake it did not take.
      if (phase == Phase::RECEIVE) return HttpGetFailure::READ;
      return secure ? HttpGetFailure::TLS_CONNECTION : HttpGetFailure::CONNECTION;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return phase == Phase::SEND ? HttpGetFailure::CONNECTION_TIMEOUT : HttpGetFailure::READ;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return HttpGetFailure::READ;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return HttpGetFailure::TLS_VERIFICATION;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return HttpGetFailure::TLS_CONNECTION;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpGetFailure::TLS_CERTIFICATES;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HttpGetFailure::INVALID_ADDRESS;
    default:
      return HttpGetFailure::OTHER;
  }
}

HttpGetResult failed(HttpGetFailure failure, std::string detail) {
  HttpGetResult out;
  out.failure = failure;
  out.detail = std::move(detail);
  return out;
}

// The failure of the WinHTTP call that just returned FALSE (or a null handle).
HttpGetResult failed_call(Phase phase, bool secure) {
  const DWORD code = GetLastError();
  const char* name = winhttp_error_name(code);
  return failed(failure_of(code, phase, secure),
                name ? std::string(name) : "Windows error " + std::to_string(static_cast<unsigned long>(code)));
}

// A time-out as WinHTTP takes it: whole milliseconds, at least one (zero would mean none).
int milliseconds(std::chrono::microseconds timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, INT_MAX));
}

bool same_name(const std::string& a, const char* b) {
  return std::equal(a.begin(), a.end(), b, b + std::char_traits<char>::length(b),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

// A session with the system's proxy settings (Windows 8.1 and later), else with those of
// WinHTTP's own configuration (netsh winhttp).
HINTERNET open_session(const std::wstring& agent) {
  if (HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0)) {
    return session;
  }
  return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                     0);
}

}  // namespace

HttpGetResult http_get(const HttpGetRequest& request) {
  // The origin read as cpp-httplib reads it, so that both builds take the same addresses.
  static const std::regex ORIGIN(R"((?:([a-z]+):\/\/)?(?:\[([\d:]+)\]|([^:/?#]+))(?::(\d+))?)");
  std::smatch parts;
  if (!std::regex_match(request.origin, parts, ORIGIN)) {
    return failed(HttpGetFailure::INVALID_ADDRESS, "no client for " + request.origin);
  }
  const std::string scheme = parts[1].str();
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    throw std::invalid_argument("'" + scheme + "' scheme is not supported.");
  }
  const bool secure = scheme == "https";
  const std::string host = parts[2].matched ? parts[2].str() : parts[3].str();
  const int port = parts[4].matched ? std::stoi(parts[4].str()) : (secure ? 443 : 80);
  const auto wide_host = utf16_from_utf8(host);
  if (port <= 0 || port > 65535 || !wide_host) {
    return failed(HttpGetFailure::INVALID_ADDRESS, "no client for " + request.origin);
  }
  const auto target = utf16_from_utf8(request.target.empty() ? std::string("/") : request.target);
  if (!target) return failed(HttpGetFailure::OTHER, "request target is not valid UTF-8");

  // The User-Agent goes in as the session's agent; the other headers are added to the request.
  std::string agent = "Circuva";
  std::wstring header_lines;
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return failed(HttpGetFailure::OTHER, "request header '" + name + "' holds a line break or a colon");
    }
    if (same_name(name, "user-agent")) {
      agent = value;
      continue;
    }
    const auto line = utf16_from_utf8(name + ": " + value + "\r\n");
    if (!line) return failed(HttpGetFailure::OTHER, "request header '" + name + "' is not valid UTF-8");
    header_lines += *line;
  }
  const auto wide_agent = utf16_from_utf8(agent);
  if (!wide_agent) return failed(HttpGetFailure::OTHER, "User-Agent is not valid UTF-8");

  Handle session(open_session(*wide_agent));
  if (!session) return failed_call(Phase::SEND, secure);

  const int connect_ms = milliseconds(request.connect_timeout);
  const int read_ms = milliseconds(request.read_timeout);
  // Resolving the name counts as connecting; sending waits as long as reading.
  if (!WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, read_ms, read_ms)) {
    return failed_call(Phase::SEND, secure);
  }

  Handle connection(WinHttpConnect(session.get(), wide_host->c_str(), static_cast<INTERNET_PORT>(port), 0));
  if (!connection) return failed_call(Phase::SEND, secure);

  // The target goes out as it is: OSRM reads "," and ";" literally, queries come escaped.
  const DWORD flags =
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (secure ? WINHTTP_FLAG_SECURE : 0);
  Handle exchange(WinHttpOpenRequest(connection.get(), L"GET", target->c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!exchange) return failed_call(Phase::SEND, secure);

  // All the answer's headers within the read time-out (WinHTTP's own default is 90 s).
  DWORD response_ms = static_cast<DWORD>(read_ms);
  WinHttpSetOption(exchange.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
  // One connection per call, closed after the answer (as on the other platforms).
  DWORD features = WINHTTP_DISABLE_KEEP_ALIVE | (request.follow_redirects ? 0 : WINHTTP_DISABLE_REDIRECTS);
  if (!WinHttpSetOption(exchange.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    return failed_call(Phase::SEND, secure);
  }
  if (!header_lines.empty() && !WinHttpAddRequestHeaders(exchange.get(), header_lines.c_str(), static_cast<DWORD>(-1L),
                                                         WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return failed_call(Phase::SEND, secure);
  }

  if (!WinHttpSendRequest(exchange.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return failed_call(Phase::SEND, secure);
  }
  if (!WinHttpReceiveResponse(exchange.get(), nullptr)) return failed_call(Phase::RECEIVE, secure);

  HttpGetResult out;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed_call(Phase::RECEIVE, secure);
  }
  out.status = static_cast<int>(status);

  std::string chunk(64 * 1024, '\0');
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(exchange.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read)) {
      return failed_call(Phase::RECEIVE, secure);
    }
    if (read == 0) break;
    if (read > request.max_body_bytes - out.body.size()) {
      return failed(HttpGetFailure::BODY_TOO_LARGE,
                    "answer larger than " + std::to_string(request.max_body_bytes) + " bytes");
    }
    out.body.append(chunk.data(), read);
  }
  return out;
}

}  // namespace circuva::app
