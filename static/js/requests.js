// The bodies of the two drawings the server makes from a result: the map page (/show_map)
// and the SVG (/export_svg). Pure: the points and the tours as the page shows them in, a
// JSON body out. Every tour is sent closed, back at its first stop; without a tour there
// is nothing to draw and the answer is null.

const closed = (tour) => [...tour.indices, tour.indices[0]];

// One tour goes as "route" (with the road geometry of the answer, when there is one),
// several as "routes" with their vehicles; the map page colours them by vehicle.
export function showMapRequest(points, tours, geometry = null) {
  if (tours.length === 0) return null;
  const stop = (i) => ({ lat: points[i].lat, lon: points[i].lon });
  const body = {
    route: tours.length === 1 ? closed(tours[0]).map(stop) : null,
    points: points.map((p) => ({ lat: p.lat, lon: p.lon })),
  };
  if (tours.length > 1) body.routes = tours.map((t) => ({ vehicle_id: t.vehicle, stops: closed(t).map(stop) }));
  else if (geometry) body.route_geometry = geometry;
  return body;
}

// The SVG takes [x, y] pairs and the plot settings of the form as they stand.
export function exportSvgRequest(points, tours, plotSettings) {
  if (tours.length === 0) return null;
  const xy = (i) => [points[i].x, points[i].y];
  const body = { points: points.map((p) => [p.x, p.y]), plotSettings };
  if (tours.length > 1) body.routes = tours.map((t) => closed(t).map(xy));
  else body.route = closed(tours[0]).map(xy);
  return body;
}
