// The bodies of the two drawings the server makes from a result: the map page (/show_map)
// and the SVG (/export_svg). Pure: the points and the tours as the page shows them in, a
// JSON body out. A closed tour is sent back at its first stop, an open route ending at its
// last; without a tour there is nothing to draw and the answer is null.

import { tourPath } from "./routeshape.js";
import { formatAmount, formatSeconds } from "./tours.js";

// One tour goes as "route" (with the road geometry of the answer, when there is one),
// several as "routes" with their vehicles; the map page colours them by vehicle. Each point
// goes with its label and its place in the visiting order, and the page shows the total.
export function showMapRequest(points, tours, geometry = null, result = null) {
  if (tours.length === 0) return null;
  const stop = (i) => ({ lat: points[i].lat, lon: points[i].lon });
  const orders = visitingOrder(tours);
  const body = {
    route: tours.length === 1 ? tourPath(tours[0]).map(stop) : null,
    points: points.map((p, i) => ({
      lat: p.lat, lon: p.lon, ...(p.label ? { label: p.label } : {}), ...(orders.has(i) ? { order: orders.get(i) } : {}),
    })),
  };
  // Open routes are drawn as they are sent, without the way back.
  if (tours.some((t) => t.open)) body.return_to_start = false;
  if (tours.length > 1) body.routes = tours.map((t) => ({ vehicle_id: t.vehicle, stops: tourPath(t).map(stop) }));
  else if (geometry) body.route_geometry = geometry;
  if (result) body.summary = tourSummary(result, tours);
  return body;
}

// Where each point comes in the tours: "Stop 3 of 12", or for vehicles "Vehicle 2, stop 3 of
// 5" and "Depot" (a vehicle's tour starts at the depot, which is not counted as a stop).
export function visitingOrder(tours) {
  const orders = new Map();
  if (tours.length === 1) {
    tours[0].indices.forEach((i, k) => orders.set(i, `Stop ${k + 1} of ${tours[0].indices.length}`));
    return orders;
  }
  for (const t of tours) {
    const [depot, ...stops] = t.indices;
    orders.set(depot, "Depot");
    stops.forEach((i, k) => orders.set(i, `Vehicle ${t.vehicle}, stop ${k + 1} of ${stops.length}`));
  }
  return orders;
}

function tourSummary(result, tours) {
  const driving = result.totalDuration !== null && result.unit !== "s" ? ` · ${formatSeconds(result.totalDuration)} driving` : "";
  const stops = tours.length === 1
    ? `${tours[0].indices.length} stops`
    : `${tours.length} vehicles, ${tours.reduce((n, t) => n + t.indices.length - 1, 0)} stops and the depot`;
  return `Total: ${formatAmount(result.total, result.unit)}${driving}\n${stops}`;
}

// The SVG takes [x, y] pairs and the plot settings of the form as they stand.
export function exportSvgRequest(points, tours, plotSettings) {
  if (tours.length === 0) return null;
  const xy = (i) => [points[i].x, points[i].y];
  const body = { points: points.map((p) => [p.x, p.y]), plotSettings };
  if (tours.length > 1) body.routes = tours.map((t) => tourPath(t).map(xy));
  else body.route = tourPath(tours[0]).map(xy);
  return body;
}
