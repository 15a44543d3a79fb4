// A newcomer's walk through the planner in headless Chromium, against the real planner and its
// real solvers: narrow and wide windows, imports from either workspace, typed points, options
// that do not apply, counts, replacing points, failures in words, and messages that belong to
// one workspace. The OSRM address leads nowhere, so road solves fail as they do offline; the
// address service is a stand-in that knows one address and fails for another.
//
// Run: CIRCUVA_EXECUTABLE=build/circuva node --test tests/browser/walkthrough.test.mjs
// Screenshots of the main states at each width go to CIRCUVA_ARTIFACTS (default: a temporary folder).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { Planner, accessibilityViolations, freePort, openPage } from "./support.mjs";

const executable = path.resolve(process.env.CIRCUVA_EXECUTABLE ?? "build/circuva");

// Nominatim's search: one known address, one that makes the service fail, none else.
function startNominatim() {
  const server = http.createServer((req, res) => {
    const query = new URL(req.url, "http://localhost").searchParams.get("q") ?? "";
    if (query === "Boom Street 1") {
      res.writeHead(500, { "Content-Type": "text/plain" });
      res.end("boom");
      return;
    }
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify(query === "Post office" ? [{ lat: "48.1", lon: "11.5", display_name: query }] : []));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, close: () => server.close(),
  })));
}

const SQUARE = [[0, 0], [100, 0], [100, 100], [0, 100]];

describe("a newcomer's walk through the planner", { timeout: 300_000 }, () => {
  let tempDir;
  let artifacts;
  let planner;
  let nominatim;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-walk-"));
    artifacts = process.env.CIRCUVA_ARTIFACTS ?? path.join(tempDir, "artifacts");
    fs.mkdirSync(artifacts, { recursive: true });
    nominatim = await startNominatim();
    planner = new Planner(executable, await freePort(), tempDir, {
      graceSeconds: 60,
      env: { TSP_OSRM_SERVER_URL: `http://127.0.0.1:${await freePort()}`, TSP_NOMINATIM_URL: nominatim.url },
    });
    await planner.waitUntilServing(15_000);
    ({ context, page } = await openPage(path.join(tempDir, "profile"), { viewport: { width: 1440, height: 900 }, errors: pageErrors }));
  });

  after(async () => {
    try {
      if (context) await context.close();
    } finally {
      if (planner) await planner.stop();
      nominatim?.close();
      if (tempDir) fs.rmSync(tempDir, { recursive: true, force: true });
    }
  });

  // --- helpers ------------------------------------------------------------------------

  const text = (selector) => page.locator(selector).textContent();
  const visible = (selector) => page.locator(selector).isVisible();
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `walk-${name}.png`), fullPage: true });

  async function freshPage(method = "LKH-3.0.10") {
    await page.goto(planner.url + "/");
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.waitForFunction(() => document.getElementById("refined-form").childElementCount > 0);
    await page.selectOption("#method", method);
  }

  async function typePoints(points) {
    for (const [x, y] of points) {
      await page.fill('#add-point-form input[name="x"]', String(x));
      await page.fill('#add-point-form input[name="y"]', String(y));
      await page.click('#add-point-form button[type="submit"]');
    }
    await page.waitForFunction((n) => document.getElementById("point-count").textContent === String(n), points.length);
  }

  async function importFile(name, content) {
    await page.setInputFiles("#import-file", { name, mimeType: "text/plain", buffer: Buffer.from(content) });
  }

  async function solve() {
    const answer = page.waitForResponse((res) => new URL(res.url()).pathname === "/calculate_route");
    await page.click("#solve-button");
    const res = await answer;
    await page.waitForFunction(() => !document.getElementById("solve-button").disabled);
    return { status: res.status(), body: await res.json() };
  }

  async function setNumber(name, value) {
    await page.fill(`input[name="${name}"]`, String(value));
    await page.press(`input[name="${name}"]`, "Tab");
  }

  // What answers the next dialog, and the dialog's message.
  function answerDialog(accept) {
    return new Promise((resolve) => page.once("dialog", async (dialog) => {
      const message = dialog.message();
      await (accept ? dialog.accept() : dialog.dismiss());
      resolve(message);
    }));
  }


  // --- the walk -----------------------------------------------------------------------

  test("the layout fits 360, 800 and 1,440 pixels: nothing is cut off and nothing scrolls sideways", async () => {
    await freshPage();
    await typePoints(SQUARE);
    assert.equal((await solve()).status, 200);
    const parts = ["#quit-button", '.topbar a[href="/help/index.html"]', "#fit-button", "#solve-button", "#tab-map",
      "#random-button", "#result-total", "#result-e2e", "#tour-start"];
    for (const width of [360, 800, 1440]) {
      await page.setViewportSize({ width, height: 900 });
      const cut = await page.evaluate((selectors) => {
        const out = [];
        if (document.documentElement.scrollWidth > innerWidth) out.push(`page ${document.documentElement.scrollWidth} px wide`);
        for (const selector of [...selectors, ".summary > div"]) {
          for (const element of document.querySelectorAll(selector)) {
            if (!element.checkVisibility() && selector === ".summary > div") continue; // a card left out
            const box = element.getBoundingClientRect();
            if (box.width === 0 || box.left < 0 || box.right > innerWidth + 0.5) out.push(`${selector} at ${box.left}..${box.right}`);
          }
        }
        const canvas = document.getElementById("plane").getBoundingClientRect();
        if (canvas.width < 240 || canvas.height < 240) out.push(`plane only ${canvas.width} x ${canvas.height}`);
        return out;
      }, parts);
      assert.deepEqual(cut, [], `at ${width} px`);
      assert.deepEqual(await accessibilityViolations(page), [], `at ${width} px`);
      await shot(`plane-${width}`);
      await page.click("#tab-map");
      await page.waitForSelector("#map.leaflet-container");
      await shot(`map-${width}`);
      await page.click("#tab-plane");
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  test("imports work from either workspace, with no error shown", async () => {
    const geojson = JSON.stringify({
      type: "FeatureCollection",
      features: [[11.5, 48.1], [11.6, 48.2], [11.55, 48.25]].map((c) => ({ type: "Feature", geometry: { type: "Point", coordinates: c }, properties: {} })),
    });
    const cases = [
      ["GeoJSON from the plane", "plane", "stops.geojson", geojson, "map", 3],
      ["GeoJSON from the map", "map", "stops.geojson", geojson, "map", 3],
      ["TSPLIB from the map", "map", "square.tsp", "NODE_COORD_SECTION\n1 0 0\n2 10 0\n3 10 10\nEOF\n", "plane", 3],
    ];
    for (const [name, from, file, content, to, count] of cases) {
      await freshPage();
      await page.click(`#tab-${from}`);
      await importFile(file, content);
      await page.waitForFunction(([ws, n]) => document.body.dataset.workspace === ws
        && document.getElementById("point-count").textContent === String(n), [to, count]);
      // Leaflet loads once even when renders ask for the map while it loads.
      if (to === "map") await page.waitForSelector("#map.leaflet-container");
      assert.equal(await visible("#banner"), false, `${name}: ${await text("#banner-text")}`);
    }
    assert.deepEqual(pageErrors, []);
  });

  test("typed points are brought into view", async () => {
    await freshPage();
    await typePoints(SQUARE);
    const outside = await page.evaluate((square) => {
      const plane = window.circuva.views.plane;
      const box = plane.canvas.getBoundingClientRect();
      return square.filter(([x, y]) => {
        const [sx, sy] = plane.toScreen(x, y);
        return sx < 10 || sy < 10 || sx > box.width - 10 || sy > box.height - 10;
      });
    }, SQUARE);
    assert.deepEqual(outside, []);
  });

  test("options that do not apply say why, and each workspace keeps its own", async () => {
    await freshPage("Veranto Refined");
    assert.equal(await page.locator('input[name="problemType"][value="mtsp"]').isDisabled(), true);
    assert.match(await text("#problem-note"), /^Several vehicles are planned by LKH-3\.0\.10 only/);
    await page.selectOption("#method", "LKH-3.0.10");
    await page.check('input[name="problemType"][value="mtsp"]');
    assert.equal(await visible("#problem-note"), false);
    await page.selectOption("#method", "Veranto Refined");
    assert.match(await text("#problem-note"), /Your vehicle settings are kept for it\.$/);

    await page.click("#tab-map");
    assert.equal(await page.inputValue("#method"), "LKH-3.0.10");
    assert.equal(await text("#method-note"), "Road distances are solved by LKH-3.0.10. The plane keeps its own choice of solver.");
    assert.equal(await page.isChecked('input[name="problemType"][value="tsp"]'), true, "the map has its own problem");
    await page.click("#tab-plane");
    assert.equal(await page.inputValue("#method"), "Veranto Refined");
    assert.equal(await visible("#method-note"), false);
    await page.selectOption("#method", "LKH-3.0.10");
    assert.equal(await page.isChecked('input[name="problemType"][value="mtsp"]'), true, "the plane's mTSP came back with LKH-3");
  });

  test("vehicle limits no sharing can meet are refused in words, without the solver's internals", async () => {
    await freshPage();
    await page.fill("#random-count", "30");
    await page.click("#random-button");
    await page.check('input[name="problemType"][value="mtsp"]');
    await setNumber("vehicles", 3);
    const cases = [
      ["mtspMinSize", 20, "29 stops cannot be shared by 3 vehicles with at least 20 stops each."],
      ["mtspMaxSize", 3, "29 stops cannot be served by 3 vehicles with at most 3 stops each."],
    ];
    for (const [field, value, message] of cases) {
      await setNumber("mtspMinSize", "");
      await setNumber("mtspMaxSize", "");
      await setNumber(field, value);
      assert.equal((await solve()).status, 400);
      assert.equal(await text("#banner-text"), message);
    }
  });

  test("stops are counted as the limits count them, numbered per vehicle, and a removed depot is named", async () => {
    await freshPage();
    await page.fill("#random-count", "13");
    await page.click("#random-button");
    await page.check('input[name="problemType"][value="mtsp"]');
    await setNumber("vehicles", 3);
    await setNumber("mtspMaxSize", 4);
    await setNumber("mtspMinSize", 4);
    const { status, body } = await solve();
    assert.equal(status, 200, JSON.stringify(body));
    const counts = await page.locator("#vehicle-table tbody td:nth-child(2)").allTextContents();
    assert.deepEqual(counts, ["4", "4", "4"], "12 stops besides the depot, 4 each, as asked");
    const listed = await page.locator("#tour-list li").evaluateAll((lis) => lis.map((li) => [li.className, li.querySelector(".order")?.textContent ?? ""]));
    const vehicles = [];
    for (const [cls, order] of listed) {
      if (cls === "vehicle") vehicles.push([]);
      else if (order) vehicles.at(-1).push(order);
    }
    assert.deepEqual(vehicles, [1, 2, 3].map(() => ["1.", "2.", "3.", "4."]));

    await page.click('#point-table tbody tr[data-index="0"]');
    await page.keyboard.press("Delete");
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "12");
    assert.match(await text("#status"), /^Point 1 removed\. It was the depot: #1 \([^)]*\) is the depot now\.$/);
  });

  test("four-digit stop numbers keep apart from their text", async () => {
    await freshPage();
    await page.fill("#random-count", "1200");
    await page.click("#random-button");
    assert.equal((await solve()).status, 200);
    const overlaps = await page.locator("#tour-list li").evaluateAll((lis) => lis.flatMap((li) => {
      const number = li.querySelector(".order");
      if (!number || number.textContent.length < 5) return [];
      const range = document.createRange();
      range.selectNodeContents(li.lastChild);
      const gap = range.getBoundingClientRect().left - number.getBoundingClientRect().right;
      return gap >= 2 ? [] : [`${number.textContent} ${li.lastChild.textContent}: ${gap} px`];
    }));
    assert.deepEqual(overlaps, []);
    assert.equal(await page.locator("#tour-list li .order").filter({ hasText: /^1200\.$/ }).count(), 1);
  });

  test("random points and imports ask before they replace points placed by hand", async () => {
    await freshPage();
    await typePoints(SQUARE);
    let asked = answerDialog(false);
    await page.click("#random-button");
    assert.equal(await asked, "Replace your 4 points on the plane with 20 random points? Undo brings them back.");
    assert.equal(await text("#point-count"), "4", "kept when the user says no");
    asked = answerDialog(true);
    await importFile("three.csv", "1,2\n3,4\n5,6\n");
    assert.match(await asked, /^Replace your 4 points on the plane with the 3 points from three\.csv\?/);
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "3");
    // Points from a file or from Random are nobody's work: replacing them asks nothing.
    let dialogs = 0;
    const count = () => { dialogs += 1; };
    page.on("dialog", count);
    await page.click("#random-button");
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "20");
    page.off("dialog", count);
    assert.equal(dialogs, 0);
    assert.match(await page.getAttribute("#random-button", "title"), /Replace the points/);
  });

  test("messages stay with their workspace, and failures say what to do", async () => {
    await freshPage();
    await typePoints(SQUARE);
    assert.equal((await solve()).status, 200);
    const planeTimer = await text("#solve-timer");
    const planeE2e = await text("#result-e2e");
    assert.match(planeTimer, /^Solved in \d+\.\d\d s$/);
    const [server, here] = planeE2e.match(/[\d.]+(?= s)/g).map(Number);
    assert.ok(here >= server, planeE2e);

    await page.click("#tab-map");
    await page.fill("#addresses", "Post office\nBoom Street 1\nNowhere Lane 404\n");
    await page.click("#geocode-button");
    await page.waitForFunction(() => document.getElementById("geocode-progress").textContent === "1 of 3 found.");
    assert.equal(await text("#banner-text"),
      "Not found: Nowhere Lane 404. Check the spelling or add the town. The address service did not answer for Boom Street 1. Try again in a moment.");
    assert.equal(await text("#status"), "1 stop added from addresses.");
    // A click while the map still zooms to the found stop is no click on the map: wait for it to settle.
    await page.waitForFunction(() => window.circuva.views.map.ready && !document.querySelector("#map.leaflet-zoom-anim"));
    await page.click("#map", { position: { x: 120, y: 120 } });
    await page.waitForFunction(() => document.getElementById("point-count").textContent === "2");
    // The road table cannot be had: the routing server does not answer.
    const { status, body } = await solve();
    assert.equal(status, 400);
    assert.equal(body.message, "OSRM matrix failed (road).");
    assert.match(await text("#banner-text"), /^The road distances could not be fetched from the routing server \(OSRM\)\..* Check that the planner can reach it/);
    await shot("map-road-failure");

    await page.click("#tab-plane");
    assert.deepEqual([await text("#solve-timer"), await text("#result-e2e"), await visible("#banner")], [planeTimer, planeE2e, false]);
    assert.notEqual(await text("#status"), "1 stop added from addresses.");
    await page.click("#tab-map");
    assert.match(await text("#banner-text"), /^The road distances could not be fetched/, "the map's failure waits on the map");
  });

  test("a solved tour edited by hand: a stop visited later, the total costed again, the keyboard kept", async () => {
    await freshPage();
    await typePoints(SQUARE);
    assert.equal((await solve()).status, 200);
    const listed = () => page.locator("#tour-list li:not(.return)").evaluateAll((lis) => lis.map((li) => Number(li.textContent.match(/#(\d+)/)[1]) - 1));
    const before = await listed();
    const edited = page.waitForResponse((res) => new URL(res.url()).pathname === "/evaluate_route");
    await page.click('#tour-list li:nth-child(2) button[data-move="1"]');
    assert.equal((await edited).status(), 200);
    await page.waitForSelector("#result-notice:not([hidden])");
    const after = await listed();
    assert.deepEqual(after, [before[0], before[2], before[1], before[3]]);
    const length = after.reduce((sum, p, k) => {
      const [x1, y1] = SQUARE[p];
      const [x2, y2] = SQUARE[after[(k + 1) % after.length]];
      return sum + Math.hypot(x2 - x1, y2 - y1);
    }, 0);
    assert.equal(await text("#result-total"), length.toLocaleString("en", { maximumFractionDigits: 2 }));
    assert.match(await text("#result-notice"), /^Edited by hand/);
    // The moved stop's button keeps the focus: Enter moves it on.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.position), "2");
    await page.keyboard.press("Enter");
    await page.waitForFunction((order) => [...document.querySelectorAll("#tour-list li:not(.return)")]
      .map((li) => Number(li.textContent.match(/#(\d+)/)[1]) - 1).join() !== order.join(), after);
    assert.deepEqual(await listed(), [before[0], before[2], before[3], before[1]]);
  });

  test("a spreadsheet of addresses is looked up with a progress bar; what is not found stays for correction", async () => {
    await freshPage();
    await page.click("#tab-map");
    await importFile("stops.csv", "Name,Address\nPO,Post office\nHome,Nowhere Lane 404\n");
    await page.waitForFunction(() => document.getElementById("geocode-progress").textContent === "1 of 2 found.");
    // The bar measured the two lookups and is put away once they are done.
    assert.equal(await page.getAttribute("#geocode-bar", "max"), "2");
    assert.equal(await visible("#geocode-bar"), false);
    assert.equal(await text("#point-count"), "1");
    assert.equal(await page.inputValue("#addresses"), "Nowhere Lane 404");
    assert.match(await text("#banner-text"), /^Not found: Nowhere Lane 404\./);
  });

  test("refined settings speak of what the page shows, not of the solver's keys", async () => {
    await freshPage("Veranto Refined");
    await page.locator("#refined-details").evaluate((details) => { details.open = true; });
    await page.waitForSelector("#refined-save");
    const words = await page.locator("#refined-form").evaluate((form) => form.innerText);
    for (const jargon of ["null takes", "hybrid_refined", "Lkh Cooperation", "refined.runs", "_"]) {
      assert.ok(!words.includes(jargon), `"${jargon}" in the refined settings`);
    }
    assert.match(words, /Cooperation with LKH/);
  });

  test("Quit asks while a solve runs", async () => {
    await freshPage("Veranto Refined");
    await page.fill("#random-count", "3000");
    await page.click("#random-button");
    const answer = page.waitForResponse((res) => new URL(res.url()).pathname === "/calculate_route", { timeout: 120_000 });
    await page.click("#solve-button");
    const asked = answerDialog(false);
    await page.click("#quit-button");
    assert.equal(await asked, "A solve is running. Stop the planner anyway? The tour being solved is lost.");
    assert.equal((await answer).status(), 200, "the planner went on");
    assert.ok(planner.running);
    assert.deepEqual(pageErrors, []);
  });
});
