// Numbered stops drawn on a 2D canvas context, and which stops a change of the list touches,
// so that the map redraws no more of its canvas than changed.

export const STOP_RADIUS = 11;
export const RING_WIDTH = 3;
// How far a stop's drawing reaches from its centre, selection ring included.
export const STOP_REACH = STOP_RADIUS + 1 + RING_WIDTH;
const DEPOT_FILL = "#f97316";
const BORDER = "#ffffff";

// The stop under (x, y) is the one drawn on top: the selected stop, then the highest number.
export function stopAt(xs, ys, x, y, radius, selected = -1) {
  const r2 = radius * radius;
  const inside = (i) => (xs[i] - x) ** 2 + (ys[i] - y) ** 2 <= r2;
  if (selected >= 0 && selected < xs.length && inside(selected)) return selected;
  for (let i = xs.length - 1; i >= 0; i--) if (inside(i)) return i;
  return -1;
}

// Numbers of more digits get a smaller type, so that they stay inside their circle.
export function labelFont(number) {
  const digits = String(number).length;
  const size = digits <= 2 ? 11 : digits === 3 ? 9 : 8;
  return `600 ${size}px system-ui, sans-serif`;
}

// How `after` differs from `before`: "same"; "appended" (new stops at the end, drawn on top
// of the rest); "changed" with the indices whose stops were replaced (numbers unchanged);
// or "renumbered" when stops were removed or inserted, which changes every later number.
export function stopChanges(before, after) {
  if (before === after) return { kind: "same", indices: [] };
  const common = Math.min(before.length, after.length);
  const indices = [];
  for (let i = 0; i < common; i++) if (before[i] !== after[i]) indices.push(i);
  if (after.length < before.length) return { kind: "renumbered", indices: [] };
  if (after.length > before.length) {
    if (indices.length > 0) return { kind: "renumbered", indices: [] };
    return { kind: "appended", indices: Array.from({ length: after.length - before.length }, (_, k) => common + k) };
  }
  return { kind: indices.length === 0 ? "same" : "changed", indices };
}

// Draws stop `i` (numbered i + 1) centred at (x, y).
export function drawStop(ctx, i, x, y, { colours, depot, selected }) {
  ctx.beginPath();
  ctx.arc(x, y, STOP_RADIUS, 0, 2 * Math.PI);
  ctx.fillStyle = i === depot ? DEPOT_FILL : colours.fill;
  ctx.fill();
  ctx.lineWidth = 2;
  ctx.strokeStyle = BORDER;
  ctx.stroke();
  if (i === selected) {
    ctx.beginPath();
    ctx.arc(x, y, STOP_RADIUS + 1 + RING_WIDTH / 2, 0, 2 * Math.PI);
    ctx.lineWidth = RING_WIDTH;
    ctx.strokeStyle = colours.ring;
    ctx.stroke();
  }
  ctx.fillStyle = colours.ink;
  ctx.font = labelFont(i + 1);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(String(i + 1), x, y + 0.5);
}
