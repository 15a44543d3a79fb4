// The map page and the SVG drawing in headless Chromium, from the real planner program:
// the page runs without a script error, shows one marker per point and one line per
// tour, its popups and tooltips show their rows as text; the SVG parses as XML.
//
// Run: CIRCUVA_EXECUTABLE=build/circuva node --test tests/browser/map_page.test.mjs

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

import { BLANK_TILE, CHROMIUM, CHROMIUM_ARGS, freePort, startPlanner } from "./support.mjs";

const HOSTILE = "</script><script>window.injected = true</script><b>bold</b>";

const given = process.env.CIRCUVA_EXECUTABLE || process.argv[2];
const executable = given ? path.resolve(given) : undefined;

// Points around Munich; the tour visits them in order and returns to the first.
const POINTS = [
  { lat: 48.1372, lon: 11.5756 },
  { lat: 48.1402, lon: 11.5601 },
  { lat: 48.1507, lon: 11.5812 },
  { lat: 48.1309, lon: 11.5903 },
];

function roadGeometry(points) {
  const features = points.map((from, i) => {
    const to = points[(i + 1) % points.length];
    const mid = [(from.lon + to.lon) / 2 + 0.001, (from.lat + to.lat) / 2];
    return {
      type: "Feature",
      properties: {
        start_point: `Point ${i + 1}`,
        end_point: i + 1 === points.length ? "Start Point 1" : `Point ${i + 2}`,
        distance_km: 1.25 + i,
        duration_sec: 120 + i,
        road_names: i === 0 ? ["Kaufingerstrasse", HOSTILE] : ["Sonnenstrasse"],
      },
      geometry: { type: "LineString", coordinates: [[from.lon, from.lat], mid, [to.lon, to.lat]] },
    };
  });
  return { type: "FeatureCollection", features, properties: { total_distance_km: 10 } };
}

describe("map page and SVG in Chromium", { timeout: 120_000 }, () => {
  let tempDir;
  let planner;
  let url;
  let browser;
  let page;
  let errors;

  async function post(pathname, body) {
    return fetch(url + pathname, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(20_000),
    });
  }

  async function openMap(body) {
    const res = await post("/show_map", body);
    assert.equal(res.status, 200);
    errors = [];
    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    page.on("pageerror", (error) => errors.push(error.message));
    page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
    await page.route("**/*", (route) => {
      const target = new URL(route.request().url());
      if (target.hostname === "tile.openstreetmap.org") return route.fulfill({ body: BLANK_TILE, contentType: "image/png" });
      if (target.hostname === "127.0.0.1") return route.continue();
      return route.abort();
    });
    await page.setContent(await res.text(), { waitUntil: "load" });
    return page;
  }

  // Line classes of the drawn paths: one class per tour, a path per leg or line.
  async function lineClasses() {
    return page.locator("path.circuva-line").evaluateAll((paths) =>
      paths.map((p) => [...p.classList].find((c) => /^circuva-line-\d+$/.test(c))));
  }

  before(async () => {
    assert.ok(executable, "CIRCUVA_EXECUTABLE (the built planner) is not set");
    tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-map-browser-"));
    // Nothing listens at the OSRM address: vehicle tours are drawn as straight lines.
    planner = await startPlanner(executable, tempDir, { TSP_OSRM_SERVER_URL: `http://127.0.0.1:${await freePort()}` });
    url = planner.url;
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
    if (planner) await planner.stop();
    if (tempDir) fs.rmSync(tempDir, { recursive: true, force: true });
  });

  test("a road tour: markers, one line of legs, popups with their rows", async () => {
    const closed = [...POINTS, POINTS[0]];
    await openMap({ route: closed, points: POINTS, route_geometry: roadGeometry(POINTS) });

    await page.locator(".leaflet-marker-icon").first().waitFor();
    assert.equal(await page.locator(".leaflet-marker-icon").count(), POINTS.length);
    const classes = await lineClasses();
    assert.equal(classes.length, POINTS.length, "one path per leg");
    assert.deepEqual([...new Set(classes)], ["circuva-line-0"], "one line for the tour");
    assert.equal(await page.locator("path.circuva-line-0").first().getAttribute("stroke"), "red");

    // The view was fitted: every marker lies inside the map.
    const box = await page.locator("#circuva-map").boundingBox();
    for (const marker of await page.locator(".leaflet-marker-icon").all()) {
      const m = await marker.boundingBox();
      assert.ok(m.x >= box.x && m.x + m.width <= box.x + box.width, "marker outside the view");
    }

    // Tooltip on hover, popup on click.
    await page.locator(".leaflet-marker-icon").nth(1).hover();
    assert.equal(await page.locator(".leaflet-tooltip").last().textContent(), "Point 2");
    await page.locator(".leaflet-marker-icon").nth(1).click();
    assert.equal(await page.locator(".leaflet-popup-content").innerHTML(), "Point 2<br>Lat: 48.14020<br>Lon: 11.56010");
    await page.locator(".leaflet-popup-close-button").click();

    // A leg's popup lists the five rows, the road names as text.
    await page.evaluate(() => {
      const leg = document.querySelector("path.circuva-line-0");
      leg.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 10, clientY: 10 }));
    });
    const rows = page.locator(".leaflet-popup-content table.circuva-popup tr");
    await rows.first().waitFor();
    const cells = await rows.evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
    assert.deepEqual(cells, [
      ["From:", "Point 1"],
      ["To:", "Point 2"],
      ["Distance (km):", "1.25"],
      ["Duration (sec):", "120"],
      ["Roads:", `Kaufingerstrasse, ${HOSTILE}`],
    ]);
    assert.equal(await page.locator(".leaflet-popup-content b").count(), 0, "a road name became markup");
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("vehicle tours: one line each in the palette, labelled, markers for every point", async () => {
    const routes = [
      { vehicle_id: 1, stops: [POINTS[0], POINTS[1], POINTS[2]] },
      { vehicle_id: HOSTILE, stops: [POINTS[0], POINTS[3]] },
      { stops: [POINTS[0], POINTS[2], POINTS[3]] },
    ];
    await openMap({ route: null, routes, points: POINTS });

    await page.locator(".leaflet-marker-icon").first().waitFor();
    assert.equal(await page.locator(".leaflet-marker-icon").count(), POINTS.length);
    assert.deepEqual(await lineClasses(), ["circuva-line-0", "circuva-line-1", "circuva-line-2"]);
    const strokes = await page.locator("path.circuva-line").evaluateAll((paths) => paths.map((p) => p.getAttribute("stroke")));
    assert.deepEqual(strokes, ["#ff003c", "#00ff41", "#00ccff"]);

    // Lines cross each other: the event goes to this tour's line itself.
    await page.evaluate(() => {
      const line = document.querySelector("path.circuva-line-1");
      const box = line.getBoundingClientRect();
      const at = { bubbles: true, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 };
      line.dispatchEvent(new MouseEvent("mouseover", at));
    });
    await page.locator(".leaflet-tooltip").first().waitFor();
    assert.equal(await page.locator(".leaflet-tooltip").last().textContent(), `Vehicle ${HOSTILE}`);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the SVG drawing parses as XML with its circles and lines", async () => {
    const res = await post("/export_svg", {
      routes: [[[0, 0], [100, 0], [100, 50]], [[10, 10], { x: 20, y: 30 }]],
      points: [{ x: 0, y: 0, r: 7 }, { x: 100, y: 50 }],
      plotSettings: { pointColor: `"/><script>window.injected = true</script>` },
    });
    assert.equal(res.status, 200);
    assert.match(res.headers.get("content-disposition"), /filename="tsp_route.svg"/);
    const text = await res.text();
    page = await browser.newPage();
    const parsed = await page.evaluate((svg) => {
      const doc = new DOMParser().parseFromString(svg, "image/svg+xml");
      return {
        error: doc.getElementsByTagName("parsererror").length,
        root: doc.documentElement.nodeName,
        circles: [...doc.getElementsByTagName("circle")].map((c) => [c.getAttribute("r"), c.getAttribute("fill")]),
        lines: doc.getElementsByTagName("polyline").length,
        scripts: doc.getElementsByTagName("script").length,
      };
    }, text);
    assert.deepEqual(parsed, {
      error: 0,
      root: "svg",
      circles: [["7", `"/><script>window.injected = true</script>`], ["3", `"/><script>window.injected = true</script>`]],
      lines: 2,
      scripts: 0,
    });
    await page.close();
  });
});
