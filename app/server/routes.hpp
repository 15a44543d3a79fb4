#pragma once
// The one place where the routes of every concern are registered.

#include <httplib.h>

namespace circuva::app {

struct AppContext;

// Registers every route; each concern exposes register_<concern>_routes(server, ctx).
void register_routes(httplib::Server& server, AppContext& ctx);

}  // namespace circuva::app
