// The plane workspace: a canvas of x/y points with pan, zoom and fit. y grows downwards,
// as in the SVG export, so a drawing looks the same in both.
import { vehicleColour } from "./tours.js";

// Room around a point for its mark and number.
const MARK_MARGIN = 16;
const HIT_PX = 8;
const CLICK_SLOP_PX = 4;
const LABEL_LIMIT = 150; // beyond this many points, numbers would only be noise
const MANY_POINTS = 2000;

export class PlaneView {
  constructor(canvas, { onAdd, onSelect, onDelete, onPick }) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.handlers = { onAdd, onSelect, onDelete, onPick };
    this.points = [];
    this.tours = [];
    this.selected = -1;
    this.depot = -1;
    this.picking = false;
    this.view = { scale: 1, ox: 0, oy: 0 };
    this.colours = {};
    this.frame = 0;
    // While the view shows what fit() chose, it follows the canvas's size; a pan or
    // zoom of the user's own ends that.
    this.autoFit = false;
    this.listen();
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
  }

  resize() {
    const ratio = window.devicePixelRatio || 1;
    const { width, height } = this.canvas.getBoundingClientRect();
    if (width === 0) return; // hidden while the map is in front
    this.canvas.width = Math.max(1, Math.round(width * ratio));
    this.canvas.height = Math.max(1, Math.round(height * ratio));
    this.ratio = ratio;
    this.readColours();
    if (this.autoFit) this.fit();
    this.draw();
  }

  readColours() {
    const style = getComputedStyle(this.canvas);
    const read = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
    this.colours = {
      background: read("--canvas-bg", "#fff"),
      grid: read("--canvas-grid", "#e8edf0"),
      point: read("--canvas-point", "#1d2a33"),
      label: read("--canvas-label", "#41515c"),
      accent: read("--accent", "#1f7a6d"),
    };
  }

  setData({ points, tours, selected = -1, depot = -1 }) {
    this.points = points;
    this.tours = tours;
    this.selected = selected;
    this.depot = depot;
    this.requestDraw();
  }

  toScreen(x, y) {
    return [x * this.view.scale + this.view.ox, y * this.view.scale + this.view.oy];
  }

  // Whether a point and its mark lie wholly inside the canvas.
  shows(x, y) {
    const { width, height } = this.canvas.getBoundingClientRect();
    const [sx, sy] = this.toScreen(x, y);
    return sx >= MARK_MARGIN && sy >= MARK_MARGIN && sx <= width - MARK_MARGIN && sy <= height - MARK_MARGIN;
  }

  toWorld(sx, sy) {
    return [(sx - this.view.ox) / this.view.scale, (sy - this.view.oy) / this.view.scale];
  }

  cssPoint(event) {
    const rect = this.canvas.getBoundingClientRect();
    return [event.clientX - rect.left, event.clientY - rect.top];
  }

  hit(sx, sy) {
    let best = -1;
    let bestD = HIT_PX * HIT_PX;
    const { scale, ox, oy } = this.view;
    for (let i = 0; i < this.points.length; i++) {
      const dx = this.points[i].x * scale + ox - sx;
      const dy = this.points[i].y * scale + oy - sy;
      const d = dx * dx + dy * dy;
      if (d <= bestD) { bestD = d; best = i; }
    }
    return best;
  }

  zoomAt(factor, sx, sy) {
    this.autoFit = false;
    const scale = Math.min(1e6, Math.max(1e-6, this.view.scale * factor));
    const k = scale / this.view.scale;
    this.view = { scale, ox: sx - (sx - this.view.ox) * k, oy: sy - (sy - this.view.oy) * k };
    this.requestDraw();
  }

  pan(dx, dy) {
    this.autoFit = false;
    this.view.ox += dx;
    this.view.oy += dy;
    this.requestDraw();
  }

  fit() {
    const { width, height } = this.canvas.getBoundingClientRect();
    this.autoFit = this.points.length > 0;
    if (this.points.length === 0) {
      this.view = { scale: 1, ox: 0, oy: 0 };
    } else {
      let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
      for (const p of this.points) {
        if (p.x < minX) minX = p.x;
        if (p.x > maxX) maxX = p.x;
        if (p.y < minY) minY = p.y;
        if (p.y > maxY) maxY = p.y;
      }
      const pad = 32;
      const w = Math.max(maxX - minX, 1e-9);
      const h = Math.max(maxY - minY, 1e-9);
      const scale = this.points.length === 1 ? 1 : Math.min((width - 2 * pad) / w, (height - 2 * pad) / h);
      this.view = {
        scale,
        ox: width / 2 - ((minX + maxX) / 2) * scale,
        oy: height / 2 - ((minY + maxY) / 2) * scale,
      };
    }
    this.requestDraw();
  }

  listen() {
    const c = this.canvas;
    let drag = null;
    c.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      c.setPointerCapture(event.pointerId);
      const [sx, sy] = this.cssPoint(event);
      drag = { sx, sy, moved: false };
    });
    c.addEventListener("pointermove", (event) => {
      if (!drag) return;
      const [sx, sy] = this.cssPoint(event);
      if (!drag.moved && Math.hypot(sx - drag.sx, sy - drag.sy) < CLICK_SLOP_PX) return;
      if (!drag.moved) c.classList.add("panning");
      this.pan(sx - (drag.lx ?? drag.sx), sy - (drag.ly ?? drag.sy));
      drag.moved = true;
      drag.lx = sx;
      drag.ly = sy;
    });
    c.addEventListener("pointerup", (event) => {
      if (!drag) return;
      const wasDrag = drag.moved;
      drag = null;
      c.classList.remove("panning");
      if (wasDrag) return;
      const [sx, sy] = this.cssPoint(event);
      const index = this.hit(sx, sy);
      if (this.picking) {
        if (index >= 0) this.handlers.onPick(index);
      } else if (index >= 0) {
        this.handlers.onSelect(index);
      } else {
        const [x, y] = this.toWorld(sx, sy);
        this.handlers.onAdd(x, y);
      }
    });
    c.addEventListener("pointercancel", () => { drag = null; c.classList.remove("panning"); });
    c.addEventListener("wheel", (event) => {
      event.preventDefault();
      const [sx, sy] = this.cssPoint(event);
      this.zoomAt(Math.exp(-event.deltaY * 0.0015), sx, sy);
    }, { passive: false });
    c.addEventListener("keydown", (event) => {
      const { width, height } = c.getBoundingClientRect();
      const step = 40;
      const keys = {
        ArrowLeft: () => this.pan(step, 0),
        ArrowRight: () => this.pan(-step, 0),
        ArrowUp: () => this.pan(0, step),
        ArrowDown: () => this.pan(0, -step),
        "+": () => this.zoomAt(1.25, width / 2, height / 2),
        "=": () => this.zoomAt(1.25, width / 2, height / 2),
        "-": () => this.zoomAt(0.8, width / 2, height / 2),
        f: () => this.fit(),
        Delete: () => this.selected >= 0 && this.handlers.onDelete(this.selected),
        Backspace: () => this.selected >= 0 && this.handlers.onDelete(this.selected),
      };
      const action = keys[event.key];
      if (action && !event.ctrlKey && !event.metaKey) {
        event.preventDefault();
        action();
      }
    });
  }

  requestDraw() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // Many points are drawn the way the rasteriser is fastest at: one-pixel lines and
  // whole-pixel squares; that keeps 10,000 points and their tour within a frame.
  draw() {
    const { ctx, ratio, colours } = this;
    const { width, height } = this.canvas;
    const { scale, ox, oy } = this.view;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = colours.background;
    ctx.fillRect(0, 0, width, height);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.drawGrid(width / ratio, height / ratio);

    const pts = this.points;
    const many = pts.length > MANY_POINTS;
    ctx.lineJoin = "round";
    ctx.lineWidth = many ? 1 / ratio : 2;
    const strokes = this.tours.map((tour, v) => (this.tours.length > 1 ? vehicleColour(v) : colours.accent));
    this.tours.forEach((tour, v) => {
      const idx = tour.indices;
      if (idx.length < 2) return;
      ctx.strokeStyle = strokes[v];
      ctx.beginPath();
      ctx.moveTo(pts[idx[0]].x * scale + ox, pts[idx[0]].y * scale + oy);
      for (let k = 1; k < idx.length; k++) ctx.lineTo(pts[idx[k]].x * scale + ox, pts[idx[k]].y * scale + oy);
      // An open route ends at its last stop: no edge back to the first.
      if (!tour.open) ctx.closePath();
      ctx.stroke();
      if (idx.length <= LABEL_LIMIT) this.drawDirection(idx, strokes[v], tour.open);
    });

    ctx.fillStyle = colours.point;
    if (many) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      const k = ratio * scale;
      const size = Math.max(2, Math.round(2 * ratio));
      const half = size / 2;
      for (let i = 0; i < pts.length; i++) {
        ctx.fillRect(Math.round(pts[i].x * k + ox * ratio - half), Math.round(pts[i].y * k + oy * ratio - half), size, size);
      }
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    } else {
      const r = 3;
      ctx.beginPath();
      for (let i = 0; i < pts.length; i++) ctx.rect(pts[i].x * scale + ox - r, pts[i].y * scale + oy - r, 2 * r, 2 * r);
      ctx.fill();
    }

    if (pts.length <= LABEL_LIMIT) {
      ctx.fillStyle = colours.label;
      ctx.font = "11px system-ui, sans-serif";
      for (let i = 0; i < pts.length; i++) ctx.fillText(String(i + 1), pts[i].x * scale + ox + 6, pts[i].y * scale + oy - 6);
    }
    if (this.depot >= 0 && this.depot < pts.length) this.ring(pts[this.depot], "#f97316", 8, "D");
    if (this.selected >= 0 && this.selected < pts.length) this.ring(pts[this.selected], colours.accent, 7);
  }

  ring(p, colour, radius, text) {
    const { ctx } = this;
    const [x, y] = this.toScreen(p.x, p.y);
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2.5;
    ctx.beginPath();
    ctx.arc(x, y, radius, 0, 2 * Math.PI);
    ctx.stroke();
    if (text) {
      ctx.fillStyle = colour;
      ctx.font = "bold 11px system-ui, sans-serif";
      ctx.fillText(text, x - 4, y + 20);
    }
  }

  // A small arrow in the middle of each leg shows the visiting order.
  drawDirection(idx, colour, open = false) {
    const { ctx } = this;
    ctx.fillStyle = colour;
    ctx.beginPath();
    for (let k = 0; k < (open ? idx.length - 1 : idx.length); k++) {
      const a = this.points[idx[k]];
      const b = this.points[idx[(k + 1) % idx.length]];
      const [ax, ay] = this.toScreen(a.x, a.y);
      const [bx, by] = this.toScreen(b.x, b.y);
      const len = Math.hypot(bx - ax, by - ay);
      if (len < 24) continue;
      const ux = (bx - ax) / len;
      const uy = (by - ay) / len;
      const mx = (ax + bx) / 2 + ux * 4;
      const my = (ay + by) / 2 + uy * 4;
      ctx.moveTo(mx, my);
      ctx.lineTo(mx - ux * 8 - uy * 4, my - uy * 8 + ux * 4);
      ctx.lineTo(mx - ux * 8 + uy * 4, my - uy * 8 - ux * 4);
      ctx.closePath();
    }
    ctx.fill();
  }

  drawGrid(width, height) {
    const { ctx } = this;
    const { scale, ox, oy } = this.view;
    // A grid step of 1, 2 or 5 times a power of ten that lands 40-100 px apart.
    const raw = 60 / scale;
    const power = 10 ** Math.floor(Math.log10(raw));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? 10 * power;
    ctx.strokeStyle = this.colours.grid;
    ctx.lineWidth = 1;
    ctx.beginPath();
    const [x0, y0] = this.toWorld(0, 0);
    const [x1, y1] = this.toWorld(width, height);
    for (let x = Math.ceil(x0 / step) * step; x <= x1; x += step) {
      const sx = Math.round(x * scale + ox) + 0.5;
      ctx.moveTo(sx, 0);
      ctx.lineTo(sx, height);
    }
    for (let y = Math.ceil(y0 / step) * step; y <= y1; y += step) {
      const sy = Math.round(y * scale + oy) + 0.5;
      ctx.moveTo(0, sy);
      ctx.lineTo(width, sy);
    }
    ctx.stroke();
  }
}
