/*
 * Turns an environment and a resource directory into the Config the planner reads from start-up
 * on. load_config reads every variable through the given EnvLookup, so a test can supply its own
 * environment. Local helpers split the server address, read decimals and counts, and throw
 * ConfigError naming the variable when a value is refused. find_bundle_dir walks up from the
 * executable to the first directory holding templates/index.html and static/, then tries the
 * build's source tree and the working directory. The state directory comes from LOCALAPPDATA or
 * the home directory, and the settings file and LKH work root default to paths below it.
 */
#include "app/server/config.hpp"
#include "common/environment.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

#ifndef CIRCUVA_SOURCE_ROOT
#define CIRCUVA_SOURCE_ROOT ""
#endif

namespace circuva::app {
namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](const std::string& name) { return environment_variable(name); };
}

namespace {

// Splits an address the way the usual URL split does: an optional scheme, then a
// network location only when "//" follows; the host is what stands before the port.
struct UrlParts {
  std::string host;  // empty when the address names none
  std::optional<std::string> port_text;
  std::string path;
};

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  // scheme: a letter, then letters, digits, "+", "-", "."; followed by ":"
  size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme_ok = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
        scheme_ok = false;
        break;
      }
    }
    if (scheme_ok) rest = rest.substr(colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    size_t end = rest.find_first_of("/?#");
    std::string netloc = rest.substr(0, end);
    parts.path = end == std::string::npos ? "" : rest.substr(end);
    size_t at = netloc.rfind('@');
    if (at != std::string::npos) netloc = netloc.substr(at + 1);
    // A bracketed IPv6 literal takes a port only when ":" directly follows "]". An unclosed "["
    // takes the whole rest as the host.
    if (!netloc.empty() && netloc[0] == '[') {
      size_t close = netloc.find(']');
      if (close != std::string::npos) {
        parts.host = netloc.substr(1, close - 1);
        std::string after = netloc.substr(close + 1);
        if (!after.empty() && after[0] == ':') parts.port_text = after.substr(1);
      } else {
        parts.host = netloc.substr(1);
      }
    } else {
      // Only the first ":" splits, so an unbracketed "::1:80" gives port text ":1:80", which the
      // digit check in parse_server_address refuses.
      size_t port_colon = netloc.find(':');
      parts.host = netloc.substr(0, port_colon);
      if (port_colon != std::string::npos) parts.port_text = netloc.substr(port_colon + 1);
    }
  }
  // Without a network location there is nothing to send requests to below a path.
  size_t query = parts.path.find_first_of("?#");
  if (query != std::string::npos) parts.path = parts.path.substr(0, query);
  return parts;
}

// A finite decimal number with nothing else around it but white space.
std::optional<double> parse_decimal(const std::string& text) {
  std::string trimmed(trim(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(trimmed.c_str(), &end);
  // The whole trimmed text must be consumed: "12abc" and "1 2" are refused.
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  // strtod also reads hexadecimal numbers; a decimal number has none of that
  if (trimmed.find_first_of("xX") != std::string::npos) return std::nullopt;
  return value;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  // An empty value counts as unset, so HOME="" or LOCALAPPDATA="" falls through to the next
  // source.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

fs::path home_directory(const EnvLookup& env) {
  // Order: HOME, then the account's home directory, then the working directory.
  if (auto home = non_empty(env("HOME"))) return file_io::utf8_path(*home);
  if (auto home = account_home_directory()) return *home;
  return fs::current_path();
}

bool is_bundle_dir(const fs::path& dir) {
  std::error_code ec;
  // Both checks share ec, and any filesystem error reads as not a bundle.
  return fs::is_regular_file(dir / "templates" / "index.html", ec) && fs::is_directory(dir / "static", ec);
}

}  // namespace

ServerAddress parse_server_address(const std::optional<std::string>& value) {
  ServerAddress address;
  // Blankness is tested on the trimmed text, but a non-blank value is used as written, surrounding
  // spaces included.
  std::string url = value && !trim(*value).empty() ? *value : std::string(DEFAULT_SERVER_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  address.url = url;
  UrlParts parts = split_url(url);
  address.host = parts.host.empty() ? std::string(DEFAULT_SERVER_HOST) : to_lower_ascii(parts.host);
  address.path = parts.path;
  address.port = DEFAULT_SERVER_PORT;
  if (parts.port_text && !parts.port_text->empty()) {
    const std::string& text = *parts.port_text;
    bool digits = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits || text.size() > 5 || std::stoi(text) > 65535) {
      throw ConfigError("TSP_DESKTOP_SERVER_URL: port '" + text + "' is not a number between 0 and 65535");
    }
    address.port = std::stoi(text);
  }
  return address;
}

double parse_grace_seconds(const std::optional<std::string>& value) {
  // Only an empty value gets the default. A blank "  " reaches parse_decimal, which trims it to
  // nothing and returns nullopt, so it throws.
  if (!value || value->empty()) return DEFAULT_PAGE_CLOSE_GRACE_SECONDS;
  auto number = parse_decimal(*value);
  if (!number) {
    throw ConfigError("TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS must be a number of seconds, got '" + *value + "'");
  }
  return *number;
}

namespace {

// A positive number read from `name`, or `fallback` when unset or empty.
double positive_number(const EnvLookup& env, const char* name, double fallback, const char* unit) {
  auto value = env(name);
  if (!value || trim(*value).empty()) return fallback;
  auto number = parse_decimal(std::string(trim(*value)));
  // The "> 0" test also refuses zero and negative values, so "0" throws.
  if (!number || !(*number > 0) || !std::isfinite(*number)) {
    throw ConfigError(std::string(name) + " must be a positive number of " + unit + ", got '" + *value + "'");
  }
  return *number;
}

// A whole number of at least 1 read from `name`, or `fallback` when unset or empty.
std::size_t positive_count(const EnvLookup& env, const char* name, std::size_t fallback) {
  auto value = env(name);
  if (!value || trim(*value).empty()) return fallback;
  const std::string text(trim(*value));
  auto number = parse_int(text);
  if (!number || *number < 1) {
    throw ConfigError(std::string(name) + " must be a whole number of at least 1, got '" + *value + "'");
  }
  return static_cast<std::size_t>(*number);
}

}  // namespace

fs::path find_bundle_dir() {
  std::error_code ec;
  if (const auto exe = running_executable()) {
    // The loop stops at the root because a root's parent path is the root itself, so without the
    // break it would never end.
    for (fs::path dir = exe->parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (is_bundle_dir(dir)) return dir;
      if (dir == dir.root_path()) break;
    }
  }
  const fs::path source_root = file_io::utf8_path(CIRCUVA_SOURCE_ROOT);
  if (!source_root.empty() && is_bundle_dir(source_root)) return source_root;
  // On error current_path(ec) gives an empty path, which fails the bundle check.
  if (is_bundle_dir(fs::current_path(ec))) return fs::current_path(ec);
  return source_root.empty() ? fs::current_path(ec) : source_root;
}

Config load_config(const EnvLookup& env, const fs::path& bundle_dir) {
  Config config;
  config.env = env;
  config.bundle_dir = bundle_dir;
  // Not a packaged build: the solvers live below the resource directory too.
  config.app_dir = bundle_dir;
  config.template_dir = bundle_dir / "templates";
  config.static_dir = bundle_dir / "static";

  fs::path base;
  // LOCALAPPDATA wins when set and non-empty, otherwise the home directory.
  if (auto local = non_empty(env("LOCALAPPDATA"))) {
    base = file_io::utf8_path(*local);
  } else {
    base = home_directory(env);
  }
  config.state_dir = base / "Veranto" / "Circuva";

  config.server = parse_server_address(env("TSP_DESKTOP_SERVER_URL"));
  config.page_close_grace_seconds = parse_grace_seconds(env("TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS"));
  const double body_mb = positive_number(env, "TSP_DESKTOP_MAX_BODY_MB", DEFAULT_MAX_REQUEST_BODY_MB, "mebibytes");
  config.max_request_body_bytes =
      static_cast<std::size_t>(std::min(body_mb * 1024 * 1024, static_cast<double>(SIZE_MAX / 2)));
  config.request_timeout_seconds =
      positive_number(env, "TSP_DESKTOP_REQUEST_TIMEOUT_SECONDS", DEFAULT_REQUEST_TIMEOUT_SECONDS, "seconds");

  // hardware_concurrency may return 0 when the core count is unknown, so max with 1 keeps the
  // default at least one.
  config.max_solves = positive_count(env, "TSP_DESKTOP_MAX_SOLVES", std::max(1u, std::thread::hardware_concurrency()));
  config.max_points = positive_count(env, "TSP_DESKTOP_MAX_POINTS", DEFAULT_MAX_POINTS);

  std::string settings = std::string(trim(env("TSP_DESKTOP_SETTINGS_PATH").value_or("")));
  config.settings_path = settings.empty() ? config.state_dir / METHOD_SETTINGS_FILE : file_io::utf8_path(settings);

  std::string work_root = std::string(trim(env("TSP_LKH_WORK_ROOT").value_or("")));
  config.lkh_work_root = work_root.empty() ? config.state_dir / "lkh" : file_io::utf8_path(work_root);

  // Both OSRM values are set only when their variable is non-blank, so otherwise they stay empty
  // and the consumer's default applies. The fallbacks passed here are never used.
  if (!trim(env("TSP_OSRM_MAX_TABLE").value_or("")).empty()) {
    config.osrm_max_table = positive_count(env, "TSP_OSRM_MAX_TABLE", 1);
  }
  if (!trim(env("TSP_OSRM_SNAP_WARN_METERS").value_or("")).empty()) {
    config.osrm_snap_warn_meters = positive_number(env, "TSP_OSRM_SNAP_WARN_METERS", 1.0, "metres");
  }
  return config;
}

}  // namespace circuva::app
