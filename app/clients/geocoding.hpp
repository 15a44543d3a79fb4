// POST /geocode: a list of addresses becomes one result per address, each looked up
// with the shared geocoding client, one after another.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

#include "app/clients/nominatim_client.hpp"

namespace circuva::app {

// The pause after every address, whatever its outcome.
inline constexpr std::chrono::milliseconds GEOCODING_PAUSE{100};

// One result object per entry of `addresses` (a JSON array), in order.
nlohmann::json geocode_addresses(const nlohmann::json& addresses, const NominatimClient& geolocator,
                                 std::chrono::milliseconds pause = GEOCODING_PAUSE);

void geocode_addresses_endpoint(const httplib::Request& req, httplib::Response& res, const NominatimClient& geolocator);
// The route looks the client up in `geolocator` at each request: a client replaced before
// the server starts is the one used.
void register_geocoding_routes(httplib::Server& server, const std::unique_ptr<NominatimClient>& geolocator);

}  // namespace circuva::app
