// The planner page in headless Chromium, against the real planner program:
// what a user sees (version, point list, clearing), the no-cache answers, and the
// page lifecycle the server relies on to stop by itself once its last page is gone.
//
// Run: CIRCUVA_EXECUTABLE=build/circuva node --test tests/browser/page.test.mjs
// Optional: CIRCUVA_SCREENSHOT=/tmp/page.png saves the page with two points listed;
// CIRCUVA_ARTIFACTS=dir saves it there as points-listed.png.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Planner, freePort, launchBrowser } from "./support.mjs";

// Short, so the planner's own stop after the last page closes is seen quickly.
const GRACE_SECONDS = 0.5;
// The planner's watchdog looks every 5 s; waiting longer than one look plus the grace
// period is enough to see whether it decided to stop.
const WATCHDOG_WAIT_MS = 6500;

const given = process.env.CIRCUVA_EXECUTABLE || process.argv[2];
const executable = given ? path.resolve(given) : undefined;

describe("planner page in Chromium", { timeout: 120_000 }, () => {
  let tempDir;
  let planner;
  let context;
  let uiVersion;
  // Page-open posts the browser sent. (Closing pages send keepalive posts that
  // Playwright no longer reports; the planner's own stop shows they arrived.)
  const pageOpens = [];

  before(async () => {
    assert.ok(executable, "CIRCUVA_EXECUTABLE (the built planner) is not set");
    tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-browser-"));
    planner = new Planner(executable, await freePort(), tempDir, { graceSeconds: GRACE_SECONDS });
    uiVersion = (await planner.waitUntilServing(15_000)).ui_version;
    context = await launchBrowser(path.join(tempDir, "profile"), { viewport: { width: 1200, height: 700 } });
    context.on("request", (request) => {
      if (request.method() === "POST" && new URL(request.url()).pathname === "/api/desktop/page-open") {
        pageOpens.push(request.postDataJSON()?.page_id);
      }
    });
  });

  after(async () => {
    try {
      if (context) await context.close();
    } finally {
      if (planner) await planner.stop();
      if (tempDir) fs.rmSync(tempDir, { recursive: true, force: true });
    }
  });

  let page;

  test("the page renders with the UI version and is served uncached", async () => {
    page = context.pages()[0] ?? (await context.newPage());
    const scriptAnswer = page.waitForResponse((res) => new URL(res.url()).pathname === "/static/js/scripts.js");
    const pageOpen = page.waitForResponse((res) => res.url().endsWith("/api/desktop/page-open"));
    const answer = await page.goto(planner.url + "/");
    assert.equal(answer.status(), 200);

    for (const res of [answer, await scriptAnswer]) {
      const headers = res.headers();
      assert.match(headers["cache-control"], /no-store/, res.url());
      assert.match(headers["cache-control"], /no-cache/, res.url());
      assert.match(headers["cache-control"], /max-age=0/, res.url());
      assert.equal(headers["pragma"], "no-cache", res.url());
      assert.equal(headers["expires"], "0", res.url());
      assert.equal(headers["x-ui-version"], uiVersion, res.url());
    }

    assert.equal(await page.title(), "Circuva route planner");
    assert.equal((await page.locator(".topbar .version").textContent()).trim(), `UI ${uiVersion}`);
    assert.ok(!(await page.content()).includes("{{"), "template placeholders left in the page");
    // The style sheet applied: the side bar and the workspace sit side by side.
    const columns = await page.locator(".sidebar, .main").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().left));
    assert.equal(columns.length, 2);
    assert.ok(columns[1] > columns[0] + 100, `side bar and workspace not laid out side by side: ${columns}`);

    const opened = await pageOpen;
    assert.equal(opened.status(), 200);
    assert.deepEqual(await opened.json(), { status: "success" });
  });

  test("points added through the form are listed; clearing empties the list", async () => {
    const rows = page.locator("#point-table tbody tr");
    const status = page.locator("#status");
    const addPoint = async (x, y, z) => {
      await page.fill('#add-point-form input[name="x"]', String(x));
      await page.fill('#add-point-form input[name="y"]', String(y));
      await page.fill('#add-point-form input[name="z"]', z === undefined ? "" : String(z));
      const added = page.waitForResponse((res) => res.url().endsWith("/add_point"));
      await page.click('#add-point-form button[type="submit"]');
      return (await added).json();
    };
    const tableText = () => rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));

    await addPoint(120, 80);
    await addPoint(300.5, 200, 7);
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 2);
    assert.deepEqual(await tableText(), [["1", "120", "80", "0"], ["2", "300.5", "200", "7"]]);
    assert.equal(await status.textContent(), "Point added (2 in total).");
    const screenshot = process.env.CIRCUVA_SCREENSHOT
      ?? (process.env.CIRCUVA_ARTIFACTS && path.join(process.env.CIRCUVA_ARTIFACTS, "points-listed.png"));
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });

    await page.click("#clear-button");
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 0);
    assert.equal(await status.textContent(), "All points cleared.");

    // The server's list was emptied too: the next point is the only one.
    const answer = await addPoint(5, 6);
    assert.deepEqual(answer.points, [[5, 6, 0]]);
    await page.waitForFunction(() => document.querySelectorAll("#point-table tbody tr").length === 1);
    assert.deepEqual(await tableText(), [["1", "5", "6", "0"]]);
  });

  test("the server counts open pages and stops by itself after the last one closes", async () => {
    const second = await context.newPage();
    const secondOpen = second.waitForResponse((res) => res.url().endsWith("/api/desktop/page-open"));
    await second.goto(planner.url + "/");
    assert.equal((await secondOpen).status(), 200);

    assert.equal(pageOpens.length, 2, JSON.stringify(pageOpens));
    assert.ok(pageOpens.every((id) => typeof id === "string" && id.length > 0), JSON.stringify(pageOpens));
    assert.notEqual(pageOpens[0], pageOpens[1], "both pages reported the same id");

    // One page closes: the other one, counted open, keeps the planner running.
    await page.close();
    await sleep(WATCHDOG_WAIT_MS);
    assert.ok(planner.running, `planner stopped while a page was still open\n${planner.stderr}`);
    assert.equal((await planner.fetch("/__debug/ui")).status, 200);

    // The last page closes: the planner ends on its own, cleanly.
    await second.close();
    const exit = await planner.waitExit(WATCHDOG_WAIT_MS + 5000);
    assert.deepEqual(exit, { code: 0, signal: null }, `planner did not stop by itself\n${planner.stderr}`);
  });
});
