/*
 * Imitates the OSRM table and route services over a fixed road graph of 13 nodes: a 3 by 4 grid
 * and one node with no edges. Each request is recorded, and a plan for its service (a canned body
 * or a failure mode set by the test) may answer it at once. Otherwise the coordinates are parsed
 * and snapped to their nearest nodes, fastest paths are found by Dijkstra on (duration, length),
 * and an OSRM-shaped JSON answer is built. The static nodes(), distance_m() and duration_s() use
 * the same graph, so tests can compute expected values. Setters and the handler share state under
 * one mutex.
 */
#include "tests/support/osrm_standin.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace circuva::test {
namespace {

using json = nlohmann::json;

// Edges are directed; a two-way street is stored as two edges with the same length, duration and
// name.
struct Edge {
  int from;
  int to;
  double length_m;
  double duration_s;
  std::string name;
};

constexpr int ROWS = 3;
constexpr int COLS = 4;
// The 12 grid nodes take indices 0 to 11 and the island takes index 12.
constexpr int NODE_COUNT = ROWS * COLS + 1;

// Row-major index: grid(1, 2) is 1 * 4 + 2 = 6.
int grid(int row, int col) { return row * COLS + col; }

const std::vector<OsrmStandin::Node>& node_list() {
  // Built once on the first call; the initialisation of a function-local static is thread-safe, so
  // concurrent handlers see a complete list.
  static const std::vector<OsrmStandin::Node> nodes = [] {
    // Literal values, so that they print as short decimals.
    const double lats[ROWS] = {48.100, 48.104, 48.108};
    const double lons[COLS] = {11.500, 11.506, 11.512, 11.518};
    std::vector<OsrmStandin::Node> out;
    for (int r = 0; r < ROWS; ++r) {
      for (int c = 0; c < COLS; ++c) out.push_back({lats[r], lons[c]});
    }
    // No edge touches this node, so every path to or from it is unreachable: table entries become
    // null and routes become NoRoute.
    out.push_back({48.150, 11.600});  // the island
    return out;
  }();
  return nodes;
}

const std::vector<Edge>& edge_list() {
  // Rows 0 and 2 run both ways, and row 2 takes 25 s per block instead of 50. Row 1 runs eastward
  // only, and column 2 runs from row r to row r + 1 only. Columns 0, 1 and 3 run both ways.
  static const std::vector<Edge> edges = [] {
    std::vector<Edge> out;
    auto both = [&](int a, int b, double len, double dur, const std::string& name) {
      out.push_back({a, b, len, dur, name});
      out.push_back({b, a, len, dur, name});
    };
    auto one_way = [&](int a, int b, double len, double dur, const std::string& name) {
      out.push_back({a, b, len, dur, name});
    };
    for (int c = 0; c + 1 < COLS; ++c) {
      both(grid(0, c), grid(0, c + 1), 500, 50, "Lindenstrasse");
      one_way(grid(1, c), grid(1, c + 1), 500, 50, "Bahnhofstrasse");
      both(grid(2, c), grid(2, c + 1), 500, 25, "Hauptstrasse");
    }
    for (int r = 0; r + 1 < ROWS; ++r) {
      both(grid(r, 0), grid(r + 1, 0), 400, 40, "Ahornweg");
      both(grid(r, 1), grid(r + 1, 1), 400, 40, "Birkenweg");
      one_way(grid(r, 2), grid(r + 1, 2), 400, 40, "Kastanienallee");
    }
    // This unnamed segment is skipped by street_at, forms a step with an empty name in leg(), and
    // is left out of the route summary.
    both(grid(0, 3), grid(1, 3), 400, 40, "");
    both(grid(1, 3), grid(2, 3), 400, 40, "Ulmenweg");
    return out;
  }();
  return edges;
}

struct Path {
  bool reachable = false;
  double length_m = 0;
  double duration_s = 0;
  std::vector<int> edges;  // indices into edge_list(), in travel order
};

// Fastest path; ties broken by length.
Path fastest_path(int from, int to) {
  const auto& edges = edge_list();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, double>> best(NODE_COUNT, {inf, inf});
  std::vector<int> via(NODE_COUNT, -1);
  using Item = std::tuple<double, double, int>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  best[from] = {0, 0};
  queue.emplace(0, 0, from);
  while (!queue.empty()) {
    auto [dur, len, node] = queue.top();
    queue.pop();
    // Lazy deletion: an entry whose pair no longer equals the node's best was superseded by a
    // better one pushed later, so it is skipped.
    if (std::make_pair(dur, len) != best[node]) continue;
    for (std::size_t e = 0; e < edges.size(); ++e) {
      if (edges[e].from != node) continue;
      const auto candidate = std::make_pair(dur + edges[e].duration_s, len + edges[e].length_m);
      // std::pair compares duration first, so length decides only between equal durations.
      if (candidate < best[edges[e].to]) {
        best[edges[e].to] = candidate;
        via[edges[e].to] = static_cast<int>(e);
        queue.emplace(candidate.first, candidate.second, edges[e].to);
      }
    }
  }
  Path path;
  // An unreachable target gives reachable false with empty edges. When from equals to, the cost is
  // zero, the walk below does nothing, and the result is reachable with no edges.
  if (best[to].first == inf) return path;
  path.reachable = true;
  path.duration_s = best[to].first;
  path.length_m = best[to].second;
  // via holds the last edge into each node, so following it back to `from` and prepending each
  // edge yields travel order.
  for (int node = to; node != from;) {
    const int e = via[node];
    path.edges.insert(path.edges.begin(), e);
    node = edges[e].from;
  }
  return path;
}

struct Coordinate {
  double lon;
  double lat;
};

// Parses OSRM's "lon,lat;lon,lat" form. The `used` checks reject trailing characters that stod
// would ignore, and stod itself throws when no number starts the text; the handler turns any of
// these into a 400 InvalidUrl.
std::vector<Coordinate> parse_coordinates(const std::string& text) {
  std::vector<Coordinate> out;
  std::stringstream pairs(text);
  std::string pair;
  while (std::getline(pairs, pair, ';')) {
    const auto comma = pair.find(',');
    if (comma == std::string::npos) throw std::invalid_argument("coordinate without comma: " + pair);
    std::size_t used = 0;
    const double lon = std::stod(pair.substr(0, comma), &used);
    if (used != comma) throw std::invalid_argument("bad longitude: " + pair);
    const std::string lat_text = pair.substr(comma + 1);
    const double lat = std::stod(lat_text, &used);
    if (used != lat_text.size()) throw std::invalid_argument("bad latitude: " + pair);
    out.push_back({lon, lat});
  }
  return out;
}

// Compares squared distances on a flat approximation, with longitude differences scaled by the
// cosine of the latitude. A tie keeps the lower index, and any coordinate snaps to some node
// however far away it is.
int snap(const Coordinate& c) {
  const auto& nodes = node_list();
  int best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  const double k = std::cos(c.lat * std::numbers::pi / 180.0);
  for (int i = 0; i < NODE_COUNT; ++i) {
    const double dy = nodes[i].lat - c.lat;
    const double dx = (nodes[i].lon - c.lon) * k;
    const double d = dx * dx + dy * dy;
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

json location(int node) { return json::array({node_list()[node].lon, node_list()[node].lat}); }

// Returns the name of the first named edge leaving the node, in edge_list order, or "" for the
// island.
std::string street_at(int node) {
  for (const auto& e : edge_list()) {
    if (e.from == node && !e.name.empty()) return e.name;
  }
  return "";
}

// Metres between a coordinate and a node, on a sphere as OSRM measures them.
double metres_between(const Coordinate& c, int node) {
  constexpr double EARTH_RADIUS_M = 6372797.560856;
  const auto& n = node_list()[node];
  const double rad = std::numbers::pi / 180.0;
  const double dlat = (n.lat - c.lat) * rad, dlon = (n.lon - c.lon) * rad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(c.lat * rad) * std::cos(n.lat * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * EARTH_RADIUS_M * std::asin(std::sqrt(a));
}

json waypoint(int node, double distance = 0.0) {
  return {{"hint", ""}, {"distance", distance}, {"name", street_at(node)}, {"location", location(node)}};
}

// Bearings are always 0, and weight equals duration, as in the route totals.
json step(const std::string& type, const std::string& name, const json& coordinates, double length, double duration,
          int at) {
  return {{"geometry", {{"type", "LineString"}, {"coordinates", coordinates}}},
          {"maneuver", {{"bearing_after", 0}, {"bearing_before", 0}, {"location", location(at)}, {"type", type}}},
          {"mode", "driving"},
          {"driving_side", "right"},
          {"name", name},
          {"intersections", json::array()},
          {"weight", duration},
          {"duration", duration},
          {"distance", length}};
}

// One leg: a step per run of edges on the same street, then the arrival step.
json leg(int from, int to, const Path& path, bool with_steps, json& overview) {
  const auto& edges = edge_list();
  json steps = json::array();
  std::vector<std::string> summary;
  std::size_t i = 0;
  if (path.edges.empty()) {
    steps.push_back(step("depart", street_at(from), json::array({location(from), location(from)}), 0, 0, from));
  }
  while (i < path.edges.size()) {
    const std::string& name = edges[path.edges[i]].name;
    json coordinates = json::array({location(edges[path.edges[i]].from)});
    double length = 0, duration = 0;
    const int at = edges[path.edges[i]].from;
    for (; i < path.edges.size() && edges[path.edges[i]].name == name; ++i) {
      coordinates.push_back(location(edges[path.edges[i]].to));
      length += edges[path.edges[i]].length_m;
      duration += edges[path.edges[i]].duration_s;
    }
    if (!name.empty() && summary.size() < 2) summary.push_back(name);
    steps.push_back(step(steps.empty() ? "depart" : "turn", name, coordinates, length, duration, at));
  }
  const std::string last_name = path.edges.empty() ? street_at(to) : edges[path.edges.back()].name;
  steps.push_back(step("arrive", last_name, json::array({location(to), location(to)}), 0, 0, to));

  for (const auto& s : steps) {
    for (const auto& position : s["geometry"]["coordinates"]) {
      // A point equal to the last one already stored is dropped, so the node shared by adjacent
      // runs or legs appears once.
      if (overview.empty() || overview.back() != position) overview.push_back(position);
    }
  }
  std::string summary_text;
  for (std::size_t k = 0; k < summary.size(); ++k) summary_text += (k ? ", " : "") + summary[k];
  return {{"steps", with_steps ? steps : json::array()},
          {"summary", summary_text},
          {"weight", path.duration_s},
          {"duration", path.duration_s},
          {"distance", path.length_m}};
}

void answer_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// "0;2;5" as indices below `count`; "all" or nothing as every index.
std::vector<std::size_t> index_list(const std::string& text, std::size_t count) {
  std::vector<std::size_t> out;
  if (text.empty() || text == "all") {
    for (std::size_t k = 0; k < count; ++k) out.push_back(k);
    return out;
  }
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ';')) {
    std::size_t used = 0;
    const unsigned long k = std::stoul(item, &used);
    if (used != item.size() || k >= count) throw std::invalid_argument("bad index: " + item);
    out.push_back(k);
  }
  return out;
}

// Builds a sources by destinations matrix of fastest-path costs, with null where no path exists.
// With null_entry, entry [0][1] is forced to null even when reachable; this takes effect only when
// there are at least two destinations.
json table_answer(const std::vector<Coordinate>& coordinates, const std::vector<int>& snapped,
                  const std::vector<std::size_t>& sources, const std::vector<std::size_t>& destinations,
                  const std::string& annotations, bool null_entry) {
  json durations = json::array(), distances = json::array();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    json drow = json::array(), lrow = json::array();
    for (std::size_t j = 0; j < destinations.size(); ++j) {
      const Path p = fastest_path(snapped[sources[i]], snapped[destinations[j]]);
      if (!p.reachable || (null_entry && i == 0 && j == 1)) {
        drow.push_back(nullptr);
        lrow.push_back(nullptr);
      } else {
        drow.push_back(p.duration_s);
        lrow.push_back(p.length_m);
      }
    }
    durations.push_back(std::move(drow));
    distances.push_back(std::move(lrow));
  }
  json body = {{"code", "Ok"}};
  bool any = false;
  // An empty annotations parameter means durations only. Unknown items are ignored unless none is
  // known, which yields InvalidOptions and, through the handler, status 400.
  std::stringstream list(annotations.empty() ? "duration" : annotations);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item == "duration") body["durations"] = durations, any = true;
    if (item == "distance") body["distances"] = distances, any = true;
  }
  if (!any) return {{"code", "InvalidOptions"}, {"message", "Unknown annotations: " + annotations}};
  auto ways = [&](const std::vector<std::size_t>& at) {
    json out = json::array();
    for (std::size_t k : at) out.push_back(waypoint(snapped[k], metres_between(coordinates[k], snapped[k])));
    return out;
  };
  body["sources"] = ways(sources);
  body["destinations"] = ways(destinations);
  return body;
}

// Builds one leg per consecutive pair of snapped points, and the first unreachable pair aborts the
// whole answer with NoRoute. Geometry is included only when overview=full, and every waypoint
// reports a snap distance of 0.
json route_answer(const std::vector<int>& snapped, bool with_steps, bool overview_full) {
  json legs = json::array();
  json overview = json::array();
  double length = 0, duration = 0;
  for (std::size_t k = 0; k + 1 < snapped.size(); ++k) {
    const Path p = fastest_path(snapped[k], snapped[k + 1]);
    if (!p.reachable) return {{"code", "NoRoute"}, {"message", "Impossible route between points"}};
    legs.push_back(leg(snapped[k], snapped[k + 1], p, with_steps, overview));
    length += p.length_m;
    duration += p.duration_s;
  }
  json route = {{"legs", legs},
                {"weight_name", "routability"},
                {"weight", duration},
                {"duration", duration},
                {"distance", length}};
  if (overview_full) route["geometry"] = {{"type", "LineString"}, {"coordinates", overview}};
  json ways = json::array();
  for (int node : snapped) ways.push_back(waypoint(node));
  return {{"code", "Ok"}, {"routes", json::array({route})}, {"waypoints", ways}};
}

}  // namespace

// These static helpers take node indices rather than coordinates and use the same search as the
// server.
const std::vector<OsrmStandin::Node>& OsrmStandin::nodes() { return node_list(); }

std::optional<double> OsrmStandin::distance_m(int from, int to) {
  const Path p = fastest_path(from, to);
  if (!p.reachable) return std::nullopt;
  return p.length_m;
}

std::optional<double> OsrmStandin::duration_s(int from, int to) {
  const Path p = fastest_path(from, to);
  if (!p.reachable) return std::nullopt;
  return p.duration_s;
}

OsrmStandin::OsrmStandin() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](Service service, const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Every matched request is recorded first, including those answered by a canned body or a
      // failure mode.
      requests_.push_back(req.target);
    }
    // A canned answer takes priority over any failure mode set for the same service.
    const Plan plan = plan_for(service);
    if (plan.canned) {
      res.status = plan.canned->status;
      res.set_content(plan.canned->body, "application/json; charset=UTF-8");
      return;
    }
    const bool table = service == Service::TABLE;
    // The settings are copied under the lock, so a setter called during a request affects only
    // later requests.
    int error_status;
    double delay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_status = error_status_;
      delay = delay_seconds_;
    }
    switch (plan.failure) {
      case Failure::ERROR_STATUS:
        answer_json(res, error_status,
                    {{"code", "InvalidQuery"}, {"message", "Query string malformed close to position 0"}});
        return;
      case Failure::CODE_NOT_OK:
        answer_json(res, 200,
                    table ? json{{"code", "NoTable"}, {"message", "No table found"}}
                          : json{{"code", "NoRoute"}, {"message", "Impossible route between points"}});
        return;
      case Failure::MISSING_KEY:
        answer_json(res, 200, {{"code", "Ok"}, {"waypoints", json::array()}});
        return;
      case Failure::NOT_JSON:
        res.status = 200;
        res.set_content("<html><body>upstream unavailable</body></html>", "text/html");
        return;
      case Failure::SLOW:
        if (!sleep_interruptibly(delay)) return;
        break;
      case Failure::NONE:
      // NULL_ENTRY changes only table answers, through table_answer's flag; route requests proceed
      // as normal.
      case Failure::NULL_ENTRY:
        break;
    }
    std::vector<Coordinate> coordinates;
    std::vector<int> snapped;
    std::vector<std::size_t> sources, destinations;
    try {
      // matches[1] is the regex capture after "/driving/", which holds only the coordinate list.
      coordinates = parse_coordinates(req.matches[1].str());
      for (const auto& c : coordinates) snapped.push_back(snap(c));
      sources = index_list(req.get_param_value("sources"), coordinates.size());
      destinations = index_list(req.get_param_value("destinations"), coordinates.size());
    } catch (const std::exception& e) {
      answer_json(res, 400, {{"code", "InvalidUrl"}, {"message", std::string("URL string malformed: ") + e.what()}});
      return;
    }
    if (snapped.size() < 2) {
      answer_json(res, 400, {{"code", "InvalidQuery"}, {"message", "Query string malformed close to position 0"}});
      return;
    }
    std::size_t limit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      limit = max_table_size_;
    }
    // A limit of 0 means no limit. Otherwise the entry count is compared with the limit squared:
    // with a limit of 3, 2 sources by 5 destinations is 10 entries, which is more than 9, so the
    // answer is TooBig.
    if (table && limit > 0 && sources.size() * destinations.size() > limit * limit) {
      answer_json(res, 400, {{"message", "Too many table coordinates"}, {"code", "TooBig"}});
      return;
    }
    json body;
    if (table) {
      body = table_answer(coordinates, snapped, sources, destinations, req.get_param_value("annotations"),
                          plan.failure == Failure::NULL_ENTRY);
    } else {
      const bool steps = req.get_param_value("steps") == "true";
      const bool full = req.get_param_value("overview") == "full";
      body = route_answer(snapped, steps, full);
    }
    // Only a code of Ok gets status 200; NoRoute and InvalidOptions are sent with 400.
    answer_json(res, body["code"] == "Ok" ? 200 : 400, body);
  };
  server_->Get(R"(/table/v1/driving/(.+))",
               [handle](const httplib::Request& req, httplib::Response& res) { handle(Service::TABLE, req, res); });
  server_->Get(R"(/route/v1/driving/(.+))",
               [handle](const httplib::Request& req, httplib::Response& res) { handle(Service::ROUTE, req, res); });
  // Only unmatched paths (404) are recorded here and rewritten as OSRM's InvalidService with
  // status 400; other errors pass through unchanged.
  server_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req.target);
      }
      answer_json(res, 400, {{"code", "InvalidService"}, {"message", "Service not found"}});
    }
  });

  listener_ = std::make_unique<LoopbackListener>(*server_, "OSRM stand-in");
}

// The flag is set under the mutex before notifying, so a handler inside sleep_interruptibly wakes
// and returns before the listener joins its thread.
OsrmStandin::~OsrmStandin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  listener_->stop();
}

std::string OsrmStandin::base_url() const { return listener_->base_url(); }

void OsrmStandin::fail(Failure failure, Service service) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[service] = failure;
}

void OsrmStandin::set_error_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_status_ = status;
}

void OsrmStandin::set_delay_seconds(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_seconds_ = seconds;
}

void OsrmStandin::set_max_table_size(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_table_size_ = limit;
}

void OsrmStandin::set_canned_answer(Service service, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_[service] = Canned{status, std::move(body)};
}

// Restores the default error status, delay and table limit, but keeps the recorded requests;
// clear_requests() empties those.
void OsrmStandin::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.clear();
  canned_.clear();
  error_status_ = 400;
  delay_seconds_ = 2.0;
  max_table_size_ = 0;
}

std::vector<std::string> OsrmStandin::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t OsrmStandin::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void OsrmStandin::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// For each of the canned body and the failure mode, the entry for the specific service is used
// before the one for ANY. A failure stored as NONE is skipped, so a service set to NONE still
// falls back to ANY's failure.
OsrmStandin::Plan OsrmStandin::plan_for(Service service) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Plan plan;
  for (Service key : {service, Service::ANY}) {
    if (auto it = canned_.find(key); it != canned_.end()) {
      plan.canned = it->second;
      break;
    }
  }
  for (Service key : {service, Service::ANY}) {
    if (auto it = failures_.find(key); it != failures_.end() && it->second != Failure::NONE) {
      plan.failure = it->second;
      break;
    }
  }
  return plan;
}

bool OsrmStandin::sleep_interruptibly(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns true when the full delay passes, and false when the destructor sets stopping_ first.
  return !stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

}  // namespace circuva::test
