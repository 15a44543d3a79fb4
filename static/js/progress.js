// A solve's progress as the page shows it while the solver works: the figures, a chart of
// the best length against time, and the best tour so far as the page's own point indices.
// Pure: the progress answers of /api/solve/<id> in, texts and drawings out.
import { formatAmount } from "./tours.js";

// A request id the server accepts (8 to 64 of A-Z, a-z, 0-9, "_" and "-").
export function newRequestId(random = () => Math.random()) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  let id = "solve-";
  for (let k = 0; k < 16; k++) id += alphabet[Math.floor(random() * alphabet.length)];
  return id;
}

// "within 0.80 % of optimal, proven" from a gap in percent; nothing without one.
export function gapText(gapPercent) {
  if (gapPercent === null || gapPercent === undefined || !Number.isFinite(gapPercent)) return null;
  const shown = Math.max(0, gapPercent);
  return `within ${shown < 10 ? shown.toFixed(2) : shown.toFixed(1)} % of optimal, proven`;
}

// The figures of one progress answer, as texts.
export function progressFigures(progress, unit) {
  const amount = (value) => (value === null || value === undefined ? "–" : formatAmount(value, unit));
  return {
    state: progress.state === "queued"
      ? `Queued${progress.queue_place ? ` (place ${progress.queue_place})` : ""}…`
      : progress.state === "done" ? "Finishing…" : `Solving… ${Number(progress.elapsed_seconds ?? 0).toFixed(1)} s`,
    best: amount(progress.best_length),
    bound: progress.lower_bound === null || progress.lower_bound === undefined
      ? "–" : `${amount(progress.lower_bound)}${progress.lower_bound_proven === false ? " (estimate)" : ""}`,
    gap: progress.gap_percent === null || progress.gap_percent === undefined ? "–" : `${Math.max(0, progress.gap_percent).toFixed(2)} %`,
    improvements: String(progress.improvements ?? 0),
  };
}

// The chart's line: (seconds, best length) samples scaled into a width x height box, the
// earliest on the left, the longest at the top.
export function chartPath(samples, width, height) {
  if (samples.length === 0) return "";
  const times = samples.map(([t]) => t);
  const lengths = samples.map(([, v]) => v);
  const [t0, t1] = [Math.min(...times), Math.max(...times)];
  const [v0, v1] = [Math.min(...lengths), Math.max(...lengths)];
  const x = (t) => (t1 > t0 ? ((t - t0) / (t1 - t0)) * width : width);
  const y = (v) => (v1 > v0 ? ((v1 - v) / (v1 - v0)) * height : height / 2);
  // A step line: the best length holds until the next improvement.
  let d = `M${x(times[0]).toFixed(1)},${y(lengths[0]).toFixed(1)}`;
  for (let k = 1; k < samples.length; k++) d += ` H${x(times[k]).toFixed(1)} V${y(lengths[k]).toFixed(1)}`;
  return d;
}

// The best tour of a progress answer (indices of the unique points the server solved) as
// indices of the page's points; null unless it is a whole tour.
export function liveTour(bestTour, unique) {
  if (!Array.isArray(bestTour) || bestTour.length !== unique.length) return null;
  const seen = new Set();
  const indices = [];
  for (const u of bestTour) {
    if (!Number.isInteger(u) || u < 0 || u >= unique.length || seen.has(u)) return null;
    seen.add(u);
    indices.push(unique[u]);
  }
  return indices;
}
