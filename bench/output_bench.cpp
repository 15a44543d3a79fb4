// Server time of the two route drawings, each result checked:
//   map   POST /show_map for a closed tour of 2,000 stops with its road geometry (2,000
//         legs of 40 positions): reading the body, the endpoint and the page (target
//         < 200 ms). The page's description must hold every marker with its popup, every
//         leg, and a fit to the box of everything drawn; no geometry is fetched.
//   svg   POST /export_svg for a tour through 10,000 points and the points themselves:
//         reading the body, the checks and the document (target < 100 ms). The document
//         must hold one polyline through every vertex, a circle on every point and the
//         viewBox recomputed here.
// Usage: output_bench [repetitions]   (default 15; median and worst are reported)
// Exit status 1 when a result fails its check; timings are reported, not enforced.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/export/svg_export.hpp"
#include "app/map/route_map.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The map request has MAP_STOPS legs of POSITIONS_PER_LEG positions each, 80,000 road positions in
// all. The SVG request sends SVG_POINTS points, and the tour runs through every one of them.
constexpr int MAP_STOPS = 2000;
constexpr int POSITIONS_PER_LEG = 40;
constexpr int SVG_POINTS = 10000;

// Verification fails by throwing, so the first failed check ends that drawing's try block in main
// and marks the run as failed.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Each field is picked out of the sorted per-run samples, so the median and worst wall times may
// come from different runs.
struct Timing {
  double median_ms;
  double worst_ms;
  double median_cpu_ms;  // this thread's CPU time: what the run costs without the machine's other load
};

// Only the calling thread's CPU time is counted, so work the endpoint hands to other threads would
// show in wall time but not here.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// CPU time starts after the wall clock and stops before it, so each run's CPU sample sits inside
// its wall sample. main clamps repetitions to at least 1, so the vectors are never empty.
Timing time_runs(int repetitions, const std::function<void()>& run) {
  std::vector<double> ms;
  std::vector<double> cpu;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    run();
    cpu.push_back(thread_cpu_ms() - cpu_start);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  // Index size/2 is the middle for odd counts and the upper middle for even ones. With 15 runs it
  // is the 8th smallest.
  return {ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]};
}

// The target is judged on the median wall time only. A miss is printed as MISSED but never changes
// the exit status.
std::string report(const Timing& t, double target_ms) {
  char line[200];
  std::snprintf(line, sizeof line, "median %.1f ms (CPU %.1f ms), worst %.1f ms; target < %.0f ms: %s", t.median_ms,
                t.median_cpu_ms, t.worst_ms, target_ms, t.median_ms < target_ms ? "met" : "MISSED");
  return line;
}

// Stops scattered over a city; each leg a wiggly line of POSITIONS_PER_LEG positions.
std::string map_request(std::vector<std::pair<double, double>>& stops) {
  // A fixed seed makes the request the same on every run, so timings stay comparable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(48.05, 48.25);
  std::uniform_real_distribution<double> lon(11.35, 11.75);
  std::uniform_real_distribution<double> wiggle(-0.0005, 0.0005);
  // The stops vector is filled as an out-parameter so that verify_map can compare markers against
  // the exact doubles that were sent.
  for (int i = 0; i < MAP_STOPS; ++i) stops.emplace_back(lat(rng), lon(rng));
  json route = json::array();
  // The route has MAP_STOPS + 1 entries, and i % MAP_STOPS makes the last one repeat stop 0, which
  // closes the tour.
  for (int i = 0; i <= MAP_STOPS; ++i)
    route.push_back({{"lat", stops[i % MAP_STOPS].first}, {"lon", stops[i % MAP_STOPS].second}});
  json points = json::array();
  for (const auto& [la, lo] : stops) points.push_back({{"lat", la}, {"lon", lo}});
  json features = json::array();
  for (int i = 0; i < MAP_STOPS; ++i) {
    const auto [la0, lo0] = stops[i];
    const auto [la1, lo1] = stops[(i + 1) % MAP_STOPS];
    json line = json::array();
    for (int k = 0; k < POSITIONS_PER_LEG; ++k) {
      // t runs from 0 to 1 in 39 equal steps, so position 0 is the leg's start and position 39 is
      // its end.
      const double t = double(k) / (POSITIONS_PER_LEG - 1);
      // The ends get no wiggle, so consecutive legs meet exactly at their stops.
      const double w = (k == 0 || k == POSITIONS_PER_LEG - 1) ? 0.0 : wiggle(rng);
      // GeoJSON positions are [lon, lat], and the same offset w is added to both coordinates.
      line.push_back({lo0 + t * (lo1 - lo0) + w, la0 + t * (la1 - la0) + w});
    }
    features.push_back({{"type", "Feature"},
                        {"properties",
                         {{"start_point", "Point " + std::to_string(i + 1)},
                          {"end_point", i + 1 == MAP_STOPS ? "Start Point 1" : "Point " + std::to_string(i + 2)},
                          {"distance_km", 1.234},
                          {"duration_sec", 95},
                          {"road_names", {"Leopoldstrasse", "Ludwigstrasse"}}}},
                        {"geometry", {{"type", "LineString"}, {"coordinates", line}}}});
  }
  json geometry = {
      {"type", "FeatureCollection"}, {"features", features}, {"properties", {{"total_distance_km", 2468.0}}}};
  // Road geometry is sent with the request, so show_map should not need the fetcher, and
  // verify_map checks that it never called it.
  return json{{"route", route}, {"points", points}, {"route_geometry", geometry}}.dump();
}

std::string fixed5(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.5f", value);
  return buffer;
}

void verify_map(const circuva::app::MapAnswer& answer, const std::vector<std::pair<double, double>>& stops,
                const json& request, int fetches) {
  // The fetcher passed from main only counts its calls, so any call means geometry was fetched
  // despite being supplied.
  check(fetches == 0, "the map fetched road geometry although it came with the request");
  check(answer.status == 200, "map answered " + std::to_string(answer.status) + ": " + answer.html.substr(0, 200));
  // The page embeds its map description as a JSON script block. The text between this opening tag
  // and the next </script> is parsed on its own.
  const std::string open = "<script type=\"application/json\" id=\"circuva-map-data\">";
  const auto start = answer.html.find(open);
  check(start != std::string::npos, "no map description in the page");
  const auto body = start + open.size();
  const json d = json::parse(answer.html.substr(body, answer.html.find("</script>", body) - body));

  check(d["markers"].size() == stops.size(), "marker count");
  // Starting from the opposite extremes lets the first extend call set all four sides.
  double south = 90, west = 180, north = -90, east = -180;
  auto extend = [&](double la, double lo) {
    south = std::min(south, la);
    north = std::max(north, la);
    west = std::min(west, lo);
    east = std::max(east, lo);
  };
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const json& m = d["markers"][i];
    const auto [la, lo] = stops[i];
    // Marker positions must equal the sent doubles exactly, with no tolerance, so any rounding in
    // the page fails here.
    check(m[0] == la && m[1] == lo, "marker " + std::to_string(i + 1) + " position");
    check(m[2] == "Point " + std::to_string(i + 1) + "<br>Lat: " + fixed5(la) + "<br>Lon: " + fixed5(lo),
          "marker " + std::to_string(i + 1) + " popup");
    extend(la, lo);
  }
  // Exactly one line layer is expected, and it must be of kind "geojson".
  check(d["lines"].size() == 1 && d["lines"][0]["kind"] == "geojson", "one road layer");
  const json& drawn = d["lines"][0]["data"]["features"];
  const json& sent = request["route_geometry"]["features"];
  // The whole feature array is compared as JSON, so properties and every coordinate must survive
  // unchanged.
  check(drawn == sent, "the road geometry drawn differs from the one sent");
  for (const json& feature : sent) {
    // GeoJSON stores [lon, lat], so the index order is swapped to feed extend as (lat, lon). The
    // fit box must cover the wiggled road positions as well as the stops.
    for (const json& position : feature["geometry"]["coordinates"]) extend(position[1], position[0]);
  }
  // The fit must be [[south, west], [north, east]] computed over markers and road positions
  // together.
  check(d["fit"] == json::array({{south, west}, {north, east}}), "fit box");
}

// x values are whole numbers and y values are doubles, so verify_svg can check that each kind is
// written in its own form.
std::string svg_request(std::vector<std::pair<long long, double>>& points) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<long long> x(-5000, 5000);
  std::uniform_real_distribution<double> y(-3000.0, 3000.0);
  json route = json::array();
  json pts = json::array();
  for (int i = 0; i < SVG_POINTS; ++i) {
    points.emplace_back(x(rng), y(rng));
    // The route is sent as [x, y] pairs in point order, so the tour visits the points exactly as
    // they were generated.
    route.push_back({points.back().first, points.back().second});
    pts.push_back({{"x", points.back().first}, {"y", points.back().second}});
  }
  return json{{"route", route}, {"points", pts}}.dump();
}

// Fewest decimals that read back to `value`, at least one (the range here is plain notation).
std::string shortest(double value) {
  char buffer[400];
  // Decimals grow until the text parses back to the same double. If none up to 20 does, the
  // 20-decimal text is returned. For example, 3.0 gives "3.0" and 0.1 gives "0.1".
  for (int decimals = 1; decimals <= 20; ++decimals) {
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

void verify_svg(const std::string& document, const std::vector<std::pair<long long, double>>& points) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Splitting on every newline and keeping the text after the last one means a trailing newline
  // would add an empty final line and fail the count.
  for (auto at = document.find('\n'); at != std::string::npos; at = document.find('\n', from)) {
    lines.push_back(document.substr(from, at - from));
    from = at + 1;
  }
  lines.push_back(document.substr(from));
  // The expected layout is two header lines, the polyline, one circle per point, then the closing
  // tag, which is n + 4 lines.
  check(lines.size() == points.size() + 4, "line count " + std::to_string(lines.size()));

  // The tour here goes through every point, so the extremes of the points are also the extremes of
  // the tour.
  long long min_x = points[0].first, max_x = points[0].first;
  double min_y = points[0].second, max_y = points[0].second;
  for (const auto& [x, y] : points) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  // Tour vertices are doubles and come first, so every extreme is written as a double.
  const std::string view_box = shortest(double(min_x) - 10) + " " + shortest(min_y - 10) + " " +
                               shortest(double(max_x - min_x) + 20) + " " + shortest(max_y - min_y + 20);
  check(lines[0].find("viewBox=\"" + view_box + "\"") != std::string::npos, "viewBox, expected " + view_box);

  std::string vertices;
  for (const auto& [x, y] : points) {
    if (!vertices.empty()) vertices += ' ';
    // Polyline vertices come from the tour and are written as doubles, so whole x values still get
    // a decimal, such as "12.0".
    vertices += shortest(double(x)) + "," + shortest(y);
  }
  check(lines[2] == "<polyline points=\"" + vertices + "\" fill=\"none\" stroke=\"#000000\" stroke-width=\"2\"/>",
        "polyline");
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Circle cx is written with std::to_string of the integer x, so it has no decimal point, while
    // cy uses the shortest round-tripping double.
    const std::string expected = "<circle cx=\"" + std::to_string(points[i].first) + "\" cy=\"" +
                                 shortest(points[i].second) + "\" r=\"3\" fill=\"#000000\"/>";
    check(lines[3 + i] == expected, "circle " + std::to_string(i) + ": " + lines[3 + i]);
  }
  check(lines.back() == "</svg>", "closing tag");
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument that parses to 0 or less, or is not a number, is raised to 1 so time_runs always
  // has a sample.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // CIRCUVA_SOURCE_ROOT is a compile-time definition, and the Leaflet assets are read from the
  // source tree.
  const std::filesystem::path leaflet_dir = std::filesystem::path(CIRCUVA_SOURCE_ROOT) / "static/vendor/leaflet";
  bool all_ok = true;

  try {
    std::vector<std::pair<double, double>> stops;
    const std::string body = map_request(stops);
    const json request = json::parse(body);
    int fetches = 0;
    // The fetcher counts its calls and returns a null JSON value, so verify_map can detect any
    // fetch.
    const circuva::app::RoadGeometryFetcher fetch = [&fetches](const std::vector<circuva::app::GeoPoint>&) {
      ++fetches;
      return json();
    };
    circuva::app::MapAnswer answer;
    const Timing t =
        time_runs(repetitions, [&] { answer = circuva::app::show_map(json::parse(body), fetch, leaflet_dir); });
    // Verification runs once on the final answer after timing, so it adds nothing to the
    // measurements.
    verify_map(answer, stops, request, fetches);
    std::printf("map  %d stops, %d road positions, request %.1f MB, page %.1f MB: %s\n", MAP_STOPS,
                MAP_STOPS * POSITIONS_PER_LEG, body.size() / 1e6, answer.html.size() / 1e6, report(t, 200).c_str());
  } catch (const std::exception& e) {
    std::printf("map  FAILED: %s\n", e.what());
    all_ok = false;
  }

  try {
    std::vector<std::pair<long long, double>> points;
    const std::string body = svg_request(points);
    std::string document;
    const Timing t = time_runs(repetitions, [&] {
      circuva::app::SvgRequest request;
      // A refused request throws out of time_runs and is reported as a failure of the svg drawing.
      if (circuva::app::check_svg_request(json::parse(body), request) != circuva::app::SvgCheck::OK)
        throw std::runtime_error("request refused");
      document = circuva::app::generate_route_svg(request.route, request.points, request.plot_settings);
    });
    verify_svg(document, points);
    std::printf("svg  %d points, document %.2f MB: %s\n", SVG_POINTS, document.size() / 1e6, report(t, 100).c_str());
  } catch (const std::exception& e) {
    std::printf("svg  FAILED: %s\n", e.what());
    all_ok = false;
  }
  return all_ok ? 0 : 1;
}
