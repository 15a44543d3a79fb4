/*
 * Checks a POST /export_svg JSON body and draws its tour or tours as one SVG document.
 * check_svg_request converts tour vertices to doubles and leaves points and plotSettings as
 * received; generate_route_svg or generate_routes_svg then read the settings and call draw, which
 * measures every vertex and point, pads the extent with a margin and writes a background
 * rectangle, polylines and circles. SvgNumber keeps request integers exact so sizes and
 * coordinates print as sent. Bad input travels as SvgExportError (500 with a logged trace) or
 * SvgSizeError (400).
 */
#include "app/export/svg_export.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "app/server/json_http.hpp"
#include "app/server/log.hpp"
#include "common/lenient_json.hpp"
#include "common/text.hpp"

namespace circuva::app {

const std::vector<std::string> SVG_VEHICLE_COLORS = {"#00ff41", "#00ccff", "#ff00ff", "#ffcc00", "#ff003c",
                                                     "#a855f7", "#22c55e", "#38bdf8", "#f97316"};

namespace {

using json = nlohmann::json;

constexpr const char* SVG_SIZE_NOT_FINITE = "The drawing is too large: its size is not a finite number.";

// A number of the document: integers from the request stay integers (wide enough for
// any JSON integer and the sums and doublings made of it); a double taking part makes
// the result a double.
class SvgNumber {
 public:
  static SvgNumber integer(__int128 value) { return SvgNumber(true, value, 0.0); }
  static SvgNumber real(double value) { return SvgNumber(false, 0, value); }
  static SvgNumber from_json(const json& value, std::string_view what) {
    // Unsigned is tested first because unsigned JSON values also count as integers, and reading
    // one above the int64 range as int64 would wrap.
    if (value.is_number_unsigned()) return integer(value.get<std::uint64_t>());
    if (value.is_number_integer()) return integer(value.get<std::int64_t>());
    if (value.is_number_float()) return real(value.get<double>());
    throw SvgExportError(std::string(what) + " must be a number, not " + value.dump(), {});
  }

  bool is_integer() const { return is_integer_; }
  // Integers are always finite; only the double branch can hold infinity or NaN.
  bool is_finite() const { return is_integer_ || std::isfinite(real_); }
  double as_double() const { return is_integer_ ? static_cast<double>(integer_) : real_; }

  friend SvgNumber operator+(const SvgNumber& a, const SvgNumber& b) {
    // Mixed kinds fall to double: integer 2 plus real 1.5 gives real 3.5, while 2 times 3 stays
    // integer 6 and prints as "6".
    if (a.is_integer_ && b.is_integer_) return integer(a.integer_ + b.integer_);
    return real(a.as_double() + b.as_double());
  }
  friend SvgNumber operator-(const SvgNumber& a, const SvgNumber& b) {
    if (a.is_integer_ && b.is_integer_) return integer(a.integer_ - b.integer_);
    return real(a.as_double() - b.as_double());
  }
  friend SvgNumber operator*(const SvgNumber& a, const SvgNumber& b) {
    if (a.is_integer_ && b.is_integer_) return integer(a.integer_ * b.integer_);
    return real(a.as_double() * b.as_double());
  }
  friend bool operator<(const SvgNumber& a, const SvgNumber& b) {
    if (a.is_integer_ && b.is_integer_) return a.integer_ < b.integer_;
    return a.as_double() < b.as_double();
  }

  // Toward zero, as an integer.
  SvgNumber integer_part() const {
    if (is_integer_) return *this;
    return real(std::trunc(real_));
  }

  // Digits are built least significant first; for a negative value C++ remainders are negative, so
  // the digit is negated instead of the value, which keeps the most negative __int128 from
  // overflowing. Example: -45 gives digit -5 then -4, written "-45".
  std::string text() const {
    if (!is_integer_) return format_shortest_real(real_);
    __int128 value = integer_;
    const bool negative = value < 0;
    std::string digits;
    do {
      const int digit = static_cast<int>(value % 10);
      digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
      value /= 10;
    } while (value != 0);
    return negative ? "-" + digits : digits;
  }

  // Integer text of a whole double (no fractional part written).
  std::string whole_text() const {
    if (is_integer_) return text();
    // The widest %.0f of a finite double is 309 digits plus a sign, so 400 bytes hold any value
    // that passed the finiteness check.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", real_);
    return buffer;
  }

 private:
  SvgNumber(bool is_integer, __int128 integer_value, double real_value)
      : is_integer_(is_integer), integer_(integer_value), real_(real_value) {}

  bool is_integer_;
  __int128 integer_;
  double real_;
};

bool is_pair(const json& point) {
  // Arrays longer than two are accepted and only the first two numbers are used, so [x,y,z] is
  // read as [x,y].
  return point.is_array() && point.size() >= 2 && point[0].is_number() && point[1].is_number();
}
bool is_xy_object(const json& point) {
  if (!point.is_object()) return false;
  auto x = point.find("x");
  auto y = point.find("y");
  return x != point.end() && y != point.end() && x->is_number() && y->is_number();
}

// A tour from the request, each vertex converted to doubles; nothing when a vertex has
// neither form.
std::optional<SvgTour> read_tour(const json& tour) {
  SvgTour out;
  out.reserve(tour.size());
  for (const json& point : tour) {
    if (is_pair(point)) {
      // Integer coordinates become doubles here, so tour vertices never keep the integer kind that
      // points keep.
      out.push_back({point[0].get<double>(), point[1].get<double>()});
    } else if (is_xy_object(point)) {
      out.push_back({point["x"].get<double>(), point["y"].get<double>()});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The trace gets two lines: the step and the JSON location of the bad value.
[[noreturn]] void refuse(const std::string& message, const std::string& where) {
  throw SvgExportError(message, {"export_svg: checking the request", where});
}

// Text of a setting or radius written as received.
std::string attribute_text(const json& value) {
  // Numbers go through SvgNumber so integers print without a decimal point; strings are escaped;
  // any other kind (object, bool, array) is dumped as JSON text, invalid UTF-8 replaced, then
  // escaped.
  if (value.is_number()) return SvgNumber::from_json(value, "value").text();
  if (value.is_string()) return html_escape(value.get_ref<const std::string&>());
  return html_escape(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Defaults apply when plotSettings is empty or a key is absent; colours stay JSON so any kind
// reaches attribute_text unchanged.
struct Settings {
  json line_color = "#000000";
  SvgNumber line_width = SvgNumber::integer(2);
  json point_color = "#000000";
  SvgNumber point_size = SvgNumber::integer(3);
  json background_color = "#020802";
};

Settings read_settings(const json& plot_settings) {
  Settings out;
  // An empty value yields every default; anything else must be an object.
  if (is_empty_value(plot_settings)) return out;
  if (!plot_settings.is_object())
    throw SvgExportError("plotSettings must be an object, not " + plot_settings.dump(),
                         {"generating the SVG: reading plotSettings"});
  const std::vector<std::string> where = {"generating the SVG: reading plotSettings"};
  auto number = [&](const char* key, SvgNumber& target) {
    if (auto it = plot_settings.find(key); it != plot_settings.end()) {
      // Only the numeric settings are type-checked; a colour of any JSON kind is accepted and
      // written as text.
      if (!it->is_number()) throw SvgExportError(std::string(key) + " must be a number, not " + it->dump(), where);
      target = SvgNumber::from_json(*it, key);
    }
  };
  auto text = [&](const char* key, json& target) {
    if (auto it = plot_settings.find(key); it != plot_settings.end()) target = *it;
  };
  text("lineColor", out.line_color);
  number("lineWidth", out.line_width);
  text("pointColor", out.point_color);
  number("pointSize", out.point_size);
  text("backgroundColor", out.background_color);
  return out;
}

struct PointView {
  SvgNumber x;
  SvgNumber y;
  const json* radius;  // the point's own "r", or null
};

// Relies on check_svg_request having found all pairs or all {x, y} objects; otherwise at() throws
// and the handler answers 500. A non-list gives no points.
std::vector<PointView> read_points(const json& points) {
  std::vector<PointView> out;
  if (!points.is_array()) return out;
  out.reserve(points.size());
  for (const json& point : points) {
    if (point.is_array()) {
      // Points keep their request kind, so integer points print as integers in cx and cy, unlike
      // tour vertices.
      out.push_back({SvgNumber::from_json(point.at(0), "x"), SvgNumber::from_json(point.at(1), "y"), nullptr});
    } else {
      auto r = point.find("r");
      out.push_back({SvgNumber::from_json(point.at("x"), "x"), SvgNumber::from_json(point.at("y"), "y"),
                     r == point.end() ? nullptr : &*r});
    }
  }
  return out;
}

// Smallest and largest value seen; an extreme keeps the first value that reached it.
struct Extent {
  std::optional<SvgNumber> low;
  std::optional<SvgNumber> high;
  void add(const SvgNumber& value) {
    // Strict comparisons keep the first value reaching an extreme, so an integer 5 seen before a
    // real 5.0 stays the integer and prints as such.
    if (!low || value < *low) low = value;
    if (!high || *high < value) high = value;
  }
};

// Writes vertices as "x,y" pairs separated by spaces, each in shortest round-trip form.
std::string polyline(const SvgTour& tour, const std::string& stroke, const std::string& width) {
  std::string out = "<polyline points=\"";
  for (std::size_t i = 0; i < tour.size(); ++i) {
    if (i > 0) out += ' ';
    out += format_shortest_real(tour[i].x);
    out += ',';
    out += format_shortest_real(tour[i].y);
  }
  out += "\" fill=\"none\" stroke=\"" + stroke + "\" stroke-width=\"" + width + "\"/>";
  return out;
}

// The document for the tours; `strokes[i]` is the colour of tours[i].
std::string draw(const std::vector<const SvgTour*>& tours, const std::vector<std::string>& strokes,
                 const json& points_json, const Settings& settings) {
  // The extents are dereferenced unchecked below, so this needs at least one tour vertex or point.
  const std::vector<PointView> points = read_points(points_json);

  Extent xs;
  Extent ys;
  for (const SvgTour* tour : tours) {
    for (const SvgVertex& vertex : *tour) {
      xs.add(SvgNumber::real(vertex.x));
      ys.add(SvgNumber::real(vertex.y));
    }
  }
  for (const PointView& point : points) {
    xs.add(point.x);
    ys.add(point.y);
  }

  const SvgNumber two = SvgNumber::integer(2);
  // The largest of the three; on a tie the first one listed is kept.
  SvgNumber margin = two * settings.line_width;
  for (const SvgNumber& candidate : {two * settings.point_size, SvgNumber::integer(10)}) {
    if (margin < candidate) margin = candidate;
  }
  const SvgNumber two_margins = two * margin;
  const SvgNumber hundred = SvgNumber::integer(100);
  // Example: x from 0 to 100 with margin 10 gives width 120 and left -10, so the drawing has a
  // 10-unit border.
  SvgNumber width = (*xs.high - *xs.low) + two_margins;
  SvgNumber height = (*ys.high - *ys.low) + two_margins;
  // A flat extent, such as all points on one vertical line, would leave width no larger than the
  // margins; it then gets 100 plus margins, so 120 with defaults, while left stays at low minus
  // margin.
  if (!(two_margins < width)) width = hundred + two_margins;
  if (!(two_margins < height)) height = hundred + two_margins;
  const SvgNumber left = *xs.low - margin;
  const SvgNumber top = *ys.low - margin;
  // Coordinates near the largest double, or a huge margin, overflow to infinity here;
  // such a drawing has no size a viewer could use.
  for (const SvgNumber& number : {width, height, left, top}) {
    // Caught by export_svg ahead of its base class and answered 400.
    if (!number.is_finite()) throw SvgSizeError(SVG_SIZE_NOT_FINITE);
  }
  const std::string x0 = left.text();
  const std::string y0 = top.text();

  const std::string line_width = settings.line_width.text();
  const std::string point_fill = attribute_text(settings.point_color);
  const std::string point_size = settings.point_size.text();

  std::string out;
  // Only a size estimate from the first tour's length; the string grows as needed.
  out.reserve(128 + 40 * points.size() + 48 * (tours.empty() ? 0 : tours.size() * tours.front()->size()));
  // width and height attributes are truncated toward zero and written without decimals, while the
  // viewBox keeps the full value: width 120.5 gives width="120" and viewBox "... 120.5".
  out += "<svg width=\"" + width.integer_part().whole_text() + "\" height=\"" + height.integer_part().whole_text() +
         "\" viewBox=\"" + x0 + " " + y0 + " " + width.text() + " " + height.text() +
         "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
  out += "<rect x=\"" + x0 + "\" y=\"" + y0 + "\" width=\"" + width.text() + "\" height=\"" + height.text() +
         "\" fill=\"" + attribute_text(settings.background_color) + "\"/>\n";
  for (std::size_t i = 0; i < tours.size(); ++i) {
    out += polyline(*tours[i], strokes[i], line_width);
    out += '\n';
  }
  for (const PointView& point : points) {
    // A point's own r is written as received and overrides pointSize for that point only.
    out += "<circle cx=\"" + point.x.text() + "\" cy=\"" + point.y.text() + "\" r=\"" +
           (point.radius ? attribute_text(*point.radius) : point_size) + "\" fill=\"" + point_fill + "\"/>\n";
  }
  out += "</svg>";
  return out;
}

}  // namespace

// Order of checks: a non-object or a body with neither route nor routes is MISSING_ROUTE_DATA;
// routes, when present, wins over route; then points are checked; plotSettings is taken as it
// stands and only checked while drawing, so bad settings become a 500, not a 400.
SvgCheck check_svg_request(const json& body, SvgRequest& out) {
  if (!body.is_object()) return SvgCheck::MISSING_ROUTE_DATA;
  const json& route = member_or_null(body, "route");
  const json& routes = member_or_null(body, "routes");
  if (is_empty_value(route) && is_empty_value(routes)) return SvgCheck::MISSING_ROUTE_DATA;

  // Any non-null routes value selects the multi-vehicle path, even when route is also given.
  if (!routes.is_null()) {
    out.multi_vehicle = true;
    if (!routes.is_array()) refuse("Invalid routes data format. Expected a list of routes.", "\"routes\"");
    for (std::size_t i = 0; i < routes.size(); ++i) {
      // Entries that are not lists are skipped without error; a list entry with an unreadable
      // vertex refuses the whole request.
      if (!routes[i].is_array()) continue;
      auto tour = read_tour(routes[i]);
      if (!tour)
        refuse("Invalid routes data format. Expected list of [x,y] / [x,y,z] or list of {x:..., y:...}.",
               "\"routes\"[" + std::to_string(i) + "]");
      // Tours of 0 or 1 vertex are dropped, and the request fails only if none remain.
      if (tour->size() >= 2) out.routes.push_back(std::move(*tour));
    }
    if (out.routes.empty())
      refuse("Invalid routes data format. Expected at least one route with 2+ points.", "\"routes\"");
  } else {
    if (!route.is_array()) refuse("Invalid route data format. Expected a list.", "\"route\"");
    auto tour = read_tour(route);
    if (!tour)
      refuse("Invalid route data format. Expected list of [x,y] / [x,y,z] or list of {x:..., y:...}.", "\"route\"");
    if (tour->size() < 2) refuse("Invalid route data format. Expected at least 2 points.", "\"route\"");
    out.route = std::move(*tour);
  }

  const json& points = member_or_null(body, "points");
  if (!is_empty_value(points)) {
    if (!points.is_array()) refuse("Invalid points data format. Expected a list.", "\"points\"");
    // Every entry must share one form; a list mixing pairs and objects is refused, and an empty
    // list passes as both.
    bool all_pairs = true;
    bool all_objects = true;
    for (const json& point : points) {
      all_pairs = all_pairs && is_pair(point);
      all_objects = all_objects && is_xy_object(point);
    }
    if (!all_pairs && !all_objects)
      refuse("Invalid points data format. Expected list of [x, y] pairs OR list of {x: ..., y: ...} dictionaries.",
             "\"points\"");
    out.points = points;
  }
  out.plot_settings = member_or_null(body, "plotSettings");
  return SvgCheck::OK;
}

std::string generate_route_svg(const SvgTour& route, const json& points, const json& plot_settings) {
  const Settings settings = read_settings(plot_settings);
  // A single tour is stroked with lineColor; vehicle tours use the fixed palette instead.
  return draw({&route}, {attribute_text(settings.line_color)}, points, settings);
}

std::string generate_routes_svg(const std::vector<SvgTour>& routes, const json& points, const json& plot_settings) {
  const Settings settings = read_settings(plot_settings);
  std::vector<const SvgTour*> tours;
  std::vector<std::string> strokes;
  for (const SvgTour& tour : routes) {
    if (tour.size() < 2) continue;
    // Colours follow the position among drawn tours, so a skipped short tour takes no colour, and
    // the tenth drawn tour reuses the first.
    strokes.push_back(SVG_VEHICLE_COLORS[tours.size() % SVG_VEHICLE_COLORS.size()]);
    tours.push_back(&tour);
  }
  return draw(tours, strokes, points, settings);
}

// read_json_body gives nothing for a body it cannot use; the handler then returns without writing
// any answer of its own.
void export_svg(const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_body(req, res);
  if (!body) return;
  SvgRequest request;
  std::string message;
  std::vector<std::string> where;
  try {
    if (check_svg_request(*body, request) == SvgCheck::MISSING_ROUTE_DATA) {
      send_json_error(res, 400, "Missing route data.");
      return;
    }
    const std::string document = request.multi_vehicle
                                     ? generate_routes_svg(request.routes, request.points, request.plot_settings)
                                     : generate_route_svg(request.route, request.points, request.plot_settings);
    res.status = 200;
    res.set_content(document, "image/svg+xml; charset=utf-8");
    res.set_header("Content-Disposition", "attachment; filename=\"tsp_route.svg\"");
    return;
  } catch (const SvgSizeError& e) {
    send_json_error(res, 400, e.what());
    return;
  } catch (const SvgExportError& e) {
    message = e.what();
    where = e.where();
  } catch (const std::exception& e) {
    message = e.what();
    where = {"generating the SVG"};
  }
  // The full trace goes only to the log; the client sees just the message.
  std::string trace = "Error generating SVG: " + message + "\nTrace (innermost last):";
  for (const std::string& line : where) trace += "\n  " + line;
  print_line(trace);
  send_json_error(res, 500, "Error generating SVG: " + message);
}

void register_svg_export_routes(httplib::Server& server) { server.Post("/export_svg", export_svg); }

}  // namespace circuva::app
