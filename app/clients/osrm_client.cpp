/*
 * Client for an OSRM routing server, producing road tables (distance and/or duration matrices) and
 * the GeoJSON geometry of a route. Every request goes through fetch, which splits the configured
 * base URL, waits on the optional spacer and sends one GET, either through http_get or through
 * config.transport when that is set. read_reply then checks the status and parses the body, and
 * check_answer tests OSRM's "code". get_osrm_road_table first asks for the whole table; if the
 * server refuses it as TooBig, it asks again block by block into the same TableAssembly. Null
 * entries are collected and reported as NO_ROUTE only after every answer is in.
 */
#include "app/clients/osrm_client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/clients/http_get.hpp"
#include "common/http_status.hpp"
#include "common/json_limits.hpp"
#include "common/lenient_json.hpp"
#include "common/text.hpp"

namespace circuva::app {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

void emit(const OsrmConfig& config, const std::string& line) {
  // A configured diagnostic sink takes every line; stdout is used only when there is none.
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

// The result of one fetch. With failure NONE, body holds parsed JSON whose "code" has not yet been
// checked.
struct Exchange {
  Failure failure = Failure::NONE;
  std::string error;  // {e} for COMMUNICATION/UNEXPECTED, {message} for RESPONSE
  json body;
  bool unreachable = false;  // COMMUNICATION without any answer from the server
  bool too_big = false;      // an error status whose body has the code "TooBig"
  std::string refusal;       // an error status: the message of its body, when it has one
};

std::string status_text(int status) {
  if (auto phrase = http_reason_phrase(status)) return std::string(*phrase);
  // A status without a known phrase gets a generic class text; a status below 500 gives "Client
  // Error".
  return status < 500 ? "Client Error" : "Server Error";
}

std::string describe_transport_error(HttpGetFailure failure) {
  switch (failure) {
    case HttpGetFailure::CONNECTION:
      return "could not connect to the server";
    case HttpGetFailure::CONNECTION_TIMEOUT:
      return "connection timed out";
    case HttpGetFailure::READ:
      return "no answer from the server (read failed or timed out)";
    case HttpGetFailure::WRITE:
      return "could not send the request";
    case HttpGetFailure::TLS_CONNECTION:
      return "TLS connection failed";
    case HttpGetFailure::TLS_VERIFICATION:
      return "TLS server verification failed";
    case HttpGetFailure::TLS_CERTIFICATES:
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
  // Only 4xx and 5xx count as failures here; any other status, 3xx included, goes on to JSON
  // reading.
  if (status >= 400 && status <= 599) {
    out.failure = Failure::COMMUNICATION;
    out.error = std::to_string(status) + (status < 500 ? " Client Error: " : " Server Error: ") + status_text(status) +
                " for url: " + url;
    // OSRM says in the body why it refused; a table too big is asked again in blocks.
    if (auto refused = read_bounded_json(reply.body); refused.value && refused.value->is_object()) {
      const json& why = *refused.value;
      // Only the exact string "TooBig" triggers the block-by-block retry.
      if (auto code = why.find("code"); code != why.end() && code->is_string()) out.too_big = *code == "TooBig";
      if (auto message = why.find("message"); message != why.end() && message->is_string()) {
        out.refusal = message->get<std::string>();
      }
    }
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
  // http_get takes the origin, scheme://host[:port]; a path prefix of the base goes in front of `path`.
  std::string origin = base;
  std::string prefix;
  if (const auto scheme_end = base.find("://"); scheme_end != std::string::npos) {
    if (const auto slash = base.find('/', scheme_end + 3); slash != std::string::npos) {
      origin = base.substr(0, slash);
      prefix = base.substr(slash);
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    }
  }
  // url is used only inside messages.
  const std::string url = origin + prefix + path;
  // The wait happens before either transport is used, so a custom transport is spaced as well.
  if (config.spacer) config.spacer->wait_turn();
  try {
    // With a custom transport, only the path is passed and no timeouts apply.
    if (config.transport) return read_reply(config.transport(path), url);
    // Zero or negative settings become zero seconds; duration_cast truncates to whole
    // microseconds.
    auto seconds = [](double value) { return std::chrono::duration<double>(value > 0 ? value : 0.0); };
    HttpGetRequest request;
    request.origin = origin;
    // OSRM reads "," and ";" literally; the numbers we write need no escaping.
    request.target = prefix + path;
    request.connect_timeout =
        std::chrono::duration_cast<std::chrono::microseconds>(seconds(config.connect_timeout_seconds));
    request.read_timeout = std::chrono::duration_cast<std::chrono::microseconds>(seconds(config.read_timeout_seconds));
    HttpGetResult result = http_get(request);
    // An invalid address is also marked unreachable, so the caller shows the advice to start the
    // server or change TSP_OSRM_SERVER_URL.
    if (result.failure == HttpGetFailure::INVALID_ADDRESS) {
      out.failure = Failure::COMMUNICATION;
      out.unreachable = true;
      out.error = "invalid OSRM server address: " + base;
      return out;
    }
    if (result.failure != HttpGetFailure::NONE) {
      out.failure = Failure::COMMUNICATION;
      out.unreachable = true;
      out.error = describe_transport_error(result.failure) + " (" + result.detail + ") for url: " + url;
      return out;
    }
    return read_reply(OsrmReply{result.status, std::move(result.body)}, url);
  } catch (const std::exception& e) {
    out.failure = Failure::COMMUNICATION;
    out.unreachable = true;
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
  // An answer with code "Ok" but without `key` is still a RESPONSE failure. need_non_empty_array
  // also rejects "routes": [].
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
      // A non-string message is reported as its JSON text, so 42 becomes "42".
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

// A table that asks for both distances and durations uses this wording, because the caller picks
// it by the distances flag.
const MatrixWording DISTANCE_WORDS{
    "Error: At least 2 points are required for the OSRM matrix.",
    "Error in OSRM response: ", "Error communicating with OSRM: ", "Unexpected error processing OSRM response: "};
const MatrixWording DURATION_WORDS{"Error: At least 2 points are required for the OSRM duration matrix.",
                                   "Error in OSRM response (duration): ", "Error communicating with OSRM (duration): ",
                                   "Unexpected error processing OSRM duration response: "};

// One matrix of the answer: its key, its unit, where it goes.
struct TableMatrix {
  const char* key;
  // OSRM sends metres and seconds: dividing by 1000 gives kilometres, dividing by 1 keeps seconds.
  double divisor;
  // Points into one of assembly.table's matrices; the matrix is set up before this pointer is
  // taken.
  RoadMatrix* values;
};

// A table being put together from one answer or from the answers to its blocks.
struct TableAssembly {
  const OsrmConfig& config;
  const MatrixWording& words;
  std::vector<TableMatrix> matrices;
  RoadTable table;
  // The set keeps pairs ordered and unique, so a pair that is null in both matrices is held once,
  // and begin() is the smallest (source, destination) pair.
  std::set<std::pair<std::size_t, std::size_t>> no_route;  // null entries, by their place in the whole table
};

std::string server_named(const OsrmConfig& config) { return "The OSRM server at " + config.server_url; }

// The failure of one exchange as the caller's outcome, after its diagnostic line.
RoadTableOutcome exchange_failure(const TableAssembly& assembly, const Exchange& exchange, std::size_t sources,
                                  std::size_t destinations) {
  const OsrmConfig& config = assembly.config;
  const MatrixWording& words = assembly.words;
  RoadTableOutcome out;
  // For communication failures, unreachable takes precedence over too_big, which takes precedence
  // over a generic bad answer; NONE arrives here only by mistake and is treated as unreadable.
  switch (exchange.failure) {
    case Failure::COMMUNICATION:
      emit(config, words.communication + exchange.error);
      if (exchange.unreachable) {
        out.fault = RoadTableFault::UNREACHABLE;
        out.detail = server_named(config) + " could not be reached (" + exchange.error +
                     "). Start it, or set TSP_OSRM_SERVER_URL to a server that runs.";
      } else if (exchange.too_big) {
        out.fault = RoadTableFault::TOO_BIG;
        out.detail = server_named(config) + " refused a table of " + std::to_string(sources) + " x " +
                     std::to_string(destinations) + " points as too big (" + exchange.refusal +
                     "). Set TSP_OSRM_MAX_TABLE to its table limit or below (now " + std::to_string(config.max_table) +
                     ").";
      } else {
        out.fault = RoadTableFault::BAD_ANSWER;
        out.detail = server_named(config) + " did not answer the table request with a table (" + exchange.error +
                     (exchange.refusal.empty() ? std::string() : ": " + exchange.refusal) + ").";
      }
      break;
    case Failure::RESPONSE:
      emit(config, words.response + exchange.error);
      out.fault = RoadTableFault::BAD_ANSWER;
      out.detail = server_named(config) + " gave no table: " + exchange.error;
      break;
    case Failure::UNEXPECTED:
    case Failure::NONE:
      emit(config, words.unexpected + exchange.error);
      out.fault = RoadTableFault::BAD_ANSWER;
      out.detail = server_named(config) + " sent a table that cannot be read: " + exchange.error;
      break;
  }
  return out;
}

// The larger of a known snap distance and a new one from a waypoint of the answer.
void note_snap(std::optional<double>& known, const json& waypoint) {
  if (!waypoint.is_object()) return;
  auto distance = waypoint.find("distance");
  if (distance == waypoint.end() || !distance->is_number()) return;
  const double metres = distance->get<double>();
  // The same point can appear among both the sources and the destinations; the larger distance is
  // kept. Seeing 12.5 and then 3 leaves 12.5.
  if (!known || metres > *known) known = metres;
}

// The values of one answer into the whole table: `sources` and `destinations` are the places
// of the answer's rows and columns in it. Throws for an answer of the wrong shape or with
// an entry that is neither a number nor null; nulls are noted as pairs without a road.
void read_table_answer(const json& body, const std::vector<std::size_t>& sources,
                       const std::vector<std::size_t>& destinations, TableAssembly& assembly) {
  for (const TableMatrix& matrix : assembly.matrices) {
    // check_answer has already confirmed this key is present, which the const operator[] requires.
    const json& rows = body[matrix.key];
    if (!rows.is_array()) throw std::runtime_error(std::string("'") + matrix.key + "' is not an array");
    // The solver reads n x n entries; a matrix of another shape would be read out of bounds.
    if (rows.size() != sources.size()) {
      throw std::runtime_error("matrix has " + std::to_string(rows.size()) + " rows for " +
                               std::to_string(sources.size()) + " points");
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const json& row = rows[i];
      if (!row.is_array()) throw std::runtime_error("row " + std::to_string(i) + " is not an array");
      if (row.size() != destinations.size()) {
        throw std::runtime_error("row " + std::to_string(i) + " has " + std::to_string(row.size()) + " entries for " +
                                 std::to_string(destinations.size()) + " points");
      }
      for (std::size_t j = 0; j < destinations.size(); ++j) {
        const json& entry = row[j];
        // OSRM sends null for a pair without a route: no partial matrix.
        if (entry.is_null()) {
          // A null is recorded and its entry keeps its 0.0; the final NO_ROUTE check then discards
          // the whole table.
          assembly.no_route.emplace(sources[i], destinations[j]);
        } else if (entry.is_number()) {
          (*matrix.values)[sources[i]][destinations[j]] = entry.get<double>() / matrix.divisor;
        } else {
          throw std::runtime_error("entry [" + std::to_string(sources[i]) + "][" + std::to_string(destinations[j]) +
                                   "] is not a number: " + entry.dump());
        }
      }
    }
  }
  std::vector<std::optional<double>>& snaps = assembly.table.snap_distances_m;
  for (const auto& [key, at] : {std::pair{"sources", &sources}, std::pair{"destinations", &destinations}}) {
    auto waypoints = body.find(key);
    // A waypoint list that is absent or of the wrong length is skipped without error, and those
    // snap distances stay empty.
    if (waypoints == body.end() || !waypoints->is_array() || waypoints->size() != at->size()) continue;
    for (std::size_t k = 0; k < at->size(); ++k) note_snap(snaps[(*at)[k]], (*waypoints)[k]);
  }
}

// One table request for the points at `sources` and `destinations` of the whole table; a
// failure as the caller's outcome, nothing when its values went in.
// With `too_big`, a refusal as too big is no failure: it is set and nothing is returned.
std::optional<RoadTableOutcome> ask_table(const std::vector<std::size_t>& sources,
                                          const std::vector<std::size_t>& destinations, const std::string& path,
                                          TableAssembly& assembly, bool* too_big = nullptr) {
  Exchange exchange = fetch(assembly.config, path);
  if (exchange.failure == Failure::NONE) {
    for (const TableMatrix& matrix : assembly.matrices) {
      // Checking stops at the first matrix that fails; the remaining keys are not examined.
      if (!check_answer(exchange, matrix.key, false)) break;
    }
  }
  if (exchange.failure != Failure::NONE) {
    // Only the first whole-table request passes too_big; for the block requests, TooBig is an
    // ordinary failure.
    if (too_big && exchange.too_big) {
      *too_big = true;
      return std::nullopt;
    }
    return exchange_failure(assembly, exchange, sources.size(), destinations.size());
  }
  try {
    // A throw here can leave some values already written, but the returned failure means the table
    // is never handed out.
    read_table_answer(exchange.body, sources, destinations, assembly);
  } catch (const std::exception& e) {
    exchange.failure = Failure::UNEXPECTED;
    exchange.error = e.what();
    return exchange_failure(assembly, exchange, sources.size(), destinations.size());
  }
  return std::nullopt;
}

std::string point_numbers(const std::vector<std::size_t>& places) {
  std::string out;
  for (std::size_t k = 0; k < places.size(); ++k) {
    // The places {0, 2, 4} read "1, 3 and 5".
    if (k) out += k + 1 == places.size() ? " and " : ", ";
    out += std::to_string(places[k] + 1);
  }
  return out;
}

// Which points have no road between them, for the person who placed them.
std::string describe_no_route(const std::set<std::pair<std::size_t, std::size_t>>& pairs, std::size_t n) {
  std::vector<std::size_t> cut_off;  // no road to or from any other point
  for (std::size_t i = 0; i < n; ++i) {
    bool all = true;
    for (std::size_t j = 0; j < n && all; ++j) {
      // A point counts as cut off only when every other point is missing in both directions. With
      // n = 2 and only (0, 1) null, neither point is cut off.
      if (j != i) all = pairs.count({i, j}) && pairs.count({j, i});
    }
    if (all) cut_off.push_back(i);
  }
  auto is_cut_off = [&](std::size_t i) { return std::find(cut_off.begin(), cut_off.end(), i) != cut_off.end(); };
  std::vector<std::pair<std::size_t, std::size_t>> others;
  for (const auto& pair : pairs) {
    // Pairs involving a cut-off point are left out, since the sentence about cut-off points
    // already covers them.
    if (!is_cut_off(pair.first) && !is_cut_off(pair.second)) others.push_back(pair);
  }
  std::string text = "No road connects some of the points (numbered from 1 in the order of the unique points).";
  if (!cut_off.empty()) {
    text += cut_off.size() == 1 ? " Point " + point_numbers(cut_off) + " has"
                                : " Points " + point_numbers(cut_off) + " have";
    text += " no road to or from any other point.";
  }
  constexpr std::size_t SHOWN = 8;
  if (!others.empty()) {
    text += " No road leads";
    for (std::size_t k = 0; k < others.size() && k < SHOWN; ++k) {
      text += (k ? ", from " : " from ") + std::to_string(others[k].first + 1) + " to " +
              std::to_string(others[k].second + 1);
    }
    // At most eight pairs are named; with 11 of them, the text lists 8 and adds "(and 3 more
    // pairs)".
    if (others.size() > SHOWN) text += " (and " + std::to_string(others.size() - SHOWN) + " more pairs)";
    text += ".";
  }
  text += " Move these points onto roads that join the others.";
  return text;
}

// Consecutive places [begin, end) of the whole table.
std::vector<std::size_t> places(std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t k = begin; k < end; ++k) out.push_back(k);
  return out;
}

std::vector<GeoPoint> points_at(const std::vector<GeoPoint>& points, const std::vector<std::size_t>& at) {
  std::vector<GeoPoint> out;
  out.reserve(at.size());
  for (std::size_t k : at) out.push_back(points[k]);
  return out;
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
  // A frame is pushed before reading a part of the answer and popped after it, so the frames left
  // at a throw show where reading stopped.
  std::vector<std::string> frames;
  void push(std::string frame) { frames.push_back(std::move(frame)); }
  void pop() { frames.pop_back(); }
};

std::optional<ojson> build_geometry(const OsrmConfig& config, const json& body, std::size_t point_count, Trace& trace) {
  trace.push("reading routes[0]");
  // check_answer has already made sure "routes" is a non-empty array.
  const json& route = body["routes"][0];
  const json legs = array_of(object_member_or(route, "legs", json::array()), "'legs'");
  trace.pop();

  ojson collection = {{"type", "FeatureCollection"}, {"features", ojson::array()}};
  ojson& features = collection["features"];

  // Without legs, a single feature carries the whole route's geometry, labelled from start to end.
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

  // The route ends back at its start, so the last point repeats the first and m counts the
  // distinct points. get_osrm_route_geometry guarantees point_count >= 2, so m >= 1.
  const std::size_t m = point_count - 1;
  double total_km = 0.0;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    trace.push("reading routes[0].legs[" + std::to_string(i) + "]");
    const json& leg = legs[i];
    const double leg_km = number_of(object_member_or(leg, "distance", 0), "leg 'distance'") / 1000.0;
    total_km += leg_km;
    const std::string start_label = "Point " + std::to_string(i + 1);
    // With points [A, B, C, A], m is 3: leg 0 ends at "Point 2", leg 1 at "Point 3", and leg 2
    // gives (2 + 1) % 3 = 0, which is "Start Point 1".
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
      // A non-string name is kept as its JSON text; empty names and repeats are left out of
      // road_names.
      std::string name = name_value.is_string() ? name_value.get<std::string>() : name_value.dump();
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
      // Consecutive steps share their meeting position; keep it once.
      std::size_t from = 0;
      // A line ending at [1, 2] followed by a step starting at [1, 2] adds only the new step's
      // remaining positions.
      if (!line.empty() && !step_line.empty() && line.back() == step_line.front()) from = 1;
      for (std::size_t k = from; k < step_line.size(); ++k) line.push_back(step_line[k]);
      trace.pop();
    }
    // A leg without coordinates produces no feature, but its distance still counts toward the
    // total.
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
  // The total is rounded from the unrounded sum of the legs, so it can differ from the sum of the
  // rounded leg distances.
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
  // A value that is blank, or made only of slashes, gives the default server.
  if (value.empty()) return std::string(DEFAULT_OSRM_SERVER_URL);
  return value;
}

std::string format_osrm_coordinates(const std::vector<GeoPoint>& points) {
  std::string out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ';';
    // OSRM takes longitude first: latitude 48.1 with longitude 11.5 is written "11.5,48.1", and
    // points are separated by ';'.
    out += format_shortest_real(points[i].lon);
    out += ',';
    out += format_shortest_real(points[i].lat);
  }
  return out;
}

std::string osrm_table_path(const std::vector<GeoPoint>& points, std::string_view annotation) {
  return "/table/v1/driving/" + format_osrm_coordinates(points) + "?annotations=" + std::string(annotation);
}

std::string osrm_table_block_path(const std::vector<GeoPoint>& sources, const std::vector<GeoPoint>& destinations,
                                  bool same_points, std::string_view annotation) {
  // On a diagonal block, sources and destinations are the same points, so a plain table of those
  // points suffices.
  if (same_points) return osrm_table_path(sources, annotation);
  std::vector<GeoPoint> both = sources;
  both.insert(both.end(), destinations.begin(), destinations.end());
  // With 2 sources and 3 destinations, the path ends "&sources=0;1&destinations=2;3;4", indexing
  // into the joined list.
  std::string path = osrm_table_path(both, annotation) + "&sources=";
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (k) path += ';';
    path += std::to_string(k);
  }
  path += "&destinations=";
  for (std::size_t k = 0; k < destinations.size(); ++k) {
    if (k) path += ';';
    path += std::to_string(sources.size() + k);
  }
  return path;
}

std::string osrm_route_path(const std::vector<GeoPoint>& points) {
  return "/route/v1/driving/" + format_osrm_coordinates(points) + "?overview=full&geometries=geojson&steps=true";
}

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // printf's conversion is exact on the binary value and breaks exact ties to even.
  char buffer[512];
  // 0.125 is exact in binary, so two decimals give "0.12", the even neighbour.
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
    // 2.5 becomes 2 and 3.5 becomes 4. For -2.5 the floor is -3, fmod gives -1, and the result is
    // -2.
    result = std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
  }
  return static_cast<long long>(result);
}

RoadTableOutcome get_osrm_road_table(const OsrmConfig& config, const std::vector<GeoPoint>& points,
                                     RoadTableAnnotations annotations) {
  const MatrixWording& words = annotations.distances ? DISTANCE_WORDS : DURATION_WORDS;
  if (points.size() < 2) {
    emit(config, words.too_few);
    // Too few points returns no table with the TOO_FEW_POINTS fault, after the diagnostic line.
    return {std::nullopt, RoadTableFault::TOO_FEW_POINTS, "A road table needs at least 2 points.", {}};
  }
  const std::size_t n = points.size();
  TableAssembly assembly{config, words, {}, {}, {}};
  std::string annotation;
  if (annotations.distances) {
    assembly.table.distances_km = RoadMatrix(n, std::vector<double>(n, 0.0));
    assembly.matrices.push_back({"distances", 1000.0, &*assembly.table.distances_km});
    annotation = "distance";
  }
  if (annotations.durations) {
    assembly.table.durations_sec = RoadMatrix(n, std::vector<double>(n, 0.0));
    assembly.matrices.push_back({"durations", 1.0, &*assembly.table.durations_sec});
    // The annotation is "distance", "duration" or "distance,duration", depending on what was asked
    // for.
    annotation += annotation.empty() ? "duration" : ",duration";
  }
  assembly.table.snap_distances_m.assign(n, std::nullopt);

  const std::vector<std::size_t> all = places(0, n);
  bool too_big = false;
  // Any failure other than a TooBig refusal ends here with the caller's outcome.
  if (auto failed = ask_table(all, all, osrm_table_path(points, annotation), assembly, &too_big)) return *failed;
  if (too_big) {
    // Block by block, one request at a time; each sends only its own points.
    const std::size_t block = std::max<std::size_t>(config.max_table, 1);
    for (std::size_t from = 0; from < n; from += block) {
      const std::vector<std::size_t> sources = places(from, std::min(n, from + block));
      for (std::size_t to = 0; to < n; to += block) {
        const std::vector<std::size_t> destinations = places(to, std::min(n, to + block));
        if (from == to && sources.size() == 1) continue;  // its one entry is the zero of the diagonal
        const std::string path =
            osrm_table_block_path(points_at(points, sources), points_at(points, destinations), from == to, annotation);
        if (auto failed = ask_table(sources, destinations, path, assembly)) return *failed;
      }
    }
  }

  if (!assembly.no_route.empty()) {
    // The smallest pair in set order is logged, in the same wording used for an entry that is not
    // a number.
    const auto [i, j] = *assembly.no_route.begin();
    emit(config, std::string(words.unexpected) + "entry [" + std::to_string(i) + "][" + std::to_string(j) +
                     "] is not a number: null");
    RoadTableOutcome out{std::nullopt, RoadTableFault::NO_ROUTE, describe_no_route(assembly.no_route, n), {}};
    out.no_route.assign(assembly.no_route.begin(), assembly.no_route.end());
    return out;
  }
  for (const TableMatrix& matrix : assembly.matrices) {
    // The diagonal is set to zero after all answers are in, whatever the server sent there; this
    // also fills the one-point diagonal blocks that were skipped.
    for (std::size_t i = 0; i < n; ++i) (*matrix.values)[i][i] = 0.0;
  }
  return {std::move(assembly.table), RoadTableFault::NONE, "", {}};
}

std::optional<RoadMatrix> get_osrm_distance_matrix(const OsrmConfig& config, const std::vector<GeoPoint>& points) {
  RoadTableOutcome outcome = get_osrm_road_table(config, points, {true, false});
  // The fault and its detail are dropped here; these callers only learn that no matrix came back.
  if (!outcome.table) return std::nullopt;
  return std::move(outcome.table->distances_km);
}

std::optional<RoadMatrix> get_osrm_duration_matrix(const OsrmConfig& config, const std::vector<GeoPoint>& points) {
  RoadTableOutcome outcome = get_osrm_road_table(config, points, {false, true});
  if (!outcome.table) return std::nullopt;
  return std::move(outcome.table->durations_sec);
}

bool is_public_osrm(std::string_view server_url) {
  std::string host = to_lower_ascii(trim(server_url));
  if (const auto scheme_end = host.find("://"); scheme_end != std::string::npos) host.erase(0, scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The public host is taken from the default URL, the part after its scheme.
  std::string public_host(DEFAULT_OSRM_SERVER_URL.substr(DEFAULT_OSRM_SERVER_URL.find("://") + 3));
  return host == public_host;
}

std::shared_ptr<RequestSpacer> public_osrm_spacer() {
  static const auto spacer = std::make_shared<RequestSpacer>(PUBLIC_OSRM_SPACING, steady_spacing_clock());
  return spacer;
}

std::shared_ptr<RequestSpacer> osrm_spacer_for(std::string_view server_url) {
  // An empty pointer means requests to this server are not spaced.
  return is_public_osrm(server_url) ? public_osrm_spacer() : nullptr;
}

OsrmConfig osrm_config_for(const std::string& server_url, std::optional<std::size_t> max_table) {
  OsrmConfig config;
  config.server_url = server_url;
  config.spacer = osrm_spacer_for(server_url);
  // Without a max_table, OsrmConfig's default stays in place.
  if (max_table) config.max_table = *max_table;
  return config;
}

std::optional<nlohmann::ordered_json> get_osrm_route_geometry(const OsrmConfig& config,
                                                              const std::vector<GeoPoint>& points) {
  if (points.size() < 2) {
    emit(config, "Error: At least 2 points are required for the OSRM route.");
    return std::nullopt;
  }
  Exchange exchange = fetch(config, osrm_route_path(points));
  // A non-empty "routes" array is required, because build_geometry reads routes[0].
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
      // Here UNEXPECTED can only come from check_answer finding a body that is not an object.
      emit(config, "Trace (most recent step last):\n  checking the answer of GET " + osrm_route_path(points));
      return std::nullopt;
    case Failure::NONE:
      break;
  }
  Trace trace;
  try {
    // build_geometry returns nothing, after its own diagnostic, when it finds no usable segment.
    // Its exceptions come from the member, number and array readers, and the frames still on the
    // trace show where.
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
    // One bad entry rejects the whole list; an empty array gives an empty vector.
    if (lat == entry.end() || lon == entry.end() || !lat->is_number() || !lon->is_number()) {
      return std::nullopt;
    }
    out.push_back({lat->get<double>(), lon->get<double>()});
  }
  return out;
}

}  // namespace circuva::app
