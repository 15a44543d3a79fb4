// The page's state: the two workspaces' points, the options, the last result, and undo
// and redo of point changes. Kept in local storage so that a reload loses nothing.
// Pure: the storage object is handed in (window.localStorage in the page).

export const STORAGE_KEY = "circuva.state.v1";
const UNDO_LIMIT = 100;

export const DEFAULT_OPTIONS = Object.freeze({
  method: "LKH-3.0.10",
  airDimension: 2,
  roadObjective: "distance_km",
  problemType: "tsp",
  vehicles: 3,
  depot: 0,
  mtspObjective: "MINSUM",
  mtspMinSize: "",
  mtspMaxSize: "",
  lkh: {
    moveType: 5, patchingC: 1, patchingA: 1, runs: 1, maxTrials: 1, candidateSetType: "DELAUNAY",
    lkhAirEdgeWeightType: "EUC_2D", maxCandidates: 5, initialPeriod: 100, popmusicSolutions: 50,
  },
  plot: { lineColor: "#1f7a6d", lineWidth: 2, pointColor: "#1d2a33", pointSize: 3, backgroundColor: "#ffffff" },
});

function emptyState() {
  return {
    workspace: "plane",
    points: { plane: [], map: [] },
    options: structuredClone(DEFAULT_OPTIONS),
    results: { plane: null, map: null },
    tourStart: { plane: 0, map: 0 },
  };
}

function isPlanePoint(p) {
  return p && Number.isFinite(p.x) && Number.isFinite(p.y) && (p.z === undefined || Number.isFinite(p.z));
}

function isMapStop(p) {
  return p && Number.isFinite(p.lat) && Number.isFinite(p.lon);
}

// Whatever local storage holds, the page starts from something sound.
export function restoreState(text) {
  const state = emptyState();
  let saved;
  try {
    saved = JSON.parse(text);
  } catch {
    return state;
  }
  if (!saved || typeof saved !== "object") return state;
  if (saved.workspace === "map" || saved.workspace === "plane") state.workspace = saved.workspace;
  if (Array.isArray(saved.points?.plane)) state.points.plane = saved.points.plane.filter(isPlanePoint).map((p) => ({ x: p.x, y: p.y, z: p.z ?? 0 }));
  if (Array.isArray(saved.points?.map)) {
    state.points.map = saved.points.map.filter(isMapStop).map((p) => (p.label ? { lat: p.lat, lon: p.lon, label: String(p.label) } : { lat: p.lat, lon: p.lon }));
  }
  if (saved.options && typeof saved.options === "object") {
    const { lkh, plot, ...rest } = saved.options;
    for (const [key, value] of Object.entries(rest)) {
      if (key in DEFAULT_OPTIONS && typeof value === typeof DEFAULT_OPTIONS[key]) state.options[key] = value;
    }
    if (lkh && typeof lkh === "object") Object.assign(state.options.lkh, pick(lkh, DEFAULT_OPTIONS.lkh));
    if (plot && typeof plot === "object") Object.assign(state.options.plot, pick(plot, DEFAULT_OPTIONS.plot));
  }
  for (const ws of ["plane", "map"]) {
    const result = saved.results?.[ws];
    // A stored result is only shown while it still fits the stored points.
    if (result && Array.isArray(result.tours) && result.tours.every((t) => Array.isArray(t.indices)
      && t.indices.every((i) => Number.isInteger(i) && i >= 0 && i < state.points[ws].length))) {
      state.results[ws] = result;
    }
    const start = saved.tourStart?.[ws];
    if (Number.isInteger(start) && start >= 0 && start < state.points[ws].length) state.tourStart[ws] = start;
  }
  return state;
}

function pick(source, template) {
  const out = {};
  for (const key of Object.keys(template)) {
    if (typeof source[key] === typeof template[key]) out[key] = source[key];
  }
  return out;
}

export class Store {
  constructor(storage = null) {
    this.storage = storage;
    this.state = restoreState(storage?.getItem(STORAGE_KEY) ?? "null");
    this.undoStack = [];
    this.redoStack = [];
    this.listeners = new Set();
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  emit(change) {
    this.save();
    for (const listener of this.listeners) listener(change, this.state);
  }

  save() {
    try {
      this.storage?.setItem(STORAGE_KEY, JSON.stringify(this.state));
    } catch {
      // A full or blocked storage only costs the reload memory, never the session.
    }
  }

  get workspace() { return this.state.workspace; }
  get points() { return this.state.points[this.state.workspace]; }
  get result() { return this.state.results[this.state.workspace]; }
  get options() { return this.state.options; }

  setWorkspace(workspace) {
    if (workspace === this.state.workspace) return;
    this.state.workspace = workspace;
    this.emit({ type: "workspace" });
  }

  setOptions(patch) {
    const { lkh, plot, ...rest } = patch;
    Object.assign(this.state.options, rest);
    if (lkh) Object.assign(this.state.options.lkh, lkh);
    if (plot) Object.assign(this.state.options.plot, plot);
    this.emit({ type: "options" });
  }

  // Every change of the points goes through here, so undo sees all of them.
  // A change to the points makes the last tour stale, so it is dropped.
  setPoints(points, { workspace = this.state.workspace, label = "edit" } = {}) {
    this.undoStack.push({ workspace, points: this.state.points[workspace], result: this.state.results[workspace], label });
    if (this.undoStack.length > UNDO_LIMIT) this.undoStack.shift();
    this.redoStack = [];
    this.replacePoints(workspace, points, null);
  }

  replacePoints(workspace, points, result) {
    this.state.points[workspace] = points;
    this.state.results[workspace] = result;
    const count = points.length;
    if (this.state.tourStart[workspace] >= count) this.state.tourStart[workspace] = 0;
    if (this.state.options.depot >= count) this.state.options.depot = 0;
    this.emit({ type: "points", workspace });
  }

  addPoint(point) { this.setPoints([...this.points, point], { label: "add" }); }

  removePoint(index) {
    this.setPoints(this.points.filter((_, i) => i !== index), { label: "remove" });
  }

  movePoint(index, point) {
    this.setPoints(this.points.map((p, i) => (i === index ? point : p)), { label: "move" });
  }

  get canUndo() { return this.undoStack.length > 0; }
  get canRedo() { return this.redoStack.length > 0; }

  undo() { return this.step(this.undoStack, this.redoStack); }
  redo() { return this.step(this.redoStack, this.undoStack); }

  step(from, to) {
    const entry = from.pop();
    if (!entry) return null;
    const { workspace } = entry;
    to.push({ workspace, points: this.state.points[workspace], result: this.state.results[workspace], label: entry.label });
    this.state.workspace = workspace;
    this.replacePoints(workspace, entry.points, entry.result);
    return entry;
  }

  setResult(workspace, result) {
    this.state.results[workspace] = result;
    this.state.tourStart[workspace] = result && this.state.options.problemType !== "mtsp" ? this.state.tourStart[workspace] : 0;
    this.emit({ type: "result", workspace });
  }

  setTourStart(index) {
    this.state.tourStart[this.state.workspace] = index;
    this.emit({ type: "result", workspace: this.state.workspace });
  }

  get tourStart() { return this.state.tourStart[this.state.workspace]; }
}
