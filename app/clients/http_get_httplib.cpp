// http_get on cpp-httplib (every platform but Windows); TLS through the library's OpenSSL.
#include "app/clients/http_get.hpp"

#include <httplib.h>

namespace circuva::app {
namespace {

HttpGetFailure failure_of(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return HttpGetFailure::CONNECTION;
    case httplib::Error::ConnectionTimeout:
      return HttpGetFailure::CONNECTION_TIMEOUT;
    case httplib::Error::Read:
      return HttpGetFailure::READ;
    case httplib::Error::Write:
      return HttpGetFailure::WRITE;
    case httplib::Error::SSLConnection:
      return HttpGetFailure::TLS_CONNECTION;
    case httplib::Error::SSLServerVerification:
      return HttpGetFailure::TLS_VERIFICATION;
    case httplib::Error::SSLLoadingCerts:
      return HttpGetFailure::TLS_CERTIFICATES;
    default:
      return HttpGetFailure::OTHER;
  }
}

}  // namespace

HttpGetResult http_get(const HttpGetRequest& request) {
  HttpGetResult out;
  // A fresh client is built for each call, and keep-alive is switched off below, so every call
  // opens and closes its own connection.
  httplib::Client client(request.origin);
  if (!client.is_valid()) {
    out.failure = HttpGetFailure::INVALID_ADDRESS;
    out.detail = "no client for " + request.origin;
    return out;
  }
  client.set_connection_timeout(request.connect_timeout);
  client.set_read_timeout(request.read_timeout);
  // Writes reuse read_timeout because sending waits as long as reading does.
  client.set_write_timeout(request.read_timeout);
  client.set_follow_location(request.follow_redirects);
  client.set_keep_alive(false);
  // URL encoding is off, so the target is sent byte for byte and callers must escape their queries
  // themselves.
  client.set_url_encode(false);

  const httplib::Headers headers(request.headers.begin(), request.headers.end());
  bool too_large = false;
  // Only the final answer's body reaches the receiver (not those of redirects followed).
  auto result = client.Get(request.target, headers, [&](const char* data, std::size_t size) {
    // Comparing against the remaining room rather than body size plus chunk size cannot overflow,
    // and the body never grows past max_body_bytes. With a 10-byte limit, 8 bytes held and a
    // 3-byte chunk, 3 > 2 stops the read.
    if (size > request.max_body_bytes - out.body.size()) {
      too_large = true;
      return false;
    }
    out.body.append(data, size);
    return true;
  });
  if (!result) {
    // A partial body is dropped so that a failed result never carries one.
    out.body.clear();
    // A receiver that returns false makes the call fail, so too_large is tested first; otherwise
    // the oversized body would be reported under the library's own error kind.
    if (too_large) {
      out.failure = HttpGetFailure::BODY_TOO_LARGE;
      out.detail = "answer larger than " + std::to_string(request.max_body_bytes) + " bytes";
    } else {
      out.failure = failure_of(result.error());
      out.detail = httplib::to_string(result.error());
    }
    return out;
  }
  out.status = result->status;
  return out;
}

}  // namespace circuva::app
