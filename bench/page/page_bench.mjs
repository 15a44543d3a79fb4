// Browser benchmark of the planner's page in headless Chromium against the real planner:
//   1. start: from navigation to the page answering input (the "circuva:ready" mark);
//   2. plane: one redraw during pan and zoom with 10,000 points and their tour;
//   3. map: 2,000 stops imported into the list and the map; then stops selected in the list
//      and on the map, the map panned and zoomed, stops added and dragged, the list scrolled.
// Every timed result is checked (a valid tour drawn, every stop listed and placed, each
// action's effect on the page); the exit status is non-zero when a check fails or a target
// is missed.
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

// Runs in the page: where stops are drawn, what the list shows, and a clock from the next
// input event to the first frame after a check holds.
function installProbes({ radius }) {
  const view = window.circuva.views.map;
  const map = view.map;
  const wrap = document.getElementById("point-table").parentElement;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const container = (lat, lon) => map.latLngToContainerPoint([lat, lon]);
  // The colour of the stops' topmost canvas at a point of the map's element.
  const pixelAt = (x, y) => {
    const m = view.element.getBoundingClientRect();
    let found = [0, 0, 0, 0];
    for (const c of view.element.querySelectorAll(".stop-layer canvas:not([hidden])")) {
      const box = c.getBoundingClientRect();
      const px = Math.floor((x + m.left - box.left) * (c.width / box.width));
      const py = Math.floor((y + m.top - box.top) * (c.height / box.height));
      if (px < 0 || py < 0 || px >= c.width || py >= c.height) continue;
      const rgba = c.getContext("2d").getImageData(px, py, 1, 1).data;
      if (rgba[3] > 0) found = [...rgba];
    }
    return found;
  };
  const rowHeight = () => {
    const rows = wrap.querySelectorAll("tbody tr");
    return (rows[rows.length - 1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top) / (rows.length - 1);
  };
  const inside = (p, margin) => p.x >= margin.x && p.y >= margin.y && p.x <= map.getSize().x - 60 && p.y <= map.getSize().y - 60;
  const checks = {
    selectionShows(i) {
      const row = wrap.querySelector(`tbody tr[data-index="${i}"]`);
      if (row?.getAttribute("aria-selected") !== "true") return false;
      const p = view.stopPoint(i);
      const [r, , b, a] = pixelAt(p.x + radius + 2.5, p.y);
      return a > 200 && b > 150 && r < 120;
    },
    panned({ before, x, y }) {
      const shift = probe.shiftOf(before);
      return Math.abs(shift.x - x) <= 1 && Math.abs(shift.y - y) <= 1;
    },
    stopAdded({ x, y, n }) {
      return document.getElementById("point-count").textContent === String(n) && pixelAt(x, y)[3] > 200;
    },
    // A stop of its own canvas is centred on the pointer.
    stopDrawnAt({ x, y }) {
      const m = view.element.getBoundingClientRect();
      return [...view.element.querySelectorAll(".stop-mark:not([hidden])")].some((c) => {
        const box = c.getBoundingClientRect();
        return Math.hypot(box.left + box.width / 2 - m.left - x, box.top + box.height / 2 - m.top - y) < 1;
      }) && pixelAt(x, y)[3] > 200;
    },
    stopMovedTo({ i, x, y }) {
      const p = view.points[i];
      const want = map.containerPointToLatLng([x, y]);
      const near = Math.abs(p.lat - want.lat) < 1e-5 && Math.abs(p.lon - want.lng) < 1e-5;
      const drawn = view.stopPoint(i);
      return near && Math.hypot(drawn.x - x, drawn.y - y) < 1 && pixelAt(x, y)[3] > 200;
    },
    listScrolled(from) {
      if (wrap.scrollTop <= from) return false;
      const box = wrap.getBoundingClientRect();
      const middle = box.top + wrap.clientHeight / 2;
      const row = document.elementFromPoint(box.left + box.width / 2, middle)?.closest("tr");
      const head = wrap.querySelector("thead").getBoundingClientRect().height;
      const expected = Math.floor((wrap.scrollTop + wrap.clientHeight / 2 - head) / rowHeight());
      return row !== null && Math.abs(Number(row.dataset.index) - expected) <= 1;
    },
  };
  const probe = {
    t0: null,
    arm() { probe.t0 = null; },
    async until(effect, arg) {
      const deadline = performance.now() + 10_000;
      while (probe.t0 === null || !checks[effect](arg)) {
        if (performance.now() > deadline) return null;
        await frame();
      }
      await frame();
      return performance.now() - probe.t0;
    },
    // The gaps between frames from the start of the zoom until the stops are drawn for it.
    async zoomFrames(from) {
      const deadline = performance.now() + 10_000;
      let started = null;
      map.once("zoomstart", () => { started = performance.now(); });
      while (started === null) {
        if (performance.now() > deadline) return null;
        await frame();
      }
      const gaps = [];
      let last = started;
      const layer = view.stopLayer;
      while (map.getZoom() === from || map._animatingZoom || layer._zoom !== map.getZoom()) {
        if (performance.now() > deadline) return null;
        await frame();
        gaps.push(performance.now() - last);
        last = performance.now();
      }
      await frame();
      gaps.push(performance.now() - last);
      return gaps;
    },
    centre() { return map.getCenter(); },
    shiftOf(centre) {
      const p = map.latLngToContainerPoint(centre);
      return { x: p.x - map.getSize().x / 2, y: p.y - map.getSize().y / 2 };
    },
    unplaced(stops) {
      const canvas = view.element.querySelector("canvas.stop-canvas");
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      const m = view.element.getBoundingClientRect();
      const c = canvas.getBoundingClientRect();
      const ratio = canvas.width / c.width;
      const at = (x, y) => {
        const k = 4 * (Math.floor((y + m.top - c.top) * ratio) * canvas.width + Math.floor((x + m.left - c.left) * ratio));
        return data.slice(k, k + 4);
      };
      const missing = [];
      stops.forEach(([lat, lon], i) => {
        const p = container(lat, lon);
        if (!inside(p, { x: 0, y: 0 }) || at(p.x, p.y)[3] < 200) missing.push(i + 1);
      });
      return missing;
    },
    // Every row of the list, read a part at a time as the list is scrolled through.
    async listRows() {
      const rows = [];
      for (let top = 0; ; top += wrap.clientHeight / 2) {
        wrap.scrollTop = top;
        await frame();
        for (const tr of wrap.querySelectorAll("tbody tr")) rows[Number(tr.dataset.index)] = [...tr.cells].map((td) => td.textContent);
        if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 1) break;
      }
      wrap.scrollTop = 0;
      await frame();
      return rows;
    },
    async rowCentre(i) {
      wrap.scrollTop = i * rowHeight() - wrap.clientHeight / 2;
      await frame();
      const box = wrap.querySelector(`tbody tr[data-index="${i}"]`).getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    },
    // Stops that a click on their centre reaches (none drawn above them there), away from
    // the map's edges and controls, spread over the list.
    topStops() {
      const points = view.points.map((p) => container(p.lat, p.lon));
      const selected = document.querySelector('#point-table tbody tr[aria-selected="true"]');
      const covering = new Set(selected ? [Number(selected.dataset.index)] : []);
      const top = [];
      points.forEach((p, i) => {
        if (!inside(p, { x: 60, y: 60 })) return;
        const covered = points.some((q, j) => (j > i || covering.has(j)) && j !== i && Math.hypot(p.x - q.x, p.y - q.y) <= radius + 1);
        if (!covered) top.push({ i, x: p.x, y: p.y });
      });
      const step = Math.max(1, Math.floor(top.length / 12));
      return top.filter((_, k) => k % step === 0);
    },
    // A place without stops, nearest the centre, from which a drag stays on the map.
    emptySpot() {
      const points = view.points.map((p) => container(p.lat, p.lon));
      const { x: w, y: h } = map.getSize();
      const free = (x, y) => points.every((q) => Math.hypot(x - q.x, y - q.y) > radius + 8);
      for (let r = 0; r < Math.max(w, h); r += 7) {
        for (let a = 0; a < 2 * Math.PI; a += 7 / Math.max(r, 7)) {
          const p = { x: Math.round(w / 2 + r * Math.cos(a)), y: Math.round(h / 2 + r * Math.sin(a)) };
          if (inside(p, { x: 260, y: 140 }) && free(p.x, p.y)) return p;
        }
      }
      return null;
    },
  };
  window.probe = probe;
  for (const type of ["pointerdown", "pointermove", "pointerup", "wheel"]) {
    window.addEventListener(type, (event) => { if (probe.t0 === null) probe.t0 = event.timeStamp; }, { capture: true, passive: true });
  }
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
  await page.waitForFunction((n) => document.getElementById("point-count").textContent === String(n)
    && window.circuva.views.map.stopLayer?.xs.length === n, MAP_STOPS, { timeout: 60_000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const importMs = Date.now() - t0;
  await page.evaluate(installProbes, { radius: 11 });
  await page.waitForFunction(() => !window.circuva.views.map.map._animatingZoom);
  const listed = await page.evaluate(() => window.probe.listRows());
  check(listed.length === MAP_STOPS && listed.every((row, i) => Number(row[0]) === i + 1 && Number(row[1]) === Number(stops[i][0])
    && Number(row[2]) === Number(stops[i][1]) && row[3] === stops[i][2]), "the list does not hold the imported stops in order");
  const unplaced = await page.evaluate((s) => window.probe.unplaced(s.map(([lat, lon]) => [Number(lat), Number(lon)])), stops);
  check(unplaced.length === 0, `stops not drawn at their place on the map: ${unplaced.slice(0, 5).join(", ")}`);
  console.log(`${MAP_STOPS} stops imported, listed and placed   ${String(importMs).padStart(7)} ms`);

  // Each timed action is real input; its time runs from the input event to the frame after
  // its effect shows, which the page is asked for until it holds.
  async function timed(samples, busy, input, effect, arg) {
    const b0 = await busyMs(cdp);
    await page.evaluate(() => window.probe.arm());
    await input();
    const ms = await page.evaluate(({ effect, arg }) => window.probe.until(effect, arg), { effect, arg });
    busy?.push((await busyMs(cdp)) - b0);
    if (ms === null) failures.push(`${effect}(${JSON.stringify(arg)}) did not happen`);
    else samples.push(ms);
  }
  const mapBox = await page.locator("#map").boundingBox();
  const at = (p) => [mapBox.x + p.x, mapBox.y + p.y];

  const listSelect = [];
  const listSelectBusy = [];
  for (let k = 0; k < 10; k++) {
    const i = 99 + k * 150;
    const row = await page.evaluate((i) => window.probe.rowCentre(i), i);
    await timed(listSelect, listSelectBusy, () => page.mouse.click(row.x, row.y), "selectionShows", i);
  }
  report("select a stop in the list", stats(listSelect), 100, listSelectBusy);

  const reachable = await page.evaluate(() => window.probe.topStops());
  check(reachable.length >= 10, "too few stops can be clicked on the map");
  const mapSelect = [];
  const mapSelectBusy = [];
  for (const { i, x, y } of reachable.slice(0, 10)) {
    await timed(mapSelect, mapSelectBusy, () => page.mouse.click(...at({ x, y })), "selectionShows", i);
  }
  report("select a stop on the map", stats(mapSelect), 100, mapSelectBusy);

  // A drag of the map from a place without stops, one mouse step at a time.
  const panFrames = [];
  const panBusy = [];
  const grab = await page.evaluate(() => window.probe.emptySpot());
  const before = await page.evaluate(() => window.probe.centre());
  await page.mouse.move(...at(grab));
  await page.mouse.down();
  // Each step is checked: the map's old centre has moved with the pointer.
  const PAN_STEP = { x: -10, y: -4 };
  for (let k = 1; k <= 20; k++) {
    await timed(panFrames, panBusy, () => page.mouse.move(...at({ x: grab.x + k * PAN_STEP.x, y: grab.y + k * PAN_STEP.y })),
      "panned", { before, x: k * PAN_STEP.x, y: k * PAN_STEP.y });
  }
  await page.mouse.up();
  report("map pan frame", stats(panFrames), 50, panBusy);

  // Zooming in and out by the wheel: every frame until the stops are drawn for the new zoom.
  const zoomFrames = [];
  for (let k = 0; k < 6; k++) {
    const spot = await page.evaluate(() => window.probe.emptySpot());
    const zoom = await page.evaluate(() => window.circuva.views.map.map.getZoom());
    await page.mouse.move(...at(spot));
    await page.evaluate(() => window.probe.arm());
    await page.mouse.wheel(0, k % 2 === 0 ? -100 : 100);
    const frames = await page.evaluate((z) => window.probe.zoomFrames(z), zoom);
    if (frames === null) failures.push(`the wheel did not zoom the map from ${zoom}`);
    else zoomFrames.push(...frames);
  }
  report("map zoom frame", stats(zoomFrames), 50);

  const add = [];
  const addBusy = [];
  for (let k = 0; k < 6; k++) {
    const spot = await page.evaluate(() => window.probe.emptySpot());
    await timed(add, addBusy, () => page.mouse.click(...at(spot)), "stopAdded", { ...spot, n: MAP_STOPS + k + 1 });
  }
  report("add a stop on the map", stats(add), 100, addBusy);

  // A stop dragged in steps; then its row holds the place it was dropped at.
  const dragFrames = [];
  const drop = [];
  for (const { i, x, y } of (await page.evaluate(() => window.probe.topStops())).slice(0, 4)) {
    const target = { x: x + 60, y: y + 30 };
    await page.mouse.move(...at({ x, y }));
    await page.mouse.down();
    for (let k = 1; k <= 10; k++) {
      await timed(dragFrames, null, () => page.mouse.move(...at({ x: x + k * 6, y: y + k * 3 })), "stopDrawnAt", { x: x + k * 6, y: y + k * 3 });
    }
    await timed(drop, null, () => page.mouse.up(), "stopMovedTo", { i, ...target });
  }
  report("drag a stop, frame", stats(dragFrames), 50);
  report("drop a stop", stats(drop), 100);

  // The list scrolled by a wheel over it, a screen at a time; every row in view is right.
  const scroll = [];
  const listBox = await page.locator("#point-table").evaluate((t) => t.parentElement.getBoundingClientRect().toJSON());
  await page.evaluate(() => { document.getElementById("point-table").parentElement.scrollTop = 0; });
  await page.mouse.move(listBox.x + listBox.width / 2, listBox.y + listBox.height / 2);
  for (let k = 0; k < 20; k++) {
    const from = await page.evaluate(() => document.getElementById("point-table").parentElement.scrollTop);
    await timed(scroll, null, () => page.mouse.wheel(0, 400), "listScrolled", from);
  }
  report("scroll the list, frame", stats(scroll), 50);

  // After the stops added and moved, the list still mirrors the map's stops, row for row.
  const mirrored = await page.evaluate(async () => {
    const rows = await window.probe.listRows();
    const stops = window.circuva.views.map.points;
    return rows.length === stops.length && stops.every((p, i) => rows[i]?.[0] === String(i + 1)
      && rows[i][1] === String(p.lat) && rows[i][2] === String(p.lon) && rows[i][3] === (p.label ?? ""));
  });
  check(mirrored, "after the edits, the list does not mirror the map's stops");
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
