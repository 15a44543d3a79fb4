// The Windows planner as a person gets it, driven from the Linux Chromium: tests/windows/e2e.sh
// unpacks the zip into a Wine user's profile, starts circuva.exe there and runs this against it.
// The page places points on the plane and solves them with the default (refined) method and
// LKH-3, shares them between vehicles, saves a setting, stops two long solves with Stop and
// quits the planner during a solve; each answer is checked against the points the page sent.
//
// Environment (set by e2e.sh): CIRCUVA_URL the planner's address; CIRCUVA_STATE_DIR the Linux
// path of %LOCALAPPDATA%\Veranto\Circuva inside the Wine prefix; CIRCUVA_APP_ROOT the Windows path
// of the unpacked folder; CIRCUVA_WORK a scratch folder (browser profile, screenshots).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { openPage } from "../browser/support.mjs";

const URL_ = process.env.CIRCUVA_URL;
const STATE_DIR = process.env.CIRCUVA_STATE_DIR;
const APP_ROOT = process.env.CIRCUVA_APP_ROOT;
const WORK = process.env.CIRCUVA_WORK;
for (const [name, value] of Object.entries({ CIRCUVA_URL: URL_, CIRCUVA_STATE_DIR: STATE_DIR, CIRCUVA_APP_ROOT: APP_ROOT, CIRCUVA_WORK: WORK })) {
  if (!value) throw new Error(`${name} is not set: run tests/windows/e2e.sh`);
}
const LKH = "LKH-3.0.10";
const REFINED = "Veranto Refined";
// A time limit far beyond the test, saved as the refined method's setting.
const LONG_SECONDS = 600;
// The page lists at most this many stops of a tour (and the way back).
const LISTED_STOPS = 2000;

// n points spread over a square, the same ones every time.
function pointsCsv(n) {
  let seed = 7;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const lines = ["x,y"];
  for (let i = 0; i < n; i++) lines.push(`${(random() * 10000).toFixed(2)},${(random() * 10000).toFixed(2)}`);
  return lines.join("\n");
}

const key = (p) => `${Number(p.x)},${Number(p.y)}`;
const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const closedLength = (stops) => stops.reduce((sum, p, i) => sum + dist(p, stops[(i + 1) % stops.length]), 0);
const near = (a, b) => Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b));

// A closed air tour through every posted point once, whose total is its length.
function checkTour(posted, body) {
  assert.equal(body.status, "success", JSON.stringify(body).slice(0, 300));
  const unique = [...new Set(posted.map(key))];
  const route = body.route;
  assert.equal(route.length, unique.length + 1, "the tour lists every point once and returns to the first");
  assert.equal(key(route[0]), key(route.at(-1)), "the tour comes back to its first point");
  const visited = route.slice(0, -1).map(key);
  assert.deepEqual([...visited].sort(), [...unique].sort(), "the tour visits exactly the posted points");
  assert.ok(body.total_distance > 0, `total ${body.total_distance}`);
  const length = closedLength(route.slice(0, -1));
  assert.ok(near(body.total_distance, length), `total ${body.total_distance}, the tour's length ${length}`);
}

// Vehicles' closed tours from the depot, together through every other point once.
function checkVehicles(posted, body, vehicles, depot) {
  assert.equal(body.status, "success", JSON.stringify(body).slice(0, 300));
  assert.equal(body.routes.length, vehicles);
  const served = [];
  let sum = 0;
  for (const vehicle of body.routes) {
    assert.equal(vehicle.stop_indices[0], depot, `vehicle ${vehicle.vehicle_id} leaves the depot`);
    assert.ok(vehicle.stop_indices.length >= 2, `vehicle ${vehicle.vehicle_id} serves a stop`);
    vehicle.stop_indices.forEach((index, k) => assert.equal(key(vehicle.stops[k]), key(posted[index])));
    served.push(...vehicle.stop_indices.slice(1));
    const length = closedLength(vehicle.stops);
    assert.ok(near(vehicle.total_cost, length), `vehicle ${vehicle.vehicle_id}: ${vehicle.total_cost} vs ${length}`);
    sum += length;
  }
  const others = posted.map((_, i) => i).filter((i) => i !== depot);
  assert.deepEqual([...served].sort((a, b) => a - b), others, "every stop but the depot is served once");
  assert.ok(body.total_distance > 0 && near(body.total_distance, sum), `total ${body.total_distance}, tours ${sum}`);
}

const workDirs = () => (fs.existsSync(path.join(STATE_DIR, "lkh")) ? fs.readdirSync(path.join(STATE_DIR, "lkh")) : [])
  .filter((name) => /^work_[0-9a-f]{8}$/.test(name));

describe("the Windows planner under Wine, from the Linux Chromium", { timeout: 600_000 }, () => {
  let context;
  let page;
  const pageErrors = [];
  const foreign = [];
  const shot = (name) => page.screenshot({ path: path.join(WORK, `${name}.png`) });

  before(async () => {
    ({ context, page } = await openPage(path.join(WORK, "chromium-profile"), { errors: pageErrors, foreign, viewport: { width: 1280, height: 900 } }));
    // An import asks before it replaces the points on the plane: yes.
    page.on("dialog", (dialog) => dialog.accept());
  });

  after(async () => {
    if (context) await context.close();
  });

  async function clickPlane(x, y) {
    const box = await page.locator("#plane").boundingBox();
    await page.mouse.click(box.x + x, box.y + y);
  }

  // Solve as the page does; the posted request and the JSON answer the page received.
  async function solve(timeout = 120_000) {
    const answer = page.waitForResponse((res) => new URL(res.url()).pathname === "/calculate_route", { timeout });
    await page.click("#solve-button");
    const res = await answer;
    const body = await res.json();
    assert.equal(res.status(), 200, JSON.stringify(body).slice(0, 300));
    await page.waitForFunction(() => !document.getElementById("solve-button").disabled, null, { timeout: 30_000 });
    return { request: res.request().postDataJSON(), body };
  }

  // What the page shows for the answer: its total, method and listed stops.
  async function checkShown(body, method, stops) {
    await page.waitForSelector("#result-body:not([hidden])");
    const total = Number((await page.locator("#result-total").textContent()).replace(/,/g, ""));
    assert.ok(Math.abs(total - body.total_distance) <= 0.006, `shown ${total}, answered ${body.total_distance}`);
    assert.equal(await page.locator("#result-method").textContent(), method);
    assert.equal(await page.locator("#tour-list li").count(), stops);
  }

  test("the page loads from the unpacked folder in the user's profile", async () => {
    await page.goto(URL_ + "/");
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.workspace === "plane");
    await page.waitForFunction(() => document.getElementById("refined-form").childElementCount > 0);
    const info = await (await fetch(URL_ + "/__debug/ui")).json();
    assert.equal(info.app_root, APP_ROOT, "the planner serves its page from where it was unpacked");
    assert.equal(info.template_folder, `${APP_ROOT}\\templates`);
    assert.equal(await page.inputValue("#method"), REFINED, "the default method");
    for (const file of ["/static/vendor/leaflet/leaflet.js", "/static/vendor/papaparse/papaparse.min.js"]) {
      assert.equal((await fetch(URL_ + file)).status, 200, file);
    }
  });

  // Corners, sides and a middle point of the plane's first view.
  const PLACED = [[120, 90], [520, 110], [560, 380], [140, 400], [330, 60], [600, 240], [90, 250], [340, 240]];
  let refinedTotal;

  test("air TSP of points placed on the plane with the default (refined) method", async () => {
    for (const [x, y] of PLACED) await clickPlane(x, y);
    await page.waitForFunction((n) => document.getElementById("point-count").textContent === String(n), PLACED.length);
    const { request, body } = await solve();
    assert.equal(request.method, REFINED);
    assert.equal(request.points.length, PLACED.length);
    checkTour(request.points, body);
    await checkShown(body, REFINED, PLACED.length + 1);
    refinedTotal = body.total_distance;
    await shot("tsp-refined");
  });

  test("air TSP of the same points with LKH-3.0.10", async () => {
    await page.selectOption("#method", LKH);
    const { request, body } = await solve();
    assert.equal(request.method, LKH);
    checkTour(request.points, body);
    await checkShown(body, LKH, PLACED.length + 1);
    // Up to 12 points the refined answer is the optimum: no tour is shorter.
    assert.ok(body.total_distance >= refinedTotal - 1e-6, `LKH ${body.total_distance} < refined optimum ${refinedTotal}`);
    await shot("tsp-lkh");
  });

  test("mTSP: the refined methods refuse it, LKH-3 shares the points between 2 and 3 vehicles", async () => {
    await page.selectOption("#method", REFINED);
    assert.equal(await page.locator('input[name="problemType"][value="mtsp"]').isDisabled(), true, "mTSP is LKH-3's alone on the page");
    const refused = await fetch(URL_ + "/calculate_route", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ method: REFINED, problem_type: "mtsp", vehicles: 2, points: PLACED.map(([x, y]) => ({ x, y })) }),
    });
    assert.equal(refused.status, 400);
    assert.equal((await refused.json()).message, "Multi-vehicle mTSP is supported only by LKH-3.0.10.");

    await page.selectOption("#method", LKH);
    await page.check('input[name="problemType"][value="mtsp"]');
    for (const [vehicles, objective] of [[2, "MINSUM"], [3, "MINMAX"]]) {
      await page.fill('input[name="vehicles"]', String(vehicles));
      await page.press('input[name="vehicles"]', "Tab");
      await page.selectOption('select[name="mtspObjective"]', objective);
      const { request, body } = await solve();
      assert.equal(request.problem_type, "mtsp");
      assert.equal(Number(request.vehicles), vehicles);
      checkVehicles(request.points, body, vehicles, Number(request.depot_index ?? 1) - 1);
      assert.equal(await page.locator("#vehicle-table tbody tr").count(), vehicles);
      assert.equal(await page.locator("#tour-list li.vehicle").count(), vehicles);
      await shot(`mtsp-${vehicles}`);
    }
    await page.check('input[name="problemType"][value="tsp"]');
  });

  test("a refined setting saved on the page lands in the user's LOCALAPPDATA", async () => {
    await page.selectOption("#method", REFINED);
    await page.locator("#refined-details").evaluate((details) => { details.open = true; });
    await page.fill('input[name="veranto_refined.runtime.max_seconds"]', String(LONG_SECONDS));
    const saved = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/refined/settings" && r.request().method() === "POST");
    await page.click("#refined-save");
    assert.equal((await saved).status(), 200);
    await page.waitForFunction(() => document.getElementById("refined-status").textContent === "Saved.");
    const file = path.join(STATE_DIR, "settings_methods.json");
    assert.ok(fs.existsSync(file), `no settings file at ${file}`);
    assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).veranto_refined.runtime.max_seconds, LONG_SECONDS);
  });

  // A long solve on the page, stopped with Stop: the best tour so far is the answer.
  for (const [method, n] of [[LKH, 4000], [REFINED, 10000]]) {
    test(`${method}: a long solve of ${n} points is stopped with Stop and answers its best tour`, async () => {
      await page.selectOption("#method", method);
      if (method === LKH) {
        await page.locator("#lkh-details").evaluate((details) => { details.open = true; });
        for (const [name, value] of [["runs", 20], ["maxTrials", 1000000]]) {
          await page.fill(`input[name="lkh.${name}"]`, String(value));
          await page.press(`input[name="lkh.${name}"]`, "Tab");
        }
      }
      await page.setInputFiles("#import-file", { name: "many.csv", mimeType: "text/csv", buffer: Buffer.from(pointsCsv(n)) });
      await page.waitForFunction((count) => document.getElementById("point-count").textContent === String(count), n, { timeout: 30_000 });

      const answer = page.waitForResponse((res) => new URL(res.url()).pathname === "/calculate_route", { timeout: 120_000 });
      const started = Date.now();
      await page.click("#solve-button");
      await page.waitForSelector("#solve-progress:not([hidden])");
      await page.waitForFunction(() => document.getElementById("progress-best").textContent !== "–", null, { timeout: 90_000 });
      if (method === LKH) {
        const dirs = workDirs();
        assert.equal(dirs.length, 1, `one LKH work folder under ${STATE_DIR}\\lkh while it runs: ${dirs}`);
      }
      const stopped = page.waitForRequest((req) => /^\/api\/solve\/[\w-]+\/stop$/.test(new URL(req.url()).pathname));
      await page.click("#stop-button");
      await stopped;
      const res = await answer;
      const body = await res.json();
      const request = res.request().postDataJSON();
      assert.equal(res.status(), 200, JSON.stringify(body).slice(0, 300));
      assert.match(request.request_id ?? "", /^[\w-]{8,64}$/, "the page watches its solve");
      assert.equal(body.stopped_early, true);
      checkTour(request.points, body);
      const seconds = (Date.now() - started) / 1000;
      assert.ok(seconds < 100, `answered ${seconds.toFixed(1)} s after Solve`);
      await page.waitForSelector("#result-stopped:not([hidden])");
      assert.match(await page.locator("#solve-timer").textContent(), /^Stopped in \d+\.\d\d s$/);
      await checkShown(body, method, Math.min(n, LISTED_STOPS) + 1);
      await shot(`stopped-${method.replace(/\W+/g, "-")}`);
      if (method === LKH) {
        // The run's work folder goes with its run.
        for (let k = 0; k < 50 && workDirs().length > 0; k++) await sleep(100);
        assert.deepEqual(workDirs(), [], "the LKH work folder is removed after the stopped run");
      }
    });
  }

  test("no request left for another host (map tiles aside), and no script error", () => {
    assert.deepEqual(foreign, []);
    assert.deepEqual(pageErrors, []);
  });

  test("Quit during a running LKH-3 solve stops the planner and the page says so", async () => {
    // The 10,000 points of the last solve, many runs of LKH-3: it still runs when Quit is pressed.
    await page.selectOption("#method", LKH);
    await page.click("#solve-button");
    await page.waitForFunction(() => document.getElementById("progress-best").textContent !== "–", null, { timeout: 90_000 });
    assert.equal(workDirs().length, 1, "LKH-3 runs");
    const shutdown = page.waitForRequest((req) => new URL(req.url()).pathname === "/shutdown");
    await page.click("#quit-button"); // the page asks first, since a solve runs: yes
    await shutdown;
    await page.waitForFunction(() => document.getElementById("status").textContent === "The planner has stopped. You can close this page.");
    let gone = false;
    for (let k = 0; k < 100 && !gone; k++) {
      gone = await fetch(URL_ + "/__debug/ui", { signal: AbortSignal.timeout(1000) }).then(() => false, () => true);
      if (!gone) await sleep(100);
    }
    assert.ok(gone, "the planner still answers after Quit");
  });
});
