// Shared body of the JSON route fuzz target and of its regression replay test.
//
// An input is one selector byte followed by the text that the route or service would
// receive. Every text goes through the bounded JSON reader first, as request bodies and
// service answers do; what it accepts is handed to the plain function behind the route.
// Refusals (error answers, structured errors) are fine; a crash, a sanitizer report or an
// exception of another kind is a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace circuva::fuzz {

enum class JsonRouteInput : uint8_t {
  SETTINGS_NORMALIZE,  // a settings document, as /api/refined/settings and the file give it
  SETTINGS_MIGRATE,    // a document of the older flat layout
  CALCULATE_ROUTE,     // a /calculate_route body, up to the solver call
  POINT_ROUTES,        // an /add_point, /bulk_add_points and /delete_point body
  OSRM_ANSWER,         // the OSRM server's answer to the table and route requests
  SHOW_MAP,            // a /show_map body, with a road geometry for every tour
  EXPORT_SVG,          // an /export_svg body
  NOMINATIM_ANSWER,    // the geocoding service's answer to a search
  REFINED_ANSWER,      // the refined solver's standard output for a solve of four points
  COUNT
};

// Runs one input; the selector byte is taken modulo the number of inputs.
void exercise_json_route(std::string_view input);

}  // namespace circuva::fuzz
