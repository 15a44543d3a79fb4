// A long solve watched on the page in headless Chromium, against the real planner and its real
// solvers: the figures and the best tour so far appear while it runs, Stop (or Esc) ends it
// with that tour as the result, and the result says how close to optimal it is proven to be.
//
// Run: CIRCUVA_EXECUTABLE=build/circuva node --test tests/browser/progress.test.mjs

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Planner, accessibilityViolations, freePort, openPage } from "./support.mjs";

const executable = path.resolve(process.env.CIRCUVA_EXECUTABLE ?? "build/circuva");

// n points spread over a square, the same ones every time.
function pointsCsv(n) {
  let seed = 42;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const lines = ["x,y"];
  for (let i = 0; i < n; i++) lines.push(`${(random() * 10000).toFixed(2)},${(random() * 10000).toFixed(2)}`);
  return lines.join("\n");
}

describe("a long solve on the page", { timeout: 240_000 }, () => {
  let tempDir;
  let artifacts;
  let planner;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "circuva-progress-"));
    artifacts = process.env.CIRCUVA_ARTIFACTS ?? path.join(tempDir, "artifacts");
    fs.mkdirSync(artifacts, { recursive: true });
    planner = new Planner(executable, await freePort(), tempDir, { graceSeconds: 60 });
    await planner.waitUntilServing(15_000);
    ({ context, page } = await openPage(path.join(tempDir, "profile"), { viewport: { width: 1280, height: 900 }, errors: pageErrors }));
  });

  after(async () => {
    try {
      if (context) await context.close();
    } finally {
      if (planner) await planner.stop();
      if (tempDir) fs.rmSync(tempDir, { recursive: true, force: true });
    }
  });


  // Pixels of the plane in the accent colour: the tour's edges.
  const tourPixels = () => page.evaluate(() => {
    const canvas = document.getElementById("plane");
    const accent = getComputedStyle(document.body).getPropertyValue("--accent").trim();
    const [r, g, b] = [1, 3, 5].map((k) => parseInt(accent.slice(k, k + 2), 16));
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - r) < 8 && Math.abs(data[i + 1] - g) < 8 && Math.abs(data[i + 2] - b) < 8) count += 1;
    }
    return count;
  });

  for (const [method, stopWith] of [["Veranto Refined", "Escape"], ["LKH-3.0.10", "button"]]) {
    test(`${method}: progress and the best tour show while it runs; ${stopWith === "button" ? "Stop" : "Esc"} keeps that tour`, async () => {
      await page.goto(planner.url + "/");
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await page.waitForFunction(() => document.getElementById("refined-form").childElementCount > 0);
      await page.selectOption("#method", method);
      if (method === "LKH-3.0.10") {
        // Many runs of many trials: far longer than the test waits.
        await page.locator("#lkh-details").evaluate((details) => { details.open = true; });
        for (const [name, value] of [["runs", 20], ["maxTrials", 1000000]]) {
          await page.fill(`input[name="lkh.${name}"]`, String(value));
          await page.press(`input[name="lkh.${name}"]`, "Tab");
        }
      }
      const n = method === "LKH-3.0.10" ? 5000 : 20000;
      await page.setInputFiles("#import-file", { name: "many.csv", mimeType: "text/csv", buffer: Buffer.from(pointsCsv(n)) });
      await page.waitForFunction((count) => document.getElementById("point-count").textContent === String(count), n);
      const before = await tourPixels();

      const answer = page.waitForResponse((res) => new URL(res.url()).pathname === "/calculate_route", { timeout: 120_000 });
      await page.click("#solve-button");
      await page.waitForSelector("#solve-progress:not([hidden])");
      assert.equal(await page.locator("#stop-button").isEnabled(), true);
      await page.waitForFunction(() => document.getElementById("progress-best").textContent !== "–", null, { timeout: 60_000 });
      await page.waitForFunction(() => /^\d/.test(document.getElementById("progress-bound").textContent), null, { timeout: 60_000 });
      await page.waitForFunction(() => /%$/.test(document.getElementById("progress-gap").textContent));
      // The best tour so far is drawn on the plane before any answer.
      await page.waitForFunction(() => document.querySelector("#progress-chart path").getAttribute("d") !== "");
      let drawn = 0;
      for (let k = 0; k < 40 && drawn <= before + 1000; k++) {
        drawn = await tourPixels();
        if (drawn <= before + 1000) await page.waitForTimeout(250);
      }
      assert.ok(drawn > before + 1000, `the live tour is not drawn: ${before} -> ${drawn} pixels`);
      assert.deepEqual(await accessibilityViolations(page), [], "while solving");
      await page.screenshot({ path: path.join(artifacts, `progress-${method.replace(/\W+/g, "-")}.png`) });

      const shown = await page.locator("#progress-best").textContent();
      if (stopWith === "button") await page.click("#stop-button");
      else await page.keyboard.press("Escape");
      const res = await answer;
      const body = await res.json();
      assert.equal(res.status(), 200, JSON.stringify(body).slice(0, 300));
      assert.equal(body.stopped_early, true);
      assert.ok(body.total_distance <= Number(shown.replace(/,/g, "")) * 1.001, `${body.total_distance} after ${shown}`);
      await page.waitForSelector("#result-stopped:not([hidden])");
      assert.match(await page.locator("#solve-timer").textContent(), /^Stopped in \d+\.\d\d s$/);
      assert.equal(await page.locator("#solve-progress").isHidden(), true);
      assert.match(await page.locator("#result-gap").textContent(), /^within \d+\.\d+ % of optimal, proven$/);
      assert.equal(await page.locator("#tour-list li").count() > 0, true);
      await page.screenshot({ path: path.join(artifacts, `stopped-${method.replace(/\W+/g, "-")}.png`) });
    });
  }

  test("no script error", () => assert.deepEqual(pageErrors, []));
});
