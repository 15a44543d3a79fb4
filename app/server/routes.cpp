#include "app/server/routes.hpp"

#include "app/clients/geocoding.hpp"
#include "app/export/svg_export.hpp"
#include "app/map/route_map.hpp"
#include "app/points/point_store.hpp"
#include "app/route/evaluate_route.hpp"
#include "app/route/refined_calculation.hpp"
#include "app/route/route_calculation.hpp"
#include "app/route/solve_registry.hpp"
#include "app/server/app_context.hpp"
#include "app/server/desktop_lifecycle.hpp"
#include "app/server/page_routes.hpp"
#include "app/server/startup.hpp"

namespace circuva::app {

// Each concern gets only the services it uses. Services held by pointer are passed as the
// member that holds them, so one replaced before the server starts is the one used.
void register_routes(httplib::Server& server, AppContext& ctx) {
  // /, /__debug/ui, /help/..., /static/...
  register_page_routes(server, ctx.config);
  // /shutdown, /api/desktop/...
  register_desktop_routes(server, {*ctx.lifecycle, ctx.shutdown_event, [&ctx] { cancel_refined_solver_processes(ctx); },
                                   ctx.request_server_stop});
  // /add_point, /bulk_add_points, /delete_point, /clear_all
  register_point_routes(server, ctx.config, *ctx.point_store);
  // /calculate_route
  register_calculate_route_routes(
      server, {ctx.config, ctx.osrm_server_url, ctx.online_mode, ctx.settings_store, ctx.method_settings,
               ctx.rust_solver_client, ctx.solver_slots, *ctx.solve_registry, ctx.road_tables});
  // /evaluate_route
  register_evaluate_route_routes(server, ctx.config, ctx.osrm_server_url, ctx.road_tables);
  // /api/solve/<request_id>, /api/solve/<request_id>/stop
  register_solve_progress_routes(server, *ctx.solve_registry);
  // /api/refined/settings-schema, /api/refined/settings
  register_refined_routes(server, {ctx.settings_store, ctx.rust_solver_client});
  // /show_map
  register_map_page_routes(server, ctx.config, ctx.osrm_server_url);
  // /export_svg
  register_svg_export_routes(server);
  // /geocode
  register_geocoding_routes(server, ctx.geolocator);
}

}  // namespace circuva::app
