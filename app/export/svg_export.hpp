// SVG drawing of a computed tour of planar points: a background rectangle, one polyline
// per tour and one circle per input point, coordinates used as user units.
//
// Numbers keep the kind they had in the request (an integer stays an integer), and
// doubles are written in their shortest round-trip form.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace circuva::app {

// A request that cannot be drawn; what() is the message for the answer, where() the
// lines of the trace written to standard output.
class SvgExportError : public std::invalid_argument {
 public:
  SvgExportError(const std::string& message, std::vector<std::string> where)
      : std::invalid_argument(message), where_(std::move(where)) {}
  const std::vector<std::string>& where() const { return where_; }

 private:
  std::vector<std::string> where_;
};

// A drawing whose size or corner overflows the doubles (coordinates near the largest
// double, a huge lineWidth or pointSize): answered 400 with what(), nothing written.
class SvgSizeError : public SvgExportError {
 public:
  explicit SvgSizeError(const std::string& message)
      : SvgExportError(message, {"generating the SVG: measuring the drawing"}) {}
};

struct SvgVertex {
  double x = 0.0;
  double y = 0.0;
};
using SvgTour = std::vector<SvgVertex>;

// Stroke colours of vehicle tours, by position among the drawn tours modulo 9.
extern const std::vector<std::string> SVG_VEHICLE_COLORS;

// A checked request: the tour(s) as doubles, points and settings as received.
struct SvgRequest {
  bool multi_vehicle = false;
  SvgTour route;                // single path
  std::vector<SvgTour> routes;  // multi-vehicle path: only tours of 2+ vertices
  nlohmann::json points;        // null or an array of all pairs or all {x, y} objects
  nlohmann::json plot_settings;
};

// Outcome of the request checks that precede drawing.
enum class SvgCheck { OK, MISSING_ROUTE_DATA };

// Checks `body` in the documented order. Returns MISSING_ROUTE_DATA when there is
// nothing to draw (answered 400); throws SvgExportError for malformed data.
SvgCheck check_svg_request(const nlohmann::json& body, SvgRequest& out);

// The documents; throw SvgExportError (or std::exception) for unusable settings and
// SvgSizeError for a drawing whose size is not a finite number.
std::string generate_route_svg(const SvgTour& route, const nlohmann::json& points, const nlohmann::json& plot_settings);
std::string generate_routes_svg(const std::vector<SvgTour>& routes, const nlohmann::json& points,
                                const nlohmann::json& plot_settings);

// POST /export_svg
void export_svg(const httplib::Request& req, httplib::Response& res);
void register_svg_export_routes(httplib::Server& server);

}  // namespace circuva::app
