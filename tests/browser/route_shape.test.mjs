// A route's shape and a solved tour edited by hand, in headless Chromium against the real
// planner and its real solvers: an open route from a chosen start to a chosen end, drawn and
// listed without its way back; a stop dragged or moved by the keyboard and costed again; a stop
// pinned last, solved again as an open route ending there; a stop placed after the solve
// inserted where it adds the least, and Re-optimise.
//
// Run: CIRCUVA_EXECUTABLE=build/circuva node --test tests/browser/route_shape.test.mjs

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Planner, accessibilityViolations, freePort, openPage, realOsrmAbsence, startRealOsrm } from "./support.mjs";

const executable = path.resolve(process.env.CIRCUVA_EXECUTABLE ?? "build/circuva");

// Two rows of three, typed out of order: from #1 (0, 0) to #4 (0, 100) the one shortest path
// runs along the bottom row, up and back along the top row: 500 long, where the closed tour is 600.
const LADDER = [[0, 0], [200, 0], [100, 100], [0, 100], [100, 0], [200, 100]];
const LADDER_PATH = [0, 4, 1, 5, 2, 3];
// Stops on Monaco's streets, for the real OSRM server; its tests are skipped by name without it.
const ROAD_STOPS = [[43.7384, 7.4246], [43.7311, 7.4197], [43.7403, 7.4266], [43.7453, 7.43]];
const road = { skip: realOsrmAbsence ?? false };

// Great-circle kilometres, worked out here on their own to check the page's choice of place.
function greatCircle([lat1, lon1], [lat2, lon2]) {
  const rad = Math.PI / 180;
  const a = Math.sin(((lat2 - lat1) * rad) / 2) ** 2 + Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(((lon2 - lon1) * rad) / 2) ** 2;
  return 2 * 6371.0088 * Math.asin(Math.sqrt(a));
}

describe("route shape and hand edits in Chromium", { timeout: 240_000 }, () => {
  let tempDir;
  let planner;
  let osrm;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-shape-"));
    osrm = realOsrmAbsence ? null : await startRealOsrm();
    planner = new Planner(executable, await freePort(), tempDir, {
      graceSeconds: 60, env: { TSP_OSRM_SERVER_URL: osrm?.url ?? `http://127.0.0.1:${await freePort()}` },
    });
    await planner.waitUntilServing(15_000);
    ({ context, page } = await openPage(path.join(tempDir, "profile"), { errors: pageErrors }));
  });

  after(async () => {
    try {
      if (context) await context.close();
    } finally {
      if (planner) await planner.stop();
      osrm?.stop();
      if (tempDir) fs.rmSync(tempDir, { recursive: true, force: true });
    }
  });

  // --- helpers ------------------------------------------------------------------------

  const text = (selector) => page.locator(selector).textContent();
  // The listed stops as indices of the points, and whether a way back is listed.
  const listed = () => page.locator("#tour-list li:not(.return)").evaluateAll((lis) => lis.map((li) => Number(li.textContent.match(/#(\d+)/)[1]) - 1));
  const returnRows = () => page.locator("#tour-list li.return").count();
  const lengthOf = (order, points, open) => order.reduce((sum, p, k) => {
    if (open && k === order.length - 1) return sum;
    const [x1, y1] = points[p];
    const [x2, y2] = points[order[(k + 1) % order.length]];
    return sum + Math.hypot(x2 - x1, y2 - y1);
  }, 0);
  const shown = (value) => value.toLocaleString("en", { maximumFractionDigits: 2 });

  async function freshPage() {
    await page.goto(planner.url + "/");
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.waitForFunction(() => document.getElementById("refined-form").childElementCount > 0);
    await page.selectOption("#method", "LKH-3.0.10");
  }

  async function typePoints(points) {
    for (const [x, y] of points) {
      await page.fill('#add-point-form input[name="x"]', String(x));
      await page.fill('#add-point-form input[name="y"]', String(y));
      await page.click('#add-point-form button[type="submit"]');
    }
  }

  // Runs `action` and answers the request it makes to `pathname` and the answer.
  async function posting(pathname, action) {
    const answer = page.waitForResponse((res) => new URL(res.url()).pathname === pathname);
    await action();
    const res = await answer;
    const body = await res.json();
    if (pathname === "/calculate_route") await page.waitForFunction(() => !document.getElementById("solve-button").disabled);
    return { status: res.status(), sent: JSON.parse(res.request().postData()), body };
  }

  // Whether the plane shows the tour's colour a quarter of the way along the segment between
  // two points (a quarter, away from the arrow drawn at the middle of each leg).
  function drawnBetween(a, b) {
    return page.evaluate(([a, b]) => {
      const plane = window.circuva.views.plane;
      const [ax, ay] = plane.toScreen(a[0], a[1]);
      const [bx, by] = plane.toScreen(b[0], b[1]);
      const ratio = window.devicePixelRatio || 1;
      const x = Math.round((ax + (bx - ax) / 4) * ratio);
      const y = Math.round((ay + (by - ay) / 4) * ratio);
      const want = [1, 3, 5].map((k) => parseInt(plane.colours.accent.slice(k, k + 2), 16));
      const pixels = plane.canvas.getContext("2d").getImageData(x - 1, y - 1, 3, 3).data;
      for (let i = 0; i < pixels.length; i += 4) {
        if (want.every((c, k) => Math.abs(pixels[i + k] - c) < 24)) return true;
      }
      return false;
    }, [a, b]);
  }

  // --- the checks ---------------------------------------------------------------------

  test("an open route from a chosen start to a chosen end: listed and drawn without the way back", async () => {
    await freshPage();
    await typePoints(LADDER);
    assert.equal(await page.locator('select[name="endAt"]').isDisabled(), true, "a closed tour has no end to choose");
    await page.uncheck('input[name="returnToStart"]');
    assert.equal(await page.locator('select[name="endAt"]').isDisabled(), false);
    await page.selectOption('select[name="startAt"]', { label: "#1 (0, 0)" });
    await page.selectOption('select[name="endAt"]', { label: "#4 (0, 100)" });
    const { status, sent, body } = await posting("/calculate_route", () => page.click("#solve-button"));
    assert.equal(status, 200, JSON.stringify(body));
    assert.deepEqual([sent.return_to_start, sent.start_index, sent.end_index], [false, 0, 3]);
    assert.equal(body.return_to_start, false);
    assert.deepEqual(await listed(), LADDER_PATH);
    assert.equal(await returnRows(), 0, "no way back is listed");
    assert.equal(await text("#result-total"), "500");
    assert.equal(await page.locator("#tour-start").isVisible(), false, "an open route is not turned to another start");
    // Drawn along the path, and not from its end back to its start.
    assert.equal(await drawnBetween(LADDER[0], LADDER[4]), true, "the first leg is drawn");
    assert.equal(await drawnBetween(LADDER[3], LADDER[0]), false, "no edge back to the start");
    assert.deepEqual(await accessibilityViolations(page), []);
    const artifacts = process.env.CIRCUVA_ARTIFACTS ?? path.join(tempDir, "artifacts");
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, "open-route.png"), fullPage: true });
  });

  test("a stop dragged to another place, then moved by Alt+Up, is costed again as an open route", async () => {
    const before = await listed();
    // Drag the second stop onto the fourth row: it is visited fourth.
    const { sent, body } = await posting("/evaluate_route", () => page.locator('#tour-list li[data-position="1"]')
      .dragTo(page.locator('#tour-list li[data-position="3"]')));
    const dragged = [before[0], before[2], before[3], before[1], before[4], before[5]];
    assert.equal(sent.return_to_start, false, "the order is costed as a path");
    assert.deepEqual(sent.order, dragged);
    await page.waitForSelector("#result-notice:not([hidden])");
    assert.deepEqual(await listed(), dragged);
    assert.equal(body.total_distance, lengthOf(dragged, LADDER, true));
    assert.equal(await text("#result-total"), shown(lengthOf(dragged, LADDER, true)));
    assert.match(await text("#result-notice"), /^Edited by hand/);
    assert.equal(await returnRows(), 0);

    // The keyboard: Alt+Up on the moved stop's button takes it one place earlier and keeps the focus on it.
    await page.focus('#tour-list li[data-position="3"] button[data-move="-1"]');
    const moved = await posting("/evaluate_route", () => page.keyboard.press("Alt+ArrowUp"));
    const back = [before[0], before[2], before[1], before[3], before[4], before[5]];
    assert.deepEqual(moved.sent.order, back);
    await page.waitForFunction((order) => [...document.querySelectorAll("#tour-list li:not(.return)")]
      .map((li) => Number(li.textContent.match(/#(\d+)/)[1]) - 1).join() === order.join(), back);
    assert.equal(await text("#result-total"), shown(lengthOf(back, LADDER, true)));
    assert.equal(await page.evaluate(() => document.activeElement.closest("li").dataset.position), "2");
    assert.match(await text("#status"), /one place earlier/, "the move is announced");
  });

  test("Last pins a stop: solved again as an open route that ends there", async () => {
    await freshPage();
    await typePoints(LADDER);
    const closed = await posting("/calculate_route", () => page.click("#solve-button"));
    assert.equal("return_to_start" in closed.sent, false, "a plain solve sends no shape");
    assert.equal(await returnRows(), 1);
    // #6 (200, 100) last: the shortest path to it starts at #4 (0, 100), 500 long.
    const pinned = await posting("/calculate_route", () => page.click('#tour-list button[data-pin="last"][data-point="5"]'));
    assert.equal(pinned.status, 200);
    assert.deepEqual([pinned.sent.return_to_start, pinned.sent.end_index, "start_index" in pinned.sent], [false, 5, false]);
    const order = await listed();
    assert.equal(order.at(-1), 5, "the route ends at the pinned stop");
    assert.equal(await returnRows(), 0);
    assert.equal(await text("#result-total"), shown(lengthOf(order, LADDER, true)));
    assert.equal(lengthOf(order, LADDER, true), 500);
    assert.equal(await page.locator('input[name="returnToStart"]').isChecked(), false);
    assert.equal(await page.locator('select[name="endAt"]').inputValue(), "5");
  });

  test("a stop placed after the solve goes in where it adds the least; Re-optimise solves again", async () => {
    await freshPage();
    const square = [[0, 0], [100, 0], [100, 100], [0, 100]];
    await typePoints(square);
    await posting("/calculate_route", () => page.click("#solve-button"));
    assert.equal(await text("#result-total"), "400");
    // A point just inside the bottom edge: it belongs between #1 and #2.
    await typePoints([[50, 10]]);
    await page.waitForSelector("#insert-offer:not([hidden])");
    assert.match(await text("#insert-text"), /^1 stop added since the last tour/);
    assert.equal(await page.locator("#result-body").isVisible(), false, "the old tour is not shown as the answer");
    await page.click("#insert-button");
    await page.waitForSelector("#reoptimise-button:not([hidden])");
    const order = await listed();
    const at = order.indexOf(4);
    const neighbours = [order[(at + order.length - 1) % order.length], order[(at + 1) % order.length]].sort();
    assert.deepEqual(neighbours, [0, 1], "between the two ends of the bottom edge");
    const points = [...square, [50, 10]];
    assert.equal(await text("#result-total"), shown(lengthOf(order, points, false)));
    assert.equal(await text("#result-total"), shown(300 + 2 * Math.hypot(50, 10)));
    assert.match(await text("#result-notice"), /^New stops inserted/);
    const again = await posting("/calculate_route", () => page.click("#reoptimise-button"));
    assert.equal(again.sent.points.length, 5);
    assert.equal(await page.locator("#reoptimise-button").isVisible(), false);
    assert.equal(await page.locator("#result-notice").isVisible(), false);
  });

  test("on the map: an open route's timetable ends at its last stop; a clicked stop goes in by the great circle, its road total asked for", road, async () => {
    await freshPage();
    await page.click("#tab-map");
    await page.waitForSelector("#map.leaflet-container");
    const csv = ["lat,lon", ...ROAD_STOPS.map(([lat, lon]) => `${lat},${lon}`)].join("\n");
    await page.setInputFiles("#import-file", { name: "stops.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "4");
    await page.fill('input[name="departureTime"]', "08:00");
    await page.press('input[name="departureTime"]', "Tab");
    await page.uncheck('input[name="returnToStart"]');
    const solved = await posting("/calculate_route", () => page.click("#solve-button"));
    assert.equal(solved.status, 200, JSON.stringify(solved.body));
    assert.equal(solved.body.schedule[0].stops.length, 4, "no return in the timetable");
    assert.equal(await returnRows(), 0);
    const times = await page.locator("#tour-list li .time").allTextContents();
    assert.equal(times.length, 4, "every stop, the last one included, has its arrival");
    assert.ok(times.every((t) => /^\d\d:\d\d/.test(t)), times.join());

    // A click on the map beside the stops: the tour steps aside and offers to take the new stop.
    await page.waitForFunction(() => !window.circuva.views.map.map._animatingZoom);
    const box = await page.locator("#map").boundingBox();
    const spot = await page.evaluate(() => window.circuva.views.map.map.latLngToContainerPoint([43.7347, 7.4222]));
    await page.mouse.click(box.x + spot.x, box.y + spot.y);
    await page.waitForSelector("#insert-offer:not([hidden])");
    const evaluated = await posting("/evaluate_route", () => page.click("#insert-button"));
    assert.equal(evaluated.status, 200, JSON.stringify(evaluated.body));
    const points = await page.evaluate(() => JSON.parse(localStorage.getItem("circuva.state.v1")).points.map.map((p) => [p.lat, p.lon]));
    const order = evaluated.sent.order;
    assert.equal(evaluated.sent.return_to_start, false);
    assert.equal(order.length, 5);
    // The new stop sits where the straight-line path grows least, as trying every place finds.
    const without = order.filter((i) => i !== 4);
    const pathLength = (o) => o.slice(1).reduce((sum, i, k) => sum + greatCircle(points[o[k]], points[i]), 0);
    const best = Math.min(...Array.from({ length: 5 }, (_, k) => pathLength([...without.slice(0, k), 4, ...without.slice(k)])));
    assert.ok(Math.abs(pathLength(order) - best) < 1e-9, `placed at ${order.indexOf(4)}`);
    await page.waitForSelector("#reoptimise-button:not([hidden])");
    assert.equal(await text("#result-total"), `${evaluated.body.total_distance.toFixed(2)} km`, "the road total, not the straight one");
    assert.deepEqual(await listed(), order);
    assert.equal(await page.locator("#tour-list li .time").count(), 5, "the timetable covers the new stop");
  });

  test("no script error on the way", () => {
    assert.deepEqual(pageErrors, []);
  });
});
