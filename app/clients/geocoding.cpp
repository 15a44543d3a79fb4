/*
 * Turns a JSON array of addresses into one geocoding result per address and serves it on POST
 * /geocode. The endpoint checks the body's shape and hands the array to geocode_addresses. That
 * function asks the shared NominatimClient about each entry in turn and maps the three outcomes
 * (match, no match, failure) onto result objects that echo the entry exactly as it was sent. Every
 * lookup is followed by a pause. Any exception thrown inside the endpoint becomes a 500 answer
 * carrying the exception's text.
 */
#include "app/clients/geocoding.hpp"

#include <string>
#include <thread>
#include <variant>

#include "app/server/json_http.hpp"
#include "app/server/log.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;

constexpr const char* INVALID_FORMAT = "Invalid data format. Expecting {\"addresses\": [\"addr1\", \"addr2\", ...]}";

// The query for an entry: a string as it stands, anything else as its JSON text.
std::string query_text(const json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  // Entries that are not strings, such as numbers or objects, are still looked up, using their
  // compact JSON text. The replace handler makes dump substitute invalid UTF-8 in nested strings
  // instead of throwing.
  return entry.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

json geocode_addresses(const json& addresses, const NominatimClient& geolocator, std::chrono::milliseconds pause) {
  json results = json::array();
  for (const json& entry : addresses) {
    const std::string query = query_text(entry);
    const GeocodeOutcome outcome = geolocator.geocode(query);
    if (const auto* match = std::get_if<GeocodeMatch>(&outcome)) {
      results.push_back({{"address", entry}, {"lat", match->lat}, {"lon", match->lon}, {"status", "ok"}});
    } else if (std::holds_alternative<GeocodeNoMatch>(outcome)) {
      results.push_back({{"address", entry},
                         {"lat", nullptr},
                         {"lon", nullptr},
                         {"status", "error"},
                         {"message", "Address not found"}});
    } else {
      // Only service failures are logged, together with the query that caused them; "not found" is
      // an ordinary result.
      const std::string& failure = std::get<GeocodeFailure>(outcome).text;
      print_line("Geocoding error for '" + query + "': " + failure);
      results.push_back({{"address", entry},
                         {"lat", nullptr},
                         {"lon", nullptr},
                         {"status", "error"},
                         {"message", "Geocoding service error: " + failure}});
    }
    // The pause also follows the last address and blocks this request's thread; a client aimed at
    // the public service waits on its own spacer as well.
    std::this_thread::sleep_for(pause);
  }
  return results;
}

void geocode_addresses_endpoint(const httplib::Request& req, httplib::Response& res,
                                const NominatimClient& geolocator) {
  try {
    const json body = parse_json_body(req);
    const auto addresses = body.is_object() ? body.find("addresses") : body.end();
    // Any body other than an object holding an "addresses" array gets a 400, for example
    // {"addresses": "x"} or a bare array.
    if (!body.is_object() || addresses == body.end() || !addresses->is_array()) {
      send_json_error(res, 400, INVALID_FORMAT);
      return;
    }
    // This call uses the default pause, so 20 addresses keep the request busy for at least 2 s
    // plus the lookups themselves.
    send_json(res, 200, {{"status", "success"}, {"results", geocode_addresses(*addresses, geolocator)}});
  } catch (const std::exception& e) {
    print_line(std::string("Error in /geocode endpoint: ") + e.what());
    send_json_error(res, 500, std::string("Internal server error: ") + e.what());
  }
}

void register_geocoding_routes(httplib::Server& server, const std::unique_ptr<NominatimClient>& geolocator) {
  // The lambda captures the unique_ptr by reference and dereferences it on every request, so the
  // pointer must outlive the server and be non-null by the first request.
  server.Post("/geocode", [&geolocator](const httplib::Request& req, httplib::Response& res) {
    geocode_addresses_endpoint(req, res, *geolocator);
  });
}

}  // namespace circuva::app
