// The route planner as a user meets it: headless Chromium against the real planner, its
// real solvers, the real OSRM server over Monaco's streets and a Nominatim stand-in. Places
// points by clicking, importing and geocoding, solves them with every method, and takes the
// result away. Without the OSRM server (../shared/osrm) the road tests are skipped by name.
//
// Run: CIRCUVA_EXECUTABLE=build/circuva node --test tests/browser/planner.test.mjs
// Screenshots of the main states go to CIRCUVA_ARTIFACTS (default: a temporary folder).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { Planner, accessibilityViolations, freePort, openPage, realOsrmAbsence, startRealOsrm } from "./support.mjs";


const executable = path.resolve(process.env.CIRCUVA_EXECUTABLE ?? "build/circuva");
// The planner's setting that points its geocoder at another Nominatim service.
const NOMINATIM_URL_VARIABLE = "TSP_NOMINATIM_URL";
const PALETTE = ["#ff003c", "#00ff41", "#00ccff"];

// Stops in Monaco, on its streets; and a point at sea, some 900 m off the coast road.
const ROAD_STOPS = [[43.7384, 7.4246], [43.7311, 7.4197], [43.7403, 7.4266], [43.7453, 7.43]];
const AT_SEA = [43.725, 7.435];
// Road tests run against the real OSRM server; they are skipped by name where it is missing.
const road = { skip: realOsrmAbsence ?? false };

// Nominatim's search, as the planner asks it, for a few known addresses.
const ADDRESSES = { "Lindenstrasse 1": [48.1, 11.5], "Hauptstrasse 9": [48.108, 11.518] };
function startNominatim() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://localhost");
    const query = url.searchParams.get("q") ?? "";
    seen.push(query);
    const at = ADDRESSES[query];
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify(at ? [{ lat: String(at[0]), lon: String(at[1]), display_name: query }] : []));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close(),
  })));
}


describe("route planner in Chromium", { timeout: 300_000 }, () => {
  let tempDir;
  let artifacts;
  let planner;
  let osrm;
  let nominatim;
  let context;
  let page;
  const foreignRequests = [];
  const pageErrors = [];

  before(async () => {
    tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-planner-"));
    artifacts = process.env.CIRCUVA_ARTIFACTS ?? path.join(tempDir, "artifacts");
    fs.mkdirSync(artifacts, { recursive: true });
    osrm = realOsrmAbsence ? null : await startRealOsrm();
    nominatim = await startNominatim();
    planner = new Planner(executable, await freePort(), tempDir, {
      // Reloads close and reopen the page; the planner must outlive them on a busy machine.
      graceSeconds: 60,
      env: { TSP_OSRM_SERVER_URL: osrm?.url ?? `http://127.0.0.1:${await freePort()}`, [NOMINATIM_URL_VARIABLE]: nominatim.url },
    });
    await planner.waitUntilServing(15_000);
    ({ context, page } = await openPage(path.join(tempDir, "profile"), { errors: pageErrors, foreign: foreignRequests }));
  });

  after(async () => {
    try {
      if (context) await context.close();
    } finally {
      if (planner) await planner.stop();
      osrm?.stop();
      nominatim?.close();
      if (tempDir) fs.rmSync(tempDir, { recursive: true, force: true });
    }
  });

  // --- helpers ------------------------------------------------------------------------

  const rows = () => page.locator("#point-table tbody tr");
  const tableText = () => rows().evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  const banner = () => page.locator("#banner");
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });
  // The stops in visiting order as listed, without their order numbers and times.
  const listedStops = () => page.locator("#tour-list li").evaluateAll((lis) => lis.map((li) => [...li.childNodes]
    .filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join("")));

  async function freshPage() {
    await page.goto(planner.url + "/");
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.workspace === "plane");
    // The saved settings have been read (or found missing) once the refined form is filled.
    await page.waitForFunction(() => document.getElementById("refined-form").childElementCount > 0);
    await page.selectOption("#method", "LKH-3.0.10");
  }

  const openDetails = (selector) => page.locator(selector).evaluate((details) => { details.open = true; });

  async function clickPlane(x, y) {
    const box = await page.locator("#plane").boundingBox();
    await page.mouse.click(box.x + x, box.y + y);
  }

  async function solve() {
    const answer = page.waitForResponse((res) => new URL(res.url()).pathname === "/calculate_route");
    await page.click("#solve-button");
    const res = await answer;
    await page.waitForFunction(() => !document.getElementById("solve-button").disabled);
    return { status: res.status(), body: await res.json() };
  }

  // Counts canvas pixels of each colour, so the test sees what was drawn.
  function canvasColours(colours) {
    return page.evaluate((wanted) => {
      const canvas = document.getElementById("plane");
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      const rgb = wanted.map((hex) => [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16)));
      const counts = wanted.map(() => 0);
      for (let i = 0; i < data.length; i += 4) {
        rgb.forEach(([r, g, b], k) => {
          if (Math.abs(data[i] - r) < 8 && Math.abs(data[i + 1] - g) < 8 && Math.abs(data[i + 2] - b) < 8) counts[k] += 1;
        });
      }
      return counts;
    }, colours);
  }

  // The map's stops as drawn: for each listed stop, whether the map shows a stop there,
  // numbered (the label's ink inside the circle), and ringed as the selected one.
  function mapStops(places = []) {
    return page.evaluate((places) => {
      const view = window.circuva.views.map;
      const box = view.element.getBoundingClientRect();
      const style = getComputedStyle(document.body);
      const hex = (name) => [1, 3, 5].map((k) => parseInt(style.getPropertyValue(name).trim().slice(k, k + 2), 16));
      const [fill, ink, ring] = [hex("--accent"), hex("--accent-ink"), hex("--focus")];
      const near = (rgba, rgb) => rgba[3] > 200 && rgb.every((v, k) => Math.abs(rgba[k] - v) < 40);
      const pixel = (x, y) => {
        let found = [0, 0, 0, 0];
        for (const c of view.element.querySelectorAll(".stop-layer canvas:not([hidden])")) {
          const r = c.getBoundingClientRect();
          const px = Math.floor((box.left + x - r.left) * (c.width / r.width));
          const py = Math.floor((box.top + y - r.top) * (c.height / r.height));
          if (px < 0 || py < 0 || px >= c.width || py >= c.height) continue;
          const rgba = c.getContext("2d").getImageData(px, py, 1, 1).data;
          if (rgba[3] > 0) found = [...rgba];
        }
        return found;
      };
      const points = JSON.parse(localStorage.getItem("circuva.state.v1")).points.map;
      if (places.length > 0) return places.map((p) => pixel(p.x, p.y)[3] > 0);
      return points.map((p) => {
        const at = view.map.latLngToContainerPoint([p.lat, p.lon]);
        const inner = [];
        for (let dy = -6; dy <= 6; dy++) for (let dx = -6; dx <= 6; dx++) inner.push(pixel(at.x + dx, at.y + dy));
        return {
          drawn: near(pixel(at.x + 8, at.y), fill),
          numbered: inner.some((rgba) => near(rgba, ink)),
          selected: near(pixel(at.x + 13.5, at.y), ring),
        };
      });
    }, places);
  }

  async function stopsOnMap() {
    return (await mapStops()).map((s) => s.drawn && s.numbered);
  }

  // Whether any stop is drawn at these points of the map.
  function drawnAt(...places) {
    return mapStops(places);
  }


  async function download(trigger) {
    const event = page.waitForEvent("download");
    await trigger();
    const file = await event;
    return { name: file.suggestedFilename(), text: fs.readFileSync(await file.path(), "utf8") };
  }

  const RECTANGLE = [[100, 100], [400, 100], [400, 300], [100, 300]];

  // --- the plane ----------------------------------------------------------------------

  test("points placed by clicking the plane; a clicked point is selected and Delete removes it", async () => {
    await freshPage();
    for (const [x, y] of [...RECTANGLE, [250, 200]]) await clickPlane(x, y);
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 5);
    assert.deepEqual((await tableText()).map((r) => r.slice(1, 3)), [...RECTANGLE, [250, 200]].map(([x, y]) => [String(x), String(y)]));

    await clickPlane(251, 201);
    await page.waitForSelector('#point-table tbody tr[aria-selected="true"]');
    assert.equal(await page.locator('#point-table tbody tr[aria-selected="true"] td').first().textContent(), "5");

    const deleted = page.waitForResponse((res) => new URL(res.url()).pathname === "/delete_point");
    await page.keyboard.press("Delete");
    const answer = await (await deleted).json();
    assert.equal(answer.status, "deleted");
    assert.deepEqual(answer.point, [250, 200, 0]);
    assert.deepEqual(answer.points, RECTANGLE.map(([x, y]) => [x, y, 0]), "the server's list matches the page");
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 4);
  });

  test("LKH-3 solves the points: the tour is drawn, totalled and listed from the chosen start", async () => {
    const { status, body } = await solve();
    assert.equal(status, 200, JSON.stringify(body));
    assert.equal(await page.locator("#result-total").textContent(), "1,000");
    assert.equal(await page.locator("#result-method").textContent(), "LKH-3.0.10");
    assert.match(await page.locator("#result-solver-time").textContent(), /^\d+\.\d{3} s$/);
    assert.equal(await page.locator("#result-duplicates").textContent(), "0");
    const stops = await listedStops();
    assert.equal(stops.length, 5);
    assert.match(stops[4], /^back to #1 /);
    // The tour's edges are drawn in the accent colour, the middle of an edge included.
    const accent = await page.evaluate(() => getComputedStyle(document.body).getPropertyValue("--accent").trim());
    const [drawn] = await canvasColours([accent]);
    assert.ok(drawn > 500, `tour not drawn: ${drawn} pixels of ${accent}`);

    await page.selectOption("#tour-start", "2");
    await page.waitForFunction(() => document.querySelector("#tour-list li .order").nextSibling.textContent.startsWith("#3 "));
    const rotated = await listedStops();
    assert.deepEqual(rotated.slice(0, 4).map((s) => s.split(" ")[0]).sort(), ["#1", "#2", "#3", "#4"]);
    await shot("plane-tour");
    assert.deepEqual(await accessibilityViolations(page), []);
  });

  test("the refined methods solve the same points", async () => {
    for (const method of ["Veranto Refined", "LKH + Veranto Refined"]) {
      await page.selectOption("#method", method);
      assert.equal(await page.locator("#lkh-details").isVisible(), false, "LKH options are hidden for a refined method");
      assert.equal(await page.locator("#refined-details").isVisible(), true);
      assert.equal(await page.locator('input[name="problemType"][value="mtsp"]').isDisabled(), true, "mTSP is LKH-3's alone");
      const { status, body } = await solve();
      assert.equal(status, 200, JSON.stringify(body));
      assert.equal(await page.locator("#result-method").textContent(), method);
      assert.equal(await page.locator("#result-total").textContent(), "1,000");
    }
    await page.selectOption("#method", "LKH-3.0.10");
  });

  test("a parameter out of bounds is named by its label in a dismissible banner; the last tour stays", async () => {
    await openDetails("#lkh-details");
    await page.fill('input[name="lkh.moveType"]', "7");
    await page.press('input[name="lkh.moveType"]', "Tab");
    const { status, body } = await solve();
    assert.equal(status, 400);
    await page.waitForSelector("#banner:not([hidden])");
    // The API keeps its message; the page names the field as the form does.
    assert.equal(body.message, "Invalid parameter value: moveType must be between 3 and 5");
    assert.equal(await page.locator("#banner-text").textContent(), "Move type must be between 3 and 5.");
    assert.equal(await page.locator("#tour-list li").count(), 5, "the last good tour is still listed");
    assert.equal(await page.locator("#result-total").textContent(), "1,000");
    await shot("error-banner");
    await page.click("#banner-close");
    assert.equal(await banner().isVisible(), false);
    await page.fill('input[name="lkh.moveType"]', "5");
    await page.press('input[name="lkh.moveType"]', "Tab");
  });

  test("undo and redo of point changes with Ctrl+Z and Ctrl+Shift+Z", async () => {
    await clickPlane(250, 330);
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 5);
    await page.keyboard.press("Control+z");
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 4);
    // Undoing the added point brings its tour back with it.
    assert.equal(await page.locator("#result-total").textContent(), "1,000");
    await page.keyboard.press("Control+Shift+Z");
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 5);
    assert.deepEqual((await tableText())[4].slice(1, 3), ["250", "330"]);
    assert.equal(await page.locator("#result-body").isVisible(), false, "the tour of other points is gone");
    await page.keyboard.press("Control+z");
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 4);
  });

  test("points, options and the last result survive a reload", async () => {
    await page.selectOption('select[name="airDimension"]', "3");
    await page.selectOption('select[name="airDimension"]', "2");
    await openDetails("#lkh-details");
    await page.fill('input[name="lkh.runs"]', "3");
    await page.press('input[name="lkh.runs"]', "Tab");
    const before = await tableText();
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 4);
    assert.deepEqual(await tableText(), before);
    assert.equal(await page.inputValue('input[name="lkh.runs"]'), "3");
    assert.equal(await page.locator("#result-total").textContent(), "1,000");
    assert.equal(await page.locator("#tour-list li").count(), 5);
  });

  test("an mTSP with 3 vehicles from a picked depot is drawn in 3 colours", async () => {
    await freshPage();
    // A depot in the middle and three groups of stops around it.
    const depot = [300, 200];
    const groups = [[[120, 80], [160, 60], [140, 120]], [[480, 80], [440, 60], [460, 120]], [[300, 330], [260, 320], [340, 320]]];
    for (const [x, y] of [depot, ...groups.flat()]) await clickPlane(x, y);
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 10);
    await page.check('input[name="problemType"][value="mtsp"]');
    await page.fill('input[name="vehicles"]', "3");
    await page.press('input[name="vehicles"]', "Tab");
    await page.click("#pick-depot");
    await clickPlane(...depot);
    await page.waitForFunction(() => document.getElementById("depot-label").textContent.startsWith("#1 "));
    assert.equal(await page.getAttribute("#pick-depot", "aria-pressed"), "false");

    const { status, body } = await solve();
    assert.equal(status, 200, JSON.stringify(body));
    assert.equal(body.routes.length, 3);
    const vehicleRows = await page.locator("#vehicle-table tbody tr").allTextContents();
    assert.equal(vehicleRows.length, 3);
    const counts = await canvasColours(PALETTE);
    assert.ok(counts.every((n) => n > 100), `each vehicle in its own colour: ${counts}`);
    const listed = await page.locator("#tour-list li.vehicle").count();
    assert.equal(listed, 3);
    await openDetails("#lkh-details");
    await shot("mtsp");
    assert.deepEqual(await accessibilityViolations(page), []);
    await page.check('input[name="problemType"][value="tsp"]');
  });

  // --- files --------------------------------------------------------------------------

  test("a CSV with a bad line is refused naming the line; the points stay; a good file and a dropped file import", async () => {
    const before = await tableText();
    await page.setInputFiles("#import-file", { name: "bad.csv", mimeType: "text/csv", buffer: Buffer.from("x,y\n1,2\n3,oops\n5,6\n") });
    await page.waitForSelector("#banner:not([hidden])");
    assert.match(await page.locator("#banner-text").textContent(), /bad\.csv.*Line 3: "3,oops"/);
    assert.deepEqual(await tableText(), before);

    // The clicked points are replaced only when the user says so.
    const asked = new Promise((resolve) => page.once("dialog", (dialog) => { resolve(dialog.message()); dialog.accept(); }));
    await page.setInputFiles("#import-file", { name: "good.csv", mimeType: "text/csv", buffer: Buffer.from("10;20\n30;40;5\n50;60\n") });
    assert.equal(await asked, "Replace your 10 points on the plane with the 3 points from good.csv? Undo brings them back.");
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 3);
    assert.deepEqual(await tableText(), [["1", "10", "20", "0"], ["2", "30", "40", "5"], ["3", "50", "60", "0"]]);
    assert.equal(await banner().isVisible(), false);

    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(["NODE_COORD_SECTION\n1 0 0\n2 100 0\n3 100 100\n4 0 100\nEOF\n"], "square.tsp"));
      document.getElementById("workspace").dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 4);
    assert.equal(await page.locator("#status").textContent(), "Imported 4 points from square.tsp.");
  });

  test("the tour exports as CSV and as an SVG drawing", async () => {
    const { status } = await solve();
    assert.equal(status, 200);
    const csv = await download(() => page.click('[data-export="tour-csv"]'));
    assert.equal(csv.name, "tour.csv");
    const lines = csv.text.trim().split("\n");
    assert.equal(lines[0], "vehicle,order,point,x,y,z");
    assert.equal(lines.length, 5);

    const svg = await download(() => page.click("#export-svg"));
    assert.equal(svg.name, "tsp_route.svg");
    assert.match(svg.text, /^<svg [^>]*xmlns="http:\/\/www.w3.org\/2000\/svg"/);
    assert.equal((svg.text.match(/<polyline /g) ?? []).length, 1);
    assert.equal((svg.text.match(/<circle /g) ?? []).length, 4);
  });

  // --- the map ------------------------------------------------------------------------

  test("a road tour follows Monaco's streets and leaves as GPX", road, async () => {
    await page.click("#tab-map");
    await page.waitForSelector("#map .leaflet-container, #map.leaflet-container");
    assert.equal(await page.locator("#add-point-form").isVisible(), false, "plane-only controls are hidden on the map");
    const csv = ["lat,lon,name", ...ROAD_STOPS.map(([lat, lon], i) => `${lat},${lon},Stop ${String.fromCharCode(65 + i)}`)].join("\n");
    await page.setInputFiles("#import-file", { name: "stops.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "4");
    assert.deepEqual(await stopsOnMap(), [true, true, true, true], "every stop is drawn at its place");
    const methods = await page.locator("#method option:not([hidden])").allTextContents();
    assert.deepEqual(methods, ["LKH-3.0.10"], "the refined methods take air distances only");

    const { status, body } = await solve();
    assert.equal(status, 200, JSON.stringify(body));
    assert.ok(body.route_geometry, "the answer carries road geometry");
    assert.match(await page.locator("#result-total").textContent(), /^\d+\.\d\d km/);
    // One line a leg, along named streets: far more corners than stops.
    const geometry = await page.evaluate(() => JSON.parse(localStorage.getItem("circuva.state.v1")).results.map.geometry);
    assert.equal(geometry.features.length, 4);
    const coordinates = geometry.features.flatMap((f) => f.geometry.coordinates);
    assert.ok(coordinates.length > 40, `the drawn line has only ${coordinates.length} corners`);
    assert.ok(geometry.features.some((f) => f.properties.road_names?.length > 0), "no street is named");
    assert.ok(await page.locator("#map .leaflet-overlay-pane path").count() >= 1);
    await shot("map-road-tour");
    assert.deepEqual(await accessibilityViolations(page), []);

    const gpx = await download(() => page.click('[data-export="tour-gpx"]'));
    assert.equal(gpx.name, "tour.gpx");
    assert.equal((gpx.text.match(/<rte>/g) ?? []).length, 1);
    assert.equal((gpx.text.match(/<rtept /g) ?? []).length, 5);
    assert.match(gpx.text, /<name>Stop A<\/name>/);

    // KML as the browser's own XML parser reads it: a line round the tour and a placemark a stop.
    const kml = await download(() => page.click('[data-export="tour-kml"]'));
    assert.equal(kml.name, "tour.kml");
    const read = await page.evaluate((text) => {
      const doc = new DOMParser().parseFromString(text, "application/xml");
      if (doc.querySelector("parsererror")) return null;
      return {
        line: doc.querySelector("LineString coordinates").textContent.split(" ").length,
        names: [...doc.querySelectorAll("Point")].map((p) => p.parentElement.querySelector("name").textContent),
      };
    }, kml.text);
    assert.deepEqual(read, { line: 5, names: ["Stop A", "Stop B", "Stop C", "Stop D"] });

    // One navigation link round the tour, from the first listed stop back to it.
    await page.locator("#nav-details").evaluate((details) => { details.open = true; });
    const links = await page.locator("#nav-links a").evaluateAll((as) => as.map((a) => [a.textContent, a.href, a.target]));
    assert.equal(links.length, 1);
    const url = new URL(links[0][1]);
    const first = ROAD_STOPS[Number((await listedStops())[0].match(/^#(\d+)/)[1]) - 1];
    assert.equal(url.searchParams.get("origin"), first.join(","));
    assert.equal(url.searchParams.get("destination"), first.join(","));
    assert.equal(url.searchParams.get("waypoints").split("|").length, 3);
    assert.equal(links[0][2], "_blank");

    // The printed sheet: the drawing and the stops in order, none of the controls.
    await page.emulateMedia({ media: "print" });
    const shown = await page.evaluate(() => Object.fromEntries(["#map", "#tour-list", ".sidebar", ".topbar", "#solve-button", "#nav-details"]
      .map((s) => [s, document.querySelector(s).checkVisibility()])));
    assert.deepEqual(shown, { "#map": true, "#tour-list": true, ".sidebar": false, ".topbar": false, "#solve-button": false, "#nav-details": false });
    await page.pdf({ path: path.join(artifacts, "route-sheet.pdf") });
    await page.emulateMedia({ media: "screen" });
  });

  test("a timetable: a departure and minutes at each stop give every stop its arrival", road, async () => {
    await page.fill('input[name="departureTime"]', "08:00");
    await page.press('input[name="departureTime"]', "Tab");
    await page.fill('input[name="serviceMinutes"]', "5");
    await page.press('input[name="serviceMinutes"]', "Tab");
    const { status, body } = await solve();
    assert.equal(status, 200, JSON.stringify(body));
    const [route] = body.schedule;
    assert.equal(route.stops.length, 5);
    const listed = await page.locator("#tour-list li").evaluateAll((lis) => lis.map((li) => li.querySelector(".time")?.textContent ?? null));
    assert.deepEqual(listed, [...route.stops.slice(0, 4).map((s) => s.arrival), route.end]);
    assert.equal(listed[0], "08:00");
    assert.equal(route.service_seconds, 3 * 300, "none at the start");
    const gpx = await download(() => page.click('[data-export="tour-gpx"]'));
    assert.deepEqual([...gpx.text.matchAll(/<desc>Arrival ([^<]*)<\/desc>/g)].map((m) => m[1]), listed);
    await shot("map-timetable");
    // Cleared again: the next solves ask for no timetable.
    await page.fill('input[name="departureTime"]', "");
    await page.press('input[name="departureTime"]', "Tab");
    await page.fill('input[name="serviceMinutes"]', "");
    await page.press('input[name="serviceMinutes"]', "Tab");
  });

  test("Open map shows the tour in a new tab: the stops by their labels and order, and the total", road, async () => {
    const opened = context.waitForEvent("page");
    await page.click("#open-map");
    const tab = await opened;
    await tab.waitForLoadState();
    await tab.waitForSelector(".circuva-caption");
    const caption = await tab.locator(".circuva-caption").innerText();
    const total = await page.locator("#result-total").textContent();
    assert.equal(caption, `Total: ${total}\n4 stops`);
    const tooltips = await tab.evaluate(() => JSON.parse(document.getElementById("circuva-map-data").textContent).markers.map((m) => m[3]));
    const order = (await listedStops()).slice(0, 4).map((name) => name.replace(/^#\d+ /, ""));
    assert.deepEqual(tooltips.map((t) => t.replace(/^Point \d+: /, "")).sort(),
      order.map((label, k) => `${label} (Stop ${k + 1} of 4)`).sort(), "each stop named and placed as the list has it");
    // A stop's popup opens with its label and place in the visiting order.
    await tab.locator(".circuva-marker").first().click();
    assert.match(await tab.locator(".leaflet-popup-content").innerText(), /^Point 1: Stop A\nStop \d of 4\nLat: 43\.73840/);
    await tab.screenshot({ path: path.join(artifacts, "map-page.png") });
    await tab.close();
  });

  test("addresses are geocoded with a count; the unknown one is named and the others become stops", async () => {
    await page.click("#tab-map");
    await page.click("#clear-button");
    await page.fill("#addresses", "Lindenstrasse 1\nNowhere Lane 404\nHauptstrasse 9\n");
    await page.click("#geocode-button");
    await page.waitForFunction(() => document.getElementById("geocode-progress").textContent === "2 of 3 found.");
    assert.deepEqual(nominatim.seen.slice(-3), ["Lindenstrasse 1", "Nowhere Lane 404", "Hauptstrasse 9"]);
    assert.equal(await page.locator("#banner-text").textContent(), "Not found: Nowhere Lane 404. Check the spelling or add the town.");
    assert.deepEqual(await tableText(), [["1", "48.1", "11.5", "Lindenstrasse 1"], ["2", "48.108", "11.518", "Hauptstrasse 9"]]);
    await shot("geocoded");
  });

  test("stops on the map: a click selects one, a drag moves it, a click beside them adds one; the list follows", async () => {
    const box = await page.locator("#map").boundingBox();
    const stopPoint = (i) => page.evaluate((i) => window.circuva.views.map.stopPoint(i), i);
    // Where a listed position lies on the map, so that it can be compared with where the mouse was.
    const pointOf = (row) => page.evaluate(([lat, lon]) => window.circuva.views.map.map.latLngToContainerPoint([lat, lon]), [Number(row[1]), Number(row[2])]);
    const near = (p, q) => Math.hypot(p.x - q.x, p.y - q.y) <= 1;
    const centre = () => page.evaluate(() => window.circuva.views.map.map.getCenter());
    const selectedOnMap = async () => (await mapStops()).map((s) => s.selected);
    assert.deepEqual(await stopsOnMap(), [true, true]);
    assert.deepEqual(await selectedOnMap(), [false, false]);

    const second = await stopPoint(1);
    await page.mouse.click(box.x + second.x, box.y + second.y);
    await page.waitForSelector('#point-table tbody tr[data-index="1"][aria-selected="true"]');
    assert.deepEqual(await selectedOnMap(), [false, true]);
    await page.click('#point-table tbody tr[data-index="0"]');
    assert.deepEqual(await selectedOnMap(), [true, false], "a row selected in the list is ringed on the map");
    assert.equal(await rows().count(), 2, "clicks on stops add none");

    const from = await stopPoint(0);
    const to = { x: from.x + 70, y: from.y - 50 };
    const before = await centre();
    await page.mouse.move(box.x + from.x, box.y + from.y);
    await page.mouse.down();
    for (let k = 1; k <= 5; k++) await page.mouse.move(box.x + from.x + 14 * k, box.y + from.y - 10 * k);
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('#point-table tbody tr[data-index="0"] td:nth-child(2)').textContent !== "48.1");
    const [first] = await tableText();
    assert.ok(near(await pointOf(first), to), `row ${first} lies at ${JSON.stringify(await pointOf(first))}, dropped at ${JSON.stringify(to)}`);
    assert.equal(first[3], "Lindenstrasse 1", "a moved stop keeps its label");
    assert.deepEqual(await centre(), before, "dragging a stop does not pan the map");
    assert.deepEqual(await stopsOnMap(), [true, true]);
    assert.deepEqual(await selectedOnMap(), [true, false]);
    assert.deepEqual(await drawnAt(from), [false], "nothing is left where the stop was");

    const size = await page.evaluate(() => window.circuva.views.map.map.getSize());
    const stops = [to, await stopPoint(1)];
    const spot = [[0.5, 0.5], [0.3, 0.7], [0.7, 0.3], [0.3, 0.3], [0.7, 0.7]]
      .map(([fx, fy]) => ({ x: Math.round(size.x * fx), y: Math.round(size.y * fy) }))
      .find((p) => stops.every((q) => Math.hypot(p.x - q.x, p.y - q.y) > 40));
    await page.mouse.click(box.x + spot.x, box.y + spot.y);
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "3");
    const third = (await tableText())[2];
    assert.deepEqual([third[0], third[3]], ["3", ""]);
    assert.ok(near(await pointOf(third), spot), `row ${third} lies at ${JSON.stringify(await pointOf(third))}, clicked at ${JSON.stringify(spot)}`);
    assert.deepEqual(await stopsOnMap(), [true, true, true]);
    await shot("map-stops");

    await page.keyboard.press("Control+z");
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "2");
    assert.deepEqual(await drawnAt(spot), [false], "the undone stop is gone from the map");
  });

  test("a stop far from any road is named under the road tour", road, async () => {
    const csv = ["lat,lon,name", ...[...ROAD_STOPS, AT_SEA].map(([lat, lon], i) => `${lat},${lon},Stop ${String.fromCharCode(65 + i)}`)].join("\n");
    const asked = new Promise((resolve) => page.once("dialog", (dialog) => { resolve(dialog.message()); dialog.accept(); }));
    await page.setInputFiles("#import-file", { name: "far.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    assert.match(await asked, /^Replace your 2 stops on the map with the 5 stops from far\.csv\?/, "the stops were placed by hand");
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "5");
    const { status, body } = await solve();
    assert.equal(status, 200, JSON.stringify(body));
    assert.equal(body.warnings.length, 1, JSON.stringify(body.warnings));
    assert.deepEqual(await page.locator("#result-warnings li").allTextContents(), body.warnings);
    assert.match(body.warnings[0], /^Point 5 /);
    await shot("map-far-stop");
  });

  // --- refined settings ---------------------------------------------------------------

  test("refined settings are saved, and a refused setting is named beside its field", async () => {
    const res = await planner.fetch("/api/refined/settings");
    assert.equal(res.status, 200);
    await page.click("#tab-plane");
    await page.selectOption("#method", "Veranto Refined");
    await openDetails("#refined-details");
    await page.waitForSelector("#refined-save");
    await page.selectOption('select[name="veranto_refined.profile"]', "fast");
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/refined/settings") && r.request().method() === "POST");
    await page.click("#refined-save");
    assert.equal((await saved).status(), 200);
    await page.waitForFunction(() => document.getElementById("refined-status").textContent === "Saved.");
    const after = await (await planner.fetch("/api/refined/settings")).json();
    assert.equal(after.settings.veranto_refined.profile, "fast");
    assert.equal(after.settings.selected_method, "Veranto Refined");

    // A profile the settings do not know is refused, and the page says so at that field.
    await page.evaluate(() => {
      const select = document.querySelector('select[name="veranto_refined.profile"]');
      select.append(new Option("extreme", "extreme"));
      select.value = "extreme";
    });
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/refined/settings") && r.request().method() === "POST");
    await page.click("#refined-save");
    const answer = await refused;
    assert.equal(answer.status(), 400);
    const error = await answer.json();
    const beside = page.locator('[data-field="veranto_refined.profile"] .field-error');
    await page.waitForFunction(() => document.querySelector('[data-field="veranto_refined.profile"] .field-error').textContent !== "");
    assert.equal(await beside.textContent(), error.message);
    await shot("refined-refused");
    const still = await (await planner.fetch("/api/refined/settings")).json();
    assert.equal(still.settings.veranto_refined.profile, "fast", "a refused setting is not saved");
  });

  // --- the end ------------------------------------------------------------------------

  test("every control is reachable by keyboard and shows its focus", async () => {
    await page.click("#tab-plane");
    await page.selectOption("#method", "LKH-3.0.10");
    await openDetails("#lkh-details");
    assert.equal(await page.locator("#result-body").isVisible(), true);
    await page.evaluate(() => document.activeElement?.blur());
    const reached = new Map();
    for (let k = 0; k < 120; k++) {
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => {
        const el = document.activeElement;
        // The file input is hidden behind its label, which shows the focus instead.
        const style = getComputedStyle(el.closest("label.file-button") ?? el);
        return { key: el.id || el.name || el.textContent.trim().slice(0, 20), outline: style.outlineStyle, width: style.outlineWidth };
      });
      if (!reached.has(focused.key)) reached.set(focused.key, focused);
    }
    for (const key of ["tab-plane", "undo-button", "quit-button", "x", "import-file", "random-button", "method", "lkh.runs", "solve-button", "plane", "tour-start", "export-svg"]) {
      assert.ok(reached.has(key), `${key} not reached by Tab; reached: ${[...reached.keys()].join(", ")}`);
      assert.notEqual(reached.get(key).outline, "none", `${key} shows no focus`);
    }
  });

  test("dark theme follows the system", async () => {
    await page.emulateMedia({ colorScheme: "dark" });
    await page.click("#tab-plane");
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, "rgb(17, 22, 27)");
    await shot("dark-plane");
    assert.deepEqual(await accessibilityViolations(page), []);
    await page.emulateMedia({ colorScheme: "light" });
  });

  test("a long list scrolls through every point, brings the selected one into view and moves it with the keys", async () => {
    await page.click("#tab-plane");
    await page.fill("#random-count", "3000");
    await page.click("#random-button");
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "3000");
    const points = await page.evaluate(() => JSON.parse(localStorage.getItem("circuva.state.v1")).points.plane);

    // Scrolled through a part at a time: rows cover the view with no gap, each point once, in order.
    const { listed, gaps } = await page.evaluate(async () => {
      const wrap = document.getElementById("point-table").parentElement;
      const head = wrap.querySelector("thead").getBoundingClientRect().height;
      const listed = [];
      const gaps = [];
      for (let at = 0; ; at += wrap.clientHeight * 0.7) {
        wrap.scrollTop = at;
        await new Promise((r) => requestAnimationFrame(r));
        const top = wrap.getBoundingClientRect().top + wrap.clientTop;
        const trs = [...wrap.querySelectorAll("tbody tr")];
        if (trs[0].getBoundingClientRect().top > top + head + 1 || trs.at(-1).getBoundingClientRect().bottom < top + wrap.clientHeight - 1) {
          gaps.push(wrap.scrollTop);
        }
        for (const tr of trs) listed[Number(tr.cells[0].textContent) - 1] = [...tr.cells].map((td) => td.textContent);
        if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 1) break;
      }
      return { listed, gaps };
    });
    assert.deepEqual(gaps, [], "the rows leave part of the view empty");
    assert.equal(listed.length, points.length);
    const wrong = points.flatMap((p, i) => (listed[i]?.[1] === String(p.x) && listed[i]?.[2] === String(p.y) ? [] : [i + 1]));
    assert.deepEqual(wrong, [], "rows that do not show their point");

    // A point clicked on the plane, far down the list, is selected and scrolled into view.
    await page.evaluate(() => { document.getElementById("point-table").parentElement.scrollTop = 0; });
    const target = await page.evaluate((points) => {
      const plane = window.circuva.views.plane;
      const [x, y] = plane.toScreen(points[2500].x, points[2500].y);
      let best = 0;
      points.forEach((p, i) => {
        const [sx, sy] = plane.toScreen(p.x, p.y);
        const [bx, by] = plane.toScreen(points[best].x, points[best].y);
        if (Math.hypot(sx - x, sy - y) < Math.hypot(bx - x, by - y)) best = i;
      });
      return { x, y, index: best };
    }, points);
    await clickPlane(target.x, target.y);
    const selectedRow = page.locator('#point-table tbody tr[aria-selected="true"]');
    await selectedRow.waitFor();
    assert.equal(await selectedRow.locator("td").first().textContent(), String(target.index + 1));
    assert.ok(await selectedRow.evaluate((tr) => {
      const row = tr.getBoundingClientRect();
      const view = tr.closest(".table-wrap").getBoundingClientRect();
      return row.top >= view.top && row.bottom <= view.bottom;
    }), "the selected row is in view");

    // The selected row is the list's stop for Tab; the arrow keys, Home and End move the selection.
    await selectedRow.focus();
    const keys = [["ArrowDown", target.index + 2], ["ArrowUp", target.index + 1], ["End", 3000], ["Home", 1]];
    for (const [key, number] of keys) {
      await page.keyboard.press(key);
      const focused = await page.evaluate(() => {
        const tr = document.activeElement.closest("tr");
        const view = tr.closest(".table-wrap").getBoundingClientRect();
        const row = tr.getBoundingClientRect();
        return { number: tr.cells[0].textContent, selected: tr.getAttribute("aria-selected"), inView: row.top >= view.top && row.bottom <= view.bottom + 1 };
      });
      assert.deepEqual(focused, { number: String(number), selected: "true", inView: true }, key);
    }
    assert.equal(await page.locator("#point-table tbody tr[tabindex='0']").count(), 1, "one row is reached by Tab");
    await page.keyboard.press("Delete");
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "2999");
    assert.deepEqual((await tableText())[0].slice(0, 3), ["1", String(points[1].x), String(points[1].y)]);
  });

  test("no request left for a third-party host besides the map tiles, and no script error", () => {
    assert.deepEqual(foreignRequests, []);
    assert.deepEqual(pageErrors, []);
  });

  test("Quit stops the planner and the page says so", async () => {
    await page.click("#quit-button");
    await page.waitForFunction(() => document.getElementById("status").textContent === "The planner has stopped. You can close this page.");
    assert.deepEqual(await planner.waitExit(8000), { code: 0, signal: null }, planner.stderr);
    assert.equal(await page.locator("#solve-button").isDisabled(), true);
  });
});
