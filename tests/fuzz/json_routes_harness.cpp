/*
 * Hands one input, a selector byte plus text, to the code behind a single route or service reader,
 * with the network, the settings file and the solver replaced by local lambdas so that everything
 * runs in process. Service answers from OSRM, Nominatim and the refined solver go in as raw text.
 * Settings documents are read into ordered JSON by the bounded reader, and every other body is
 * read into plain JSON. Route helpers run each call inside answered, so refusals end quietly,
 * while the settings helpers catch only MethodSettingsError and trap when normalisation is not
 * stable. The function-local statics (the settings store, the record and the Leaflet directory)
 * are built once and then shared by every later input.
 */
#include "fuzz_json_routes.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "app/clients/nominatim_client.hpp"
#include "app/clients/osrm_client.hpp"
#include "app/export/svg_export.hpp"
#include "app/map/route_map.hpp"
#include "app/points/point_store.hpp"
#include "app/route/lkh_route_path.hpp"
#include "app/route/refined_calculation.hpp"
#include "app/route/route_calculation.hpp"
#include "common/json_limits.hpp"
#include "desktop_app/rust_solver/rust_solver_client.hpp"
#include "desktop_app/settings/method_settings_store.hpp"
#include "lkh_multi_vehicle/par_file_generator.hpp"
#include "lkh_multi_vehicle/problem_spec.hpp"
#include "lkh_multi_vehicle/tsplib_generator.hpp"

namespace circuva::fuzz {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Refusals of every kind end in an error answer (the framework's 500 for exceptions that
// no step catches); only crashes and sanitizer reports are faults.
template <class F>
void answered(F&& step) {
  // Only std::exception and the types derived from it are caught here; a throw of any other type
  // leaves this function and reaches the caller.
  try {
    step();
  } catch (const std::exception&) {
  }
}

// Everything the LKH route path does before it starts the solver: the problem, its
// validation and both files as text. Then a result as the solver's would come back,
// visiting the points in their order, for the envelope.
app::LkhRouteResult up_to_the_solver(lkh::ProblemSpec spec) {
  // On a validation failure only status and message are set, and only from the first error; the
  // generators and the result below are then skipped.
  app::LkhRouteResult run;
  if (auto errors = spec.validate(); !errors.empty()) {
    run.result.status = "error";
    run.result.message = errors.front();
    return run;
  }
  // The generators run after enforce_invariants, so the problem and parameter text are built from
  // the spec as it leaves that call; both outputs are discarded.
  spec.enforce_invariants();
  (void)lkh::TSPLIBGenerator::generate(spec, "Circuva_Problem");
  (void)lkh::ParFileGenerator::generate(spec, "problem.tsp", "solution.tour");
  // The result keeps the input order and closes on the first point: three points give indices
  // 0,1,2 and route p0,p1,p2,p0. An empty spec gives an empty route and empty indices.
  const size_t n = spec.points.size();
  std::vector<int> indices;
  for (size_t i = 0; i < n; ++i) indices.push_back(static_cast<int>(i));
  lkh::PointList route = spec.points;
  if (n > 0) route.push_back(spec.points[0]);
  run.result.status = "success";
  run.result.route = std::move(route);
  run.result.route_indices = std::move(indices);
  // Fixed numbers that do not depend on the spec.
  run.result.total_distance = 1.5;
  run.result.calculation_time = 0.01;
  return run;
}

// The stand-in for OSRM's matrix: every way one unit long.
lkh::DistanceMatrix road_matrix(size_t n) {
  // Above DEFAULT_LKH_ROAD_MATRIX_MAX_N it throws RouteRefusal instead of allocating n by n; below
  // it, n = 3 gives a 3×3 matrix of 1.0, the diagonal included.
  if (n > app::DEFAULT_LKH_ROAD_MATRIX_MAX_N) throw app::RouteRefusal("too large");
  return lkh::DistanceMatrix(n, std::vector<double>(n, 1.0));
}

void calculate_route(const Json& body) {
  // A settings file that does not exist: the defaults, and nothing written.
  static settings::MethodSettingsStore store(std::filesystem::temp_directory_path() / "circuva-fuzz-no-such-dir" /
                                             "settings_methods.json");
  // Both are static, so a single store and a single record serve every input in the process, and
  // anything calculate_route leaves in them carries over to the next input.
  static app::MethodSettingsRecord record;
  app::RouteCalculationServices services;
  services.settings_store = &store;
  services.method_settings = &record;
  // A matrix is built only for road requests, sized by unique_points(); air requests pass an empty
  // optional.
  services.lkh_path = [](const app::RouteRequest& request, const app::LkhParameters& params) {
    std::optional<lkh::DistanceMatrix> matrix;
    if (request.road) matrix = road_matrix(request.unique_points());
    const app::LkhProblemOptions options = app::read_lkh_problem_options(request);
    return up_to_the_solver(app::lkh_problem_spec(request, params, options, std::move(matrix)));
  };
  // The legacy road method always builds a matrix, sized by the number of road points, and
  // measures distance in kilometres.
  services.legacy_road_method = [](const std::vector<app::GeoPoint>& road_points, const app::LkhParameters& params) {
    return up_to_the_solver(app::legacy_road_problem_spec(road_points, params, lkh::RoadObjective::DISTANCE_KM,
                                                          road_matrix(road_points.size())));
  };
  // The refined path up to the solver call (the request's own settings checked), then the
  // answer of a solver that keeps the input order.
  services.refined_route = [](const std::vector<rust_solver::SolverPoint>& points, int air_dimension,
                              const app::RouteShape& shape, OrderedJson route_details, const std::string& method_used,
                              const Json& versioned_method_settings) {
    // Only object-valued settings are normalised, and the result is thrown away; this call exists
    // to reach the checks, and a throw from it leaves the lambda.
    if (versioned_method_settings.is_object()) {
      (void)settings::normalize_settings(settings::SettingsDocument(versioned_method_settings));
    }
    OrderedJson indices = OrderedJson::array();
    for (size_t i = 0; i < points.size(); ++i) indices.push_back(i);
    // The answer keeps the input order, with cost_scaled 10 and scale 1.
    const OrderedJson result = {{"route_indices", indices}, {"cost_scaled", 10}, {"scale", 1}};
    return app::refined_result_answer(result, points, air_dimension, shape, std::move(route_details), method_used,
                                      std::chrono::steady_clock::now());
  };
  // Dumping with the replace handler stops invalid UTF-8 copied from the body from throwing during
  // serialisation, and it forces the whole answer to be built into text.
  answered(
      [&] { (void)app::calculate_route(body, services).body.dump(-1, ' ', false, Json::error_handler_t::replace); });
}

void point_routes(const Json& body) {
  // The store starts with two points so that the add, bulk and delete routes meet existing
  // entries.
  app::PointStore store;
  store.add({1, 2, 0});
  store.add({3, 4, 5});
  // Each route runs in its own answered, so one refusal does not skip the rest; they share the
  // store, so points added here are present for the bulk add and the delete.
  answered([&] { (void)app::add_point(store, body).body.dump(); });
  answered([&] { (void)app::bulk_add_points(store, body).body.dump(); });
  answered([&] { (void)app::delete_point(store, body).body.dump(); });
  // The contains check comes first because operator[] on a const nlohmann::json with a missing key
  // is undefined behaviour.
  if (body.is_object() && body.contains("points")) {
    answered([&] { (void)app::check_double_road_points(body["points"]); });
  }
}

void settings_normalize(const OrderedJson& document) {
  try {
    // __builtin_trap aborts the process when a second normalisation changes a normalised document;
    // the fuzzer records that abort as a crash.
    const auto normalized = settings::normalize_settings(document);
    // A normalised document must pass again unchanged and give both views.
    if (settings::normalize_settings(normalized) != normalized) __builtin_trap();
    (void)settings::refined_settings_payload(normalized);
    (void)settings::lkh_legacy_view(normalized);
  } catch (const settings::MethodSettingsError&) {
  }
}

void settings_migrate(const OrderedJson& document) {
  try {
    // A migrated document must already be in normal form.
    const auto migrated = settings::migrate_legacy_settings(document);
    if (settings::normalize_settings(migrated.document) != migrated.document) __builtin_trap();
  } catch (const settings::MethodSettingsError&) {
  }
}

// The text stands for the OSRM server's answer to every request.
void osrm_answers(std::string_view text) {
  app::OsrmConfig config;
  config.server_url = "http://127.0.0.1:9";
  config.diagnostic = [](const std::string&) {};
  // Every request gets status 200 with the raw text, whatever URL it asks for.
  config.transport = [text](const std::string&) { return app::OsrmReply{200, std::string(text)}; };
  const std::vector<app::GeoPoint> points = {{52.5, 13.4}, {52.52, 13.41}, {52.51, 13.38}};
  (void)app::get_osrm_distance_matrix(config, points);
  (void)app::get_osrm_duration_matrix(config, points);
  // The tour has the three points plus the first one again, four stops in all.
  std::vector<app::GeoPoint> tour = points;
  tour.push_back(points.front());
  // The geometry is optional and is dumped only when it is present.
  if (auto geometry = app::get_osrm_route_geometry(config, tour)) (void)geometry->dump();
}

// Stand-ins for Leaflet's files: the page only embeds them.
const std::filesystem::path& leaflet_stand_in() {
  // The lambda runs once per process: it creates the directory and writes both files, and later
  // calls return the same path.
  static const std::filesystem::path dir = [] {
    const auto path = std::filesystem::temp_directory_path() / "circuva-fuzz-leaflet";
    std::filesystem::create_directories(path);
    std::ofstream(path / "leaflet.js") << "/* leaflet */";
    std::ofstream(path / "leaflet.css") << "/* leaflet */";
    return path;
  }();
  return dir;
}

// Every tour gets a road geometry along its own stops, as OSRM would give it.
void show_map(const Json& body) {
  // Each tour becomes a GeoJSON LineString through its own stops, with every coordinate given as
  // [lon, lat].
  const app::RoadGeometryFetcher along_the_stops = [](const std::vector<app::GeoPoint>& tour) {
    Json coordinates = Json::array();
    for (const app::GeoPoint& p : tour) coordinates.push_back({p.lon, p.lat});
    return Json{{"type", "LineString"}, {"coordinates", coordinates}};
  };
  answered([&] { (void)app::show_map(body, along_the_stops, leaflet_stand_in()); });
}

void export_svg(const Json& body) {
  answered([&] {
    app::SvgRequest request;
    // Only a request that passes the check is drawn; multi_vehicle chooses between the
    // several-routes drawing and the single-route one.
    if (app::check_svg_request(body, request) != app::SvgCheck::OK) return;
    if (request.multi_vehicle) {
      (void)app::generate_routes_svg(request.routes, request.points, request.plot_settings);
    } else {
      (void)app::generate_route_svg(request.route, request.points, request.plot_settings);
    }
  });
}

// The text stands for everything the solver wrote on standard output, exit status 0.
void refined_answer(std::string_view text) {
  const std::vector<rust_solver::SolverPoint> points = {{0, 0, 0}, {3, 0, 0}, {3, 4, 0}, {0, 4, 0}};
  answered([&] {
    // The text is read as the solver's output with exit status 0 and an empty second string; the
    // answer is then built for the four points, with air dimension 2 and an empty shape.
    const rust_solver::OrderedJson answer = rust_solver::read_solver_answer(std::string(text), 0, "");
    (void)app::refined_result_answer(answer, points, 2, {}, OrderedJson::object(), "Veranto Refined",
                                     std::chrono::steady_clock::now())
        .body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  });
}

}  // namespace

void exercise_json_route(std::string_view input) {
  // An empty input has no selector byte, so nothing runs.
  if (input.empty()) return;
  // The selector byte is reduced modulo COUNT (9): byte 200 gives 200 % 9 = 2, which is
  // CALCULATE_ROUTE.
  const auto selector =
      static_cast<JsonRouteInput>(static_cast<uint8_t>(input[0]) % static_cast<uint8_t>(JsonRouteInput::COUNT));
  const std::string_view text = input.substr(1);
  // The three service answers skip the bounded reader here and go to their own readers as raw
  // text.
  if (selector == JsonRouteInput::OSRM_ANSWER) {
    osrm_answers(text);
    return;
  }
  if (selector == JsonRouteInput::NOMINATIM_ANSWER) {
    (void)app::read_nominatim_answer(std::string(text));
    return;
  }
  if (selector == JsonRouteInput::REFINED_ANSWER) {
    refined_answer(text);
    return;
  }
  if (selector == JsonRouteInput::SETTINGS_NORMALIZE || selector == JsonRouteInput::SETTINGS_MIGRATE) {
    // ordered_json keeps the key order, so the equality checks in the settings helpers also
    // require that normalisation leaves the order unchanged.
    auto read = read_bounded_json<OrderedJson>(text);
    // An empty value means the reader refused the text, and nothing further runs.
    if (!read.value) return;
    if (selector == JsonRouteInput::SETTINGS_NORMALIZE) {
      settings_normalize(*read.value);
    } else {
      settings_migrate(*read.value);
    }
    return;
  }
  auto read = read_bounded_json(text);
  if (!read.value) return;
  switch (selector) {
    case JsonRouteInput::CALCULATE_ROUTE:
      calculate_route(*read.value);
      break;
    case JsonRouteInput::SHOW_MAP:
      show_map(*read.value);
      break;
    case JsonRouteInput::EXPORT_SVG:
      export_svg(*read.value);
      break;
    // POINT_ROUTES is the only selector left by now, because the three answers and both settings
    // selectors returned above.
    default:
      point_routes(*read.value);
  }
}

}  // namespace circuva::fuzz
