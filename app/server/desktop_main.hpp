#pragma once
// The desktop main flow: single-instance probe, server thread, watchdog, browser
// timer, wait on the shutdown event; and the stop signals (SIGINT, SIGTERM, SIGHUP).

#include <optional>
#include <string>
#include <vector>

#include "app/server/config.hpp"

namespace circuva::app {

// The commands that open `url`: those of $BROWSER when it is set and not empty
// (entries separated by ":", "%s" standing for the address, else the address is
// appended), then the desktop's usual opener, xdg-open.
std::vector<std::vector<std::string>> browser_commands(const std::string& url,
                                                       const std::optional<std::string>& browser_env);

// Opens `url` in the user's browser, trying the commands above until one starts.
// The outcome is ignored.
void open_browser(const std::string& url, const EnvLookup& env);

// POST {} to <url>/api/desktop/heartbeat: true when a server answers with a status
// below 400 within the time-out; every failure means that none is serving.
bool probe_running_server(const ServerAddress& server, double timeout_seconds);

// POST <url>/shutdown without a body and waits for the answer; false when the
// connection cannot be made.
bool request_server_shutdown(const ServerAddress& server);

// The whole program: start-up, then the main flow. Returns the exit status.
int run_desktop_main(const EnvLookup& env);

}  // namespace circuva::app
