#pragma once
// The HTTP application around the routes: one thread per request, the request hooks,
// the response rule, the cross-site refusals, and the framework's error answers
// (404 page, generic 500 page).

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/server/config.hpp"

namespace circuva::app {

class DesktopLifecycle;

// Whether the response rule applies: the content type, compared without regard to
// case, contains "text/html", "text/css", "javascript" or "application/json".
bool response_rule_applies(std::string_view content_type);

// Sets Cache-Control, Pragma, Expires and X-UI-Version (replacing earlier values) on
// responses the rule applies to; leaves every other response as it is.
void apply_response_rule(httplib::Response& res);

// The safety check of a local web server. A browser sends requests from any web site
// to 127.0.0.1, so:
// - the Host header must name the configured host, or a loopback name, with the
//   configured port (refuses DNS rebinding);
// - a POST that carries an Origin header must come from such an http origin
//   (refuses cross-site form posts and fetches).
bool is_allowed_host(std::string_view host_with_port, const ServerAddress& server);
bool is_allowed_origin(std::string_view origin, const ServerAddress& server);
// The refusal message, or nullopt when the request may pass.
std::optional<std::string> cross_site_refusal(const std::string& method, const std::string& host_header,
                                              const std::optional<std::string>& origin_header,
                                              const ServerAddress& server);

// A task queue that gives every connection a thread of its own; shutdown() waits for
// the running ones.
httplib::TaskQueue* new_thread_per_request_queue();

// Installs the thread-per-request queue, the pre- and post-routing hooks (cross-site
// refusal, activity tracking, response rule), the error pages and the exception answer.
void install_http_shell(httplib::Server& server, const Config& config, DesktopLifecycle& lifecycle);

}  // namespace circuva::app
