// The map's stops, numbered, on canvases: a move of the map only shifts them and one redraw
// follows it, where thousands of marker elements would be restyled on every frame. The
// selected stop and a dragged one lie on small canvases of their own above the rest, so
// selecting or dragging redraws one stop. The layer finds the stop under the pointer itself.
import { STOP_RADIUS, STOP_REACH, drawStop, stopAt, stopChanges } from "./stopdraw.js";

const DRAG_SLOP_PX = 3;
// Beyond this many changed stops, one redraw of all is cheaper than a redraw around each.
const REGION_REDRAWS = 32;
const MARK_HALF = STOP_REACH + 1;

// One stop on a canvas of its own, placed by a transform.
class StopMark {
  constructor(parent) {
    this.canvas = document.createElement("canvas");
    this.canvas.className = "stop-mark";
    this.canvas.hidden = true;
    this.ctx = this.canvas.getContext("2d");
    this.drawn = null;
    parent.append(this.canvas);
  }

  show(i, x, y, style, ratio) {
    const key = [i, style.depot === i, style.selected === i, style.colours, ratio];
    if (!this.drawn || key.some((v, k) => v !== this.drawn[k])) {
      this.drawn = key;
      const size = 2 * MARK_HALF;
      this.canvas.width = Math.ceil(size * ratio);
      this.canvas.height = Math.ceil(size * ratio);
      this.canvas.style.width = `${size}px`;
      this.canvas.style.height = `${size}px`;
      this.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawStop(this.ctx, i, MARK_HALF, MARK_HALF, style);
    }
    this.move(x, y);
    this.canvas.hidden = false;
  }

  move(x, y) {
    this.canvas.style.transform = `translate(${x - MARK_HALF}px, ${y - MARK_HALF}px)`;
  }

  hide() {
    this.canvas.hidden = true;
  }
}

// Every number's stop drawn once into one image, in rows of ATLAS_COLUMNS cells: a redraw of
// the map's stops copies them from there instead of drawing circles and text again.
const CELL = 2 * (STOP_RADIUS + 2);
const ATLAS_COLUMNS = 64;
const ATLAS_STEP = 512;

class StopAtlas {
  constructor() {
    this.canvas = document.createElement("canvas");
    this.ctx = this.canvas.getContext("2d");
    this.capacity = 0;
    this.colours = null;
    this.ratio = 0;
  }

  // Numbers 1..count in these colours at this pixel ratio.
  prepare(count, colours, ratio) {
    if (colours === this.colours && ratio === this.ratio && count <= this.capacity) return;
    this.capacity = Math.max(ATLAS_STEP, Math.ceil(count / ATLAS_STEP) * ATLAS_STEP);
    this.colours = colours;
    this.ratio = ratio;
    this.cell = Math.ceil(CELL * ratio);
    this.canvas.width = ATLAS_COLUMNS * this.cell;
    this.canvas.height = Math.ceil(this.capacity / ATLAS_COLUMNS) * this.cell;
    const style = { colours, depot: -1, selected: -1 };
    for (let i = 0; i < this.capacity; i++) {
      this.ctx.setTransform(ratio, 0, 0, ratio, (i % ATLAS_COLUMNS) * this.cell, Math.floor(i / ATLAS_COLUMNS) * this.cell);
      drawStop(this.ctx, i, CELL / 2, CELL / 2, style);
    }
  }

  // Copies stop i's picture centred at (x, y) of a context scaled by the same ratio, on whole pixels.
  draw(ctx, i, x, y) {
    const { cell, ratio } = this;
    const left = Math.round((x - CELL / 2) * ratio) / ratio;
    const top = Math.round((y - CELL / 2) * ratio) / ratio;
    ctx.drawImage(this.canvas, (i % ATLAS_COLUMNS) * cell, Math.floor(i / ATLAS_COLUMNS) * cell, cell, cell, left, top, cell / ratio, cell / ratio);
  }
}

// A layer of stops for a Leaflet map; handlers get stop indices: onSelect(i), onPick(i)
// while picking, onMove(i, lat, lng) after a drag.
export function createStopLayer(L, handlers, { pane }) {
  const StopLayer = L.Renderer.extend({
    initialize(options) {
      L.Renderer.prototype.initialize.call(this, options);
      this.stops = [];
      this.selected = -1;
      this.depot = -1;
      this.picking = false;
      this.xs = new Float64Array(0);
      this.ys = new Float64Array(0);
      this.colours = null;
      this.drag = null;
    },

    _initContainer() {
      const box = document.createElement("div");
      box.className = "stop-layer";
      box.setAttribute("aria-hidden", "true");
      this.canvas = document.createElement("canvas");
      this.canvas.className = "stop-canvas";
      box.append(this.canvas);
      this.ctx = this.canvas.getContext("2d");
      this.atlas = new StopAtlas();
      this.selectedMark = new StopMark(box);
      this.dragMark = new StopMark(box);
      this._container = box;
      this.listen();
    },

    _destroyContainer() {
      this._container.remove();
    },

    _update() {
      // During a zoom animation the canvas is scaled as it stands; it is redrawn at the end.
      if (this._map._animatingZoom && this._bounds) return;
      L.Renderer.prototype._update.call(this);
      const size = this._bounds.getSize();
      const ratio = window.devicePixelRatio || 1;
      L.DomUtil.setPosition(this._container, this._bounds.min);
      this.canvas.width = Math.round(size.x * ratio);
      this.canvas.height = Math.round(size.y * ratio);
      this.canvas.style.width = `${size.x}px`;
      this.canvas.style.height = `${size.y}px`;
      this.ratio = ratio;
      // The theme's colours can only be read once the layer is in the page.
      if (!this.colours) this.readColours();
      this.project(0, this.stops.length);
      this.drawAll();
    },

    readColours() {
      const style = getComputedStyle(this._container);
      const read = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
      this.colours = { fill: read("--accent", "#1a7468"), ink: read("--accent-ink", "#ffffff"), ring: read("--focus", "#2563eb") };
    },

    markStyle() {
      return { colours: this.colours, depot: this.depot, selected: this.selected };
    },

    setStops(stops) {
      const change = stopChanges(this.stops, stops);
      this.stops = stops;
      if (!this._map || change.kind === "same") return;
      if (change.kind === "renumbered" || change.indices.length > REGION_REDRAWS) {
        this.project(0, stops.length);
        this.drawAll();
      } else if (change.kind === "appended") {
        this.project(change.indices[0], stops.length);
        for (const i of change.indices) this.drawOne(i);
      } else {
        const before = change.indices.map((i) => [this.xs[i], this.ys[i]]);
        for (const i of change.indices) this.project(i, i + 1);
        const after = change.indices.map((i) => [this.xs[i], this.ys[i]]);
        this.redrawAround([...before, ...after]);
      }
      this.placeSelected();
    },

    setMarks(selected, depot) {
      const depotChanged = depot !== this.depot;
      this.selected = selected;
      this.depot = depot;
      if (!this._map) return;
      if (depotChanged) this.drawAll();
      this.placeSelected();
    },

    // Canvas coordinates of stops [from, to), for drawing and for finding the one under the pointer.
    project(from, to) {
      const n = this.stops.length;
      if (this.xs.length !== n) {
        const xs = new Float64Array(n);
        const ys = new Float64Array(n);
        xs.set(this.xs.subarray(0, Math.min(n, this.xs.length)));
        ys.set(this.ys.subarray(0, Math.min(n, this.ys.length)));
        this.xs = xs;
        this.ys = ys;
      }
      const min = this._bounds.min;
      for (let i = from; i < to; i++) {
        const p = this._map.latLngToLayerPoint([this.stops[i].lat, this.stops[i].lon]);
        this.xs[i] = p.x - min.x;
        this.ys[i] = p.y - min.y;
      }
    },

    // Where stop i is now, relative to the map's container.
    containerPoint(i) {
      const p = this._map.layerPointToContainerPoint([this.xs[i] + this._bounds.min.x, this.ys[i] + this._bounds.min.y]);
      return { x: p.x, y: p.y };
    },

    placeSelected() {
      const i = this.selected;
      if (i < 0 || i >= this.stops.length || this.drag?.i === i) this.selectedMark.hide();
      else this.selectedMark.show(i, this.xs[i], this.ys[i], this.markStyle(), this.ratio);
    },

    drawOne(i) {
      if (i === this.depot) {
        drawStop(this.ctx, i, this.xs[i], this.ys[i], { ...this.markStyle(), selected: -1 });
      } else {
        this.atlas.prepare(this.stops.length, this.colours, this.ratio);
        this.atlas.draw(this.ctx, i, this.xs[i], this.ys[i]);
      }
    },

    // Every stop in the canvas; the selected one is drawn plain here, its mark lies above.
    drawAll() {
      const { ctx, ratio } = this;
      const width = this.canvas.width / ratio;
      const height = this.canvas.height / ratio;
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, height);
      for (let i = 0; i < this.xs.length; i++) {
        const x = this.xs[i];
        const y = this.ys[i];
        if (x < -STOP_REACH || y < -STOP_REACH || x > width + STOP_REACH || y > height + STOP_REACH) continue;
        this.drawOne(i);
      }
      this.placeSelected();
      if (this.drag?.moved) this.redrawAround([[this.xs[this.drag.i], this.ys[this.drag.i]]], this.drag.i);
    },

    // Redraws the squares around the given centres: the stops that reach into them, in order.
    redrawAround(centres, except = -1) {
      if (centres.length === 0) return;
      const { ctx } = this;
      const r = STOP_REACH;
      ctx.save();
      ctx.beginPath();
      for (const [x, y] of centres) ctx.rect(x - r, y - r, 2 * r, 2 * r);
      ctx.clip();
      for (const [x, y] of centres) ctx.clearRect(x - r, y - r, 2 * r, 2 * r);
      const near = (i) => centres.some(([x, y]) => Math.abs(this.xs[i] - x) < 2 * r && Math.abs(this.ys[i] - y) < 2 * r);
      for (let i = 0; i < this.xs.length; i++) if (i !== except && near(i)) this.drawOne(i);
      ctx.restore();
    },

    canvasPoint(event) {
      const rect = this.canvas.getBoundingClientRect();
      return [event.clientX - rect.left, event.clientY - rect.top];
    },

    hit(event) {
      const [x, y] = this.canvasPoint(event);
      return stopAt(this.xs, this.ys, x, y, STOP_RADIUS + 1, this.selected);
    },

    // A press on a stop belongs to the stop: the map neither pans nor adds a stop for it.
    // The map's element hears it first (capture), so the canvases stay out of the way of
    // the route lines beneath them.
    listen() {
      const map = this._map;
      const box = map.getContainer();
      // On the map itself, not on its controls (where no tile is loaded, the element itself).
      const onMap = (event) => event.target === box || map.getPane("mapPane").contains(event.target);
      const capture = (type, handler) => box.addEventListener(type, handler, { capture: true });
      const move = (event) => this.dragTo(event);
      const up = (event) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        window.removeEventListener("pointercancel", up);
        this.endDrag(event.type === "pointerup");
        // The click that follows the press is not a click on the map.
        setTimeout(() => { this.claimClick = false; });
      };
      capture("pointerdown", (event) => {
        if (event.button !== 0 || !onMap(event) || this.drag) return;
        const i = this.hit(event);
        if (i < 0) return;
        event.stopPropagation();
        const [x, y] = this.canvasPoint(event);
        this.drag = { i, dx: this.xs[i] - x, dy: this.ys[i] - y, startX: x, startY: y, moved: false };
        this.claimClick = true;
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
        window.addEventListener("pointercancel", up);
      });
      for (const type of ["mousedown", "touchstart", "click", "dblclick"]) {
        capture(type, (event) => {
          if (this.drag || this.claimClick || (onMap(event) && this.hit(event) >= 0)) event.stopPropagation();
        });
      }
      capture("pointermove", (event) => {
        if (this.drag || !onMap(event)) return;
        const i = this.hit(event);
        box.style.cursor = i >= 0 ? "pointer" : "";
        box.title = i >= 0 ? this.stops[i].label || `Stop ${i + 1}` : "";
      });
    },

    // The stop leaves the canvas for a mark of its own, which follows the pointer.
    dragTo(event) {
      const d = this.drag;
      const [x, y] = this.canvasPoint(event);
      if (!d.moved) {
        if (Math.hypot(x - d.startX, y - d.startY) < DRAG_SLOP_PX) return;
        d.moved = true;
        this.redrawAround([[this.xs[d.i], this.ys[d.i]]], d.i);
        this.placeSelected();
      }
      this.dragMark.show(d.i, x + d.dx, y + d.dy, this.markStyle(), this.ratio);
      d.x = x + d.dx;
      d.y = y + d.dy;
    },

    endDrag(completed) {
      const d = this.drag;
      this.drag = null;
      if (!d.moved) {
        if (completed && this.picking) handlers.onPick(d.i);
        else if (completed) handlers.onSelect(d.i);
        return;
      }
      this.dragMark.hide();
      if (!completed) {
        this.redrawAround([[this.xs[d.i], this.ys[d.i]]]);
        this.placeSelected();
        return;
      }
      const at = this._map.layerPointToLatLng([d.x + this._bounds.min.x, d.y + this._bounds.min.y]);
      handlers.onMove(d.i, at.lat, at.lng);
    },
  });
  return new StopLayer({ padding: 0.5, pane });
}
