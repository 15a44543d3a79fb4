// Geocoding client: forward search of one free-form address with a Nominatim service
// (the OpenStreetMap geocoder), best match only.
//
// The public service allows one request per second from an application and blocks
// clients that send more: every client aimed at it shares one process-wide RequestSpacer
// (request_spacer.hpp). Self-hosted services are not spaced.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/clients/request_spacer.hpp"

namespace circuva::app {

inline constexpr std::string_view PUBLIC_NOMINATIM_URL = "https://nominatim.openstreetmap.org";
inline constexpr std::string_view GEOCODING_USER_AGENT = "Veranto_Circuva/3.0";
inline constexpr std::chrono::milliseconds GEOCODING_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds PUBLIC_NOMINATIM_SPACING{1'000};

// The one spacer of this process for the public service.
std::shared_ptr<RequestSpacer> public_nominatim_spacer();

struct GeocodeMatch {
  double lat = 0.0;
  double lon = 0.0;
};
struct GeocodeNoMatch {};
struct GeocodeFailure {
  std::string text;
};
using GeocodeOutcome = std::variant<GeocodeMatch, GeocodeNoMatch, GeocodeFailure>;

struct NominatimConfig {
  std::string base_url{PUBLIC_NOMINATIM_URL};  // scheme://host[:port][/prefix], no trailing slash
  std::string user_agent{GEOCODING_USER_AGENT};
  std::chrono::milliseconds timeout = GEOCODING_TIMEOUT;  // connecting, and each wait for data
  std::shared_ptr<RequestSpacer> spacer;                  // empty: lookups are not spaced
};

// Holds only its configuration (and the shared spacer); each lookup has its own connection.
class NominatimClient {
 public:
  explicit NominatimClient(NominatimConfig config);
  // The service's best match for `query`, no match, or the failure's text.
  GeocodeOutcome geocode(std::string_view query) const;
  const NominatimConfig& config() const { return config_; }

 private:
  NominatimConfig config_;
};

// The service's answer to a search (a JSON list of places, best first) as an outcome.
GeocodeOutcome read_nominatim_answer(const std::string& body_text);

// True when `base_url` designates the public service (its host, any scheme or port).
bool is_public_nominatim(std::string_view base_url);

// The process's `geolocator` from the value of `TSP_NOMINATIM_URL` (unset or blank: the
// public service, with the process-wide spacing).
std::unique_ptr<NominatimClient> make_geolocator(const std::optional<std::string>& nominatim_url);

// "q" and friends as a query string: unreserved characters as they are, the rest as %XX.
std::string percent_encode(std::string_view text);

}  // namespace circuva::app
