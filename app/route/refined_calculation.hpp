#pragma once
// The refined half of the route service and the server side of the page's method settings:
// refined tours through the refined solver (or directly for two points), the settings
// schema, and reading and saving the settings once the solver has accepted them. Both
// structured failures of this subsystem become JSON answers in one place here.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/route/route_calculation.hpp"
#include "desktop_app/rust_solver/rust_solver_client.hpp"
#include "desktop_app/settings/method_settings_store.hpp"

namespace httplib {
class Server;
}

namespace circuva::app {

inline constexpr const char* REFINED_SOLVER_BACKEND = "rust_refined_lkh_3_0_10";
inline constexpr const char* SOLVER_MODE_REFINED = "refined";
inline constexpr const char* SOLVER_MODE_HYBRID = "hybrid_refined";

// What the refined path needs from the process: the settings store and the solver client.
struct RefinedServices {
  settings::MethodSettingsStore* settings_store = nullptr;
  rust_solver::RustSolverClient* solver = nullptr;
  // A solve's slots and client-gone check; the settings commands run without.
  SolveControl control;
};

// The refined tour and its "/calculate_route" answer, or the error answer. unique_points:
// at least two, in input order (z counts in three dimensions only); shape: the route's shape in
// unique point indices; route_details: the details
// gathered so far; method_used: "Veranto Refined" or "LKH + Veranto Refined";
// versioned_method_settings: the request's member, null when it has none.
RouteAnswer calculate_route_with_rust_refined(const RefinedServices& services,
                                              const std::vector<rust_solver::SolverPoint>& unique_points,
                                              int air_dimension, const RouteShape& shape,
                                              nlohmann::ordered_json route_details, const std::string& method_used,
                                              const nlohmann::json& versioned_method_settings);

// The "/calculate_route" answer for a solver result ("solve-json"'s answer, or the tour of two
// points) for `points` in input order, the calculation having started at `started`. The
// permutation, its fixed ends, the scale and the cost are checked; RustSolverError when one is
// invalid. A closed tour begins at the shape's start (else at the first point) and returns to it.
RouteAnswer refined_result_answer(const nlohmann::ordered_json& result,
                                  const std::vector<rust_solver::SolverPoint>& points, int air_dimension,
                                  const RouteShape& shape, nlohmann::ordered_json route_details,
                                  const std::string& method_used, std::chrono::steady_clock::time_point started);

// The error answers of both structured failures; solver failures are also logged.
RouteAnswer rust_solver_error_response(const rust_solver::RustSolverError& error);
RouteAnswer method_settings_error_response(const settings::MethodSettingsError& error);

// The endpoints as plain functions. `body` is the parsed request body, nothing when it is
// missing, not declared as JSON or malformed.
RouteAnswer refined_settings_schema(const RefinedServices& services);
RouteAnswer get_refined_settings(const RefinedServices& services);
RouteAnswer save_refined_settings(const RefinedServices& services, const std::optional<nlohmann::json>& body);

// What the refined endpoints use of the process's services, bound by the composition root
// to the members that hold them and read at each request.
struct RefinedEndpointContext {
  const std::unique_ptr<settings::MethodSettingsStore>& settings_store;
  const std::unique_ptr<rust_solver::RustSolverClient>& rust_solver_client;
};

RefinedServices refined_services(const RefinedEndpointContext& ctx, SolveControl control = {});

// GET /api/refined/settings-schema, GET and POST /api/refined/settings.
void register_refined_routes(httplib::Server& server, const RefinedEndpointContext& ctx);

}  // namespace circuva::app
