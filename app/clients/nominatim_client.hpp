// Geocoding client: forward search of one free-form address with a Nominatim service
// (the OpenStreetMap geocoder), best match only.
//
// The public service allows one request per second from an application and blocks
// clients that send more. Every client aimed at it therefore shares one process-wide
// RequestSpacer, so that no two lookups to it start less than a second apart, whichever
// request thread makes them. Self-hosted services are not spaced.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace circuva::app {

inline constexpr std::string_view PUBLIC_NOMINATIM_URL = "https://nominatim.openstreetmap.org";
inline constexpr std::string_view GEOCODING_USER_AGENT = "Veranto_Circuva/3.0";
inline constexpr std::chrono::milliseconds GEOCODING_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds PUBLIC_NOMINATIM_SPACING{1'000};

// The time source of a RequestSpacer; tests hand in their own.
class SpacingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SpacingClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_until(TimePoint when) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<SpacingClock> steady_spacing_clock();

// Gives out start times at least `interval` apart to callers on any thread. Each caller
// reserves the next free start under the lock and sleeps outside it.
class RequestSpacer {
 public:
  RequestSpacer(std::chrono::milliseconds interval, std::shared_ptr<SpacingClock> clock);
  // Waits until this caller may start; returns the start time it was given.
  SpacingClock::TimePoint wait_turn();

 private:
  const std::chrono::milliseconds interval_;
  const std::shared_ptr<SpacingClock> clock_;
  std::mutex mutex_;
  std::optional<SpacingClock::TimePoint> last_start_;
};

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
