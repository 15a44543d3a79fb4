// The page's state: the two workspaces' points, the options, the last result, and undo
// and redo of point changes. Kept in local storage so that a reload loses nothing.
// Pure: the storage object is handed in (window.localStorage in the page).

import { afterRemoval } from "./routeshape.js";

export const STORAGE_KEY = "circuva.state.v1";
const UNDO_LIMIT = 100;
// Changes of the points that a person made one at a time.
const HAND_LABELS = ["add", "move", "geocode"];

// Options that both workspaces share, and those each workspace keeps for itself: the plane
// and the map may use different solvers, problems and depots.
const SHARED_DEFAULTS = {
  airDimension: 2,
  roadObjective: "distance_km",
  // The map's timetable: "HH:MM" and whole minutes at each stop, "" for none.
  departureTime: "",
  serviceMinutes: "",
  lkh: {
    moveType: 5, patchingC: 1, patchingA: 1, runs: 1, maxTrials: 1, candidateSetType: "DELAUNAY",
    lkhAirEdgeWeightType: "EUC_2D", maxCandidates: 5, initialPeriod: 100, popmusicSolutions: 50,
  },
  plot: { lineColor: "#1f7a6d", lineWidth: 2, pointColor: "#1d2a33", pointSize: 3, backgroundColor: "#ffffff" },
};
const WORKSPACE_DEFAULTS = {
  method: "LKH-3.0.10",
  problemType: "tsp",
  vehicles: 3,
  depot: 0,
  mtspObjective: "MINSUM",
  mtspMinSize: "",
  mtspMaxSize: "",
  // The route's shape: back at its start or open, and the points it starts and ends at (-1:
  // anywhere), as indices of the workspace's points.
  returnToStart: true,
  startAt: -1,
  endAt: -1,
};
// Changes after which every point keeps its index: a chosen start or end stays with its point.
const INDEX_KEEPING_LABELS = ["add", "move", "geocode"];
export const WORKSPACE_OPTION_KEYS = Object.freeze(Object.keys(WORKSPACE_DEFAULTS));
export const DEFAULT_OPTIONS = Object.freeze({ ...WORKSPACE_DEFAULTS, ...SHARED_DEFAULTS });
const WORKSPACES = ["plane", "map"];

function emptyState() {
  return {
    workspace: "plane",
    points: { plane: [], map: [] },
    options: structuredClone(SHARED_DEFAULTS),
    workspaceOptions: { plane: { ...WORKSPACE_DEFAULTS }, map: { ...WORKSPACE_DEFAULTS } },
    results: { plane: null, map: null },
    tourStart: { plane: 0, map: 0 },
    // Points placed by hand (clicked, typed, moved or found from addresses) since the last
    // replacement: replacing them asks first.
    handPlaced: { plane: false, map: false },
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
      if (key in SHARED_DEFAULTS && typeof value === typeof SHARED_DEFAULTS[key]) state.options[key] = value;
    }
    if (lkh && typeof lkh === "object") Object.assign(state.options.lkh, pick(lkh, SHARED_DEFAULTS.lkh));
    if (plot && typeof plot === "object") Object.assign(state.options.plot, pick(plot, SHARED_DEFAULTS.plot));
    // Pages saved before each workspace kept its own options: both start from the one set.
    for (const ws of WORKSPACES) Object.assign(state.workspaceOptions[ws], pick(rest, WORKSPACE_DEFAULTS));
  }
  for (const ws of WORKSPACES) {
    const stored = saved.workspaceOptions?.[ws];
    if (stored && typeof stored === "object") Object.assign(state.workspaceOptions[ws], pick(stored, WORKSPACE_DEFAULTS));
    const own = state.workspaceOptions[ws];
    if (!Number.isInteger(own.depot) || own.depot < 0 || own.depot >= state.points[ws].length) own.depot = 0;
    for (const key of ["startAt", "endAt"]) {
      if (!Number.isInteger(own[key]) || own[key] < -1 || own[key] >= state.points[ws].length) own[key] = -1;
    }
    state.handPlaced[ws] = saved.handPlaced?.[ws] === true;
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
  // The options that apply in a workspace: the shared ones and the workspace's own.
  optionsOf(workspace) { return { ...this.state.options, ...this.state.workspaceOptions[workspace] }; }
  get options() { return this.optionsOf(this.state.workspace); }
  get handPlaced() { return this.state.handPlaced[this.state.workspace] && this.points.length > 0; }

  setWorkspace(workspace) {
    if (workspace === this.state.workspace) return;
    this.state.workspace = workspace;
    this.emit({ type: "workspace" });
  }

  // A workspace's own options go to `workspace` (the current one unless named).
  setOptions(patch, workspace = this.state.workspace) {
    const { lkh, plot, ...rest } = patch;
    for (const [key, value] of Object.entries(rest)) {
      if (WORKSPACE_OPTION_KEYS.includes(key)) this.state.workspaceOptions[workspace][key] = value;
      else this.state.options[key] = value;
    }
    if (lkh) Object.assign(this.state.options.lkh, lkh);
    if (plot) Object.assign(this.state.options.plot, plot);
    this.emit({ type: "options" });
  }

  // Every change of the points goes through here, so undo sees all of them.
  // A change to the points makes the last tour stale, so it is dropped. `depot` is where the
  // depot is among the new points; `byHand` says whether a person placed them.
  // `ends` are where the chosen start and end are among the new points; after a change that keeps
  // every index they stay, after any other they are cleared.
  setPoints(points, { workspace = this.state.workspace, label = "edit", depot, ends, byHand = HAND_LABELS.includes(label) } = {}) {
    this.undoStack.push(this.snapshot(workspace, label));
    if (this.undoStack.length > UNDO_LIMIT) this.undoStack.shift();
    this.redoStack = [];
    const own = this.state.workspaceOptions[workspace];
    const kept = INDEX_KEEPING_LABELS.includes(label) ? { startAt: own.startAt, endAt: own.endAt } : { startAt: -1, endAt: -1 };
    this.replacePoints(workspace, {
      points, result: null, depot: depot ?? own.depot, ends: ends ?? kept,
      handPlaced: byHand || (label === "remove" && this.state.handPlaced[workspace]),
    });
  }

  snapshot(workspace, label) {
    return {
      workspace,
      label,
      points: this.state.points[workspace],
      result: this.state.results[workspace],
      depot: this.state.workspaceOptions[workspace].depot,
      ends: { startAt: this.state.workspaceOptions[workspace].startAt, endAt: this.state.workspaceOptions[workspace].endAt },
      handPlaced: this.state.handPlaced[workspace],
    };
  }

  replacePoints(workspace, { points, result, depot, ends = {}, handPlaced }) {
    this.state.points[workspace] = points;
    this.state.results[workspace] = result;
    this.state.handPlaced[workspace] = handPlaced;
    const count = points.length;
    if (this.state.tourStart[workspace] >= count) this.state.tourStart[workspace] = 0;
    const own = this.state.workspaceOptions[workspace];
    own.depot = depot >= 0 && depot < count ? depot : 0;
    for (const key of ["startAt", "endAt"]) {
      const index = ends[key] ?? -1;
      own[key] = Number.isInteger(index) && index >= 0 && index < count ? index : -1;
    }
    this.emit({ type: "points", workspace });
  }

  addPoint(point) { this.setPoints([...this.points, point], { label: "add" }); }

  // The depot stays the same point when another one goes; when the depot itself goes, the
  // first point becomes the depot and the answer says so.
  // A chosen start or end likewise stays with its point, and is cleared when its point goes.
  removePoint(index) {
    const { depot, startAt, endAt } = this.state.workspaceOptions[this.state.workspace];
    const depotRemoved = index === depot;
    this.setPoints(this.points.filter((_, i) => i !== index), {
      label: "remove",
      depot: index < depot ? depot - 1 : depotRemoved ? 0 : depot,
      ends: { startAt: afterRemoval(startAt, index), endAt: afterRemoval(endAt, index) },
    });
    return { depotRemoved, endCleared: (startAt >= 0 && startAt === index) || (endAt >= 0 && endAt === index) };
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
    to.push(this.snapshot(workspace, entry.label));
    this.state.workspace = workspace;
    this.replacePoints(workspace, entry);
    return entry;
  }

  setResult(workspace, result) {
    this.state.results[workspace] = result;
    // A chosen start applies to a single tour only.
    this.state.tourStart[workspace] = result?.tours?.length === 1 ? this.state.tourStart[workspace] : 0;
    this.emit({ type: "result", workspace });
  }

  setTourStart(index) {
    this.state.tourStart[this.state.workspace] = index;
    this.emit({ type: "result", workspace: this.state.workspace });
  }

  get tourStart() { return this.state.tourStart[this.state.workspace]; }
}
