#pragma once
// Start-up: the HTTP application, the process-wide services in their fixed order, and
// the routes. The one place where services are created is create_services().

#include <httplib.h>

#include <memory>

#include "app/server/app_context.hpp"
#include "app/server/config.hpp"

namespace circuva::app {

struct App {
  std::unique_ptr<AppContext> ctx;
  std::unique_ptr<httplib::Server> server;
};

// For a worked-out configuration: creates the HTTP application with the shell's hooks,
// the services in order, loads the settings, and registers every route. The server is
// not bound yet.
App build_app(Config config);

// The services in start-up order: desktop lifecycle state, point store and method
// settings record, settings store, then the settings file loaded once and the record
// refreshed from it. Called by build_app.
void create_services(AppContext& ctx);

// Stops every running refined solver process. Called by the main flow after the
// shutdown event and by /shutdown.
void cancel_refined_solver_processes(AppContext& ctx);

}  // namespace circuva::app
