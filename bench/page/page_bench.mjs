// Browser benchmark of the planner's page in headless Chromium against the real planner:
//   1. start: from navigation to the page answering input (the "circuva:ready" mark);
//   2. plane: one redraw during pan and zoom with 10,000 points and their tour;
//   3. map: 2,000 stops imported into the list and the map, then a row selected and the
//      map panned.
// Every timed result is checked (a valid tour drawn, every stop listed and placed); the
// exit status is non-zero when a check fails or a target is missed.
//
// Run: node bench/page/page_bench.mjs [path/to/circuva]   (default build/circuva)

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Planner, freePort, launchBrowser } from "../../tests/browser/support.mjs";

const PLANE_POINTS = 10_000;
const MAP_STOPS = 2_000;
const FRAME_MS = 16;
const READY_MS = 1000;
const LOADS = 5;
const REDRAWS = 60;

const executable = path.resolve(process.argv[2] ?? "build/circuva");
const failures = [];

function seeded(seed) {
  let s = seed;
  return () => ((s = (s * 16807) % 2147483647) / 2147483647);
}

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

// On a loaded machine wall times mostly show the wait for a core; the page's main-thread
// busy time (Chromium's TaskDuration) shows the work the page itself did.
function report(name, s, target, busy = null) {
  const ok = s.median <= target;
  const work = busy ? `   busy ${stats(busy).median.toFixed(1).padStart(6)} ms` : "";
  console.log(`${name.padEnd(34)} median ${s.median.toFixed(1).padStart(7)} ms   p95 ${s.p95.toFixed(1).padStart(7)} ms   max ${s.max.toFixed(1).padStart(7)} ms${work}   target ${target} ms  ${ok ? "ok" : "MISSED"}`);
  if (!ok) failures.push(`${name}: median ${s.median.toFixed(1)} ms above ${target} ms`);
}

async function busyMs(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return 1000 * metrics.find((m) => m.name === "TaskDuration").value;
}

function check(condition, message) {
  if (!condition) failures.push(message);
}

// A tour through the points along a serpentine of grid strips: a valid permutation that
// looks like a real tour on the canvas, without solving 10,000 points first.
function stripTour(points, strips = 60) {
  const order = points.map((p, i) => i);
  const strip = (p) => Math.min(strips - 1, Math.floor((p.y / 1000) * strips));
  order.sort((a, b) => {
    const sa = strip(points[a]);
    const sb = strip(points[b]);
    if (sa !== sb) return sa - sb;
    return sa % 2 === 0 ? points[a].x - points[b].x : points[b].x - points[a].x;
  });
  return order;
}

function isPermutation(order, n) {
  const seen = new Uint8Array(n);
  for (const i of order) {
    if (!Number.isInteger(i) || i < 0 || i >= n || seen[i]) return false;
    seen[i] = 1;
  }
  return order.length === n;
}

const tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-page-bench-"));
const planner = new Planner(executable, await freePort(), tempDir, { graceSeconds: 60 });
let context;
try {
  await planner.waitUntilServing(15_000);
  context = await launchBrowser(path.join(tempDir, "profile"));
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
  const page = context.pages()[0] ?? (await context.newPage());
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  console.log(`Page benchmark: Chromium headless, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}\n`);

  // 1. Start.
  const ready = [];
  const readyBusy = [];
  for (let k = 0; k < LOADS; k++) {
    await page.goto("about:blank");
    const b0 = await busyMs(cdp);
    await page.goto(planner.url + "/");
    const ms = await page.evaluate(async () => {
      while (performance.getEntriesByName("circuva:ready").length === 0) await new Promise((r) => setTimeout(r, 5));
      return performance.getEntriesByName("circuva:ready")[0].startTime;
    });
    readyBusy.push((await busyMs(cdp)) - b0);
    check(await page.locator("#solve-button").isEnabled(), "the page is not usable: Solve is disabled");
    ready.push(ms);
  }
  report("page usable after navigation", stats(ready), READY_MS, readyBusy);

  // 2. The plane with 10,000 points and their tour, on a canvas the size of the workspace.
  const random = seeded(7);
  const points = Array.from({ length: PLANE_POINTS }, () => ({ x: random() * 1600, y: random() * 1000, z: 0 }));
  const tour = stripTour(points);
  check(isPermutation(tour, PLANE_POINTS), "the benchmark tour is not a permutation of the points");
  const plane = await page.evaluate(async ({ points, tour, redraws }) => {
    const { PlaneView } = await import("/static/js/plane.js");
    const box = document.getElementById("workspace").getBoundingClientRect();
    const canvas = document.createElement("canvas");
    canvas.style.cssText = `position:fixed;left:0;top:0;width:${box.width}px;height:${box.height}px`;
    document.body.append(canvas);
    const none = () => {};
    const view = new PlaneView(canvas, { onAdd: none, onSelect: none, onDelete: none, onPick: none });
    view.setData({ points, tours: [{ vehicle: 1, indices: tour }] });
    view.fit();
    view.draw();
    const ctx = canvas.getContext("2d");
    // Reading one pixel back makes the canvas finish drawing, so the time counts the
    // rasterising and not only the recording of the drawing calls.
    const time = (step) => {
      const samples = [];
      for (let k = 0; k < redraws; k++) {
        const t0 = performance.now();
        step(k);
        view.draw();
        ctx.getImageData(0, 0, 1, 1);
        samples.push(performance.now() - t0);
      }
      return samples;
    };
    const pan = time((k) => view.pan(k % 2 ? 7 : -5, 3));
    const zoom = time((k) => view.zoomAt(k < redraws / 2 ? 1.05 : 1 / 1.05, box.width / 2, box.height / 2));
    // What was drawn: pixels in the tour colour and the point colour.
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let inked = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] < 200 || data[i + 1] < 200) inked += 1;
    return { pan, zoom, inked, pixels: data.length / 4, size: [Math.round(box.width), Math.round(box.height)] };
  }, { points, tour, redraws: REDRAWS });
  console.log(`plane canvas ${plane.size[0]} x ${plane.size[1]} px, ${PLANE_POINTS} points, tour of ${tour.length}`);
  report("plane redraw while panning", stats(plane.pan), FRAME_MS);
  report("plane redraw while zooming", stats(plane.zoom), FRAME_MS);
  check(plane.inked > plane.pixels * 0.05, `the plane drew too little (${plane.inked} of ${plane.pixels} pixels)`);

  // 3. 2,000 stops on the map and in the list.
  await page.goto(planner.url + "/");
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.click("#tab-map");
  await page.waitForSelector("#map.leaflet-container");
  const stopRandom = seeded(11);
  const stops = Array.from({ length: MAP_STOPS }, (_, i) => [
    (48.1 + stopRandom() * 0.08).toFixed(6), (11.5 + stopRandom() * 0.12).toFixed(6), `Stop ${i + 1}`,
  ]);
  const csv = ["lat,lon,name", ...stops.map((s) => s.join(","))].join("\n");
  const t0 = Date.now();
  await page.setInputFiles("#import-file", { name: "stops.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
  await page.waitForFunction((n) => document.querySelectorAll("#point-table tbody tr").length === n
    && document.querySelectorAll("#map .stop-marker").length === n, MAP_STOPS, { timeout: 60_000 });
  const importMs = Date.now() - t0;
  const listed = await page.locator("#point-table tbody tr").evaluateAll((rows) => rows.map((r) => [r.cells[1].textContent, r.cells[2].textContent, r.cells[3].textContent]));
  check(listed.length === MAP_STOPS && listed.every((row, i) => Number(row[0]) === Number(stops[i][0]) && Number(row[1]) === Number(stops[i][1]) && row[2] === stops[i][2]),
    "the list does not hold the imported stops in order");
  console.log(`${MAP_STOPS} stops imported, listed and placed   ${String(importMs).padStart(7)} ms`);

  const select = [];
  const selectBusy = [];
  for (let k = 0; k < 10; k++) {
    const row = 100 + k * 150;
    await page.locator(`#point-table tbody tr:nth-child(${row})`).scrollIntoViewIfNeeded();
    const b0 = await busyMs(cdp);
    const s0 = Date.now();
    await page.click(`#point-table tbody tr:nth-child(${row})`);
    await page.waitForSelector(`#point-table tbody tr:nth-child(${row})[aria-selected="true"]`);
    select.push(Date.now() - s0);
    selectBusy.push((await busyMs(cdp)) - b0);
  }
  report("select a stop among 2,000", stats(select), 100, selectBusy);

  // A drag across the map, one mouse step at a time, each until two frames have passed.
  const box = await page.locator("#map").boundingBox();
  const panFrames = [];
  const panBusy = [];
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  for (let k = 1; k <= 20; k++) {
    const b0 = await busyMs(cdp);
    const s0 = Date.now();
    await page.mouse.move(box.x + box.width / 2 - k * 10, box.y + box.height / 2 - k * 4);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    panFrames.push(Date.now() - s0);
    panBusy.push((await busyMs(cdp)) - b0);
  }
  await page.mouse.up();
  report("map pan frame with 2,000 stops", stats(panFrames), 50, panBusy);
} catch (error) {
  failures.push(`benchmark failed: ${error.stack ?? error}`);
} finally {
  if (context) await context.close();
  await planner.stop();
  fs.rmSync(tempDir, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.log(`\nFAILED:\n  ${failures.join("\n  ")}`);
  process.exit(1);
}
console.log("\nAll results checked; every target met.");
