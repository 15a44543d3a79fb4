// The page's pure modules for a route's shape and edits under node's own test runner: the keys
// a solve sends for an open route or a fixed start and end, answers read as open routes, the
// path every drawing and export follows, chosen ends that follow edits of the points, and the
// cheapest insertion of new stops into a solved tour.
//
// Run: node --test tests/browser/route_shape_modules.test.mjs

import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { addedSince, cheapestInsertion, haversineKm, insertStops, planeDistance, routeLength } from "../../static/js/insertion.js";
import { tourToGeoJson, tourToKml, toGpx } from "../../static/js/io.js";
import { navigationLinks } from "../../static/js/navigation.js";
import { exportSvgRequest, showMapRequest } from "../../static/js/requests.js";
import { arrivalTimes, displayTours } from "../../static/js/results.js";
import { afterRemoval, shapeKeys, shapeNote, tourPath } from "../../static/js/routeshape.js";
import { STORAGE_KEY, Store } from "../../static/js/state.js";
import { buildRouteRequest, readRouteAnswer } from "../../static/js/tours.js";

class MemoryStorage {
  constructor(items = {}) { this.items = new Map(Object.entries(items)); }
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
}

const OPTIONS = {
  method: "LKH-3.0.10", airDimension: 2, roadObjective: "distance_km", problemType: "tsp", vehicles: 3, depot: 0,
  mtspObjective: "MINSUM", mtspMinSize: "", mtspMaxSize: "", lkh: {}, returnToStart: true, startAt: -1, endAt: -1,
};
const SQUARE = [{ x: 0, y: 0 }, { x: 10, y: 0 }, { x: 10, y: 10 }, { x: 0, y: 10 }];

describe("the route's shape in a solve's request", () => {
  test("only a shape other than a closed tour from anywhere adds keys", () => {
    const cases = [
      ["closed from anywhere: today's body", {}, false, {}],
      ["closed from a point", { startAt: 2 }, false, { start_index: 2 }],
      ["closed: an end is not sent", { startAt: 2, endAt: 3 }, false, { start_index: 2 }],
      ["open, free ends", { returnToStart: false }, false, { return_to_start: false }],
      ["open from a point", { returnToStart: false, startAt: 1 }, false, { return_to_start: false, start_index: 1 }],
      ["open to a point", { returnToStart: false, endAt: 0 }, false, { return_to_start: false, end_index: 0 }],
      ["open from one point to another", { returnToStart: false, startAt: 3, endAt: 1 }, false, { return_to_start: false, start_index: 3, end_index: 1 }],
      ["open ending where it starts: the end is left free", { returnToStart: false, startAt: 1, endAt: 1 }, false, { return_to_start: false, start_index: 1 }],
      ["vehicles: only whether they come back", { returnToStart: false, startAt: 1, endAt: 2 }, true, { return_to_start: false }],
      ["vehicles coming back: nothing", { startAt: 1 }, true, {}],
    ];
    for (const [name, shape, mtsp, keys] of cases) assert.deepEqual(shapeKeys({ ...OPTIONS, ...shape }, mtsp), keys, name);
  });

  test("the body of a plain solve is the same as ever; a shaped one carries the keys", () => {
    const plain = buildRouteRequest(SQUARE, "plane", OPTIONS);
    assert.deepEqual(Object.keys(plain).sort(), ["air_dimension", "distance_type", "method", "point_source", "points", "problem_type"]);
    const open = buildRouteRequest(SQUARE, "plane", { ...OPTIONS, returnToStart: false, startAt: 0, endAt: 3 });
    assert.deepEqual([open.return_to_start, open.start_index, open.end_index], [false, 0, 3]);
    const mtsp = buildRouteRequest(SQUARE, "plane", { ...OPTIONS, problemType: "mtsp", vehicles: 2, returnToStart: false, startAt: 1 });
    assert.deepEqual([mtsp.return_to_start, "start_index" in mtsp], [false, false]);
  });

  test("what the controls say beside them", () => {
    assert.equal(shapeNote(OPTIONS, false), "");
    assert.equal(shapeNote({ ...OPTIONS, returnToStart: false, startAt: 2 }, false), "");
    assert.match(shapeNote({ ...OPTIONS, returnToStart: false, startAt: 2, endAt: 2 }, false), /cannot end where it starts/);
    assert.match(shapeNote(OPTIONS, true), /start at the depot and come back/);
    assert.match(shapeNote({ ...OPTIONS, returnToStart: false }, true), /ends at its last stop/);
  });
});

describe("answers of open routes", () => {
  const points = [...SQUARE, { x: 10, y: 0 }];

  test("an open route is read as open, with the ends it was fixed at; its list starts at its start", () => {
    const answer = { status: "success", route: [SQUARE[0], SQUARE[1], SQUARE[2], SQUARE[3]], total_distance: 30, return_to_start: false };
    const result = readRouteAnswer(answer, points, "plane", { ...OPTIONS, returnToStart: false, startAt: 0, endAt: 3 });
    assert.equal(result.open, true);
    assert.deepEqual(result.tours, [{ vehicle: 1, indices: [0, 1, 2, 3], cost: 30, open: true }]);
    assert.deepEqual(result.ends, { start: 0, end: 3 });
    // An open route is never turned to begin elsewhere.
    assert.deepEqual(displayTours(result, 2)[0].indices, [0, 1, 2, 3]);
  });

  test("an answer without the echo is today's closed tour, turned to the chosen start", () => {
    const answer = { status: "success", route: [SQUARE[0], SQUARE[1], SQUARE[2], SQUARE[3], SQUARE[0]], total_distance: 40 };
    const result = readRouteAnswer(answer, points, "plane", OPTIONS);
    assert.equal(result.open, false);
    assert.deepEqual(result.ends, { start: null, end: null });
    assert.deepEqual(displayTours(result, 2)[0].indices, [2, 3, 0, 1]);
  });

  test("open vehicle routes leave the depot and end at their last stop", () => {
    const answer = {
      status: "success", return_to_start: false, total_distance: 20,
      routes: [{ vehicle_id: 1, stop_indices: [0, 1], total_cost: 10 }, { vehicle_id: 2, stop_indices: [0, 3], total_cost: 10 }],
    };
    const result = readRouteAnswer(answer, points, "plane", { ...OPTIONS, problemType: "mtsp", returnToStart: false });
    assert.deepEqual(result.tours.map((t) => [t.indices, t.open]), [[[0, 1], true], [[0, 3], true]]);
  });

  test("an open route's timetable ends at its last stop, with no return", () => {
    const schedule = [{ vehicle: 1, end: "09:30", endSeconds: 1800, stops: [
      { index: 0, arrival: "09:00", seconds: 0 }, { index: 2, arrival: "09:10", seconds: 600 }, { index: 1, arrival: "09:25", seconds: 1500 },
    ] }];
    const open = arrivalTimes(schedule, true);
    assert.deepEqual([...open.at], [[0, "09:00"], [2, "09:10"], [1, "09:25"]]);
    assert.deepEqual(open.back, [null]);
    // A closed one's last entry is the return.
    const closed = arrivalTimes(schedule, false);
    assert.deepEqual([...closed.at], [[0, "09:00"], [2, "09:10"]]);
    assert.deepEqual(closed.back, ["09:30"]);
  });
});

describe("the path of a tour in drawings and exports", () => {
  const stops = [{ lat: 43.7, lon: 7.4 }, { lat: 43.71, lon: 7.41 }, { lat: 43.72, lon: 7.42 }];
  const closed = { vehicle: 1, indices: [0, 2, 1] };
  const open = { vehicle: 1, indices: [0, 2, 1], open: true };

  test("a closed tour comes back to its first stop, an open route ends at its last", () => {
    assert.deepEqual(tourPath(closed), [0, 2, 1, 0]);
    assert.deepEqual(tourPath(open), [0, 2, 1]);
    assert.deepEqual(tourPath({ indices: [] }), []);
  });

  test("every export and link of an open route ends at its last stop", () => {
    const lastOf = {
      kml: (tour) => tourToKml([tour], stops).match(/<coordinates>([^<]*)<\/coordinates><\/LineString>/)[1].split(" ").at(-1),
      gpx: (tour) => [...toGpx(stops, [tour]).matchAll(/<rtept lat="([^"]*)" lon="([^"]*)"/g)].map((m) => `${m[2]},${m[1]}`).at(-1),
      geojson: (tour) => JSON.parse(tourToGeoJson([tour], stops, "map")).features[0].geometry.coordinates.at(-1).join(","),
      navigation: (tour) => new URL(navigationLinks([tour], stops).at(-1).url).searchParams.get("destination").split(",").reverse().join(","),
      map: (tour) => { const r = showMapRequest(stops, [tour]).route.at(-1); return `${r.lon},${r.lat}`; },
    };
    for (const [name, last] of Object.entries(lastOf)) {
      assert.equal(last(open), "7.41,43.71", `${name}: the open route ends at its last stop`);
      assert.equal(last(closed), "7.4,43.7", `${name}: the closed tour is back at its start`);
    }
    const svg = exportSvgRequest(SQUARE, [{ indices: [0, 1, 2, 3], open: true }], {});
    assert.deepEqual(svg.route, [[0, 0], [10, 0], [10, 10], [0, 10]]);
  });

  test("an open route's GPX gives its last stop the last arrival", () => {
    const arrivals = arrivalTimes([{ vehicle: 1, end: null, endSeconds: 900, stops: [
      { index: 0, arrival: "08:00", seconds: 0 }, { index: 2, arrival: "08:05", seconds: 300 }, { index: 1, arrival: "08:15", seconds: 900 },
    ] }], true);
    const descs = [...toGpx(stops, [open], arrivals).matchAll(/<rtept[^>]*>(.*?)<\/rtept>/g)].map((m) => m[1].match(/Arrival ([^<]*)/)?.[1] ?? null);
    assert.deepEqual(descs, ["08:00", "08:05", "08:15"]);
  });
});

describe("chosen ends follow edits of the points", () => {
  test("a removed point takes its place as an end with it; later ones move up", () => {
    const cases = [[-1, 0, -1], [2, 2, -1], [3, 1, 2], [1, 3, 1]];
    for (const [index, removed, after] of cases) assert.equal(afterRemoval(index, removed), after, `${index} after removing ${removed}`);
  });

  test("the store keeps the ends with their points, clears them on a replacement, and undo brings them back", () => {
    const store = new Store(new MemoryStorage());
    for (const p of SQUARE) store.addPoint(p);
    store.setOptions({ returnToStart: false, startAt: 1, endAt: 3 });
    store.addPoint({ x: 5, y: 5 });
    assert.deepEqual([store.options.startAt, store.options.endAt], [1, 3], "an added point keeps them");
    assert.deepEqual(store.removePoint(0), { depotRemoved: true, endCleared: false });
    assert.deepEqual([store.options.startAt, store.options.endAt], [0, 2], "they follow their points");
    assert.equal(store.removePoint(2).endCleared, true);
    assert.deepEqual([store.options.startAt, store.options.endAt], [0, -1], "the end went with its point");
    store.undo();
    assert.deepEqual([store.options.startAt, store.options.endAt], [0, 2], "undo brings it back");
    store.setPoints([{ x: 1, y: 1 }, { x: 2, y: 2 }], { label: "replace" });
    assert.deepEqual([store.options.startAt, store.options.endAt, store.options.returnToStart], [-1, -1, false], "new points: anywhere again");
  });

  test("a page saved before the route shape existed loads with a closed tour from anywhere; stale ends are dropped", () => {
    const old = JSON.stringify({ points: { plane: SQUARE, map: [] }, workspaceOptions: { plane: { method: "LKH-3.0.10", depot: 1 }, map: {} } });
    const restored = new Store(new MemoryStorage({ [STORAGE_KEY]: old }));
    assert.deepEqual([restored.options.returnToStart, restored.options.startAt, restored.options.endAt, restored.options.depot], [true, -1, -1, 1]);
    const stale = JSON.stringify({ points: { plane: SQUARE, map: [] }, workspaceOptions: { plane: { returnToStart: false, startAt: 9, endAt: 2 }, map: {} } });
    const kept = new Store(new MemoryStorage({ [STORAGE_KEY]: stale }));
    assert.deepEqual([kept.options.returnToStart, kept.options.startAt, kept.options.endAt], [false, -1, 2]);
  });
});

describe("new stops inserted where they add the least", () => {
  // Points on a line and around it; the cost is the straight-line distance.
  const points = [
    { x: 0, y: 0 }, { x: 10, y: 0 }, { x: 20, y: 0 }, { x: 30, y: 0 },
    { x: -5, y: 0 }, { x: 35, y: 0 }, { x: 15, y: 1 }, { x: 0, y: 20 },
  ];
  const distance = planeDistance(2);
  const cost = (a, b) => distance(points[a], points[b]);

  test("a table of closed and open routes, their ends free or fixed", () => {
    const cases = [
      // name, order, stop, shape, position, growth
      ["closed: between two stops", [0, 1, 2, 3, 7], 6, {}, 2, 2 * Math.hypot(5, 1) - 10],
      ["closed: on the return leg", [0, 1, 2, 3], 7, {}, 4, Math.hypot(30, 20) + 20 - 30],
      ["closed: of equally cheap places the first", [0, 1, 2, 3], 4, {}, 1, 5 + 15 - 10],
      ["closed along a line: the return leg is as good as any", [0, 1, 2, 3], 6, {}, 4, 2 * Math.hypot(15, 1) - 30],
      ["open: before its first stop", [0, 1, 2, 3], 4, { open: true }, 0, 5],
      ["open: after its last stop", [0, 1, 2, 3], 5, { open: true }, 4, 5],
      ["open: between two stops", [0, 1, 2, 3], 6, { open: true }, 2, 2 * Math.hypot(5, 1) - 10],
      ["open, first fixed: not before it", [0, 1, 2, 3], 4, { open: true, keepFirst: true }, 1, 5 + 15 - 10],
      ["open, last fixed: not after it", [0, 1, 2, 3], 5, { open: true, keepLast: true }, 3, 15 + 5 - 10],
      ["closed, one stop: there and back", [0], 7, {}, 1, 40],
      ["open, one stop: after it", [0], 7, { open: true, keepFirst: true }, 1, 20],
      ["empty: the first", [], 7, {}, 0, 0],
    ];
    for (const [name, order, stop, shape, position, growth] of cases) {
      const found = cheapestInsertion(order, stop, cost, shape);
      assert.equal(found.position, position, name);
      assert.ok(Math.abs(found.growth - growth) < 1e-9, `${name}: growth ${found.growth}, not ${growth}`);
      // The growth is the exact difference of the two routes' lengths.
      const grown = [...order.slice(0, position), stop, ...order.slice(position)];
      assert.ok(Math.abs(routeLength(grown, cost, shape.open) - routeLength(order, cost, shape.open) - growth) < 1e-9, name);
    }
  });

  test("no other place is cheaper than the one chosen", () => {
    const order = [0, 1, 7, 2, 3];
    for (const open of [false, true]) {
      for (const stop of [4, 5, 6]) {
        const { position } = cheapestInsertion(order, stop, cost, { open });
        const length = (k) => routeLength([...order.slice(0, k), stop, ...order.slice(k)], cost, open);
        for (let k = 0; k <= order.length; k++) assert.ok(length(position) <= length(k) + 1e-9, `open ${open}, stop ${stop}, place ${k}`);
      }
    }
  });

  test("several stops go in one after the other", () => {
    assert.deepEqual(insertStops([0, 1, 2, 3], [5, 4, 6], cost, { open: true }), [4, 0, 1, 6, 2, 3, 5]);
    assert.deepEqual(insertStops([0, 1, 2, 3], [5, 4], cost, { open: true, keepFirst: true, keepLast: true }), [0, 4, 1, 2, 5, 3]);
  });

  test("distances: 3D counts the height, the map the great circle", () => {
    assert.equal(planeDistance(3)({ x: 0, y: 0, z: 0 }, { x: 2, y: 3, z: 6 }), 7);
    assert.equal(planeDistance(2)({ x: 0, y: 0, z: 0 }, { x: 3, y: 4, z: 6 }), 5);
    // One degree of latitude is about 111.2 km; Paris to London about 344 km.
    assert.ok(Math.abs(haversineKm({ lat: 0, lon: 0 }, { lat: 1, lon: 0 }) - 111.2) < 0.1);
    assert.ok(Math.abs(haversineKm({ lat: 48.8566, lon: 2.3522 }, { lat: 51.5074, lon: -0.1278 }) - 343.6) < 1);
  });

  test("points added since a tour are the ones appended to its points", () => {
    const before = points.slice(0, 4);
    assert.deepEqual(addedSince(before, [...before, points[4], points[5]]), [4, 5]);
    assert.equal(addedSince(before, before), null, "nothing added");
    assert.equal(addedSince(before, [points[1], points[0], points[2], points[3], points[4]]), null, "reordered");
    assert.equal(addedSince(before, [{ ...points[0] }, ...points.slice(1, 5)]), null, "a point replaced");
  });
});
