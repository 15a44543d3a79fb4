// New stops put into a solved tour without solving it again: each at the place where it adds
// the least length (its cheapest insertion), on the plane by the exact straight-line distance,
// on the map by the great-circle distance. Pure.

const EARTH_RADIUS_KM = 6371.0088;

// Straight-line distance of plane points, with their height in 3D.
export function planeDistance(dimension = 2) {
  return (p, q) => Math.hypot(p.x - q.x, p.y - q.y, dimension === 3 ? (p.z ?? 0) - (q.z ?? 0) : 0);
}

// Great-circle distance of map stops in kilometres.
export function haversineKm(p, q) {
  const rad = Math.PI / 180;
  const dLat = (q.lat - p.lat) * rad;
  const dLon = (q.lon - p.lon) * rad;
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(p.lat * rad) * Math.cos(q.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_RADIUS_KM * Math.asin(Math.min(1, Math.sqrt(a)));
}

// Where `stop` goes into `order` (indices; `cost(a, b)` between two of them) so that the route
// grows least: its place in the new order and the growth. A closed tour may take it on any
// leg, its return included; an open route also before its first or after its last stop,
// unless that end is fixed (`keepFirst`, `keepLast`). The first of equally cheap places wins.
export function cheapestInsertion(order, stop, cost, { open = false, keepFirst = false, keepLast = false } = {}) {
  const n = order.length;
  if (n === 0) return { position: 0, growth: 0 };
  const candidates = [];
  if (open && !keepFirst) candidates.push([0, cost(stop, order[0])]);
  for (let k = 0; k + 1 < n; k++) {
    const a = order[k];
    const b = order[k + 1];
    candidates.push([k + 1, cost(a, stop) + cost(stop, b) - cost(a, b)]);
  }
  if (!open) {
    const a = order[n - 1];
    const b = order[0];
    candidates.push([n, cost(a, stop) + cost(stop, b) - (n > 1 ? cost(a, b) : 0)]);
  } else if (!keepLast || n === 1) {
    // A route of one stop, both ends fixed at it, can only grow after it.
    candidates.push([n, cost(order[n - 1], stop)]);
  }
  let best = candidates[0];
  for (const c of candidates) if (c[1] < best[1]) best = c;
  return { position: best[0], growth: best[1] };
}

// The order with every stop of `stops` inserted, one after the other, each at its cheapest place.
export function insertStops(order, stops, cost, shape = {}) {
  const result = order.slice();
  for (const stop of stops) {
    const { position } = cheapestInsertion(result, stop, cost, shape);
    result.splice(position, 0, stop);
  }
  return result;
}

// The length of `order` under `cost`, back to its first stop unless it is open.
export function routeLength(order, cost, open = false) {
  let total = 0;
  for (let k = 0; k + 1 < order.length; k++) total += cost(order[k], order[k + 1]);
  if (!open && order.length > 1) total += cost(order[order.length - 1], order[0]);
  return total;
}

// The points added since `before`: the indices of `after` past its end when `after` is `before`
// with points appended (the same objects first), else null.
export function addedSince(before, after) {
  if (!Array.isArray(before) || !Array.isArray(after) || after.length <= before.length) return null;
  for (let i = 0; i < before.length; i++) if (before[i] !== after[i]) return null;
  return Array.from({ length: after.length - before.length }, (_, k) => before.length + k);
}
