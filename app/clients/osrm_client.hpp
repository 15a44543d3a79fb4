// Road network client: driving distance and duration matrices and road geometry
// from an OSRM routing server ("table" and "route" services, profile "driving", API v1).
//
// The operations never throw for server or data problems: each failure writes one
// diagnostic line (the geometry operation adds a short trace after an unexpected
// failure) and the operation returns nothing. No state is kept between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace circuva::app {

// Public OSRM demo server. `TSP_OSRM_SERVER_URL` replaces it (own servers, tests).
inline constexpr std::string_view DEFAULT_OSRM_SERVER_URL = "https://router.project-osrm.org";

// The base address from the value of `TSP_OSRM_SERVER_URL`: surrounding white space and
// trailing slashes removed; DEFAULT_OSRM_SERVER_URL when that is unset or empty.
std::string resolve_osrm_server_url(const std::optional<std::string>& env_value);
// The same from this process's environment.
std::string resolve_osrm_server_url();

struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;
};

// n rows of n values; row i holds the values from point i to every point j.
using RoadMatrix = std::vector<std::vector<double>>;

// Receives one diagnostic line (without line feed); after an unexpected failure of the
// geometry operation a second call carries the multi-line trace of where it arose.
using OsrmDiagnosticSink = std::function<void(const std::string& line)>;

// What the server answered to one GET: its status and body text.
struct OsrmReply {
  int status = 0;
  std::string body;
};
// Answers a path (with query) below the base address. Empty in OsrmConfig: HTTP.
using OsrmTransport = std::function<OsrmReply(const std::string& path_and_query)>;

struct OsrmConfig {
  std::string server_url;                 // scheme://host[:port][/prefix], no trailing slash
  double connect_timeout_seconds = 60.0;  // establishing the connection
  double read_timeout_seconds = 60.0;     // each wait for data
  OsrmDiagnosticSink diagnostic;          // empty: standard output
  // Replaces the network, so the readers of the answers can be driven directly (fuzzing).
  OsrmTransport transport;
};

// Driving distances in kilometres; diagonal 0.0. Nothing on any failure.
std::optional<RoadMatrix> get_osrm_distance_matrix(const OsrmConfig& config, const std::vector<GeoPoint>& points);
// Driving times in seconds; diagonal 0.0. Nothing on any failure.
std::optional<RoadMatrix> get_osrm_duration_matrix(const OsrmConfig& config, const std::vector<GeoPoint>& points);
// GeoJSON FeatureCollection with one LineString feature per leg of the closed tour
// `points` (its last entry repeats the first). Nothing on any failure.
std::optional<nlohmann::ordered_json> get_osrm_route_geometry(const OsrmConfig& config,
                                                              const std::vector<GeoPoint>& points);

// Reads a JSON array of objects with numeric `lat` and `lon`; nothing when an entry
// is not such an object.
std::optional<std::vector<GeoPoint>> geo_points_from_json(const nlohmann::json& points);

// --- building blocks, exposed for tests ---

// "lon,lat;lon,lat;..."
std::string format_osrm_coordinates(const std::vector<GeoPoint>& points);
// Path and query of each request, to be appended to the base address.
std::string osrm_table_path(const std::vector<GeoPoint>& points, std::string_view annotation);
std::string osrm_route_path(const std::vector<GeoPoint>& points);

// Nearest multiple of 10^-decimals of the exact double, exact halves to the even digit.
double round_half_even(double value, int decimals);
// Nearest whole number, exact halves to the even one.
long long round_half_even_to_integer(double value);

}  // namespace circuva::app
