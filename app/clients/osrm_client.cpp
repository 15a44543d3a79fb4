#include "app/clients/osrm_client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <httplib.h>

#include "common/http_status.hpp"
#include "common/json_limits.hpp"
#include "common/lenient_json.hpp"
#include "common/text.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

void emit(const OsrmConfig& config, const std::string& line) {
  if (config.diagnostic) {
    config.diagnostic(line);
    return;
  }
  // Request threads may fail at the same time; keep their lines whole.
  static std::mutex stdout_mutex;
  std::lock_guard<std::mutex> lock(stdout_mutex);
  std::cout << line << std::endl;
}

// Failure kinds of one exchange, in the order the answer is checked.
enum class Failure { NONE, COMMUNICATION, RESPONSE, UNEXPECTED };

struct Exchange {
  Failure failure = Failure::NONE;
  std::string error;  // {e} for COMMUNICATION/UNEXPECTED, {message} for RESPONSE
  json body;
};

std::string status_text(int status) {
  if (auto phrase = http_reason_phrase(status)) return std::string(*phrase);
  return status < 500 ? "Client Error" : "Server Error";
}

std::string describe_transport_error(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "could not connect to the server";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "no answer from the server (read failed or timed out)";
    case httplib::Error::Write:
      return "could not send the request";
    case httplib::Error::SSLConnection:
      return "TLS connection failed";
    case httplib::Error::SSLServerVerification:
      return "TLS server verification failed";
    case httplib::Error::SSLLoadingCerts:
      return "could not load TLS certificates";
    default:
      return "request failed";
  }
}

// The status and JSON body of one answer. The body is read with the nesting limit, so a
// hostile or broken server cannot make us build a document too deep to walk.
Exchange read_reply(const OsrmReply& reply, const std::string& url) {
  Exchange out;
  const int status = reply.status;
  if (status >= 400 && status <= 599) {
    out.failure = Failure::COMMUNICATION;
    out.error = std::to_string(status) + (status < 500 ? " Client Error: " : " Server Error: ") + status_text(status) +
                " for url: " + url;
    return out;
  }
  auto read = read_bounded_json(reply.body);
  if (!read.value) {
    out.failure = Failure::COMMUNICATION;
    out.error = "answer is not valid JSON: " + read.message;
    return out;
  }
  out.body = std::move(*read.value);
  return out;
}

// One GET of `path` below the base address; checks the status and the JSON body.
Exchange fetch(const OsrmConfig& config, const std::string& path) {
  Exchange out;
  const std::string& base = config.server_url;
  // httplib's client takes scheme://host[:port]; a path prefix of the base goes in front of `path`.
  std::string origin = base;
  std::string prefix;
  if (const auto scheme_end = base.find("://"); scheme_end != std::string::npos) {
    if (const auto slash = base.find('/', scheme_end + 3); slash != std::string::npos) {
      origin = base.substr(0, slash);
      prefix = base.substr(slash);
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    }
  }
  const std::string url = origin + prefix + path;
  try {
    if (config.transport) return read_reply(config.transport(path), url);
    httplib::Client client(origin);
    if (!client.is_valid()) {
      out.failure = Failure::COMMUNICATION;
      out.error = "invalid OSRM server address: " + base;
      return out;
    }
    auto seconds = [](double value) { return std::chrono::duration<double>(value > 0 ? value : 0.0); };
    client.set_connection_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(seconds(config.connect_timeout_seconds)));
    client.set_read_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(seconds(config.read_timeout_seconds)));
    client.set_write_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(seconds(config.read_timeout_seconds)));
    client.set_follow_location(true);
    client.set_keep_alive(false);
    // OSRM reads "," and ";" literally; the numbers we write need no escaping.
    client.set_url_encode(false);

    auto result = client.Get(prefix + path);
    if (!result) {
      out.failure = Failure::COMMUNICATION;
      out.error =
          describe_transport_error(result.error()) + " (" + httplib::to_string(result.error()) + ") for url: " + url;
      return out;
    }
    return read_reply(OsrmReply{result->status, std::move(result->body)}, url);
  } catch (const std::exception& e) {
    out.failure = Failure::COMMUNICATION;
    out.error = e.what();
  }
  return out;
}

// "code" must be "Ok" and `key` present; otherwise a Response failure carrying the answer's "message".
bool check_answer(Exchange& exchange, const char* key, bool need_non_empty_array) {
  const json& body = exchange.body;
  if (!body.is_object()) {
    exchange.failure = Failure::UNEXPECTED;
    exchange.error = std::string("answer is a JSON ") + body.type_name() + ", not an object";
    return false;
  }
  bool ok = false;
  if (auto code = body.find("code"); code != body.end() && code->is_string() && *code == "Ok") {
    auto it = body.find(key);
    ok = it != body.end();
    if (ok && need_non_empty_array) ok = it->is_array() && !it->empty();
  }
  if (!ok) {
    exchange.failure = Failure::RESPONSE;
    auto message = body.find("message");
    if (message == body.end()) {
      exchange.error = "Unknown error";
    } else {
      exchange.error = message->is_string() ? message->get<std::string>() : message->dump();
    }
  }
  return ok;
}

struct MatrixWording {
  const char* too_few;
  const char* response;
  const char* communication;
  const char* unexpected;
};

std::optional<RoadMatrix> fetch_matrix(const OsrmConfig& config, const std::vector<GeoPoint>& points,
                                       const char* annotation, const char* key, double divisor,
                                       const MatrixWording& words) {
  if (points.size() < 2) {
    emit(config, words.too_few);
    return std::nullopt;
  }
  Exchange exchange = fetch(config, osrm_table_path(points, annotation));
  if (exchange.failure == Failure::NONE) check_answer(exchange, key, false);
  switch (exchange.failure) {
    case Failure::COMMUNICATION:
      emit(config, words.communication + exchange.error);
      return std::nullopt;
    case Failure::RESPONSE:
      emit(config, words.response + exchange.error);
      return std::nullopt;
    case Failure::UNEXPECTED:
      emit(config, words.unexpected + exchange.error);
      return std::nullopt;
    case Failure::NONE:
      break;
  }
  const json& rows = exchange.body[key];
  const std::size_t n = points.size();
  try {
    if (!rows.is_array()) throw std::runtime_error(std::string("'") + key + "' is not an array");
    // The solver reads n x n entries; a matrix of another shape would be read out of bounds.
    if (rows.size() != n) {
      throw std::runtime_error("matrix has " + std::to_string(rows.size()) + " rows for " + std::to_string(n) +
                               " points");
    }
    RoadMatrix matrix;
    matrix.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const json& row = rows[i];
      if (!row.is_array()) throw std::runtime_error("row " + std::to_string(i) + " is not an array");
      if (row.size() != n) {
        throw std::runtime_error("row " + std::to_string(i) + " has " + std::to_string(row.size()) + " entries for " +
                                 std::to_string(n) + " points");
      }
      std::vector<double> values;
      values.reserve(n);
      for (std::size_t j = 0; j < n; ++j) {
        const json& entry = row[j];
        // OSRM sends null for a pair without a route: no partial matrix.
        if (!entry.is_number()) {
          throw std::runtime_error("entry [" + std::to_string(i) + "][" + std::to_string(j) +
                                   "] is not a number: " + entry.dump());
        }
        values.push_back(entry.get<double>() / divisor);
      }
      values[i] = 0.0;
      matrix.push_back(std::move(values));
    }
    return matrix;
  } catch (const std::exception& e) {
    emit(config, words.unexpected + std::string(e.what()));
    return std::nullopt;
  }
}

// A member of an answer's object, with null or absence giving `fallback`; an answer whose
// object is something else is broken.
json object_member_or(const json& object, const char* key, json fallback) {
  if (!object.is_object())
    throw std::runtime_error("expected an object, found a JSON " + std::string(object.type_name()));
  return non_null_member_or(object, key, std::move(fallback));
}

double number_of(const json& value, const char* what) {
  if (!value.is_number()) throw std::runtime_error(std::string(what) + " is not a number: " + value.dump());
  return value.get<double>();
}

const json& array_of(const json& value, const char* what) {
  if (!value.is_array()) throw std::runtime_error(std::string(what) + " is not an array: " + value.dump());
  return value;
}

// Where the reading stands, for the trace after an unexpected failure.
struct Trace {
  std::vector<std::string> frames;
  void push(std::string frame) { frames.push_back(std::move(frame)); }
  void pop() { frames.pop_back(); }
};

std::optional<ojson> build_geometry(const OsrmConfig& config, const json& body, std::size_t point_count, Trace& trace) {
  trace.push("reading routes[0]");
  const json& route = body["routes"][0];
  const json legs = array_of(object_member_or(route, "legs", json::array()), "'legs'");
  trace.pop();

  ojson collection = {{"type", "FeatureCollection"}, {"features", ojson::array()}};
  ojson& features = collection["features"];

  if (legs.empty()) {
    const json geometry = object_member_or(route, "geometry", nullptr);
    if (is_empty_value(geometry)) {
      emit(config, "Error: OSRM response does not contain 'legs' or valid 'geometry'.");
      return std::nullopt;
    }
    trace.push("reading routes[0].distance");
    const double distance_km = number_of(object_member_or(route, "distance", 0), "route 'distance'") / 1000.0;
    trace.pop();
    ojson feature = {
        {"type", "Feature"},
        {"properties", {{"start_point", "Route Start"}, {"end_point", "Route End"}, {"distance_km", distance_km}}},
        {"geometry", geometry}};
    features.push_back(std::move(feature));
    collection["properties"] = {{"total_distance_km", round_half_even(distance_km, 3)}};
    return collection;
  }

  const std::size_t m = point_count - 1;
  double total_km = 0.0;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    trace.push("reading routes[0].legs[" + std::to_string(i) + "]");
    const json& leg = legs[i];
    const double leg_km = number_of(object_member_or(leg, "distance", 0), "leg 'distance'") / 1000.0;
    total_km += leg_km;
    const std::string start_label = "Point " + std::to_string(i + 1);
    const std::size_t e = (i + 1) % m;
    const std::string end_label = e != 0 ? "Point " + std::to_string(e + 1) : std::string("Start Point 1");

    json line = json::array();
    double duration = 0.0;
    std::vector<std::string> names;
    const json steps = array_of(object_member_or(leg, "steps", json::array()), "'steps'");
    for (std::size_t s = 0; s < steps.size(); ++s) {
      trace.push("reading routes[0].legs[" + std::to_string(i) + "].steps[" + std::to_string(s) + "]");
      const json& step = steps[s];
      const json geometry = object_member_or(step, "geometry", json::object());
      const json step_line = array_of(object_member_or(geometry, "coordinates", json::array()), "step 'coordinates'");
      duration += number_of(object_member_or(step, "duration", 0), "step 'duration'");
      const json name_value = object_member_or(step, "name", "");
      std::string name = name_value.is_string() ? name_value.get<std::string>() : name_value.dump();
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
      // Consecutive steps share their meeting position; keep it once.
      std::size_t from = 0;
      if (!line.empty() && !step_line.empty() && line.back() == step_line.front()) from = 1;
      for (std::size_t k = from; k < step_line.size(); ++k) line.push_back(step_line[k]);
      trace.pop();
    }
    if (!line.empty()) {
      ojson feature = {{"type", "Feature"},
                       {"properties",
                        {{"start_point", start_label},
                         {"end_point", end_label},
                         {"distance_km", round_half_even(leg_km, 3)},
                         {"duration_sec", round_half_even_to_integer(duration)},
                         {"road_names", names}}},
                       {"geometry", {{"type", "LineString"}, {"coordinates", line}}}};
      features.push_back(std::move(feature));
    }
    trace.pop();
  }
  if (features.empty()) {
    emit(config, "Error: Could not extract any route segments from OSRM.");
    return std::nullopt;
  }
  collection["properties"] = {{"total_distance_km", round_half_even(total_km, 3)}};
  return collection;
}

}  // namespace

std::string resolve_osrm_server_url() {
  const char* raw = std::getenv("TSP_OSRM_SERVER_URL");
  return resolve_osrm_server_url(raw ? std::optional<std::string>(raw) : std::nullopt);
}

std::string resolve_osrm_server_url(const std::optional<std::string>& env_value) {
  std::string value = env_value ? std::string(trim(*env_value)) : std::string();
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) return std::string(DEFAULT_OSRM_SERVER_URL);
  return value;
}

std::string format_osrm_coordinates(const std::vector<GeoPoint>& points) {
  std::string out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ';';
    out += format_shortest_real(points[i].lon);
    out += ',';
    out += format_shortest_real(points[i].lat);
  }
  return out;
}

std::string osrm_table_path(const std::vector<GeoPoint>& points, std::string_view annotation) {
  return "/table/v1/driving/" + format_osrm_coordinates(points) + "?annotations=" + std::string(annotation);
}

std::string osrm_route_path(const std::vector<GeoPoint>& points) {
  return "/route/v1/driving/" + format_osrm_coordinates(points) + "?overview=full&geometries=geojson&steps=true";
}

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // printf's conversion is exact on the binary value and breaks exact ties to even.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return std::strtod(buffer, nullptr);
}

long long round_half_even_to_integer(double value) {
  const double floor_value = std::floor(value);
  const double fraction = value - floor_value;  // exact for the magnitudes of durations
  double result = floor_value;
  if (fraction > 0.5) {
    result = floor_value + 1.0;
  } else if (fraction == 0.5) {
    result = std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
  }
  return static_cast<long long>(result);
}

std::optional<RoadMatrix> get_osrm_distance_matrix(const OsrmConfig& config, const std::vector<GeoPoint>& points) {
  static const MatrixWording words{
      "Error: At least 2 points are required for the OSRM matrix.",
      "Error in OSRM response: ", "Error communicating with OSRM: ", "Unexpected error processing OSRM response: "};
  return fetch_matrix(config, points, "distance", "distances", 1000.0, words);
}

std::optional<RoadMatrix> get_osrm_duration_matrix(const OsrmConfig& config, const std::vector<GeoPoint>& points) {
  static const MatrixWording words{"Error: At least 2 points are required for the OSRM duration matrix.",
                                   "Error in OSRM response (duration): ", "Error communicating with OSRM (duration): ",
                                   "Unexpected error processing OSRM duration response: "};
  return fetch_matrix(config, points, "duration", "durations", 1.0, words);
}

std::optional<nlohmann::ordered_json> get_osrm_route_geometry(const OsrmConfig& config,
                                                              const std::vector<GeoPoint>& points) {
  if (points.size() < 2) {
    emit(config, "Error: At least 2 points are required for the OSRM route.");
    return std::nullopt;
  }
  Exchange exchange = fetch(config, osrm_route_path(points));
  if (exchange.failure == Failure::NONE) check_answer(exchange, "routes", true);
  switch (exchange.failure) {
    case Failure::COMMUNICATION:
      emit(config, "Error communicating with OSRM (route): " + exchange.error);
      return std::nullopt;
    case Failure::RESPONSE:
      emit(config, "Error in OSRM route response: " + exchange.error);
      return std::nullopt;
    case Failure::UNEXPECTED:
      emit(config, "Unexpected error processing OSRM route response: " + exchange.error);
      emit(config, "Trace (most recent step last):\n  checking the answer of GET " + osrm_route_path(points));
      return std::nullopt;
    case Failure::NONE:
      break;
  }
  Trace trace;
  try {
    return build_geometry(config, exchange.body, points.size(), trace);
  } catch (const std::exception& e) {
    emit(config, "Unexpected error processing OSRM route response: " + std::string(e.what()));
    std::string lines = "Trace (most recent step last):";
    for (const auto& frame : trace.frames) lines += "\n  " + frame;
    emit(config, lines);
    return std::nullopt;
  }
}

std::optional<std::vector<GeoPoint>> geo_points_from_json(const nlohmann::json& points) {
  if (!points.is_array()) return std::nullopt;
  std::vector<GeoPoint> out;
  out.reserve(points.size());
  for (const auto& entry : points) {
    if (!entry.is_object()) return std::nullopt;
    auto lat = entry.find("lat");
    auto lon = entry.find("lon");
    if (lat == entry.end() || lon == entry.end() || !lat->is_number() || !lon->is_number()) {
      return std::nullopt;
    }
    out.push_back({lat->get<double>(), lon->get<double>()});
  }
  return out;
}

}  // namespace circuva::app
