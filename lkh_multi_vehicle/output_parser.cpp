/*
 * Reads back the files LKH-3 writes (tour, candidate and mTSP solution files) as 0-based indices
 * into the caller's points, then judges whether what was read forms a full solution. Each parser
 * pulls the whole file through read_trimmed_lines and scans it line by line, skipping lines it
 * cannot use instead of failing. parse_tour_file and parse_mtsp_result_file record the ids they
 * had to drop. tour_fault and vehicle_routes_fault report those ids before any coverage fault, so
 * a caller parses first and then runs the matching check. Both checks share coverage_fault, which
 * leaves the depot out of the count.
 */
#include "lkh_multi_vehicle/output_parser.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace circuva::lkh {

namespace {

// All lines of a file, each trimmed (so "\r\n" endings vanish too).
std::vector<std::string> read_trimmed_lines(const std::string& filepath) {
  std::ifstream in(file_io::utf8_path(filepath), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + filepath);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + filepath);
  const std::string text = buffer.str();
  std::vector<std::string> lines;
  size_t start = 0;
  // start may reach text.size(), so a last line without a newline is kept; a trailing newline adds
  // one empty line, which is removed below. An empty file therefore gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

// Fields are runs of non-space characters as is_space defines them, so leading, trailing or
// repeated spaces give no empty fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

bool is_word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         u >= 0x80;  // non-ASCII letters count as word characters too
}

// Whole numbers: maximal digit runs not joined to a letter, digit or underscore.
std::vector<std::string_view> whole_numbers(std::string_view text) {
  std::vector<std::string_view> numbers;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] < '0' || text[pos] > '9') {
      ++pos;
      continue;
    }
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // Example: in "a12 3x 45" only "45" is kept, because "12" follows a letter and "3" is followed
    // by one. A decimal point is not a word character, so "24.5" yields "24" and "5".
    bool joined_before = start > 0 && is_word_char(text[start - 1]);
    bool joined_after = pos < text.size() && is_word_char(text[pos]);
    if (!joined_before && !joined_after) numbers.push_back(text.substr(start, pos - start));
  }
  return numbers;
}

// A digit run as a node id; runs too long for 64 bits saturate (they lie out of range anyway).
int64_t id_value(std::string_view digits) {
  auto v = parse_int(digits);
  return v ? *v : std::numeric_limits<int64_t>::max();
}

}  // namespace

TourFileResult LKHOutputParser::parse_tour_file(const std::string& filepath, const PointList& points,
                                                std::optional<int> depot, int64_t vehicles) {
  const auto lines = read_trimmed_lines(filepath);
  const auto n = static_cast<int64_t>(points.size());
  // Depot-copy ids exist only for an in-range depot with more than one vehicle; otherwise max_id
  // is n and every id above n is out of range. Example: n = 10 and vehicles = 3 give max_id 12, so
  // ids 11 and 12 are read as the depot.
  const bool copies = depot && *depot >= 0 && *depot < n && vehicles > 1;
  TourFileResult result;
  result.max_id = copies ? n + vehicles - 1 : n;
  bool in_section = false;
  for (const auto& line : lines) {
    // A COMMENT line mentioning Length is read wherever it appears, even inside the tour section.
    // The text between the first and any second '=' is trimmed and parsed as a real, so "COMMENT :
    // Length = 1234" gives 1234. An unparsable value leaves length as it was.
    if (line.rfind("COMMENT", 0) == 0 && line.find("Length") != std::string::npos) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) {
        size_t next = line.find('=', eq + 1);
        std::string_view value =
            std::string_view(line).substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
        if (auto length = parse_real(trim(value))) result.length = *length;
      }
    }
    if (line == "TOUR_SECTION") {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    // The section ends at -1 or EOF; lines inside it that are not integers are skipped without
    // being recorded.
    if (line == "-1" || line == "EOF") break;
    if (auto id = parse_int(line)) {
      if (*id >= 1 && *id <= n) {
        result.indices.push_back(static_cast<int>(*id - 1));
      } else if (*id > n && *id <= result.max_id) {
        result.indices.push_back(*depot);
        result.depot_copy_ids.push_back(*id);
      } else {
        result.out_of_range_ids.push_back(*id);
      }
    }
  }
  result.points.reserve(result.indices.size());
  for (int index : result.indices) result.points.push_back(points[static_cast<size_t>(index)]);
  return result;
}

CandidateRows LKHOutputParser::parse_candidate_file(const std::string& filepath, int64_t num_points,
                                                    std::optional<int64_t> max_width) {
  CandidateRows rows;
  // Rows are sized before any file check, so every early return below still yields one empty row
  // per point.
  if (num_points <= 0) return rows;
  rows.candidates.resize(static_cast<size_t>(num_points));
  rows.alpha.resize(static_cast<size_t>(num_points));
  std::error_code ec;
  if (filepath.empty() || !std::filesystem::exists(filepath, ec)) return rows;
  const int64_t width = max_width && *max_width > 0 ? *max_width : 0;

  const auto lines = read_trimmed_lines(filepath);
  // The first line must parse to exactly num_points; on a dimension mismatch every row stays
  // empty.
  if (lines.empty() || parse_int(lines.front()) != std::optional<int64_t>(num_points)) return rows;

  for (size_t l = 1; l < lines.size(); ++l) {
    const std::string& line = lines[l];
    if (line.empty() || line == "EOF") continue;
    if (line == "-1") break;
    // A row holds the node id, a second field that is not read, the pair count, and then that many
    // pairs of candidate id and alpha.
    const auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    auto from_id = parse_int(fields[0]);
    auto count = parse_int(fields[2]);
    // A line with a bad node id or a non-positive count is skipped; a later line for the same node
    // appends to its row.
    if (!from_id || !count || *from_id < 1 || *from_id > num_points || *count <= 0) continue;
    const auto from_idx = static_cast<size_t>(*from_id - 1);
    auto& row = rows.candidates[from_idx];
    auto& alpha_row = rows.alpha[from_idx];
    std::unordered_set<int64_t> taken;
    for (int64_t pair = 0; pair < *count; ++pair) {
      const size_t at = 3 + 2 * static_cast<size_t>(pair);
      // A line with fewer pairs than its count keeps the pairs it has, and a pair that does not
      // parse ends the line.
      if (at + 1 >= fields.size()) break;
      auto to_id = parse_int(fields[at]);
      auto alpha = parse_int(fields[at + 1]);
      if (!to_id || !alpha) break;
      const int64_t to_idx = *to_id - 1;
      // Self-loops, ids outside 1..num_points and repeats within this line are skipped, but each
      // still uses up one of the stated pairs.
      if (to_idx == static_cast<int64_t>(from_idx) || to_idx < 0 || to_idx >= num_points || taken.count(to_idx)) {
        continue;
      }
      taken.insert(to_idx);
      row.push_back(static_cast<int>(to_idx));
      alpha_row.push_back(*alpha);
      // Example: "3 0 3 5 10 3 15 7 20" fills row 2 with indices 4 and 6 and alphas 10 and 20,
      // because the self-loop 3 is skipped; with a width of 1 only index 4 is kept.
      if (width > 0 && static_cast<int64_t>(row.size()) >= width) break;
    }
  }
  return rows;
}

std::vector<VehicleRoute> LKHOutputParser::parse_mtsp_result_file(const std::string& filepath, const PointList& points,
                                                                  int64_t scale, int64_t depot_index_1based,
                                                                  std::vector<int64_t>* out_of_range_ids) {
  std::vector<VehicleRoute> routes;
  std::error_code ec;
  if (!std::filesystem::exists(filepath, ec)) return routes;
  const auto lines = read_trimmed_lines(filepath);
  const int64_t depot = std::max<int64_t>(0, depot_index_1based - 1);
  const auto n = static_cast<int64_t>(points.size());
  const double divisor = scale == 0 ? 1.0 : static_cast<double>(scale);
  int64_t vehicle = 1;

  for (const auto& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    size_t cost_at = line.find("Cost:");
    // Only lines holding both a "(#" tag and "Cost:" are routes. Ids come from the text before the
    // tag, and the cost comes from the text after "Cost:".
    if (line.find("(#") == std::string::npos || cost_at == std::string::npos) continue;
    std::string_view left = std::string_view(line).substr(0, cost_at);
    std::string_view right = std::string_view(line).substr(cost_at + 5);
    if (size_t tag = left.find("(#"); tag != std::string_view::npos) left = left.substr(0, tag);

    const auto ids = whole_numbers(left);
    if (ids.empty()) continue;
    std::vector<int64_t> stops;
    for (auto digits : ids) {
      int64_t id = id_value(digits);
      // Id 0 gives no stop but is still reported below as out of range; saturated ids are removed
      // by the range filter.
      if (id > 0) stops.push_back(id - 1);
    }
    // A route written as returning to the depot loses that closing repeat, since VehicleRoute
    // never repeats the return.
    if (stops.size() >= 2 && stops.front() == depot && stops.back() == depot) stops.pop_back();

    double cost = 0.0;
    if (const auto numbers = whole_numbers(right); !numbers.empty()) {
      // Only the first whole number after "Cost:" is used, so a decimal cost keeps only its
      // integer part. Example: with scale 10 and depot 1, "1 5 3 1 (#3) Cost: 240" gives stops 0,
      // 4, 2 and a cost of 24.
      cost = std::stod(std::string(numbers.front())) / divisor;
    }

    for (auto digits : ids) {
      const int64_t id = id_value(digits);
      if ((id < 1 || id > n) && out_of_range_ids) out_of_range_ids->push_back(id);
    }
    stops.erase(std::remove_if(stops.begin(), stops.end(), [n](int64_t s) { return s < 0 || s >= n; }), stops.end());
    // A line with no stop left makes no route and takes no vehicle number, so vehicle_id counts
    // kept routes only.
    if (stops.empty()) continue;
    // When the depot is inside the problem, each route is made to start at it, and repeated depot
    // entries at the start collapse to one.
    if (depot < n) {
      if (stops.front() != depot) stops.insert(stops.begin(), depot);
      while (stops.size() >= 2 && stops[0] == depot && stops[1] == depot) stops.erase(stops.begin());
    }

    VehicleRoute route;
    route.vehicle_id = vehicle++;
    for (int64_t s : stops) {
      route.stop_indices.push_back(static_cast<int>(s));
      route.stops.push_back(points[static_cast<size_t>(s)]);
    }
    route.total_cost = cost;
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<std::vector<int>> LKHOutputParser::split_tour_by_depot(const std::vector<int>& indices, int depot_index,
                                                                   int64_t /*num_vehicles*/) {
  // Without a depot, or with nothing to split, the input comes back as a single route with no
  // depot prepended.
  if (depot_index < 0 || indices.empty()) return {indices};
  std::vector<std::vector<int>> routes;
  std::vector<int> current;
  for (int entry : indices) {
    if (entry == depot_index) {
      if (!current.empty()) routes.push_back(std::move(current));
      current = {depot_index};
    } else {
      if (current.empty()) current = {depot_index};
      current.push_back(entry);
    }
  }
  if (!current.empty()) routes.push_back(std::move(current));
  // A depot visit directly followed by another, or one at the very end, leaves a route holding
  // only the depot; such routes are removed. Example: depot 0 and [2, 0, 3, 0, 0, 4] give [0, 2],
  // [0, 3] and [0, 4].
  routes.erase(
      std::remove_if(routes.begin(), routes.end(),
                     [depot_index](const std::vector<int>& r) { return r.size() == 1 && r[0] == depot_index; }),
      routes.end());
  // If only depot visits were given, the result is one route: the depot followed by every entry.
  if (routes.empty()) {
    std::vector<int> all{depot_index};
    all.insert(all.end(), indices.begin(), indices.end());
    routes.push_back(std::move(all));
  }
  return routes;
}

namespace {

std::string node_text(int64_t index) { return "node " + std::to_string(index + 1); }

std::string out_of_range_text(const std::vector<int64_t>& ids, int64_t n) {
  return "node id " + std::to_string(ids.front()) + " lies outside 1.." + std::to_string(n);
}

// How often each point occurs; the first fault among the points other than the depot.
// verb is "visited" or "served"; absent is what a point never visited or served "is".
std::optional<std::string> coverage_fault(const std::vector<int64_t>& visits, std::optional<int> depot,
                                          const std::string& verb, const std::string& absent) {
  int64_t missing = 0, first_missing = -1;
  for (size_t i = 0; i < visits.size(); ++i) {
    if (depot && static_cast<int>(i) == *depot) continue;
    // A repeat is returned as soon as it is found in index order, so it takes priority over
    // missing points, even ones earlier in the list. Example: visits 1, 0, 2 with no depot give
    // "node 3 is visited 2 times".
    if (visits[i] > 1) {
      return node_text(static_cast<int64_t>(i)) + " is " + verb + " " + std::to_string(visits[i]) + " times";
    }
    if (visits[i] == 0 && missing++ == 0) first_missing = static_cast<int64_t>(i);
  }
  if (missing == 1) return node_text(first_missing) + " is " + absent;
  if (missing > 1) {
    return std::to_string(missing) + " nodes are " + absent + ", the first is " + node_text(first_missing);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tour_fault(const TourFileResult& tour, int64_t num_points, std::optional<int> depot) {
  if (!tour.out_of_range_ids.empty()) {
    return out_of_range_text(tour.out_of_range_ids, std::max(num_points, tour.max_id));
  }
  std::unordered_map<int64_t, int64_t> copy_listings;
  // Each copy id may appear only once; the first repeated one, in tour order, is reported with its
  // count.
  for (int64_t id : tour.depot_copy_ids) ++copy_listings[id];
  for (int64_t id : tour.depot_copy_ids) {
    if (const int64_t times = copy_listings[id]; times > 1) {
      return "node id " + std::to_string(id) + ", a copy of the depot, is listed " + std::to_string(times) + " times";
    }
  }
  std::vector<int64_t> visits(static_cast<size_t>(std::max<int64_t>(0, num_points)), 0);
  // indices are bounded only by the point list the tour was parsed with, so num_points must match
  // that list.
  for (int index : tour.indices) ++visits[static_cast<size_t>(index)];
  // The depot is left out of the coverage check, so it may be visited any number of times above
  // zero.
  if (depot && *depot >= 0 && *depot < num_points && visits[static_cast<size_t>(*depot)] == 0) {
    return "the depot (" + node_text(*depot) + ") is missing";
  }
  return coverage_fault(visits, depot, "visited", "missing");
}

std::optional<std::string> vehicle_routes_fault(const std::vector<VehicleRoute>& routes, int64_t num_points, int depot,
                                                const std::vector<int64_t>& out_of_range_ids) {
  if (!out_of_range_ids.empty()) return out_of_range_text(out_of_range_ids, num_points);
  std::vector<int64_t> visits(static_cast<size_t>(std::max<int64_t>(0, num_points)), 0);
  for (const auto& route : routes) {
    const std::string name = "route " + std::to_string(route.vehicle_id);
    if (route.stop_indices.empty() || route.stop_indices.front() != depot) {
      return name + " does not start at the depot (" + node_text(depot) + ")";
    }
    // Only stops after the leading depot are counted, so a route holding just the depot passes and
    // serves nothing.
    for (size_t k = 1; k < route.stop_indices.size(); ++k) {
      const int stop = route.stop_indices[k];
      if (stop < 0 || stop >= num_points) return name + " names a point outside the problem";
      if (stop == depot) return name + " returns to the depot before its end";
      ++visits[static_cast<size_t>(stop)];
    }
  }
  // An empty route list gets through the loop, and then every point other than the depot is
  // reported as not served.
  return coverage_fault(visits, depot, "served", "not served");
}

}  // namespace circuva::lkh
