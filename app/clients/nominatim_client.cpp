/*
 * Looks up one free-form address with a Nominatim search service and turns the answer into a
 * GeocodeOutcome. make_geolocator normalises the configured base URL and attaches the process-wide
 * spacer only when the host is the public service. geocode splits the base into origin and path
 * prefix, builds a /search target with the percent-encoded query, waits its turn on the spacer and
 * sends one GET through http_get. Transport failures, HTTP error statuses, unreadable answers and
 * matches without coordinates all become GeocodeFailure texts; an empty list becomes
 * GeocodeNoMatch.
 */
#include "app/clients/nominatim_client.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/clients/http_get.hpp"
#include "common/json_limits.hpp"
#include "common/text.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;

constexpr std::string_view PUBLIC_NOMINATIM_HOST = "nominatim.openstreetmap.org";

struct SplitUrl {
  std::string origin;  // scheme://host[:port]
  std::string prefix;  // path below the origin, no trailing slash
};

SplitUrl split_url(const std::string& base) {
  SplitUrl out{base, ""};
  if (const auto scheme_end = base.find("://"); scheme_end != std::string::npos) {
    if (const auto slash = base.find('/', scheme_end + 3); slash != std::string::npos) {
      out.origin = base.substr(0, slash);
      out.prefix = base.substr(slash);
    }
  }
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  return out;
}

std::string transport_failure(const HttpGetResult& result, std::chrono::milliseconds timeout) {
  // The configured timeout in seconds, for the messages; 10 000 ms becomes ten.
  const std::string seconds = format_shortest(static_cast<double>(timeout.count()) / 1000.0);
  switch (result.failure) {
    case HttpGetFailure::CONNECTION:
      return "could not connect to the geocoding service";
    case HttpGetFailure::CONNECTION_TIMEOUT:
      return "connecting to the geocoding service timed out after " + seconds + " s";
    case HttpGetFailure::READ:
      return "no answer from the geocoding service within " + seconds + " s";
    case HttpGetFailure::TLS_CONNECTION:
    case HttpGetFailure::TLS_VERIFICATION:
    case HttpGetFailure::TLS_CERTIFICATES:
      return "secure connection to the geocoding service failed";
    default:
      return "request to the geocoding service failed (" + result.detail + ")";
  }
}

// A coordinate of a match: Nominatim writes them as decimal strings.
std::optional<double> coordinate(const json& match, const char* key) {
  auto it = match.find(key);
  if (it == match.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  // A string coordinate is trimmed and then parsed; a key holding any other type counts as
  // missing.
  if (it->is_string()) return parse_real(trim(it->get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace

std::shared_ptr<RequestSpacer> public_nominatim_spacer() {
  // The function-local static is created once, with thread-safe initialisation, so every client
  // aimed at the public service shares this one spacer and the spacing holds across clients.
  static const auto spacer = std::make_shared<RequestSpacer>(PUBLIC_NOMINATIM_SPACING, steady_spacing_clock());
  return spacer;
}

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one: a space (0x20) becomes "%20", and each byte
      // of a multi-byte UTF-8 character is encoded separately.
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

bool is_public_nominatim(std::string_view base_url) {
  std::string host = to_lower_ascii(trim(base_url));
  if (const auto scheme_end = host.find("://"); scheme_end != std::string::npos) host.erase(0, scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == PUBLIC_NOMINATIM_HOST;
}

GeocodeOutcome read_nominatim_answer(const std::string& body_text) {
  const BoundedJson<json> read = read_bounded_json<json>(body_text);
  // An unreadable body becomes a JSON null, which fails the array test, so invalid JSON and a
  // non-list answer give the same text.
  const json places = read.value ? *read.value : json();
  if (!places.is_array()) {
    return GeocodeFailure{"the geocoding service's answer is not a list of places"};
  }
  if (places.empty()) return GeocodeNoMatch{};
  // Only the first place counts: the request asks for limit=1, and the list comes best first.
  const json& best = places.front();
  const auto lat = best.is_object() ? coordinate(best, "lat") : std::nullopt;
  const auto lon = best.is_object() ? coordinate(best, "lon") : std::nullopt;
  if (!lat || !lon) return GeocodeFailure{"the geocoding service's match has no latitude and longitude"};
  return GeocodeMatch{*lat, *lon};
}

NominatimClient::NominatimClient(NominatimConfig config) : config_(std::move(config)) {}

GeocodeOutcome NominatimClient::geocode(std::string_view query) const {
  const SplitUrl url = split_url(config_.base_url);
  const std::string path = url.prefix + "/search?q=" + percent_encode(query) + "&format=json&limit=1";
  // The wait comes before the request and happens on every call, so a request that later fails
  // still uses up its turn.
  if (config_.spacer) config_.spacer->wait_turn();
  try {
    HttpGetRequest request;
    request.origin = url.origin;
    request.target = path;
    request.headers = {{"User-Agent", config_.user_agent}};
    request.connect_timeout = config_.timeout;
    request.read_timeout = config_.timeout;
    const HttpGetResult result = http_get(request);
    // An invalid address is reported with the configured base URL rather than with transport
    // wording.
    if (result.failure == HttpGetFailure::INVALID_ADDRESS) {
      return GeocodeFailure{"invalid geocoding service address: " + config_.base_url};
    }
    if (result.failure != HttpGetFailure::NONE) return GeocodeFailure{transport_failure(result, config_.timeout)};
    // Statuses below 400, such as 3xx, go on to JSON reading.
    if (result.status >= 400) {
      return GeocodeFailure{"the geocoding service answered HTTP status " + std::to_string(result.status)};
    }
    return read_nominatim_answer(result.body);
  } catch (const std::exception& e) {
    return GeocodeFailure{e.what()};
  }
}

std::unique_ptr<NominatimClient> make_geolocator(const std::optional<std::string>& nominatim_url) {
  NominatimConfig config;
  if (nominatim_url && !trim(*nominatim_url).empty()) {
    std::string base(trim(*nominatim_url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    config.base_url = base;
  }
  if (is_public_nominatim(config.base_url)) config.spacer = public_nominatim_spacer();
  return std::make_unique<NominatimClient>(std::move(config));
}

}  // namespace circuva::app
