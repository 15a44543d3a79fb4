// The planner page in headless Chromium, against the real planner program:
// what a user sees (version, point list, clearing), the no-cache answers, and the
// page lifecycle the server relies on to stop by itself once its last page is gone.
//
// Run: CIRCUVA_EXECUTABLE=build/circuva node --test tests/browser/page.test.mjs
// Optional: CIRCUVA_SCREENSHOT=/tmp/page.png saves the page with two points listed.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
// Short, so the planner's own stop after the last page closes is seen quickly.
const GRACE_SECONDS = 0.5;
// The planner's watchdog looks every 5 s; waiting longer than one look plus the grace
// period is enough to see whether it decided to stop.
const WATCHDOG_WAIT_MS = 6500;

const given = process.env.CIRCUVA_EXECUTABLE || process.argv[2];
const executable = given ? path.resolve(given) : undefined;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The planner as a child process with its own state directory; none of the caller's
// planner settings leak in, and the browser opener does nothing (BROWSER=true).
class Planner {
  constructor(exe, port, dir) {
    this.url = `http://127.0.0.1:${port}`;
    this.stderr = "";
    const env = {};
    for (const [name, value] of Object.entries(process.env)) {
      if (/^(TSP_|LKH_|VERANTO_)/.test(name) || name === "LOCALAPPDATA" || name === "BROWSER") continue;
      env[name] = value;
    }
    Object.assign(env, {
      LOCALAPPDATA: path.join(dir, "localappdata"),
      BROWSER: "true",
      TSP_DESKTOP_SERVER_URL: this.url,
      TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS: String(GRACE_SECONDS),
    });
    fs.mkdirSync(env.LOCALAPPDATA, { recursive: true });
    this.child = spawn(exe, [], { cwd: dir, env, stdio: ["ignore", "ignore", "pipe"] });
    this.child.stderr.on("data", (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => {
      this.child.once("exit", (code, signal) => resolve({ code, signal }));
      this.child.once("error", (error) => {
        this.stderr += `cannot start ${exe}: ${error.message}\n`;
        resolve({ code: null, signal: null });
      });
    });
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async fetch(pathname, options = {}) {
    return fetch(this.url + pathname, { signal: AbortSignal.timeout(5000), ...options });
  }

  async waitUntilServing(timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline && this.running) {
      try {
        const res = await this.fetch("/__debug/ui");
        if (res.status === 200) return await res.json();
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    throw new Error(`planner did not start serving at ${this.url}\n${this.stderr}`);
  }

  // Resolves to the exit status, or null when the program still runs after timeoutMs.
  async waitExit(timeoutMs) {
    // An unreferenced timer, so a finished wait does not hold the test process open.
    return Promise.race([this.exited, sleep(timeoutMs, null, { ref: false })]);
  }

  // The planner's own stop first; a kill only if that does not end it.
  async stop() {
    if (!this.running) return;
    try {
      await this.fetch("/shutdown", { method: "POST" });
    } catch {
      // already gone or not answering: the kill below ends it
    }
    if ((await this.waitExit(5000)) === null) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
  }
}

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
    planner = new Planner(executable, await freePort(), tempDir);
    // A failing run must not leave the planner behind.
    process.once("exit", () => { if (planner.running) planner.child.kill("SIGKILL"); });
    uiVersion = (await planner.waitUntilServing(15_000)).ui_version;

    const profile = path.join(tempDir, "profile");
    fs.mkdirSync(profile);
    // A persistent context on a fresh directory is Chromium's --user-data-dir.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1200, height: 700 },
    });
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
    // The style sheet applied: the panels sit side by side.
    const panels = await page.locator("section.panel").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().left));
    assert.equal(panels.length, 2);
    assert.ok(panels[1] > panels[0] + 100, `panels not laid out side by side: ${panels}`);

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
    if (process.env.CIRCUVA_SCREENSHOT) await page.screenshot({ path: process.env.CIRCUVA_SCREENSHOT, fullPage: true });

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
