/*
 * Turns refined route requests into JSON answers and serves the refined settings endpoints. A
 * calculation is packed into a RefinedRouteRequest. refined_route then picks the settings: the
 * request's own, normalised, or else the store's. It draws a random job id and either computes a
 * two-point tour in place or asks the solver client for a tour. refined_result_answer checks the
 * result's permutation, scale and cost and builds the success body. The calculate, schema, get and
 * save operations run inside answering_failures, so RustSolverError and MethodSettingsError come
 * back as JSON error answers instead of propagating. register_refined_routes binds the settings
 * functions to HTTP handlers that write each answer through send_answer.
 */
#include "app/route/refined_calculation.hpp"

#include <httplib.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/server/json_http.hpp"
#include "app/server/log.hpp"
#include "common/lenient_json.hpp"
#include "common/text.hpp"

namespace circuva::app {

using OJson = nlohmann::ordered_json;
using rust_solver::RustSolverError;
using settings::MethodSettingsError;
using settings::SettingsDocument;

namespace {

// One refined calculation as the route calculation endpoint hands it over.
struct RefinedRouteRequest {
  // Unique points in input order; route_indices and the shape's start and end are indices into
  // this list.
  std::vector<rust_solver::SolverPoint> points;
  // Only 3 makes z count: route_stop writes 0 and the two-point distance ignores z otherwise.
  int air_dimension = 2;
  RouteShape shape;
  OJson route_details;
  std::string method_used;
  // Borrowed from the caller. A JSON null counts the same as a null pointer in request_settings.
  const nlohmann::json* versioned_method_settings = nullptr;  // null: the store's settings
};

constexpr const char* INVALID_PERMUTATION_MESSAGE = "Rust solver returned an invalid route permutation.";
constexpr const char* INVALID_SCALE_MESSAGE = "Rust solver returned an invalid metric scale.";
constexpr const char* INVALID_COST_MESSAGE = "Rust solver returned an invalid tour cost.";
constexpr const char* SETTINGS_REQUEST_MESSAGE = "Settings request must be a JSON object.";
constexpr int TWO_POINT_SCALE = 1000;

// 12 bytes from the system's secure random source as 24 lower-case hexadecimal characters.
std::string new_job_id() {
  // 12 random bytes give 24 hexadecimal characters.
  unsigned char bytes[12];
#ifdef _WIN32
  // BCryptGenRandom returns an NTSTATUS, and any nonzero value is treated as failure.
  if (::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("no secure random bytes for the job id");
  }
#else
  size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal, so it is called until
  // the buffer is full, retrying on EINTR.
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random bytes for the job id");
    }
    filled += static_cast<size_t>(n);
  }
#endif
  static const char HEX[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High nibble first, then low nibble: byte 0x3c becomes "3c".
    id.push_back(HEX[b >> 4]);
    id.push_back(HEX[b & 0xF]);
  }
  return id;
}

// The solver's "route_indices" checked as a permutation of 0..n-1 that keeps the shape's fixed
// ends; a closed tour turned to begin at the shape's start, else at 0.
std::vector<size_t> route_permutation(const OJson& result, size_t n, const RouteShape& shape) {
  auto it = result.find("route_indices");
  // Requiring exactly n entries, each distinct and below n, makes the accepted list a full
  // permutation.
  if (it == result.end() || !it->is_array() || it->size() != n) {
    throw RustSolverError("invalid_solver_result", INVALID_PERMUTATION_MESSAGE);
  }
  std::vector<size_t> order;
  std::vector<bool> seen(n, false);
  for (const OJson& entry : *it) {
    // Booleans and fractional numbers are no indices.
    if (!entry.is_number_integer() || (!entry.is_number_unsigned() && entry.get<int64_t>() < 0) ||
        entry.get<uint64_t>() >= n || seen[entry.get<size_t>()]) {
      throw RustSolverError("invalid_solver_result", INVALID_PERMUTATION_MESSAGE);
    }
    seen[entry.get<size_t>()] = true;
    order.push_back(entry.get<size_t>());
  }
  // Callers guarantee n > 0, so front() and back() exist. An open route is returned as the solver
  // ordered it, once its fixed ends are confirmed.
  if (shape.is_open()) {
    if ((shape.start && order.front() != *shape.start) || (shape.end && order.back() != *shape.end)) {
      throw RustSolverError("invalid_solver_result", INVALID_PERMUTATION_MESSAGE);
    }
    return order;
  }
  // A closed tour is rotated so that its start comes first: order [2,0,1] with no fixed start
  // becomes [0,1,2].
  auto start = std::find(order.begin(), order.end(), shape.start.value_or(0));
  std::rotate(order.begin(), start, order.end());
  return order;
}

OJson route_stop(const rust_solver::SolverPoint& point, int air_dimension) {
  // 2D answers always report z as 0.
  return {{"x", point.x}, {"y", point.y}, {"z", air_dimension == 3 ? point.z : 0.0}};
}

// The tour of two points, computed here: the settings still go through the solver.
OJson two_point_result(const RefinedServices& services, const RefinedRouteRequest& request,
                       const SettingsDocument& refined, const std::string& job_id) {
  // Only the resolve answer's engine_version and effective_settings are used below.
  const OJson resolved = services.solver->resolve_settings(refined);
  const auto& a = request.points[0];
  const auto& b = request.points[1];
  const double dz = request.air_dimension == 3 ? a.z - b.z : 0.0;
  // For (0,0) and (3,4): distance 5, edge floor(5000 + 0.5) = 5000.
  const double distance = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + dz * dz);
  // Adding 0.5 before floor rounds half up to a whole scaled unit.
  const double edge = std::floor(TWO_POINT_SCALE * distance + 0.5);
  // An open route of two points is its one edge, from the fixed start or towards the fixed end.
  const RouteShape& shape = request.shape;
  // The reversed order [1,0] is used when point 1 is the fixed start, or when an open route must
  // end at point 0. All other cases keep [0,1].
  const bool turned = (shape.start && *shape.start == 1) || (shape.is_open() && shape.end && *shape.end == 0);
  OJson result = OJson::object();
  result["job_id"] = job_id;
  result["route_indices"] = turned ? OJson{1, 0} : OJson{0, 1};
  // A closed tour runs the edge there and back, so (3,4) from (0,0) costs 10000; an open one costs
  // 5000.
  result["cost_scaled"] = shape.is_open() ? edge : 2.0 * edge;
  result["scale"] = TWO_POINT_SCALE;
  // The profile comes from the refined payload itself, not from the resolve answer.
  result["profile"] = non_null_member_or(refined, "profile", nullptr);
  result["elapsed_seconds"] = 0.0;
  result["engine_version"] = non_null_member_or(resolved, "engine_version", nullptr);
  result["effective_settings"] = non_null_member_or(resolved, "effective_settings", OJson::object());
  result["diagnostics"] = {{"two_point_direct", true}};
  return result;
}

// The solver's "route_shape" member; null for today's closed tour from anywhere.
OJson solver_route_shape(const RouteShape& shape) {
  if (shape.is_plain()) return nullptr;
  // Each fixed end becomes its index number, or JSON null when that end is free.
  const auto index = [](const std::optional<size_t>& i) { return i ? OJson(*i) : OJson(nullptr); };
  return OJson{{"return_to_start", shape.return_to_start}, {"start", index(shape.start)}, {"end", index(shape.end)}};
}

SettingsDocument request_settings(const RefinedServices& services, const RefinedRouteRequest& request) {
  // Without request settings the stored document is used as it is.
  if (request.versioned_method_settings == nullptr || request.versioned_method_settings->is_null()) {
    return services.settings_store->load();
  }
  if (!request.versioned_method_settings->is_object()) {
    throw MethodSettingsError("versioned_method_settings", "must be an object");
  }
  // The request's settings are normalised for this calculation only; nothing here saves them.
  return settings::normalize_settings(SettingsDocument(*request.versioned_method_settings));
}

RouteAnswer refined_route(const RefinedServices& services, const RefinedRouteRequest& request) {
  // Started before the settings are loaded, so calculation_time includes settings work and the
  // solver call.
  const auto clock_start = std::chrono::steady_clock::now();
  const SettingsDocument document = request_settings(services, request);
  // The full document is still needed below for its "lkh" section; only the refined payload goes
  // to the solver.
  const SettingsDocument refined = settings::refined_settings_payload(document);
  const std::string job_id = new_job_id();
  const size_t n = request.points.size();

  OJson result;
  // Two points skip the solver's solve call but still pass through refined_result_answer below.
  if (n == 2) {
    result = two_point_result(services, request, refined, job_id);
  } else {
    // The LKH + refined label selects the hybrid mode; every other refined label selects the plain
    // refined mode.
    const std::string mode = request.method_used == METHOD_LKH_REFINED ? SOLVER_MODE_HYBRID : SOLVER_MODE_REFINED;
    const OJson lkh = non_null_member_or(document, "lkh", OJson::object());
    // The normalised document always holds a text here.
    const std::string candidate_set_type = to_upper_ascii(lkh.value("candidate_set_type", "DELAUNAY"));
    // services.control carries the slot limit and client-gone check into the solve.
    result = services.solver->solve(job_id, request.points, request.air_dimension, refined, mode, candidate_set_type,
                                    lkh, services.control, solver_route_shape(request.shape));
  }

  // Both paths meet here, so the locally built two-point result is checked the same way as a
  // solver answer.
  return refined_result_answer(result, request.points, request.air_dimension, request.shape, request.route_details,
                               request.method_used, clock_start);
}

// The settings with the solver's view of them: the document, the resolve answer and the
// schema answer, asked in this order.
struct SettingsWithSolverView {
  SettingsDocument document;
  OJson resolved;
  OJson schema;
};

SettingsWithSolverView load_versioned_method_settings_with_rust(const RefinedServices& services) {
  SettingsWithSolverView view;
  view.document = services.settings_store->load();
  // Resolve is asked before schema. A throw from either one aborts the view and is answered by the
  // caller's wrapper.
  view.resolved = services.solver->resolve_settings(settings::refined_settings_payload(view.document));
  view.schema = services.solver->settings_schema();
  return view;
}

// Runs one refined operation and turns both structured failures into their answers.
template <typename Operation>
RouteAnswer answering_failures(Operation operation) {
  // Only these two exception types become answers; any other exception leaves this function.
  try {
    return operation();
  } catch (const RustSolverError& error) {
    return rust_solver_error_response(error);
  } catch (const MethodSettingsError& error) {
    return method_settings_error_response(error);
  }
}

void send_answer(httplib::Response& res, const RouteAnswer& answer) {
  res.status = answer.status;
  // With error_handler_t::replace, invalid UTF-8 in a string is replaced during dump instead of
  // making dump throw.
  res.set_content(answer.body.dump(-1, ' ', false, OJson::error_handler_t::replace), "application/json");
}

}  // namespace

RouteAnswer rust_solver_error_response(const RustSolverError& error) {
  // When the solver wrote to stderr, the log carries the exit code ("none" when there is none) and
  // that text; otherwise it carries the error message. Status and body come from the error's own
  // methods in both cases.
  if (!error.stderr_text.empty()) {
    const std::string exit = error.exit_code ? std::to_string(*error.exit_code) : "none";
    log_error("Rust Refined failure code=" + error.code + " exit=" + exit + " stderr=" + error.stderr_text);
  } else {
    log_error("Rust Refined failure code=" + error.code + ": " + error.message);
  }
  return {error.http_status(), error.to_public_dict()};
}

RouteAnswer method_settings_error_response(const MethodSettingsError& error) {
  // The field name lets the client point at the offending setting.
  return {400,
          OJson{{"status", "error"}, {"code", "invalid_settings"}, {"field", error.field}, {"message", error.message}}};
}

RouteAnswer refined_result_answer(const OJson& result, const std::vector<rust_solver::SolverPoint>& points,
                                  int air_dimension, const RouteShape& shape, OJson route_details,
                                  const std::string& method_used, std::chrono::steady_clock::time_point started) {
  // Refused here so that route_permutation can rely on a non-empty order.
  if (points.empty()) throw RustSolverError("invalid_solver_result", INVALID_PERMUTATION_MESSAGE);
  const std::vector<size_t> order = route_permutation(result, points.size(), shape);
  OJson route = OJson::array();
  for (size_t index : order) route.push_back(route_stop(points[index], air_dimension));
  // A closed tour repeats its first stop at the end: order [0,2,1] yields stops 0,2,1,0. An open
  // route lists each point once.
  if (!shape.is_open()) route.push_back(route_stop(points[order.front()], air_dimension));

  const std::optional<int64_t> cost_scaled = read_integer_of_number(non_null_member_or(result, "cost_scaled", nullptr));
  const std::optional<int64_t> scale = read_integer_of_number(non_null_member_or(result, "scale", nullptr));
  // The scale is tested before the cost, so a result with both invalid reports the scale message.
  if (!scale || *scale <= 0) throw RustSolverError("invalid_solver_result", INVALID_SCALE_MESSAGE);
  if (!cost_scaled) throw RustSolverError("invalid_solver_result", INVALID_COST_MESSAGE);
  const OJson elapsed = non_null_member_or(result, "elapsed_seconds", 0.0);
  // A missing or non-numeric elapsed time counts as 0.
  const double solver_time = elapsed.is_number() ? elapsed.get<double>() : 0.0;

  // Keys gathered by the caller are kept, except those set below, which overwrite them.
  OJson details = std::move(route_details);
  details["method_used"] = method_used;
  details["solver_backend"] = REFINED_SOLVER_BACKEND;
  details["profile"] = non_null_member_or(result, "profile", nullptr);
  details["engine_version"] = non_null_member_or(result, "engine_version", nullptr);
  details["job_id"] = non_null_member_or(result, "job_id", nullptr);
  // The checked and possibly rotated order is reported, not the solver's raw list.
  details["route_indices"] = order;
  details["cost_scaled"] = *cost_scaled;
  details["scale"] = *scale;
  details["effective_settings"] = non_null_member_or(result, "effective_settings", OJson::object());
  details["diagnostics"] = non_null_member_or(result, "diagnostics", OJson::object());
  // One measurement feeds both the timing block and the body's calculation_time.
  const double calculation_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  details["timing"] = {{"scope", "backend_end_to_end"},
                       {"solver_time_seconds", solver_time},
                       {"backend_end_to_end_seconds", calculation_time}};

  OJson body = OJson::object();
  body["status"] = "success";
  body["route"] = std::move(route);
  // cost_scaled 10000 with scale 1000 gives total_distance 10.0.
  body["total_distance"] = static_cast<double>(*cost_scaled) / static_cast<double>(*scale);
  body["calculation_time"] = calculation_time;
  body["route_details"] = std::move(details);
  return {200, std::move(body)};
}

RouteAnswer calculate_route_with_rust_refined(const RefinedServices& services,
                                              const std::vector<rust_solver::SolverPoint>& unique_points,
                                              int air_dimension, const RouteShape& shape, OJson route_details,
                                              const std::string& method_used,
                                              const nlohmann::json& versioned_method_settings) {
  RefinedRouteRequest request;
  request.points = unique_points;
  request.air_dimension = air_dimension;
  request.shape = shape;
  request.route_details = std::move(route_details);
  request.method_used = method_used;
  // The pointer stays valid because refined_route runs to completion inside this call.
  request.versioned_method_settings = &versioned_method_settings;
  return answering_failures([&] { return refined_route(services, request); });
}

RouteAnswer refined_settings_schema(const RefinedServices& services) {
  // The solver's schema answer is passed through unchanged as the body.
  return answering_failures([&] { return RouteAnswer{200, services.solver->settings_schema()}; });
}

RouteAnswer get_refined_settings(const RefinedServices& services) {
  return answering_failures([&] {
    SettingsWithSolverView view = load_versioned_method_settings_with_rust(services);
    OJson body = OJson::object();
    body["status"] = "success";
    // The stored document is returned as it is; effective settings and capabilities come from the
    // solver and default to {}.
    body["settings"] = std::move(view.document);
    body["effective_settings"] = non_null_member_or(view.resolved, "effective_settings", OJson::object());
    body["capabilities"] = non_null_member_or(view.schema, "capabilities", OJson::object());
    body["migration_notes"] = services.settings_store->migration_notes();
    body["execution_enabled"] = true;
    return RouteAnswer{200, std::move(body)};
  });
}

RouteAnswer save_refined_settings(const RefinedServices& services, const std::optional<nlohmann::json>& body) {
  // One 400 answer serves a missing body, a non-object body and a non-object settings member.
  const RouteAnswer not_an_object{
      400, OJson{{"status", "error"}, {"code", "invalid_settings"}, {"message", SETTINGS_REQUEST_MESSAGE}}};
  if (!body || !body->is_object()) return not_an_object;
  // The body may wrap the settings as {"settings": {...}} or be the settings itself. {"settings":
  // 5} is refused by the next check.
  const nlohmann::json& candidate = body->contains("settings") ? (*body)["settings"] : *body;
  if (!candidate.is_object()) return not_an_object;
  return answering_failures([&] {
    // The solver resolves the normalised document before save is called, so a document it rejects
    // by throwing is never stored. The answer's "settings" is what save returns.
    const SettingsDocument normalized = settings::normalize_settings(SettingsDocument(candidate));
    const OJson resolved = services.solver->resolve_settings(settings::refined_settings_payload(normalized));
    OJson answer = OJson::object();
    answer["status"] = "success";
    answer["settings"] = services.settings_store->save(normalized);
    answer["effective_settings"] = non_null_member_or(resolved, "effective_settings", OJson::object());
    return RouteAnswer{200, std::move(answer)};
  });
}

RefinedServices refined_services(const RefinedEndpointContext& ctx, SolveControl control) {
  // The services hold plain pointers borrowed from the owners' unique_ptrs as they stand at this
  // call.
  return {ctx.settings_store.get(), ctx.rust_solver_client.get(), std::move(control)};
}

void register_refined_routes(httplib::Server& server, const RefinedEndpointContext& ctx) {
  // Each handler copies ctx, whose members are references to the owners, and builds fresh services
  // per request.
  server.Get("/api/refined/settings-schema", [ctx](const httplib::Request&, httplib::Response& res) {
    send_answer(res, refined_settings_schema(refined_services(ctx)));
  });
  server.Get("/api/refined/settings", [ctx](const httplib::Request&, httplib::Response& res) {
    send_answer(res, get_refined_settings(refined_services(ctx)));
  });
  server.Post("/api/refined/settings", [ctx](const httplib::Request& req, httplib::Response& res) {
    // A missing or malformed body arrives as nothing and gets the 400 not-an-object answer.
    send_answer(res, save_refined_settings(refined_services(ctx), try_read_json_body(req)));
  });
}

}  // namespace circuva::app
