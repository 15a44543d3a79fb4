// Shared pieces of the browser tests and benchmarks: Chromium's flags, free loopback
// ports, the real planner as a child process, and a blank map tile so that no test
// traffic leaves this machine.

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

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

// The planner `executable` serving on a free loopback port, with its state in `dir`, none
// of the caller's planner settings, no browser opened, and `env` added. Resolves once it
// answers; stop() asks it to shut down and kills it if it does not.
export async function startPlanner(executable, dir, env = {}) {
  const url = `http://127.0.0.1:${await freePort()}`;
  const childEnv = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^(TSP_|LKH_|VERANTO_)/.test(name) || name === "LOCALAPPDATA" || name === "BROWSER") continue;
    childEnv[name] = value;
  }
  Object.assign(childEnv, {
    LOCALAPPDATA: path.join(dir, "localappdata"),
    BROWSER: "true",
    TSP_DESKTOP_SERVER_URL: url,
    ...env,
  });
  fs.mkdirSync(childEnv.LOCALAPPDATA, { recursive: true });
  let stderr = "";
  const child = spawn(executable, [], { cwd: dir, env: childEnv, stdio: ["ignore", "ignore", "pipe"] });
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => {
    child.once("exit", resolve);
    child.once("error", (error) => {
      stderr += `cannot start ${executable}: ${error.message}\n`;
      resolve();
    });
  });
  // A failing run must not leave the planner behind.
  process.once("exit", () => child.kill("SIGKILL"));

  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try {
      await fetch(url + "/shutdown", { method: "POST", signal: AbortSignal.timeout(2000) });
    } catch {
      // not answering: the kill below ends it
    }
    if ((await Promise.race([exited, sleep(5000, "late")])) === "late") child.kill("SIGKILL");
  };

  const deadline = Date.now() + 15_000;
  for (;;) {
    try {
      if ((await fetch(url + "/__debug/ui", { signal: AbortSignal.timeout(2000) })).status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline || child.exitCode !== null) {
      await stop();
      throw new Error(`planner did not start serving at ${url}\n${stderr}`);
    }
    await sleep(100);
  }
  return { url, stop };
}
