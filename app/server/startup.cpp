#include "app/server/startup.hpp"

#include "app/clients/nominatim_client.hpp"
#include "app/clients/osrm_client.hpp"
#include "app/route/route_calculation.hpp"
#include "app/server/http_shell.hpp"
#include "app/server/log.hpp"
#include "app/server/routes.hpp"
#include "lkh_multi_vehicle/runner.hpp"

namespace circuva::app {

void create_services(AppContext& ctx) {
  // The desktop lifecycle starts with no page and no request in flight.
  ctx.lifecycle = std::make_unique<DesktopLifecycle>(ctx.config.page_close_grace_seconds, ctx.shutdown_event);

  // Outside services' addresses, the point store and the legacy `method_settings` record with
  // its defaults.
  ctx.geolocator = make_geolocator(ctx.config.env ? ctx.config.env("TSP_NOMINATIM_URL") : std::nullopt);
  ctx.osrm_server_url = resolve_osrm_server_url(ctx.config.env ? ctx.config.env("TSP_OSRM_SERVER_URL") : std::nullopt);
  ctx.point_store = std::make_unique<PointStore>();
  ctx.method_settings = std::make_unique<MethodSettingsRecord>();
  ctx.online_mode = ctx.config.env && ctx.config.env("TSP_ONLINE_MODE").value_or("") == "1";

  // The versioned settings store, and the refined solver client that looks for its
  // executable below the application directory.
  ctx.settings_store = std::make_unique<settings::MethodSettingsStore>(ctx.config.settings_path);
  // Not a packaged build: no resource directory of its own in the executable search.
  ctx.rust_solver_client =
      std::make_unique<rust_solver::RustSolverClient>(ctx.config.app_dir, std::nullopt, std::nullopt, ctx.config.env);

  ctx.solver_slots = std::make_unique<SolverSlots>(ctx.config.max_solves);
  ctx.road_tables = std::make_unique<RoadTableCache>();
  ctx.solve_registry = std::make_unique<SolveRegistry>();
  // Work directories that an earlier planner could not remove (it was killed mid-run).
  lkh::sweep_stale_workdirs(ctx.config.lkh_work_root.string());

  // Load the versioned settings once; a settings error prints
  //   "Warning: unable to initialize versioned method settings: {error}" (print_line)
  // and start-up goes on.
  try {
    ctx.settings_store->load();
  } catch (const std::exception& e) {
    print_line(std::string("Warning: unable to initialize versioned method settings: ") + e.what());
  }

  // Refresh `method_settings` from the settings file; a failure prints
  //   "Warning: unable to load persisted method settings from settings_methods.json: {e}"
  // and leaves the defaults.
  refresh_method_settings(ctx.settings_store.get(), *ctx.method_settings);
}

void cancel_refined_solver_processes(AppContext& ctx) {
  if (ctx.rust_solver_client) ctx.rust_solver_client->cancel_all();
}

App build_app(Config config) {
  App app;
  app.ctx = std::make_unique<AppContext>(std::move(config));
  // The HTTP application. It writes no line per ordinary request;
  // failures go to the application log.
  app.server = std::make_unique<httplib::Server>();
  create_services(*app.ctx);
  // Response rule, activity hooks, cross-site refusal, error answers.
  install_http_shell(*app.server, app.ctx->config, *app.ctx->lifecycle);
  // Every route.
  register_routes(*app.server, *app.ctx);
  return app;
}

}  // namespace circuva::app
