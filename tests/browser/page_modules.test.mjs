// The page's pure modules under node's own test runner: the file readers and writers,
// the state with undo and its restore from local storage, the mapping between the
// page's points and the route service's answers, the bodies of the map page and SVG
// requests, the address lookup and the server's copy of the plane's points.
//
// Run: node --test tests/browser/page_modules.test.mjs

import { describe, test } from "node:test";
import assert from "node:assert/strict";

import Papa from "papaparse";

import { readableMessage } from "../../static/js/api.js";
import { geocodingReport, solveFailureText } from "../../static/js/messages.js";
import { addressLines, lookUpAddresses } from "../../static/js/geocoding.js";
import {
  ImportError, importPoints, parseCsv, pointsToCsv, pointsToGeoJson, randomPoints, toGpx, tourToCsv, tourToGeoJson, tourToKml,
} from "../../static/js/io.js";
import { STOPS_PER_LINK, navigationLinks } from "../../static/js/navigation.js";
import { ServerMirror } from "../../static/js/mirror.js";
import { chartPath, gapText, liveTour, newRequestId, progressFigures } from "../../static/js/progress.js";
import { revealRow, rowWindow } from "../../static/js/pointlist.js";
import { exportSvgRequest, showMapRequest } from "../../static/js/requests.js";
import { STORAGE_KEY, Store, restoreState } from "../../static/js/state.js";
import { stopAt, stopChanges } from "../../static/js/stopdraw.js";
import {
  buildRouteRequest, formatAmount, readRouteAnswer, rotateTour, uniqueIndices,
} from "../../static/js/tours.js";

globalThis.Papa = Papa;

class MemoryStorage {
  constructor() { this.items = new Map(); }
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
}

describe("importing points", () => {
  const cases = [
    ["CSV x,y without header", "1,2\n3,4\n", {}, "plane", [{ x: 1, y: 2, z: 0 }, { x: 3, y: 4, z: 0 }]],
    ["CSV x,y,z with header", "x,y,z\n1,2,3\n-4.5,5e2,0\n", {}, "plane", [{ x: 1, y: 2, z: 3 }, { x: -4.5, y: 500, z: 0 }]],
    ["CSV header in another column order", "z;y;x\n9;2;1\n", {}, "plane", [{ x: 1, y: 2, z: 9 }]],
    ["CSV semicolons with decimal commas", "48,1;11,5\n48,2;11,6\n", { geo: true }, "map", [{ lat: 48.1, lon: 11.5 }, { lat: 48.2, lon: 11.6 }]],
    ["CSV lat,lon header with labels", "name,lat,lon\n\"Dom, Nord\",48.1,11.5\nBahnhof,48.2,11.6\n", {}, "map",
      [{ lat: 48.1, lon: 11.5, label: "Dom, Nord" }, { lat: 48.2, lon: 11.6, label: "Bahnhof" }]],
    ["CSV blank lines and comments are skipped", "# made by hand\n1,2\n\n3,4\n", {}, "plane", [{ x: 1, y: 2, z: 0 }, { x: 3, y: 4, z: 0 }]],
    ["JSON objects", '[{"x":1,"y":2},{"x":3,"y":4,"z":5}]', {}, "plane", [{ x: 1, y: 2, z: 0 }, { x: 3, y: 4, z: 5 }]],
    ["JSON {points} of arrays", '{"points":[[1,2],[3,4,5]]}', {}, "plane", [{ x: 1, y: 2, z: 0 }, { x: 3, y: 4, z: 5 }]],
    ["JSON lat/lon", '[{"lat":48.1,"lon":11.5,"name":"A"},{"lat":48.2,"lng":11.6}]', {}, "map",
      [{ lat: 48.1, lon: 11.5, label: "A" }, { lat: 48.2, lon: 11.6 }]],
    ["GeoJSON points, lines ignored", JSON.stringify({
      type: "FeatureCollection",
      features: [
        { type: "Feature", properties: { name: "A" }, geometry: { type: "Point", coordinates: [11.5, 48.1] } },
        { type: "Feature", properties: {}, geometry: { type: "LineString", coordinates: [[0, 0], [1, 1]] } },
        { type: "Feature", properties: {}, geometry: { type: "MultiPoint", coordinates: [[11.6, 48.2]] } },
      ],
    }), {}, "map", [{ lat: 48.1, lon: 11.5, label: "A" }, { lat: 48.2, lon: 11.6 }]],
    ["TSPLIB", "NAME : t\nTYPE : TSP\nDIMENSION : 2\nEDGE_WEIGHT_TYPE : EUC_2D\nNODE_COORD_SECTION\n1 10 20\n2 30.5 40\nEOF\n",
      {}, "plane", [{ x: 10, y: 20, z: 0 }, { x: 30.5, y: 40, z: 0 }]],
  ];
  for (const [name, text, opts, kind, points] of cases) {
    test(name, () => {
      const fileName = name.startsWith("TSPLIB") ? "a.tsp" : name.startsWith("GeoJSON") ? "a.geojson" : "";
      assert.deepEqual(importPoints(text, fileName, opts), { kind, points });
    });
  }

  test("a spreadsheet of addresses comes as addresses to look up, completed by its place columns", () => {
    const sheets = [
      ["address\nMarienplatz 1\n\nOdeonsplatz\n", ["Marienplatz 1", "Odeonsplatz"]],
      ["Name;Street;PLZ;City\nDom;Domplatz 1;80331;München\nBahnhof;Bayerstr. 10;;München\n", ["Domplatz 1, 80331, München", "Bayerstr. 10, München"]],
    ];
    for (const [text, addresses] of sheets) assert.deepEqual(importPoints(text, "stops.csv"), { kind: "addresses", addresses });
    assert.throws(() => importPoints("address\n\n", "stops.csv"), /holds no (addresses|points)/);
  });

  const bad = [
    ["a bad CSV line is named", "x,y\n1,2\n3,four\n5,6\n", "", /^Line 3: "3,four"/],
    ["a CSV without numbers or known header", "a,b\nc,d\n", "", /^Line 1:/],
    ["a latitude out of range", "lat,lon\n91,11\n", "", /^Line 2: latitude/],
    ["a bad TSPLIB line is named", "NODE_COORD_SECTION\n1 1 2\n2 x 3\nEOF\n", "a.tsp", /^Line 3:/],
    ["JSON that does not parse names its line", '[\n{"x":1,"y":2},\n{"x":3 "y":4}\n]', "a.json", /^Line 3: not valid JSON/],
    ["JSON mixing kinds", '[{"x":1,"y":2},{"lat":1,"lon":2}]', "a.json", /^Point 2: mixes/],
    ["an empty file", "\n\n", "a.csv", /no points/],
  ];
  for (const [name, text, fileName, message] of bad) {
    test(name, () => {
      assert.throws(() => importPoints(text, fileName), (error) => error instanceof ImportError && message.test(error.message));
    });
  }

  test("without a header, the workspace decides between x,y and lat,lon", () => {
    assert.equal(parseCsv("48.1,11.5\n48.2,11.6").kind, "plane");
    assert.equal(parseCsv("48.1,11.5\n48.2,11.6", { geo: true }).kind, "map");
  });
});

describe("exporting", () => {
  const plane = [{ x: 0, y: 0, z: 0 }, { x: 3, y: 0, z: 0 }, { x: 3, y: 4, z: 1 }];
  const stops = [{ lat: 48.1, lon: 11.5, label: 'Café "A" & <B>' }, { lat: 48.2, lon: 11.6 }, { lat: 48.3, lon: 11.7 }];

  test("CSV of points reads back the same", () => {
    assert.deepEqual(parseCsv(pointsToCsv(plane, "plane")), { kind: "plane", points: plane });
    assert.deepEqual(parseCsv(pointsToCsv(stops, "map")), { kind: "map", points: stops });
  });

  test("GeoJSON of stops reads back the same", () => {
    assert.deepEqual(importPoints(pointsToGeoJson(stops, "map"), "a.geojson"), { kind: "map", points: stops });
  });

  test("tour CSV lists each vehicle's stops in visiting order", () => {
    const csv = tourToCsv([{ indices: [2, 0, 1] }], plane, "plane");
    assert.equal(csv, "vehicle,order,point,x,y,z\n1,1,3,3,4,1\n1,2,1,0,0,0\n1,3,2,3,0,0\n");
  });

  test("tour GeoJSON closes each tour", () => {
    const doc = JSON.parse(tourToGeoJson([{ indices: [1, 2] }, { indices: [0] }], stops, "map"));
    assert.deepEqual(doc.features[0].geometry.coordinates, [[11.6, 48.2], [11.7, 48.3], [11.6, 48.2]]);
    assert.deepEqual(doc.features[1].properties, { vehicle: 2, stops: [1] });
    assert.equal(doc.features.filter((f) => f.geometry.type === "Point").length, 3);
  });

  test("GPX has one closed route per vehicle, with names escaped", () => {
    const gpx = toGpx(stops, [{ indices: [0, 1] }, { indices: [0, 2] }]);
    assert.equal((gpx.match(/<rte>/g) ?? []).length, 2);
    assert.match(gpx, /<name>Vehicle 2<\/name>/);
    assert.match(gpx, /<name>Café &quot;A&quot; &amp; &lt;B&gt;<\/name>/);
    const first = gpx.split("</rte>")[0].match(/<rtept lat="[^"]+" lon="[^"]+"/g);
    assert.deepEqual(first, ['<rtept lat="48.1" lon="11.5"', '<rtept lat="48.2" lon="11.6"', '<rtept lat="48.1" lon="11.5"']);
    assert.equal((toGpx(stops).match(/<wpt /g) ?? []).length, 3);
    // With a timetable each route point says when it is reached; the return only from the timetable's start.
    const arrivals = { at: new Map([[0, "08:00"], [1, "08:12"]]), start: [0], back: ["08:30"] };
    const timed = toGpx(stops, [{ indices: [0, 1] }], arrivals).match(/<desc>[^<]*<\/desc>/g);
    assert.deepEqual(timed, ["<desc>Arrival 08:00</desc>", "<desc>Arrival 08:12</desc>", "<desc>Arrival 08:30</desc>"]);
    const rotated = toGpx(stops, [{ indices: [1, 0] }], arrivals).match(/<desc>[^<]*<\/desc>/g);
    assert.deepEqual(rotated, ["<desc>Arrival 08:12</desc>", "<desc>Arrival 08:00</desc>"]);
  });

  test("random points stay inside their box", () => {
    let seed = 1;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const points = randomPoints(500, { width: 300, height: 200, random });
    assert.equal(points.length, 500);
    assert.ok(points.every((p) => p.x >= 20 && p.x <= 280 && p.y >= 20 && p.y <= 180));
  });
});

describe("state with undo and local storage", () => {
  test("undo and redo step through point changes and the result goes with them", () => {
    const store = new Store(new MemoryStorage());
    store.addPoint({ x: 1, y: 1, z: 0 });
    store.addPoint({ x: 2, y: 2, z: 0 });
    store.setResult("plane", { tours: [{ indices: [0, 1] }] });
    store.removePoint(0);
    assert.deepEqual(store.points, [{ x: 2, y: 2, z: 0 }]);
    assert.equal(store.result, null, "a change of the points drops the stale tour");
    store.undo();
    assert.equal(store.points.length, 2);
    assert.deepEqual(store.result, { tours: [{ indices: [0, 1] }] });
    store.undo();
    store.undo();
    assert.deepEqual(store.points, []);
    assert.equal(store.undo(), null, "nothing left to undo");
    store.redo();
    store.redo();
    assert.equal(store.points.length, 2);
    store.addPoint({ x: 3, y: 3, z: 0 });
    assert.equal(store.canRedo, false, "a new change clears the redo list");
  });

  test("undo returns to the workspace it changed", () => {
    const store = new Store(new MemoryStorage());
    store.addPoint({ x: 1, y: 1, z: 0 });
    store.setWorkspace("map");
    store.addPoint({ lat: 1, lon: 2 });
    store.setWorkspace("plane");
    store.undo();
    assert.equal(store.workspace, "map");
    assert.deepEqual(store.points, []);
  });

  test("points, options and the result survive a reload", () => {
    const storage = new MemoryStorage();
    const first = new Store(storage);
    first.addPoint({ x: 1, y: 2, z: 0 });
    first.addPoint({ x: 3, y: 4, z: 0 });
    first.setOptions({ method: "Veranto Refined", lkh: { runs: 7 } });
    first.setResult("plane", { tours: [{ indices: [1, 0] }], total: 5.6 });
    first.setTourStart(1);
    const second = new Store(storage);
    assert.deepEqual(second.points, first.points);
    assert.equal(second.options.method, "Veranto Refined");
    assert.equal(second.options.lkh.runs, 7);
    assert.equal(second.options.lkh.moveType, 5);
    assert.deepEqual(second.result, { tours: [{ indices: [1, 0] }], total: 5.6 });
    assert.equal(second.tourStart, 1);
  });

  test("damaged storage gives a clean start and drops what does not fit", () => {
    for (const text of ["not json", "null", "[]", '{"points": 5}']) {
      assert.deepEqual(restoreState(text).points, { plane: [], map: [] }, text);
    }
    const state = restoreState(JSON.stringify({
      points: { plane: [{ x: 1, y: 2 }, { x: "a", y: 2 }, null], map: [{ lat: 1, lon: 2, label: "A" }, { lat: 1 }] },
      options: { vehicles: "many", runs: 3, lkh: { runs: "x", maxTrials: 9 } },
      results: { plane: { tours: [{ indices: [0, 5] }] } },
    }));
    assert.deepEqual(state.points.plane, [{ x: 1, y: 2, z: 0 }]);
    assert.deepEqual(state.points.map, [{ lat: 1, lon: 2, label: "A" }]);
    assert.equal(state.workspaceOptions.plane.vehicles, 3);
    assert.equal(state.options.lkh.runs, 1);
    assert.equal(state.options.lkh.maxTrials, 9);
    assert.equal(state.results.plane, null, "a tour naming a point that is gone is dropped");
  });

  test("each workspace keeps its own solver, problem and depot; a page saved before keeps its choice in both", () => {
    const storage = new MemoryStorage();
    const store = new Store(storage);
    store.setOptions({ method: "Veranto Refined", problemType: "mtsp", lkh: { runs: 4 } });
    store.setWorkspace("map");
    assert.equal(store.options.method, "LKH-3.0.10");
    assert.equal(store.options.problemType, "tsp");
    assert.equal(store.options.lkh.runs, 4, "LKH's parameters are shared");
    store.setOptions({ problemType: "mtsp", vehicles: 5 });
    store.setWorkspace("plane");
    assert.deepEqual([store.options.method, store.options.problemType, store.options.vehicles], ["Veranto Refined", "mtsp", 3]);
    assert.equal(new Store(storage).optionsOf("map").vehicles, 5, "kept across a reload");

    const old = restoreState(JSON.stringify({ options: { method: "Veranto Refined", problemType: "mtsp", vehicles: 4, airDimension: 3 } }));
    for (const ws of ["plane", "map"]) assert.deepEqual([old.workspaceOptions[ws].problemType, old.workspaceOptions[ws].vehicles], ["mtsp", 4], ws);
    assert.equal(old.options.airDimension, 3);
  });

  test("the depot stays the same point when another goes, and undo brings a removed depot back", () => {
    const points = [0, 1, 2, 3].map((x) => ({ x, y: 0, z: 0 }));
    const cases = [
      ["a point after the depot", 3, 1, { depot: 1, depotRemoved: false }],
      ["a point before the depot", 0, 2, { depot: 1, depotRemoved: false }],
      ["the depot itself", 2, 2, { depot: 0, depotRemoved: true }],
    ];
    for (const [name, removed, depot, expected] of cases) {
      const store = new Store(new MemoryStorage());
      store.setPoints(points);
      store.setOptions({ depot });
      const { depotRemoved } = store.removePoint(removed);
      assert.deepEqual({ depot: store.options.depot, depotRemoved }, expected, name);
      assert.deepEqual(store.points[store.options.depot], depotRemoved ? points[0] : points[depot], name);
      store.undo();
      assert.equal(store.options.depot, depot, `${name}: undone`);
    }
  });

  test("points count as placed by hand after a click, a move or an address, not after a replacement", () => {
    const store = new Store(new MemoryStorage());
    assert.equal(store.handPlaced, false, "nothing to lose yet");
    store.setPoints([{ x: 1, y: 1, z: 0 }], { label: "replace" });
    assert.equal(store.handPlaced, false, "random or imported points");
    store.addPoint({ x: 2, y: 2, z: 0 });
    assert.equal(store.handPlaced, true);
    store.removePoint(0);
    assert.equal(store.handPlaced, true, "a removal keeps what was placed by hand");
    store.undo();
    store.undo();
    assert.equal(store.handPlaced, false, "undo restores the mark with the points");
    store.setWorkspace("map");
    store.setPoints([{ lat: 1, lon: 2, label: "Dom" }], { label: "geocode" });
    assert.equal(store.handPlaced, true);
  });

  test("a full storage does not stop the page", () => {
    const storage = { getItem: () => null, setItem: () => { throw new Error("QuotaExceededError"); } };
    const store = new Store(storage);
    store.addPoint({ x: 1, y: 1, z: 0 });
    assert.equal(store.points.length, 1);
    assert.ok(STORAGE_KEY);
  });
});

describe("requests and answers of the route service", () => {
  const options = {
    method: "LKH-3.0.10", airDimension: 2, roadObjective: "distance_km", problemType: "tsp", vehicles: 3, depot: 0,
    mtspObjective: "MINSUM", mtspMinSize: "", mtspMaxSize: "", lkh: { runs: 2 },
  };

  test("duplicates map to their first occurrence; z counts only in 3D", () => {
    const points = [{ x: 1, y: 1, z: 0 }, { x: 2, y: 2, z: 0 }, { x: 1, y: 1, z: 5 }, { x: 3, y: 3, z: 0 }];
    assert.deepEqual(uniqueIndices(points, "plane", 2).unique, [0, 1, 3]);
    assert.deepEqual(uniqueIndices(points, "plane", 3).unique, [0, 1, 2, 3]);
  });

  test("the mTSP depot is named by its 1-based place among the unique points", () => {
    const points = [{ x: 1, y: 1 }, { x: 1, y: 1 }, { x: 2, y: 2 }, { x: 5, y: 5 }];
    const body = buildRouteRequest(points, "plane", { ...options, problemType: "mtsp", depot: 3, mtspMaxSize: "4" });
    assert.equal(body.problem_type, "mtsp");
    assert.equal(body.depot_index, 3);
    assert.equal(body.vehicles, 3);
    assert.equal(body.mtsp_max_size, 4);
    assert.equal("mtsp_min_size" in body, false);
    assert.equal(body.runs, 2);
  });

  test("a road request asks for a timetable only when a departure or time at the stops is set", () => {
    const stops = [{ lat: 1, lon: 2 }, { lat: 3, lon: 4 }];
    const cases = [
      [{ departureTime: "", serviceMinutes: "" }, {}],
      [{ departureTime: "08:30", serviceMinutes: "" }, { departure_time: "08:30" }],
      [{ departureTime: "", serviceMinutes: "5" }, { service_seconds: 300 }],
      [{ departureTime: "07:00", serviceMinutes: "0" }, { departure_time: "07:00" }],
    ];
    for (const [timetable, expected] of cases) {
      const body = buildRouteRequest(stops, "map", { ...options, ...timetable });
      assert.deepEqual({ departure_time: body.departure_time, service_seconds: body.service_seconds },
        { departure_time: undefined, service_seconds: undefined, ...expected }, JSON.stringify(timetable));
    }
    assert.equal("departure_time" in buildRouteRequest([{ x: 0, y: 0 }], "plane", { ...options, departureTime: "08:00" }), false);
  });

  test("a road request sends lat/lon only and the road objective", () => {
    const body = buildRouteRequest([{ lat: 1, lon: 2, label: "A" }], "map", { ...options, roadObjective: "duration_sec" });
    assert.deepEqual(body.points, [{ lat: 1, lon: 2 }]);
    assert.equal(body.distance_type, "road");
    assert.equal(body.road_objective, "duration_sec");
  });

  test("a closed coordinate route maps back to the page's points", () => {
    const points = [{ x: 0, y: 0 }, { x: 3, y: 0 }, { x: 0, y: 0 }, { x: 3, y: 4 }];
    const answer = {
      route: [{ x: 3, y: 4, z: 0 }, { x: 0, y: 0, z: 0 }, { x: 3, y: 0, z: 0 }, { x: 3, y: 4, z: 0 }],
      total_distance: 12,
      route_details: { duplicate_points_removed: 1, timing: { solver_time_seconds: 0.01, backend_end_to_end_seconds: 0.02 } },
    };
    const result = readRouteAnswer(answer, points, "plane", options);
    assert.deepEqual(result.tours.map((t) => t.indices), [[3, 0, 1]]);
    assert.equal(result.total, 12);
    assert.equal(result.duplicatesRemoved, 1);
    assert.equal(result.solverSeconds, 0.01);
    assert.deepEqual(result.warnings, [], "no warnings without the key");
    const stops = [{ lat: 1, lon: 2 }, { lat: 3, lon: 4 }];
    const road = readRouteAnswer({ route: [...stops, stops[0]], total_distance: 2, warnings: ["Point 2 (lat 3, lon 4) lies 900 m from the nearest road"] },
      stops, "map", options);
    assert.deepEqual(road.warnings, ["Point 2 (lat 3, lon 4) lies 900 m from the nearest road"]);
  });

  test("refined route indices and mTSP stop indices count unique points", () => {
    const points = [{ x: 0, y: 0 }, { x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }];
    const refined = readRouteAnswer({ route: [], total_distance: 3, route_details: { route_indices: [0, 2, 1] } }, points, "plane", options);
    assert.deepEqual(refined.tours[0].indices, [0, 3, 2]);
    const mtsp = readRouteAnswer({
      route: [], total_distance: 4,
      routes: [{ vehicle_id: 1, stop_indices: [0, 1], total_cost: 2 }, { vehicle_id: 2, stop_indices: [0, 2], total_cost: 2 }],
    }, points, "plane", options);
    assert.deepEqual(mtsp.tours.map((t) => [t.vehicle, t.indices, t.cost]), [[1, [0, 2], 2], [2, [0, 3], 2]]);
  });

  test("an answer naming a point that was not sent is refused", () => {
    assert.throws(() => readRouteAnswer({ route: [{ x: 9, y: 9 }, { x: 0, y: 0 }] }, [{ x: 0, y: 0 }, { x: 1, y: 1 }], "plane", options));
  });

  test("rotating a closed tour keeps its order", () => {
    assert.deepEqual(rotateTour([4, 1, 3, 0], 3), [3, 0, 4, 1]);
    assert.deepEqual(rotateTour([4, 1, 3, 0], 9), [4, 1, 3, 0]);
  });

  test("totals are written in their unit", () => {
    assert.equal(formatAmount(12.3456, "km"), "12.35 km");
    assert.equal(formatAmount(3725, "s"), "1 h 02 min");
    assert.equal(formatAmount(95, "s"), "1 min 35 s");
    assert.equal(formatAmount(1234.5678, "units"), "1,234.57");
    assert.equal(formatAmount(null, "km"), "–");
  });
});

describe("the rows of the points list in the page", () => {
  const list = { viewHeight: 250, rowHeight: 25, top: 25, overscan: 12 };
  const cases = [
    ["rows not measured yet: a first screenful", { scrollTop: 0, rowHeight: 0, count: 2000 }, { first: 0, end: 40 }],
    ["a short list is whole", { scrollTop: 0, count: 3 }, { first: 0, end: 3 }],
    ["at the top", { scrollTop: 0, count: 2000 }, { first: 0, end: 21 }],
    ["in the middle", { scrollTop: 5000, count: 2000 }, { first: 187, end: 221 }],
    ["at the end", { scrollTop: 2000 * 25 + 25 - 250, count: 2000 }, { first: 1978, end: 2000 }],
  ];
  for (const [name, at, expected] of cases) {
    test(name, () => assert.deepEqual(rowWindow({ ...list, ...at }), expected));
  }

  test("every row in view is in the page, and the page holds little more than the view", () => {
    const rowHeight = 27.07;
    const count = 2000;
    const viewHeight = 254;
    const top = 27;
    for (let scrollTop = 0; scrollTop <= count * rowHeight + top - viewHeight; scrollTop += 7.3) {
      const { first, end } = rowWindow({ scrollTop, viewHeight, rowHeight, top, count });
      const firstInView = Math.max(0, Math.floor((scrollTop - top) / rowHeight));
      const lastInView = Math.min(count - 1, Math.floor((scrollTop + viewHeight - top) / rowHeight));
      assert.ok(first <= firstInView && lastInView < end, `rows ${firstInView}..${lastInView} outside ${first}..${end} at ${scrollTop}`);
      assert.ok(end - first <= Math.ceil(viewHeight / rowHeight) + 2 * 12 + 1, `${end - first} rows at ${scrollTop}`);
    }
  });

  const reveal = [
    ["a row above the view comes to its top, below the head", { index: 10, scrollTop: 1000 }, 250],
    ["a row below the view comes to its bottom", { index: 100, scrollTop: 1000 }, 100 * 25 + 25 + 25 - 250],
    ["a row in view stays where it is", { index: 45, scrollTop: 1000 }, 1000],
    ["the first row scrolls to the very top", { index: 0, scrollTop: 1000 }, 0],
  ];
  for (const [name, at, scrollTop] of reveal) {
    test(name, () => assert.equal(revealRow({ viewHeight: 250, rowHeight: 25, top: 25, ...at }), scrollTop));
  }
});

describe("stops drawn on the map", () => {
  // Stops 0 and 1 overlap (1 is drawn above 0); stop 2 stands apart.
  const xs = [10, 15, 100];
  const ys = [10, 10, 100];
  const hits = [
    ["where two overlap, the one drawn on top", 10, 10, -1, 1],
    ["the selected stop lies above the others", 10, 10, 0, 0],
    ["the edge of the lower stop, clear of the upper one", 3, 10, -1, 0],
    ["a selected stop elsewhere takes nothing here", 100, 100, 0, 2],
    ["nothing under the pointer", 50, 50, 1, -1],
  ];
  for (const [name, x, y, selected, expected] of hits) {
    test(name, () => assert.equal(stopAt(xs, ys, x, y, 11, selected), expected));
  }

  const a = { lat: 1, lon: 1 };
  const b = { lat: 2, lon: 2 };
  const c = { lat: 3, lon: 3 };
  const moved = { lat: 2.5, lon: 2 };
  const changes = [
    ["the same list", [a, b], [a, b], { kind: "same", indices: [] }],
    ["a copy of the list", [a, b], [a, b].slice(), { kind: "same", indices: [] }],
    ["stops added at the end", [a], [a, b, c], { kind: "appended", indices: [1, 2] }],
    ["a stop moved", [a, b, c], [a, moved, c], { kind: "changed", indices: [1] }],
    ["a stop removed renumbers the later ones", [a, b, c], [a, c], { kind: "renumbered", indices: [] }],
    ["a stop put in front renumbers them all", [b, c], [a, b, c], { kind: "renumbered", indices: [] }],
    ["another list of the same length", [a, b], [c, moved], { kind: "changed", indices: [0, 1] }],
  ];
  for (const [name, before, after, expected] of changes) {
    test(name, () => assert.deepEqual(stopChanges(before, after), expected));
  }
});

describe("the map page and SVG requests", () => {
  const stops = [{ lat: 48.1, lon: 11.5, label: "Dom" }, { lat: 48.2, lon: 11.6 }, { lat: 48.3, lon: 11.7 }, { lat: 48.4, lon: 11.8 }];
  const ll = (i) => ({ lat: stops[i].lat, lon: stops[i].lon });
  const geometry = { type: "LineString", coordinates: [[11.5, 48.1], [11.6, 48.2], [11.5, 48.1]] };
  const one = [{ vehicle: 1, indices: [2, 0, 1] }];
  const two = [{ vehicle: 1, indices: [0, 1] }, { vehicle: 2, indices: [0, 3, 2] }];
  // A point as the map page gets it: its place, its label and where the tours visit it.
  const at = (i, order) => ({ ...ll(i), ...(stops[i].label ? { label: stops[i].label } : {}), ...(order ? { order } : {}) });
  const oneOrders = ["Stop 2 of 3", "Stop 3 of 3", "Stop 1 of 3", null];
  const map = [
    ["no tour, nothing to draw", stops, [], null, null],
    ["one tour, closed, without geometry", stops, one, null,
      { route: [ll(2), ll(0), ll(1), ll(2)], points: oneOrders.map((o, i) => at(i, o)) }],
    ["one tour with the road geometry", stops, one, geometry,
      { route: [ll(2), ll(0), ll(1), ll(2)], points: oneOrders.map((o, i) => at(i, o)), route_geometry: geometry }],
    ["several tours go by vehicle, the depot uncounted; the geometry stays behind", stops, two, geometry, {
      route: null,
      points: [at(0, "Depot"), at(1, "Vehicle 1, stop 1 of 1"), at(2, "Vehicle 2, stop 2 of 2"), at(3, "Vehicle 2, stop 1 of 2")],
      routes: [{ vehicle_id: 1, stops: [ll(0), ll(1), ll(0)] }, { vehicle_id: 2, stops: [ll(0), ll(3), ll(2), ll(0)] }],
    }],
    ["a tour of one stop", stops.slice(0, 1), [{ vehicle: 1, indices: [0] }], null, { route: [ll(0), ll(0)], points: [at(0, "Stop 1 of 1")] }],
    ["an open route goes as it is, and says so", stops, [{ ...one[0], open: true }], null,
      { route: [ll(2), ll(0), ll(1)], points: oneOrders.map((o, i) => at(i, o)), return_to_start: false }],
  ];
  for (const [name, points, tours, geo, expected] of map) {
    test(`/show_map: ${name}`, () => assert.deepEqual(showMapRequest(points, tours, geo), expected));
  }

  test("/show_map: the keys come in the order the page always sent them, the summary last", () => {
    assert.deepEqual(Object.keys(showMapRequest(stops, one, geometry)), ["route", "points", "route_geometry"]);
    assert.deepEqual(Object.keys(showMapRequest(stops, two, null)), ["route", "points", "routes"]);
  });

  test("/show_map: the summary gives the total and the stops as the result panel counts them", () => {
    const road = { total: 12.345, unit: "km", totalDuration: 3720 };
    assert.equal(showMapRequest(stops, one, null, road).summary, "Total: 12.35 km · 1 h 02 min driving\n3 stops");
    const timed = { total: 95, unit: "s", totalDuration: 95 };
    assert.equal(showMapRequest(stops, two, null, timed).summary, "Total: 1 min 35 s\n2 vehicles, 3 stops and the depot");
  });

  const points = [{ x: 0, y: 0, z: 0 }, { x: 10, y: 0, z: 5 }, { x: 10, y: 10, z: 0 }, { x: -2.5, y: 4 }];
  const plot = { lineColor: "#1f7a6d", lineWidth: 2, pointColor: "#1d2a33", pointSize: 3, backgroundColor: "#ffffff" };
  const xy = [[0, 0], [10, 0], [10, 10], [-2.5, 4]];
  const svg = [
    ["no tour, nothing to draw", points, [], null],
    ["one tour, closed, z left out", points, one, { points: xy, plotSettings: plot, route: [[10, 10], [0, 0], [10, 0], [10, 10]] }],
    ["several tours, each closed", points, two, {
      points: xy, plotSettings: plot, routes: [[[0, 0], [10, 0], [0, 0]], [[0, 0], [-2.5, 4], [10, 10], [0, 0]]],
    }],
    ["a tour of one point", points.slice(0, 1), [{ vehicle: 1, indices: [0] }], { points: [[0, 0]], plotSettings: plot, route: [[0, 0], [0, 0]] }],
  ];
  for (const [name, pts, tours, expected] of svg) {
    test(`/export_svg: ${name}`, () => assert.deepEqual(exportSvgRequest(pts, tours, plot), expected));
  }

  test("the bodies leave the page's points and tours as they were", () => {
    const before = structuredClone({ stops, two });
    showMapRequest(stops, two, geometry);
    exportSvgRequest(points, two, plot);
    assert.deepEqual({ stops, two }, before);
  });
});

describe("looking up addresses", () => {
  test("one address a line, blank lines and spaces dropped", () => {
    assert.deepEqual(addressLines("  Marienplatz 1, München \n\n\t\nKarlsplatz\n"), ["Marienplatz 1, München", "Karlsplatz"]);
    assert.deepEqual(addressLines(" \n"), []);
  });

  const answers = {
    A: { status: "ok", lat: 1, lon: 2 },
    B: { status: "error", message: "Address not found" },
    C: { status: "ok", lat: 3, lon: 4 },
  };

  test("one lookup per address in order, found ones become labelled stops", async () => {
    const asked = [];
    const progress = [];
    const outcome = await lookUpAddresses(["A", "B", "C", "D"], async (addresses) => {
      asked.push(addresses);
      return { results: addresses[0] === "D" ? [] : [answers[addresses[0]]] };
    }, (done, total) => progress.push(`${done}/${total}`));
    assert.deepEqual(asked, [["A"], ["B"], ["C"], ["D"]]);
    assert.deepEqual(progress, ["0/4", "1/4", "2/4", "3/4"]);
    assert.deepEqual(outcome, {
      found: [{ lat: 1, lon: 2, label: "A" }, { lat: 3, lon: 4, label: "C" }],
      missing: [
        { address: "B", reason: "Address not found", serviceFailed: false },
        { address: "D", reason: "no answer", serviceFailed: true },
      ],
      error: null,
    });
  });

  test("a failed lookup ends the loop and keeps what was found", async () => {
    const failure = new Error("The planner does not answer");
    const outcome = await lookUpAddresses(["A", "B", "C"], async ([address]) => {
      if (address === "B") throw failure;
      return { results: [answers[address]] };
    });
    assert.deepEqual(outcome, { found: [{ lat: 1, lon: 2, label: "A" }], missing: [], error: failure });
  });
});

describe("the server's copy of the plane's points", () => {
  function fakeApi(failing = new Set()) {
    const calls = [];
    const call = (name) => async (arg) => {
      calls.push(arg === undefined ? [name] : [name, arg]);
      await new Promise((resolve) => setTimeout(resolve, 1));
      if (failing.has(name)) throw new Error(`${name} refused`);
      return { status: "success" };
    };
    return {
      calls,
      addPoint: call("add"), deletePoint: call("delete"), clearAll: call("clear"), bulkAddPoints: call("bulk"),
    };
  }

  test("edits reach the server one after another, in their order", async () => {
    const api = fakeApi();
    const mirror = new ServerMirror(api, (error) => assert.fail(error));
    const a = { x: 1, y: 2, z: 0 };
    const b = { x: 3, y: 4, z: 0 };
    mirror.add(a);
    mirror.replaceAll([a, b]);
    mirror.remove(a);
    mirror.replaceAll([]);
    await mirror.clear();
    assert.deepEqual(api.calls, [["add", a], ["clear"], ["bulk", [a, b]], ["delete", a], ["clear"], ["clear"]]);
  });

  test("a failed call is reported and the next ones still go", async () => {
    const api = fakeApi(new Set(["delete"]));
    const errors = [];
    const mirror = new ServerMirror(api, (error) => errors.push(error.message));
    mirror.remove({ x: 1, y: 1 });
    await mirror.add({ x: 2, y: 2 });
    assert.deepEqual(errors, ["delete refused"]);
    assert.deepEqual(api.calls.map(([name]) => name), ["delete", "add"]);
  });
});

describe("messages a person reads", () => {
  const cases = [
    ["Unknown method.", "Unknown method."],
    [
      "LKH did not produce the expected output file.\nreturn_code=1\nmtsp_result_file_exists=False\nworkdir=/tmp/lkh/work_0badf00d\nstderr:\nboom",
      "LKH did not produce the expected output file. The details are in the planner's log.",
    ],
    [
      "LKH exceeded the 2.5-second timeout without producing a complete tour.\nreturn_code=-15\nworkdir=/x",
      "LKH exceeded the 2.5-second timeout without producing a complete tour. The details are in the planner's log.",
    ],
    [
      "Error running LKH: cannot write problem.tsp (workdir=/home/a/lkh/work_12345678)\n  while writing",
      "Error running LKH: cannot write problem.tsp The details are in the planner's log.",
    ],
    ["30 stops cannot be shared by 3 vehicles with at least 11 stops each.", "30 stops cannot be shared by 3 vehicles with at least 11 stops each."],
    ["one line\n", "one line"],
  ];
  for (const [server, shown] of cases) {
    test(JSON.stringify(server.slice(0, 40)), () => {
      assert.equal(readableMessage(server), shown);
      assert.ok(!readableMessage(server).includes("workdir"));
    });
  }
});

describe("failures in words a person can act on", () => {
  const solveCases = [
    ["an LKH parameter by its label", "Invalid parameter value: moveType must be between 3 and 5", null,
      "Move type must be between 3 and 5."],
    ["a key without a label, in words", "Invalid parameter value: scale must be a positive integer", null,
      "scale must be a positive integer."],
    ["the road table, with what to do", "OSRM matrix failed (road).", null,
      "The road distances could not be fetched from the routing server (OSRM). Check that the planner can reach it, or solve on the plane with straight-line distances."],
    ["the road table, with the server's detail", "OSRM matrix failed (road).", "Points 3 and 7 have no road between them",
      "The road distances could not be fetched from the routing server (OSRM). Points 3 and 7 have no road between them. Check that the planner can reach it, or solve on the plane with straight-line distances."],
    ["any other message as it stands", "Not enough unique points to calculate route.", null, "Not enough unique points to calculate route."],
  ];
  for (const [name, message, detail, shown] of solveCases) {
    test(name, () => assert.equal(solveFailureText(message, detail), shown));
  }

  test("an address the service does not know and a service that failed are told apart", () => {
    const missing = [
      { address: "Nowhere Lane 404", reason: "Address not found", serviceFailed: false },
      { address: "Hauptstrasse 9", reason: "Geocoding service error: HTTP 500", serviceFailed: true },
    ];
    assert.equal(geocodingReport(missing),
      "Not found: Nowhere Lane 404. Check the spelling or add the town. The address service did not answer for Hauptstrasse 9. Try again in a moment.");
    assert.equal(geocodingReport(missing.slice(1)), "The address service did not answer for Hauptstrasse 9. Try again in a moment.");
  });
});

describe("a solve's progress on the page", () => {
  test("request ids are what the server takes", () => {
    for (let k = 0; k < 50; k++) assert.match(newRequestId(), /^[A-Za-z0-9_-]{8,64}$/);
    assert.notEqual(newRequestId(), newRequestId());
  });

  test("figures while queued, running and with a proven or estimated bound", () => {
    const cases = [
      [{ state: "queued", queue_place: 2, best_length: null, lower_bound: null, gap_percent: null, improvements: 0 }, "units",
        { state: "Queued (place 2)…", best: "–", bound: "–", gap: "–", improvements: "0" }],
      [{ state: "running", elapsed_seconds: 3.27, best_length: 1234.5, lower_bound: 1200, lower_bound_proven: true, gap_percent: 2.875, improvements: 7 }, "units",
        { state: "Solving… 3.3 s", best: "1,234.5", bound: "1,200", gap: "2.88 %", improvements: "7" }],
      [{ state: "running", elapsed_seconds: 1, best_length: 12.5, lower_bound: 12.1, lower_bound_proven: false, gap_percent: 3.3, improvements: 1 }, "km",
        { state: "Solving… 1.0 s", best: "12.50 km", bound: "12.10 km (estimate)", gap: "3.30 %", improvements: "1" }],
    ];
    for (const [progress, unit, expected] of cases) assert.deepEqual(progressFigures(progress, unit), expected);
  });

  test("the gap in words, and none without a bound", () => {
    assert.equal(gapText(0.8), "within 0.80 % of optimal, proven");
    assert.equal(gapText(12.34), "within 12.3 % of optimal, proven");
    assert.equal(gapText(-1e-12), "within 0.00 % of optimal, proven");
    assert.equal(gapText(null), null);
  });

  test("the chart steps down from the first length at the top left to the last at the bottom right", () => {
    assert.equal(chartPath([], 240, 40), "");
    assert.equal(chartPath([[0, 10], [1, 8], [4, 6]], 240, 40), "M0.0,0.0 H60.0 V20.0 H240.0 V40.0");
    assert.equal(chartPath([[2, 5]], 240, 40), "M240.0,20.0");
  });

  test("the best tour so far maps to the page's points only when it is a whole tour", () => {
    const unique = [0, 1, 3]; // point 2 repeats point 0
    assert.deepEqual(liveTour([2, 0, 1], unique), [3, 0, 1]);
    for (const tour of [null, [0, 1], [0, 1, 1], [0, 1, 3], [0, 1, 1.5]]) assert.equal(liveTour(tour, unique), null, JSON.stringify(tour));
  });
});

describe("taking a tour on the road", () => {
  const stops = Array.from({ length: 25 }, (_, i) => ({
    lat: Number((43.7 + i / 1000).toFixed(3)), lon: Number((7.4 + i / 1000).toFixed(3)), ...(i === 0 ? { label: "Dépôt <1> & co" } : {}),
  }));

  test("KML: a closed line a vehicle and a named placemark a stop, names escaped", () => {
    const kml = tourToKml([{ vehicle: 1, indices: [0, 2, 1] }, { vehicle: 2, indices: [0, 3] }], stops.slice(0, 4));
    assert.match(kml, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<kml xmlns="http:\/\/www.opengis.net\/kml\/2.2">/);
    const lines = [...kml.matchAll(/<name>([^<]*)<\/name>\s*<LineString><tessellate>1<\/tessellate><coordinates>([^<]*)</g)].map((m) => [m[1], m[2]]);
    assert.deepEqual(lines, [
      ["Vehicle 1", "7.4,43.7 7.402,43.702 7.401,43.701 7.4,43.7"],
      ["Vehicle 2", "7.4,43.7 7.403,43.703 7.4,43.7"],
    ]);
    assert.equal((kml.match(/<Point>/g) ?? []).length, 4);
    assert.match(kml, /<name>Dépôt &lt;1&gt; &amp; co<\/name>/);
    assert.match(kml, /<name>Stop 2<\/name>/);
  });

  test("navigation links split a tour into legs that join and end back at the start", () => {
    const cases = [
      ["4 stops: one link round the tour", [{ indices: [0, 1, 2, 3] }], [[0, 0, 3]]],
      ["25 stops: three legs", [{ indices: stops.map((_, i) => i) }], [[0, 10, 9], [10, 20, 9], [20, 0, 4]]],
      ["10 stops: one link of 11 places", [{ indices: stops.slice(0, 10).map((_, i) => i) }], [[0, 0, 9]]],
      ["two vehicles: links of their own", [{ vehicle: 1, indices: [0, 1] }, { vehicle: 2, indices: [0, 2, 3] }], [[0, 0, 1], [0, 0, 2]]],
    ];
    for (const [name, tours, expected] of cases) {
      const links = navigationLinks(tours, stops);
      assert.deepEqual(links.map((l) => {
        const url = new URL(l.url);
        const waypoints = url.searchParams.get("waypoints");
        assert.equal(url.origin + url.pathname, "https://www.google.com/maps/dir/", name);
        assert.equal(url.searchParams.get("origin"), `${stops[l.from].lat},${stops[l.from].lon}`, name);
        assert.equal(url.searchParams.get("destination"), `${stops[l.to].lat},${stops[l.to].lon}`, name);
        return [l.from, l.to, waypoints ? waypoints.split("|").length : 0];
      }), expected, name);
      assert.ok(links.every((l) => l.url.split("|").length + 1 <= STOPS_PER_LINK), name);
    }
  });
});

