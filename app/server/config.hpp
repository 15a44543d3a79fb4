#pragma once
// Fixed configuration of the planner: directories, server address, grace period,
// settings file path. Worked out once at start-up and read-only afterwards.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace circuva::app {

inline constexpr const char* UI_VERSION = "20260715d";

inline constexpr const char* DEFAULT_SERVER_URL = "http://127.0.0.1:5000";
inline constexpr const char* DEFAULT_SERVER_HOST = "127.0.0.1";
inline constexpr int DEFAULT_SERVER_PORT = 5000;
inline constexpr double DEFAULT_PAGE_CLOSE_GRACE_SECONDS = 30.0;
// Request bodies above this are refused with 413 before they are read: room for 200,000
// points with long coordinates.
inline constexpr double DEFAULT_MAX_REQUEST_BODY_MB = 64.0;
// A client that sends or reads nothing for this long loses its connection.
inline constexpr double DEFAULT_REQUEST_TIMEOUT_SECONDS = 30.0;
// Requests with more points than this are refused with 413 before their points are read.
inline constexpr std::size_t DEFAULT_MAX_POINTS = 200000;
inline constexpr const char* METHOD_SETTINGS_FILE = "settings_methods.json";

// Looks up one environment variable; nullopt when unset. Start-up reads every
// variable through this so tests can hand in their own environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The real process environment.
EnvLookup process_env();

// A refused configuration value (for example a grace period that is not a number).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerAddress {
  std::string url;   // as written, trailing "/" removed; browser, probe and interrupt use it
  std::string host;  // lower case; the server listens on it
  int port = DEFAULT_SERVER_PORT;
  std::string path;  // path part of the url ("" for the usual address), prefix of client requests
};

// Reads TSP_DESKTOP_SERVER_URL's value (nullopt or blank: the default address).
// Throws ConfigError for a port that is not a number in 0..65535.
ServerAddress parse_server_address(const std::optional<std::string>& value);

// Reads TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS's value; unset or empty gives 30.
// Throws ConfigError when it is not a finite decimal number.
double parse_grace_seconds(const std::optional<std::string>& value);

struct Config {
  std::filesystem::path bundle_dir;    // BUNDLE_DIR: templates/ and static/
  std::filesystem::path app_dir;       // APP_DIR: solver executables are looked up below it
  std::filesystem::path state_dir;     // <LOCALAPPDATA or home>/Veranto/Circuva (not created here)
  std::filesystem::path template_dir;  // BUNDLE_DIR/templates
  std::filesystem::path static_dir;    // BUNDLE_DIR/static
  ServerAddress server;                // DESKTOP_SERVER_URL / _HOST / _PORT
  double page_close_grace_seconds = DEFAULT_PAGE_CLOSE_GRACE_SECONDS;
  std::size_t max_request_body_bytes =
      static_cast<std::size_t>(DEFAULT_MAX_REQUEST_BODY_MB * 1024 * 1024);  // TSP_DESKTOP_MAX_BODY_MB
  double request_timeout_seconds = DEFAULT_REQUEST_TIMEOUT_SECONDS;         // TSP_DESKTOP_REQUEST_TIMEOUT_SECONDS
  // Solver processes running at once (TSP_DESKTOP_MAX_SOLVES, default: the number of cores);
  // further solves wait in arrival order.
  std::size_t max_solves = 1;
  std::size_t max_points = DEFAULT_MAX_POINTS;  // TSP_DESKTOP_MAX_POINTS
  std::filesystem::path settings_path;          // TSP_DESKTOP_SETTINGS_PATH or state_dir/settings_methods.json
  std::filesystem::path lkh_work_root;          // TSP_LKH_WORK_ROOT or state_dir/lkh (created on use by its user)
  // Sources and destinations of one block of a road table the OSRM server refuses as too big
  // (TSP_OSRM_MAX_TABLE); nothing: the OSRM client's default.
  std::optional<std::size_t> osrm_max_table;
  // Metres from its road beyond which a road point is named in the answer's warnings
  // (TSP_OSRM_SNAP_WARN_METERS); nothing: the route path's default.
  std::optional<double> osrm_snap_warn_meters;
  // The environment the configuration was read from; services created at start-up
  // read their own variables through it.
  EnvLookup env;
};

// BUNDLE_DIR: the nearest directory holding templates/index.html and static/, searched
// from the executable's directory upwards, then the source tree the program was built from.
std::filesystem::path find_bundle_dir();

// Whole configuration from an environment and a resource directory. Throws ConfigError.
Config load_config(const EnvLookup& env, const std::filesystem::path& bundle_dir);

}  // namespace circuva::app
