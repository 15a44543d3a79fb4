// Between the page's points and the route service: the request body for a problem, and
// the tours of an answer as indices into the page's own point list. Pure.
import { requestedEnds, shapeKeys } from "./routeshape.js";

// The map page's vehicle colours, in its order, so a tour looks the same in both places.
export const VEHICLE_COLOURS = ["#ff003c", "#00ff41", "#00ccff", "#ffcc00", "#a855f7", "#f97316", "#38bdf8", "#22c55e"];

export const LKH_METHOD = "LKH-3.0.10";
export const SELECTABLE_METHODS = [LKH_METHOD, "Veranto Refined", "LKH + Veranto Refined"];
export const REFINED_METHODS = ["Veranto Refined", "LKH + Veranto Refined"];

export function vehicleColour(position) {
  return VEHICLE_COLOURS[position % VEHICLE_COLOURS.length];
}

// The server drops repeated points (first occurrence stays) before it solves, and its
// indices count the points that are left; the same rule here maps them back.
export function pointKey(p, kind, dimension = 2) {
  if (kind === "map") return `${p.lat},${p.lon}`;
  return dimension === 3 ? `${p.x},${p.y},${p.z ?? 0}` : `${p.x},${p.y}`;
}

export function uniqueIndices(points, kind, dimension = 2) {
  const seen = new Map();
  const unique = [];
  points.forEach((p, i) => {
    const key = pointKey(p, kind, dimension);
    if (!seen.has(key)) {
      seen.set(key, unique.length);
      unique.push(i);
    }
  });
  return { unique, byKey: seen };
}

export function isRoad(kind) {
  return kind === "map";
}

export function buildRouteRequest(points, kind, options) {
  const mtsp = options.problemType === "mtsp" && options.method === LKH_METHOD;
  const body = {
    method: options.method,
    point_source: kind === "map" ? "map" : "plane",
    problem_type: mtsp ? "mtsp" : "tsp",
    ...options.lkh,
  };
  if (kind === "map") {
    body.distance_type = "road";
    body.road_objective = options.roadObjective;
    // A timetable when a departure or a time at the stops is set.
    if (options.departureTime) body.departure_time = options.departureTime;
    if (options.serviceMinutes !== "" && Number(options.serviceMinutes) > 0) body.service_seconds = Number(options.serviceMinutes) * 60;
    body.points = points.map((p) => ({ lat: p.lat, lon: p.lon }));
  } else {
    body.distance_type = "air";
    body.air_dimension = options.airDimension;
    body.points = points.map((p) => (options.airDimension === 3 ? { x: p.x, y: p.y, z: p.z ?? 0 } : { x: p.x, y: p.y }));
  }
  if (mtsp) {
    const { byKey } = uniqueIndices(points, kind, options.airDimension);
    const depot = points[options.depot] ?? points[0];
    body.vehicles = options.vehicles;
    body.depot_index = (byKey.get(pointKey(depot, kind, options.airDimension)) ?? 0) + 1;
    body.mtsp_objective = options.mtspObjective;
    if (options.mtspMinSize !== "") body.mtsp_min_size = Number(options.mtspMinSize);
    if (options.mtspMaxSize !== "") body.mtsp_max_size = Number(options.mtspMaxSize);
  }
  // Only a shape other than today's closed tour from anywhere adds keys.
  Object.assign(body, shapeKeys(options, mtsp));
  return body;
}

function fromCoordinates(route, byKey, unique, kind, dimension) {
  const open = route.length > 1 && pointKey(route[0], kind, dimension) === pointKey(route[route.length - 1], kind, dimension)
    ? route.slice(0, -1) : route;
  return open.map((p) => {
    const u = byKey.get(pointKey(p, kind, dimension));
    if (u === undefined) throw new Error("The answer holds a point that was not sent.");
    return unique[u];
  });
}

// The tours of a route answer, each {vehicle, indices, cost}, indices into `points`.
export function readRouteAnswer(answer, points, kind, options) {
  const dimension = kind === "map" ? 2 : options.airDimension;
  const { unique, byKey } = uniqueIndices(points, kind, dimension);
  const details = answer.route_details ?? {};
  let tours;
  if (Array.isArray(answer.routes) && answer.routes.length > 0) {
    tours = answer.routes.map((r, v) => ({
      vehicle: r.vehicle_id ?? v + 1,
      indices: Array.isArray(r.stop_indices) ? r.stop_indices.map((u) => unique[u]) : fromCoordinates(r.stops ?? [], byKey, unique, kind, dimension),
      cost: typeof r.total_cost === "number" ? r.total_cost : null,
    }));
  } else if (Array.isArray(details.route_indices)) {
    tours = [{ vehicle: 1, indices: details.route_indices.map((u) => unique[u]), cost: answer.total_distance }];
  } else {
    tours = [{ vehicle: 1, indices: fromCoordinates(answer.route ?? [], byKey, unique, kind, dimension), cost: answer.total_distance }];
  }
  // An open route ends at its last stop; the answer says so only when the request asked.
  const open = answer.return_to_start === false;
  tours = tours.filter((t) => t.indices.length > 0 && t.indices.every((i) => i !== undefined)).map((t) => ({ ...t, open }));
  if (tours.length === 0) throw new Error("The answer holds no tour.");
  const mtsp = Array.isArray(answer.routes) && answer.routes.length > 0;
  const timing = details.timing ?? {};
  return {
    kind,
    tours,
    open,
    // The ends an open route was fixed at, as indices of `points` (null where free).
    ends: open ? requestedEnds(options, mtsp) : { start: null, end: null },
    total: Number(answer.total_distance ?? 0),
    unit: kind === "map" ? (options.roadObjective === "duration_sec" ? "s" : "km") : "units",
    totalDuration: answer.total_duration_sec ?? null,
    geometry: answer.route_geometry ?? null,
    method: details.method_used ?? options.method,
    uniquePoints: details.unique_points ?? unique.length,
    duplicatesRemoved: details.duplicate_points_removed ?? points.length - unique.length,
    solverSeconds: timing.solver_time_seconds ?? null,
    serverSeconds: timing.backend_end_to_end_seconds ?? answer.calculation_time ?? null,
    notice: details.notice ?? null,
    // Road points the routing server placed far from where they are (texts, numbered by the server).
    warnings: Array.isArray(answer.warnings) ? answer.warnings.map(String) : [],
    // A proven lower bound of the problem and the tour's distance from it, in percent.
    lowerBound: typeof answer.lower_bound === "number" ? answer.lower_bound : null,
    gapPercent: typeof answer.gap_percent === "number" ? answer.gap_percent : null,
    stoppedEarly: answer.stopped_early === true,
    // Per route, when each stop is reached: {index (the page's point), arrival (text or null), seconds}.
    schedule: readSchedule(answer.schedule),
  };
}

export function readSchedule(schedule) {
  if (!Array.isArray(schedule)) return null;
  return schedule.map((route) => ({
    vehicle: route.vehicle_id,
    end: route.end ?? null,
    endSeconds: route.end_seconds,
    stops: (route.stops ?? []).map((s) => ({ index: s.index, arrival: s.arrival ?? null, seconds: s.arrival_seconds })),
  }));
}

// The tour is closed: choosing its start only rotates it.
export function rotateTour(indices, start) {
  const at = indices.indexOf(start);
  return at <= 0 ? indices.slice() : [...indices.slice(at), ...indices.slice(0, at)];
}

export function formatSeconds(seconds) {
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  if (h > 0) return `${h} h ${String(m).padStart(2, "0")} min`;
  if (m > 0) return `${m} min ${String(rest).padStart(2, "0")} s`;
  return `${rest} s`;
}

export function formatAmount(value, unit) {
  if (value === null || value === undefined || !Number.isFinite(Number(value))) return "–";
  const v = Number(value);
  if (unit === "s") return formatSeconds(v);
  if (unit === "km") return `${v.toFixed(2)} km`;
  return v.toLocaleString("en", { maximumFractionDigits: 2 });
}
