// Opening time of a large map page in Chromium (target: under 2 s for 2,000 stops with
// road geometry), each page checked.
//
// Starts the real planner (CIRCUVA_EXECUTABLE, default build/circuva) on a free loopback
// port, posts a closed tour of 2,000 stops with its road geometry (2,000 legs of 40
// positions) to /show_map, and opens the answer in headless Chromium as a saved page
// served over loopback, map tiles answered locally. Measured per repetition: the answer's wall time as the client sees it, and
// the time from Chromium's navigation to the page until every marker and every leg is in
// the document. Each page must show 2,000 markers and 2,000 leg paths of one line and
// raise no script error; the exit status is 1 otherwise.
//
// Run: node bench/map_page_browser.mjs [repetitions]   (after scripts/setup.sh and a build)

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { chromium } from "playwright-core";

import { BLANK_TILE, CHROMIUM, CHROMIUM_ARGS, startPlanner } from "../tests/browser/support.mjs";

const STOPS = 2000;
const POSITIONS_PER_LEG = 40;
const repetitions = Math.max(1, Number(process.argv[2]) || 5);
const executable = path.resolve(process.env.CIRCUVA_EXECUTABLE || "build/circuva");

// A small deterministic generator, so every run draws the same city.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

function mapRequest() {
  const random = generator(7);
  const stops = Array.from({ length: STOPS }, () => ({ lat: 48.05 + 0.2 * random(), lon: 11.35 + 0.4 * random() }));
  const features = stops.map((from, i) => {
    const to = stops[(i + 1) % STOPS];
    const coordinates = Array.from({ length: POSITIONS_PER_LEG }, (_, k) => {
      const t = k / (POSITIONS_PER_LEG - 1);
      const w = k === 0 || k === POSITIONS_PER_LEG - 1 ? 0 : (random() - 0.5) * 0.001;
      return [from.lon + t * (to.lon - from.lon) + w, from.lat + t * (to.lat - from.lat) + w];
    });
    return {
      type: "Feature",
      properties: {
        start_point: `Point ${i + 1}`,
        end_point: i + 1 === STOPS ? "Start Point 1" : `Point ${i + 2}`,
        distance_km: 1.234,
        duration_sec: 95,
        road_names: ["Leopoldstrasse"],
      },
      geometry: { type: "LineString", coordinates },
    };
  });
  return {
    route: [...stops, stops[0]],
    points: stops,
    route_geometry: { type: "FeatureCollection", features, properties: { total_distance_km: 2468 } },
  };
}

// CPU time (user + system, ms) used so far by this process's descendants still running:
// Chromium's processes. On a loaded machine it shows what the opening costs by itself.
function descendantCpuMs() {
  const clockTicks = 100;
  const parents = new Map();
  const cpu = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      cpu.set(Number(entry), (Number(fields[11]) + Number(fields[12])) * (1000 / clockTicks));
    } catch {
      // the process ended meanwhile
    }
  }
  let total = 0;
  for (const [pid, ms] of cpu) {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) {
      if (p === process.pid) {
        total += ms;
        break;
      }
    }
  }
  return total;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-map-bench-"));
  let planner;
  let browser;
  let pageServer;
  let failures = 0;
  try {
    planner = await startPlanner(executable, dir);
    const url = planner.url;
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    // The answer is opened as a saved page served over loopback, so that Chromium loads it
    // the way it loads any document (Playwright's own request handling would add its cost).
    let pageHtml = "";
    pageServer = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(pageHtml);
    });
    await new Promise((resolve) => pageServer.listen(0, "127.0.0.1", resolve));
    const pageUrl = `http://127.0.0.1:${pageServer.address().port}/map.html`;
    const body = JSON.stringify(mapRequest());
    const answers = [];
    const opens = [];
    const cpus = [];
    for (let i = 0; i < repetitions; i++) {
      const started = performance.now();
      const res = await fetch(url + "/show_map", { method: "POST", headers: { "Content-Type": "application/json" }, body });
      const html = await res.text();
      answers.push(performance.now() - started);
      if (res.status !== 200) throw new Error(`/show_map answered ${res.status}: ${html.slice(0, 200)}`);

      const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
      const errors = [];
      page.on("pageerror", (error) => errors.push(error.message));
      // Tiles are answered here; everything else must come from loopback.
      await page.route("**/*", (route) => {
        const target = new URL(route.request().url());
        if (target.hostname === "tile.openstreetmap.org") {
          return route.fulfill({ body: BLANK_TILE, contentType: "image/png" });
        }
        return target.hostname === "127.0.0.1" ? route.continue() : route.abort();
      });
      pageHtml = html;
      const cpuBefore = descendantCpuMs();
      const opening = performance.now();
      await page.goto(pageUrl, { waitUntil: "commit" });
      await page.waitForFunction(
        (n) => document.querySelectorAll(".leaflet-marker-icon").length === n &&
          document.querySelectorAll("path.circuva-line-0").length === n,
        STOPS, { timeout: 30_000, polling: 20 });
      opens.push(performance.now() - opening);
      cpus.push(descendantCpuMs() - cpuBefore);
      const lines = await page.evaluate(() => document.querySelectorAll("path.circuva-line").length);
      if (errors.length > 0 || lines !== STOPS) {
        failures++;
        console.log(`page ${i + 1} FAILED: ${lines} leg paths, errors: ${errors.join("; ")}`);
      }
      await page.close();
    }
    console.log(`map page, ${STOPS} stops, ${STOPS * POSITIONS_PER_LEG} road positions: ` +
      `answer median ${median(answers).toFixed(0)} ms (HTTP included), opening median ${median(opens).toFixed(0)} ms ` +
      `(Chromium CPU ${median(cpus).toFixed(0)} ms), ` +
      `worst ${Math.max(...opens).toFixed(0)} ms (target < 2000 ms: ${median(opens) < 2000 ? "met" : "MISSED"})`);
  } finally {
    if (browser) await browser.close();
    if (planner) await planner.stop();
    if (pageServer) pageServer.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exitCode = failures > 0 ? 1 : 0;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
