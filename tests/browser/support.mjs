// Shared pieces of the browser tests and benchmarks: the real planner as a child process on
// a free loopback port, stand-in servers as child processes, headless Chromium, and a blank
// map tile so that no test traffic leaves this machine.

import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

import { chromium } from "playwright-core";

export const CHROMIUM = "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A transparent 1 x 1 PNG, the answer to every map tile request.
export const BLANK_TILE = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);

export function freePort() {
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
export class Planner {
  constructor(exe, port, dir, { graceSeconds = 0.5, env: extra = {} } = {}) {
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
      TSP_DESKTOP_PAGE_CLOSE_GRACE_SECONDS: String(graceSeconds),
      ...extra,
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
    // A failing run must not leave the planner behind.
    process.once("exit", () => { if (this.running) this.child.kill("SIGKILL"); });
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

// A planner serving on a free port with its state in `dir` and `env` added; resolves once it
// answers, to its address and a stop().
export async function startPlanner(executable, dir, env = {}) {
  const planner = new Planner(executable, await freePort(), dir, { graceSeconds: 30, env });
  try {
    await planner.waitUntilServing(15_000);
  } catch (error) {
    await planner.stop();
    throw error;
  }
  return { url: planner.url, stop: () => planner.stop() };
}

// A stand-in server program that prints its base address on its first line and stops
// when its standard input closes.
export async function startStandin(exe) {
  const child = spawn(exe, [], { stdio: ["pipe", "pipe", "inherit"] });
  process.once("exit", () => child.kill("SIGKILL"));
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`${exe} ended with ${code}`)));
  });
  return { url, stop: () => { child.stdin.end(); } };
}

// A persistent context on a fresh directory is Chromium's --user-data-dir.
export function launchBrowser(profileDir, options = {}) {
  fs.mkdirSync(profileDir, { recursive: true });
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    ...options,
  });
}

// A browser on a fresh profile and its page, with test traffic kept on loopback: map tiles are
// answered with a blank tile, any other host is refused and its address added to `foreign`.
// The page's script errors are added to `errors`.
export async function openPage(profileDir, { viewport, errors = [], foreign = [] } = {}) {
  const context = await launchBrowser(profileDir, viewport ? { viewport } : {});
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "tile.openstreetmap.org") return route.fulfill({ status: 200, contentType: "image/png", body: BLANK_TILE });
    foreign.push(url.href);
    return route.abort();
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => errors.push(error.message));
  return { context, page };
}

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// What axe-core finds serious or critical on the page as it stands, a line per rule.
export async function accessibilityViolations(page) {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// The real OSRM server of this machine (osrm-routed over Monaco, ../shared/osrm beside the
// project root). `realOsrmAbsence` is the reason to skip the road tests where it is missing, or
// null; where CI or CIRCUVA_REQUIRE_REAL_OSRM is set a missing server is no reason to skip, and
// starting it fails instead.
export const REAL_OSRM_DIR = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../shared/osrm");
const realOsrmRequired = Boolean(process.env.CI) || !["", "0", undefined].includes(process.env.CIRCUVA_REQUIRE_REAL_OSRM);
export const realOsrmAbsence = fs.existsSync(path.join(REAL_OSRM_DIR, "start.sh")) || realOsrmRequired
  ? null : `no real OSRM server on this machine (${REAL_OSRM_DIR})`;

// Starts the server on a free port in a process group of its own; resolves once it answers a
// route, to its address and a stop() that ends the group.
export async function startRealOsrm() {
  const port = await freePort();
  const child = spawn(path.join(REAL_OSRM_DIR, "start.sh"), [String(port)], { detached: true, stdio: "ignore" });
  const stop = () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
  };
  process.once("exit", stop);
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    try {
      const res = await fetch(`${url}/route/v1/driving/7.4246,43.7384;7.4197,43.7311`, { signal: AbortSignal.timeout(1000) });
      if (res.ok) return { url, stop };
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  stop();
  throw new Error(`the real OSRM server in ${REAL_OSRM_DIR} did not answer on port ${port}`);
}

