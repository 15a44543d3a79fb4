#include "app/server/http_shell.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/server/desktop_lifecycle.hpp"
#include "app/server/json_http.hpp"
#include "app/server/log.hpp"

namespace circuva::app {
namespace {

void replace_header(httplib::Response& res, const std::string& key, const std::string& value) {
  res.headers.erase(key);  // the header map compares keys without regard to case
  res.set_header(key, value);
}

bool is_loopback_name(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

class ThreadPerRequestQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task]() {
        (*task)();
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (resource limit): serve this connection on the accepting
      // thread rather than end the process.
      (*task)();
      finished();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  long running_ = 0;
};

// The start hook's decision for the request now running on this thread; each
// connection's requests run one after another on their own thread.
thread_local bool t_request_counted = false;

}  // namespace

bool response_rule_applies(std::string_view content_type) {
  std::string type = to_lower_ascii(content_type);
  for (const char* marker : {"text/html", "text/css", "javascript", "application/json"}) {
    if (type.find(marker) != std::string::npos) return true;
  }
  return false;
}

void apply_response_rule(httplib::Response& res) {
  try {
    if (!res.has_header("Content-Type")) return;
    if (!response_rule_applies(res.get_header_value("Content-Type"))) return;
    replace_header(res, "Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    replace_header(res, "Pragma", "no-cache");
    replace_header(res, "Expires", "0");
    replace_header(res, "X-UI-Version", UI_VERSION);
  } catch (...) {
    // The rule never breaks an answer.
  }
}

bool is_allowed_host(std::string_view host_with_port, const ServerAddress& server) {
  std::string text = to_lower_ascii(host_with_port);
  std::string host;
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    // An unbracketed IPv6 address has several colons; its port follows the last one.
    size_t colon = std::count(text.begin(), text.end(), ':') > 1 ? text.rfind(':') : text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) port_text = text.substr(colon + 1);
  }
  if (host.empty()) return false;
  int port = 80;  // http's port when the header names none
  if (!port_text.empty()) {
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return false;
    }
    port = std::stoi(port_text);
  }
  if (port != server.port) return false;
  std::string configured = to_lower_ascii(server.host);
  return host == configured || is_loopback_name(host);
}

bool is_allowed_origin(std::string_view origin, const ServerAddress& server) {
  std::string text = to_lower_ascii(origin);
  const std::string scheme = "http://";
  if (text.rfind(scheme, 0) != 0) return false;  // includes "null" from sandboxed or file pages
  std::string authority = text.substr(scheme.size());
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return false;
  return is_allowed_host(authority, server);
}

std::optional<std::string> cross_site_refusal(const std::string& method, const std::string& host_header,
                                              const std::optional<std::string>& origin_header,
                                              const ServerAddress& server) {
  if (!is_allowed_host(host_header, server)) {
    return "Forbidden: the Host header does not name this server";
  }
  if (method == "POST" && origin_header && !is_allowed_origin(*origin_header, server)) {
    return "Forbidden: cross-site request refused";
  }
  return std::nullopt;
}

httplib::TaskQueue* new_thread_per_request_queue() { return new ThreadPerRequestQueue(); }

namespace {

// The Content-Length of a request, when it declares a readable one.
std::optional<std::size_t> declared_body_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // More digits than any limit can have: far too large either way.
  if (text.size() > 18) return SIZE_MAX;
  return static_cast<std::size_t>(std::stoull(text));
}

// Bodies above the limit are refused before they are read (in the pre-routing hook;
// the framework's own limit is a second guard); stalled clients lose their connection
// after the time-out instead of holding a worker.
void set_connection_limits(httplib::Server& server, const Config& config) {
  server.set_payload_max_length(config.max_request_body_bytes);
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(config.request_timeout_seconds));
  server.set_read_timeout(timeout);
  server.set_write_timeout(timeout);
  // Answers go out in pieces; without this, loopback clients wait for delayed ACKs (40 ms).
  server.set_tcp_nodelay(true);
  // One request per connection: a refused body is left unread, and on a kept-alive
  // connection the framework would read it as the next request, line by unbounded line.
  // Closing is the only way to be rid of it; on loopback a new connection costs little.
  server.set_keep_alive_max_count(1);
}

// Counts the request as activity of the page, then answers one that must not reach a route:
// a foreign Host or Origin, a chunked body, a declared body above the limit.
httplib::Server::HandlerResponse screen_request(const httplib::Request& req, httplib::Response& res,
                                                const Config& config, DesktopLifecycle& lifecycle) {
  if (t_request_counted) {
    // A previous request on this thread never reached the end hook: count it down now.
    track_desktop_request_activity_end(lifecycle, t_request_counted);
  }
  track_desktop_request_activity_start(lifecycle, req.path, t_request_counted);

  std::optional<std::string> origin;
  if (req.has_header("Origin")) origin = req.get_header_value("Origin");
  if (auto refusal = cross_site_refusal(req.method, req.get_header_value("Host"), origin, config.server)) {
    log_warning("refused " + req.method + " " + req.path + " (Host '" + req.get_header_value("Host") + "', Origin '" +
                origin.value_or("") + "'): " + *refusal);
    send_json_error(res, 403, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.has_header("Transfer-Encoding")) {
    // The framework would gather a chunked body whole before any limit applies; the page
    // always declares its lengths.
    send_json_error(res, 411, "Length Required: the request body must come with a Content-Length");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (auto length = declared_body_length(req); length && *length > config.max_request_body_bytes) {
    send_json_error(res, 413, body_too_large_message(config.max_request_body_bytes));
    // The unread body must not be taken for the next request on this connection.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// The framework's own error answers (unknown path, generic 500, ...) as HTML pages;
// answers that a route already wrote stay as they are.
httplib::Server::HandlerResponse answer_framework_error(httplib::Response& res, std::size_t body_limit) {
  if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
  if (res.status == 413) {
    send_json_error(res, 413, body_too_large_message(body_limit));
    return httplib::Server::HandlerResponse::Handled;
  }
  res.set_content(error_page_html(res.status), "text/html; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

void answer_exception(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
  std::string what = "unknown failure";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log_error("Exception on " + req.path + " [" + req.method + "]: " + what);
  // Whatever the route had begun to write is dropped: a generic 500 page goes out.
  res.headers.clear();
  res.body.clear();
  res.content_provider_ = nullptr;
  res.content_length_ = 0;
  res.status = 500;
}

}  // namespace

void install_http_shell(httplib::Server& server, const Config& config, DesktopLifecycle& lifecycle) {
  server.new_task_queue = [] { return new_thread_per_request_queue(); };
  set_connection_limits(server, config);

  server.set_pre_routing_handler([&config, &lifecycle](const httplib::Request& req, httplib::Response& res) {
    return screen_request(req, res, config, lifecycle);
  });

  // Runs for every answer that leaves the server, error answers included.
  server.set_post_routing_handler([&lifecycle](const httplib::Request&, httplib::Response& res) {
    track_desktop_request_activity_end(lifecycle, t_request_counted);
    apply_response_rule(res);
  });

  const std::size_t body_limit = config.max_request_body_bytes;
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([body_limit](const httplib::Request&, httplib::Response& res) {
        return answer_framework_error(res, body_limit);
      }));

  server.set_exception_handler(answer_exception);
}

}  // namespace circuva::app
