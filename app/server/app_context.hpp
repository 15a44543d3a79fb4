#pragma once
// AppContext: the fixed configuration and the process-wide services of the planner.
//
// One AppContext exists per server. It is built by build_app() (startup.hpp), which
// creates the services in start-up order. Members that are written only during start-up
// are read-only once the server thread runs; services with changing state guard it
// themselves.
//
// Only the composition root (startup.cpp, routes.cpp, desktop_main.cpp) includes this
// header: register_routes() hands each concern the members it uses, so no concern sees
// the others' services.
//
// Adding a service: add a member here (a std::unique_ptr when it has a constructor
// that needs configuration), create it in create_services() in startup.cpp at its
// place in the start-up order, and pass it to the routes that use it in routes.cpp.

#include <functional>
#include <memory>
#include <string>

#include "app/clients/nominatim_client.hpp"
#include "app/clients/road_table_cache.hpp"
#include "app/points/point_store.hpp"
#include "app/route/route_calculation.hpp"
#include "app/server/config.hpp"
#include "app/server/desktop_lifecycle.hpp"
#include "common/solve_control.hpp"
#include "desktop_app/rust_solver/rust_solver_client.hpp"
#include "desktop_app/settings/method_settings_store.hpp"

namespace circuva::app {

struct AppContext {
  explicit AppContext(Config configuration) : config(std::move(configuration)) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Directories, server address, grace period, settings path, LKH work root.
  Config config;  // written only during start-up

  // Desktop lifecycle: open pages, requests in flight, the shutdown event (set at most once).
  ShutdownEvent shutdown_event;
  std::unique_ptr<DesktopLifecycle> lifecycle;

  // `geolocator`: the geocoding client for every /geocode request (TSP_NOMINATIM_URL or
  // the public Nominatim service, which is spaced to one lookup per second process-wide).
  std::unique_ptr<NominatimClient> geolocator;
  // OSRM base address: TSP_OSRM_SERVER_URL or the public OSRM demo server.
  std::string osrm_server_url;
  // The last road tables fetched: /evaluate_route measures an edited tour on its solve's table.
  std::unique_ptr<RoadTableCache> road_tables;
  std::unique_ptr<PointStore> point_store;
  // The legacy `method_settings` record (ten LKH parameters), guarded by its own lock.
  std::unique_ptr<MethodSettingsRecord> method_settings;
  // TSP_ONLINE_MODE=1: this deployment calls itself the online version and refuses mTSP.
  bool online_mode = false;

  // Versioned settings file store; its re-entrant lock guards each load and save.
  std::unique_ptr<settings::MethodSettingsStore> settings_store;
  // The refined solver client, shared by all request threads; shutdown cancels its processes.
  std::unique_ptr<rust_solver::RustSolverClient> rust_solver_client;

  // Bounds the solver processes running at once (config.max_solves); solves queue for it.
  std::unique_ptr<SolverSlots> solver_slots;
  // Solves named by a request_id, watched and stopped through /api/solve/<id>.
  std::unique_ptr<SolveRegistry> solve_registry;

  // Stops the HTTP server from within a request, on a background thread, so that the
  // current answer still goes out. Set by the server runner; empty when none runs.
  std::function<void()> request_server_stop;
};

}  // namespace circuva::app
