#include "app/server/routes.hpp"

#include "app/clients/geocoding.hpp"
#include "app/export/svg_export.hpp"
#include "app/map/route_map.hpp"
#include "app/points/point_store.hpp"
#include "app/route/refined_calculation.hpp"
#include "app/route/route_calculation.hpp"
#include "app/server/app_context.hpp"
#include "app/server/desktop_lifecycle.hpp"
#include "app/server/page_routes.hpp"

namespace circuva::app {

void register_routes(httplib::Server& server, AppContext& ctx) {
  register_page_routes(server, ctx);             // /, /__debug/ui, /help/..., /static/...
  register_desktop_routes(server, ctx);          // /shutdown, /api/desktop/...
  register_point_routes(server, ctx);            // /add_point, /bulk_add_points, /delete_point, /clear_all
  register_calculate_route_routes(server, ctx);  // /calculate_route
  register_refined_routes(server, ctx);          // /api/refined/settings-schema, /api/refined/settings
  register_map_page_routes(server, ctx);         // /show_map
  register_svg_export_routes(server, ctx);       // /export_svg
  register_geocoding_routes(server, ctx);        // /geocode
}

}  // namespace circuva::app
