// Road network client: driving distance and duration matrices and road geometry
// from an OSRM routing server ("table" and "route" services, profile "driving", API v1).
//
// The operations never throw for server or data problems: each failure writes one
// diagnostic line (the geometry operation adds a short trace after an unexpected
// failure) and the operation returns nothing; the road table says besides, in words for
// the person who placed the points, what went wrong. No state is kept between calls.
//
// A table the server refuses as too big (servers limit sources x destinations; the public
// one and osrm-routed by default to 100 x 100) is asked again in blocks of at most
// max_table sources and max_table destinations, one block at a time, each block sending
// only its own points. Requests to the public server are spaced a second apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clients/request_spacer.hpp"

namespace circuva::app {

// Public OSRM demo server. `TSP_OSRM_SERVER_URL` replaces it (own servers, tests).
inline constexpr std::string_view DEFAULT_OSRM_SERVER_URL = "https://router.project-osrm.org";
// The public server's usage policy: at most one request a second.
inline constexpr std::chrono::milliseconds PUBLIC_OSRM_SPACING{1'000};
// Sources and destinations of one block when a table is too big (TSP_OSRM_MAX_TABLE).
inline constexpr std::size_t DEFAULT_OSRM_MAX_TABLE = 100;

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
  // Block size (sources, and destinations) when the server refuses a table as too big.
  std::size_t max_table = DEFAULT_OSRM_MAX_TABLE;
  // Every request waits for its turn here first; empty: requests are not spaced.
  std::shared_ptr<RequestSpacer> spacer;
};

// True when `server_url` designates the public OSRM server (its host, any scheme or port).
bool is_public_osrm(std::string_view server_url);
// The one spacer of this process for the public server.
std::shared_ptr<RequestSpacer> public_osrm_spacer();
// The public server's spacer for its address, else nothing.
std::shared_ptr<RequestSpacer> osrm_spacer_for(std::string_view server_url);
// The client settings for the server at `server_url`: spaced when it is the public one, and
// with the configured block size when there is one.
OsrmConfig osrm_config_for(const std::string& server_url, std::optional<std::size_t> max_table = std::nullopt);

// Which matrices one table request asks for (both: one request, "distance,duration").
struct RoadTableAnnotations {
  bool distances = true;
  bool durations = false;
};

// What a successful table gives.
struct RoadTable {
  std::optional<RoadMatrix> distances_km;   // when asked for
  std::optional<RoadMatrix> durations_sec;  // when asked for
  // Metres between each point and the road position the server snapped it to (the larger
  // of its distances as a source and as a destination); nothing where the answer gives none.
  std::vector<std::optional<double>> snap_distances_m;
};

enum class RoadTableFault {
  NONE,
  TOO_FEW_POINTS,
  UNREACHABLE,  // no connection, no answer in time, an address that cannot be used
  TOO_BIG,      // the server refused even a block of max_table x max_table
  NO_ROUTE,     // null entries: pairs of points without a road between them
  BAD_ANSWER,   // an error status, a refusal, or an answer that cannot be read
};

struct RoadTableOutcome {
  std::optional<RoadTable> table;  // nothing on any failure
  RoadTableFault fault = RoadTableFault::NONE;
  std::string detail;                                         // what a person needs to act; empty on success
  std::vector<std::pair<std::size_t, std::size_t>> no_route;  // NO_ROUTE: (from, to), 0-based, in order
};

// The table of `points`: one request when the server takes it, blocks when it refuses it as
// too big. Writes the same diagnostic lines as the matrix operations below (the duration
// wording when only durations are asked for).
RoadTableOutcome get_osrm_road_table(const OsrmConfig& config, const std::vector<GeoPoint>& points,
                                     RoadTableAnnotations annotations);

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
// A block of a table: `sources` and then `destinations` as its coordinates, the first ones
// named the sources and the others the destinations. A block of the same points for both
// is the plain table of those points.
std::string osrm_table_block_path(const std::vector<GeoPoint>& sources, const std::vector<GeoPoint>& destinations,
                                  bool same_points, std::string_view annotation);
std::string osrm_route_path(const std::vector<GeoPoint>& points);

// Nearest multiple of 10^-decimals of the exact double, exact halves to the even digit.
double round_half_even(double value, int decimals);
// Nearest whole number, exact halves to the even one.
long long round_half_even_to_integer(double value);

}  // namespace circuva::app
