// The page's entry point: wires the state, the two views, the forms, the result panel and
// the server together. Each concern lives in its own module; this one only connects them.
import { api } from "./api.js";
import { LKH_FIELDS, OptionsForm, RefinedForm, lkhFromFile, lkhToFile } from "./forms.js";
import { addressLines, lookUpAddresses } from "./geocoding.js";
import {
  importPoints, pointsToCsv, pointsToGeoJson, randomPoints, toGpx, tourToCsv, tourToGeoJson, tourToKml,
} from "./io.js";
import { startLifecycle } from "./lifecycle.js";
import { MapView } from "./mapview.js";
import { addedSince, haversineKm, insertStops, planeDistance, routeLength } from "./insertion.js";
import { geocodingReport, solveFailureText } from "./messages.js";
import { ServerMirror } from "./mirror.js";
import { PlaneView } from "./plane.js";
import { PointList } from "./pointlist.js";
import { chartPath, liveTour, newRequestId, progressFigures } from "./progress.js";
import { exportSvgRequest, showMapRequest } from "./requests.js";
import { ResultPanel, arrivalTimes, displayTours, pointName } from "./results.js";
import { createSession } from "./session.js";
import { STORAGE_KEY, Store } from "./state.js";
import { buildRouteRequest, pointKey, readRouteAnswer, readSchedule, uniqueIndices } from "./tours.js";

const $ = (id) => document.getElementById(id);
const NOTES_SEEN_KEY = "circuva.migration-notes-seen";

const hadSavedState = localStorage.getItem(STORAGE_KEY) !== null;
const store = new Store(localStorage);
const session = createSession();

// --- messages -----------------------------------------------------------------------

// Each workspace has its own messages: what happened on the map stays with the map.
function paintMessages() {
  const { status, timer, banner } = session.messages[store.workspace];
  setProperty($("status"), "textContent", status);
  setProperty($("solve-timer"), "textContent", timer);
  setProperty($("banner"), "hidden", !banner);
  if (banner) {
    setProperty($("banner-text"), "textContent", banner.text);
    $("banner").dataset.kind = banner.kind;
  }
}

function setMessage(workspace, patch) {
  Object.assign(session.messages[workspace], patch);
  if (workspace === store.workspace) paintMessages();
}

function setStatus(text, workspace = store.workspace) {
  setMessage(workspace, { status: text });
}

function setTimer(text, workspace = store.workspace) {
  setMessage(workspace, { timer: text });
}

function showBanner(text, kind = "error", workspace = store.workspace) {
  setMessage(workspace, { banner: { text, kind } });
}

function hideBanner(workspace = store.workspace) {
  setMessage(workspace, { banner: null });
}

$("banner-close").addEventListener("click", () => hideBanner());

// --- the server's point list mirrors the plane's points -------------------------------

const mirror = new ServerMirror(api, (error) => setStatus(`The server's point list is out of step: ${error.message}`));

function mirrorAll() {
  return mirror.replaceAll(store.state.points.plane);
}

// --- edits --------------------------------------------------------------------------

function addPlanePoint(x, y, z = 0) {
  const point = { x, y, z };
  store.addPoint(point);
  // The page's list is the one that counts; the server's copy follows it.
  setStatus(`Point added (${store.points.length} in total).`);
  mirror.add(point);
}

// A point typed in by its coordinates may lie outside the view: the view then takes in all.
function addTypedPoint(x, y, z) {
  addPlanePoint(x, y, z);
  if (!plane.shows(x, y)) plane.fit();
}

function addStop(lat, lon, label) {
  const stop = label ? { lat, lon, label } : { lat, lon };
  store.addPoint(stop);
  setStatus(`Stop ${store.points.length} added.`);
}

function deletePoint(index) {
  const point = store.points[index];
  if (!point) return;
  session.selected[store.workspace] = -1;
  const { depotRemoved, endCleared } = store.removePoint(index);
  const removed = `${store.workspace === "plane" ? "Point" : "Stop"} ${index + 1} removed.`;
  const mtsp = document.body.dataset.problem === "mtsp";
  const ends = endCleared ? " The route's start or end was there: it may start or end anywhere again." : "";
  setStatus(depotRemoved && mtsp && store.points.length > 0
    ? `${removed} It was the depot: ${pointName(store.points[0], 0, store.workspace)} is the depot now.${ends}` : removed + ends);
  if (store.workspace === "plane") mirror.remove(point);
}

function select(index) {
  session.selected[store.workspace] = index;
  render();
  pointList.reveal(index);
}

// Replacing points placed by hand asks first (undo would bring them back, but a person should
// not have to know that).
function replacing(workspace, what) {
  if (!store.state.handPlaced[workspace] || store.state.points[workspace].length === 0) return true;
  const placed = store.state.points[workspace].length;
  const noun = workspace === "map" ? "stop" : "point";
  return window.confirm(`Replace your ${placed} ${noun}${placed === 1 ? "" : "s"} on the ${workspace} with ${what}? `
    + "Undo brings them back.");
}

function replaceAll(points, workspace, message) {
  session.selected[workspace] = -1;
  store.setPoints(points, { workspace, label: "replace" });
  store.setWorkspace(workspace);
  if (workspace === "plane") mirrorAll();
  setStatus(message);
  fitAfterRender(workspace);
}

function undoRedo(redo) {
  const entry = redo ? store.redo() : store.undo();
  if (!entry) return;
  session.selected[entry.workspace] = -1;
  render();
  if (entry.workspace === "plane") mirrorAll();
  setStatus(redo ? "Redone." : "Undone.");
}

// --- views --------------------------------------------------------------------------

function setPicking(on) {
  session.picking = on;
  plane.picking = on;
  map.picking = on;
  $("pick-depot").setAttribute("aria-pressed", String(on));
  $("view-hint").textContent = on ? "Click the point that is the depot." : "";
}

function pickDepot(index) {
  store.setOptions({ depot: index });
  setPicking(false);
  setStatus(`Depot: ${pointName(store.points[index], index, store.workspace)}.`);
}

const plane = new PlaneView($("plane"), {
  onAdd: (x, y) => addPlanePoint(Math.round(x * 100) / 100, Math.round(y * 100) / 100),
  onSelect: select,
  onDelete: deletePoint,
  onPick: pickDepot,
});

const map = new MapView($("map"), {
  onAdd: (lat, lon) => addStop(Math.round(lat * 1e6) / 1e6, Math.round(lon * 1e6) / 1e6),
  onMove: (i, lat, lon) => {
    const old = store.points[i];
    store.movePoint(i, { ...old, lat: Math.round(lat * 1e6) / 1e6, lon: Math.round(lon * 1e6) / 1e6 });
    setStatus(`Stop ${i + 1} moved.`);
  },
  onSelect: select,
  onPick: pickDepot,
});

const views = { plane, map };

// --- forms --------------------------------------------------------------------------

const options = new OptionsForm($("options-form"), {
  onChange: (patch) => {
    session.optionsTouched = true;
    store.setOptions(patch);
  },
});

const refined = new RefinedForm($("refined-form"), $("refined-notes"), {
  onSave: async (doc) => {
    doc.selected_method = store.optionsOf("plane").method;
    doc.lkh = { ...(doc.lkh ?? {}), ...lkhToFile(store.options.lkh) };
    try {
      const answer = await api.saveSettings(doc);
      refined.saved(answer.settings);
      setStatus("Refined settings saved.");
    } catch (error) {
      refined.showError(error);
    }
  },
});

for (const name of ["lineColor", "lineWidth", "pointColor", "pointSize", "backgroundColor"]) {
  $("plot-form").elements[name].addEventListener("change", (event) => {
    const value = event.target.type === "number" ? Number(event.target.value) : event.target.value;
    store.setOptions({ plot: { [name]: value } });
  });
}

const pointList = new PointList($("point-table").parentElement, $("point-table"), { onSelect: select, onDelete: deletePoint });

const results = new ResultPanel({
  onStart: (index) => store.setTourStart(index),
  onMove: moveStop,
  onPin: pinStop,
  onInsert: insertNewStops,
  onReoptimise: () => solve(),
});

// The length (and, on the map, the road timetable) of an order of the points, as a solve of
// the same points and the same shape costs it. Every posted point goes once: the repeated ones
// follow the tour, counted where first visited.
async function costOrder(points, workspace, order, open) {
  const opts = {
    ...structuredClone(store.optionsOf(workspace)), method: session.effectiveMethod, problemType: "tsp",
    returnToStart: !open, startAt: -1, endAt: -1,
  };
  const listed = new Set(order);
  const rest = points.map((_, i) => i).filter((i) => !listed.has(i));
  const answer = await api.evaluateRoute({ ...buildRouteRequest(points, workspace, opts), order: [...order, ...rest] });
  const total = Number(answer.total_distance);
  return { total, totalDuration: answer.total_duration_sec ?? null, schedule: readSchedule(answer.schedule) };
}

// The result of `result` with its single tour in a new `order` and its new costs.
function reordered(result, order, costs) {
  const open = result.open === true;
  const ends = result.ends ?? { start: null, end: null };
  return {
    ...result,
    ...costs,
    tours: [{ vehicle: 1, indices: order, cost: costs.total, open }],
    // A fixed end the user moved away is no longer one.
    ends: { start: ends.start === order[0] ? ends.start : null, end: ends.end === order.at(-1) ? ends.end : null },
    gapPercent: result.lowerBound ? (100 * (costs.total - result.lowerBound)) / result.lowerBound : null,
    stoppedEarly: false,
  };
}

// A stop of the shown tour moved by hand, from one place of the list to another (`delta` the
// step of its button or key, 0 for a drag): the tour is costed again with the distances the
// solve used, and kept as the user's own.
async function moveStop(from, to, delta = 0) {
  const workspace = store.workspace;
  const points = store.points;
  const result = store.result;
  const [tour] = displayTours(result, store.tourStart);
  if (!tour || session.solving || from === to || to < 0 || to >= tour.indices.length) return;
  const order = tour.indices.slice();
  const [moved] = order.splice(from, 1);
  order.splice(to, 0, moved);
  try {
    const costs = await costOrder(points, workspace, order, result.open === true);
    if (store.state.points[workspace] !== points || store.state.results[workspace] !== result) return;
    store.setResult(workspace, { ...reordered(result, order, costs), edited: true });
    if (!result.open) store.setTourStart(order[0]);
    // The keyboard stays with the stop that moved.
    const row = `#tour-list li[data-position="${to}"]`;
    if (delta !== 0) (document.querySelector(`${row} button[data-move="${delta}"]`) ?? document.querySelector(`${row} button[data-move]`))?.focus();
    const name = pointName(points[moved], moved, workspace);
    setStatus(Math.abs(to - from) === 1
      ? `${name} is visited one place ${to < from ? "earlier" : "later"}.`
      : `${name} is visited as stop ${to + 1} of ${order.length}.`);
  } catch (error) {
    showBanner(`The tour could not be costed again: ${solveFailureText(error.message, error.detail)}`);
  }
}

// "First" fixes where the route starts, "last" makes it an open route that ends at the stop
// (as a courier's day ends at home); either way the points are solved again with that shape.
function pinStop(point, which) {
  if (session.solving) return;
  const { startAt, endAt } = store.options;
  const patch = which === "first"
    ? { startAt: point, ...(endAt === point ? { endAt: -1 } : {}) }
    : { returnToStart: false, endAt: point, ...(startAt === point ? { startAt: -1 } : {}) };
  store.setOptions(patch);
  setStatus(`The route ${which === "first" ? "starts" : "ends"} at ${pointName(store.points[point], point, store.workspace)}; solving again.`);
  solve();
}

// The stops placed since the last tour of a workspace that can go into it without a solve:
// stops appended to its points, one tour, and none a repeat of a point it already visits.
function insertableStops(workspace, points) {
  const last = session.lastTour[workspace];
  if (!last || last.result.tours.length !== 1) return [];
  const added = addedSince(last.points, points);
  if (!added) return [];
  const dimension = workspace === "map" ? 2 : store.optionsOf(workspace).airDimension;
  const seen = new Set(last.result.tours[0].indices.map((i) => pointKey(last.points[i], workspace, dimension)));
  return added.filter((i) => {
    const key = pointKey(points[i], workspace, dimension);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// The stops placed since the last tour go into it where each adds the least: on the plane by
// the exact straight-line distance, on the map by the great-circle one, with the road total and
// timetable then asked for. Re-optimise solves the whole tour again.
async function insertNewStops() {
  const workspace = store.workspace;
  const points = store.points;
  const stops = insertableStops(workspace, points);
  if (stops.length === 0 || session.solving || store.result) return;
  const last = session.lastTour[workspace].result;
  const [tour] = displayTours(last, store.tourStart);
  const open = last.open === true;
  const distance = workspace === "map" ? haversineKm : planeDistance(store.options.airDimension);
  const cost = (a, b) => distance(points[a], points[b]);
  const ends = last.ends ?? {};
  const order = insertStops(tour.indices, stops, cost, { open, keepFirst: ends.start != null, keepLast: ends.end != null });
  try {
    const costs = workspace === "map"
      ? await costOrder(points, workspace, order, open)
      : { total: routeLength(order, cost, open) };
    if (store.state.points[workspace] !== points || store.state.results[workspace]) return;
    const { unique } = uniqueIndices(points, workspace, workspace === "map" ? 2 : store.options.airDimension);
    store.setResult(workspace, {
      ...reordered(last, order, costs),
      // The bound was one of fewer points: it says nothing of these.
      lowerBound: null,
      gapPercent: null,
      uniquePoints: unique.length,
      duplicatesRemoved: points.length - unique.length,
      inserted: true,
      edited: false,
    });
    if (!open) store.setTourStart(order.includes(store.tourStart) ? store.tourStart : order[0]);
    $("reoptimise-button").focus();
    setStatus(`${stops.length} ${stops.length === 1 ? "stop" : "stops"} inserted into the tour; Re-optimise solves it again as a whole.`);
  } catch (error) {
    showBanner(`The new stops could not be inserted: ${solveFailureText(error.message, error.detail)}`);
  }
}

// --- render -------------------------------------------------------------------------

function setProperty(element, name, value) {
  if (element[name] !== value) element[name] = value;
}

// New points that replace the old ones are fitted into view once they are drawn.
function fitAfterRender(workspace) {
  session.pendingFit = workspace;
  render();
}

function render() {
  const workspace = store.workspace;
  const points = store.points;
  const result = store.result;
  // Attributes that style selectors read are only written when they change: with
  // thousands of stops, every write would restyle the whole page.
  if (document.body.dataset.workspace !== workspace) {
    document.body.dataset.workspace = workspace;
    paintMessages();
    for (const tab of document.querySelectorAll('[role="tab"]')) tab.setAttribute("aria-selected", String(tab.dataset.workspace === workspace));
    $("plane").hidden = workspace !== "plane";
    $("map").hidden = workspace !== "map";
  }
  setProperty($("point-count"), "textContent", String(points.length));
  if (session.lastRendered.points !== points || session.lastRendered.workspace !== workspace) {
    pointList.setData(points, workspace, session.selected[workspace]);
  } else {
    pointList.setSelected(session.selected[workspace]);
  }
  session.lastRendered = { points, workspace };
  setProperty($("delete-selected"), "disabled", session.selected[workspace] < 0);
  setProperty($("undo-button"), "disabled", !store.canUndo);
  setProperty($("redo-button"), "disabled", !store.canRedo);

  // The map takes road distances, which only LKH-3 solves; the choice for the plane stays.
  const opts = store.options;
  session.effectiveMethod = options.show(opts, workspace, points);
  const mtsp = document.body.dataset.problem === "mtsp";
  const depot = mtsp ? Math.min(opts.depot, Math.max(points.length - 1, 0)) : -1;
  setProperty($("depot-label"), "textContent", points.length > 0 ? pointName(points[Math.max(depot, 0)], Math.max(depot, 0), workspace) : "point 1");
  for (const [name, value] of Object.entries(opts.plot)) $("plot-form").elements[name].value = value;
  if (!result && !session.solving) setMessage(workspace, { timer: "" });

  // While a solve runs, its best tour so far is drawn in place of the last result.
  const tours = session.liveTour?.points === points
    ? [{ vehicle: 1, indices: session.liveTour.indices }] : displayTours(result, store.tourStart);
  const data = { points, tours, geometry: result?.geometry ?? null, selected: session.selected[workspace], depot };
  const fit = session.pendingFit === workspace;
  session.pendingFit = null;
  if (workspace === "plane") {
    plane.setData(data);
    if (fit) plane.fit();
  } else {
    map.open().then(() => {
      map.setData(data);
      if (fit) map.fit();
    }).catch((error) => showBanner(error.message));
  }
  // The last tour of each workspace, into which stops placed later may be inserted.
  if (result) session.lastTour[workspace] = { points, result };
  results.show(result, points, store.tourStart, result || session.solving ? 0 : insertableStops(workspace, points).length);
}

store.subscribe(render);

// --- solving ------------------------------------------------------------------------

const PROGRESS_POLL_MS = 1000;
const ANNOUNCE_EVERY_MS = 5000;
// Up to this many points the best tour so far is fetched and drawn while the solver works.
const LIVE_TOUR_LIMIT = 20_000;

function showProgress(figures) {
  setProperty($("progress-best"), "textContent", figures.best);
  setProperty($("progress-bound"), "textContent", figures.bound);
  setProperty($("progress-gap"), "textContent", figures.gap);
  setProperty($("progress-improvements"), "textContent", figures.improvements);
}

// Polls the solve's progress about once a second while its answer is awaited: the figures,
// the chart, a spoken summary now and then, and the best tour so far on the plane.
function watchSolve(id, workspace, points, opts, unit, single) {
  const { unique } = uniqueIndices(points, workspace, workspace === "map" ? 2 : opts.airDimension);
  const withTour = workspace === "plane" && single && unique.length <= LIVE_TOUR_LIMIT;
  const samples = [];
  let ended = false;
  let busy = false;
  let announced = 0;
  showProgress(progressFigures({}, unit));
  $("progress-chart").querySelector("path").setAttribute("d", "");
  $("solve-progress").hidden = false;
  const poll = async () => {
    if (busy || ended) return;
    busy = true;
    try {
      const progress = await api.solveProgress(id, withTour);
      if (ended) return;
      const figures = progressFigures(progress, unit);
      session.solveState = figures.state;
      showProgress(figures);
      if (progress.best_length !== null && samples.at(-1)?.[1] !== progress.best_length) {
        samples.push([progress.elapsed_seconds, progress.best_length]);
        $("progress-chart").querySelector("path").setAttribute("d", chartPath(samples, 240, 40));
      }
      if (progress.best_length !== null && performance.now() - announced > ANNOUNCE_EVERY_MS) {
        announced = performance.now();
        $("progress-announce").textContent = `Best so far ${figures.best}${figures.gap !== "–" ? `, ${figures.gap} above the lower bound` : ""}.`;
      }
      const tour = withTour ? liveTour(progress.best_tour, unique) : null;
      if (tour && store.state.points[workspace] === points) {
        session.liveTour = { points, indices: tour };
        render();
      }
    } catch {
      // The solve's own answer says what went wrong.
    } finally {
      busy = false;
    }
  };
  const timer = setInterval(poll, PROGRESS_POLL_MS);
  return () => {
    ended = true;
    clearInterval(timer);
    $("solve-progress").hidden = true;
    session.solveState = null;
    session.liveTour = null;
  };
}

async function stopSolve() {
  const id = session.solveId;
  if (!id || session.stopping) return;
  session.stopping = true;
  $("stop-button").disabled = true;
  $("stop-button").textContent = "Stopping…";
  try {
    await api.stopSolve(id);
  } catch (error) {
    // Already finished or gone: its answer arrives anyway.
    setStatus(`The solve could not be stopped: ${error.message}`);
  }
}

async function solve() {
  if (session.solving || session.stopped) return;
  const workspace = store.workspace;
  const points = store.points;
  const opts = { ...structuredClone(store.options), method: session.effectiveMethod };
  const unit = workspace === "map" ? (opts.roadObjective === "duration_sec" ? "s" : "km") : "units";
  const id = newRequestId();
  session.solving = true;
  session.solveId = id;
  session.stopping = false;
  const button = $("solve-button");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  const stop = $("stop-button");
  stop.textContent = "Stop";
  stop.disabled = false;
  stop.hidden = false;
  const started = performance.now();
  const tick = () => setTimer(session.solveState?.startsWith("Queued")
    ? session.solveState : `Solving… ${((performance.now() - started) / 1000).toFixed(1)} s`, workspace);
  tick();
  const timer = setInterval(tick, 100);
  const body = { ...buildRouteRequest(points, workspace, opts), request_id: id };
  // The best tour so far is a closed one: an open route's is not drawn until its answer comes.
  const unwatch = watchSolve(id, workspace, points, opts, unit, body.problem_type === "tsp" && body.return_to_start !== false);
  try {
    const answer = await api.calculateRoute(body);
    const roundTrip = (performance.now() - started) / 1000;
    // The points may have changed while the solver ran; the answer then belongs to none.
    if (store.state.points[workspace] !== points) {
      setTimer("", workspace);
      showBanner("The points changed while solving; press Solve again.", "info", workspace);
      return;
    }
    const result = { ...readRouteAnswer(answer, points, workspace, opts), roundTripSeconds: roundTrip };
    store.setResult(workspace, result);
    // A closed tour asked to begin at a point is shown from there.
    if (body.start_index !== undefined && !result.open && result.tours.length === 1) store.setTourStart(result.tours[0].indices[0]);
    hideBanner(workspace);
    setTimer(`${answer.stopped_early ? "Stopped" : "Solved"} in ${roundTrip.toFixed(2)} s`, workspace);
  } catch (error) {
    setTimer("", workspace);
    showBanner(solveFailureText(error.message, error.detail), "error", workspace);
  } finally {
    unwatch();
    clearInterval(timer);
    session.solving = false;
    session.solveId = null;
    stop.hidden = true;
    button.disabled = session.stopped;
    button.removeAttribute("aria-busy");
    render();
  }
}

$("solve-button").addEventListener("click", solve);
$("stop-button").addEventListener("click", stopSolve);

// --- outputs ------------------------------------------------------------------------

function download(content, fileName, type) {
  const blob = content instanceof Blob ? content : new Blob([content], { type });
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

function currentTours() {
  return displayTours(store.result, store.tourStart);
}

const EXPORTS = {
  "points-csv": () => [pointsToCsv(store.points, store.workspace), "points.csv", "text/csv"],
  "points-geojson": () => [pointsToGeoJson(store.points, store.workspace), "points.geojson", "application/geo+json"],
  "points-gpx": () => [toGpx(store.points), "points.gpx", "application/gpx+xml"],
  "tour-csv": () => [tourToCsv(currentTours(), store.points, store.workspace), "tour.csv", "text/csv"],
  "tour-geojson": () => [tourToGeoJson(currentTours(), store.points, store.workspace), "tour.geojson", "application/geo+json"],
  "tour-gpx": () => [toGpx(store.points, currentTours(), arrivalTimes(store.result?.schedule, store.result?.open)), "tour.gpx", "application/gpx+xml"],
  "tour-kml": () => [tourToKml(currentTours(), store.points), "tour.kml", "application/vnd.google-earth.kml+xml"],
};

for (const button of document.querySelectorAll("[data-export]")) {
  button.addEventListener("click", () => {
    if (store.points.length === 0) {
      showBanner("There are no points to export yet.", "info");
      return;
    }
    download(...EXPORTS[button.dataset.export]());
  });
}

$("open-map").addEventListener("click", async () => {
  const body = showMapRequest(store.points, currentTours(), store.result?.geometry, store.result);
  if (!body) return;
  // Opened at once, inside the click, so that no pop-up blocker stops it.
  const tab = window.open("", "_blank");
  try {
    const html = await api.showMap(body);
    const url = URL.createObjectURL(new Blob([html], { type: "text/html" }));
    if (tab) tab.location.href = url;
    else window.location.assign(url);
  } catch (error) {
    tab?.close();
    showBanner(`The map page could not be made: ${error.message}`);
  }
});

$("print-sheet").addEventListener("click", () => window.print());

$("export-svg").addEventListener("click", async () => {
  const body = exportSvgRequest(store.points, currentTours(), store.options.plot);
  if (!body) return;
  try {
    download(await api.exportSvg(body), "tsp_route.svg", "image/svg+xml");
  } catch (error) {
    showBanner(`The SVG could not be made: ${error.message}`);
  }
});

// --- points from outside ------------------------------------------------------------

function importText(text, fileName) {
  try {
    const imported = importPoints(text, fileName, { geo: store.workspace === "map" });
    if (imported.kind === "addresses") {
      hideBanner();
      lookUpSheet(imported.addresses, fileName);
      return;
    }
    const { kind, points } = imported;
    const what = `${points.length} ${kind === "map" ? "stops" : "points"} from ${fileName || "the file"}`;
    if (!replacing(kind, `the ${what}`)) return;
    hideBanner();
    replaceAll(points, kind, `Imported ${what}.`);
  } catch (error) {
    showBanner(`Import of ${fileName || "the file"} failed: ${error.message} Your points are unchanged.`);
  }
}

async function importFile(file) {
  if (!file) return;
  importText(await file.text(), file.name);
}

$("import-file").addEventListener("change", async (event) => {
  await importFile(event.target.files[0]);
  event.target.value = "";
});

window.addEventListener("dragenter", (event) => {
  if (![...event.dataTransfer.types].includes("Files")) return;
  session.dragDepth += 1;
  $("drop-hint").hidden = false;
});
window.addEventListener("dragleave", () => {
  session.dragDepth = Math.max(0, session.dragDepth - 1);
  if (session.dragDepth === 0) $("drop-hint").hidden = true;
});
window.addEventListener("dragover", (event) => event.preventDefault());
window.addEventListener("drop", (event) => {
  event.preventDefault();
  session.dragDepth = 0;
  $("drop-hint").hidden = true;
  importFile(event.dataTransfer.files[0]);
});

$("random-button").addEventListener("click", () => {
  const count = Math.min(10_000, Math.max(1, Math.floor(Number($("random-count").value) || 20)));
  const kind = store.workspace;
  if (!replacing(kind, `${count} random ${kind === "map" ? "stops" : "points"}`)) return;
  const box = $("plane").getBoundingClientRect();
  const centre = map.ready ? map.map.getCenter() : null;
  const points = randomPoints(count, {
    kind, width: box.width || 800, height: box.height || 500, ...(centre ? { center: [centre.lat, centre.lng] } : {}),
  });
  replaceAll(points, kind, `${count} random ${kind === "map" ? "stops" : "points"}.`);
});

$("add-point-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.target;
  addTypedPoint(Number(form.x.value), Number(form.y.value), form.z.value === "" ? 0 : Number(form.z.value));
});

$("clear-button").addEventListener("click", () => {
  const workspace = store.workspace;
  session.selected[workspace] = -1;
  store.setPoints([], { label: "clear" });
  setStatus(workspace === "plane" ? "All points cleared." : "All stops cleared.");
  if (workspace === "plane") mirror.clear();
});

$("address-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const lines = addressLines($("addresses").value);
  if (lines.length === 0) return;
  const button = $("geocode-button");
  const bar = $("geocode-bar");
  button.disabled = true;
  bar.max = lines.length;
  bar.value = 0;
  bar.hidden = false;
  const { found, missing, error } = await lookUpAddresses(lines, api.geocode, (done, total) => {
    $("geocode-progress").textContent = `${done} of ${total} looked up…`;
    bar.value = done;
  });
  button.disabled = false;
  bar.hidden = true;
  $("geocode-progress").textContent = `${found.length} of ${lines.length} found.`;
  setStatus(`${found.length} ${found.length === 1 ? "stop" : "stops"} added from addresses.`, "map");
  if (found.length > 0) {
    store.setPoints([...store.state.points.map, ...found], { workspace: "map", label: "geocode" });
    fitAfterRender("map");
  }
  if (error) showBanner(`Address lookup failed: ${error.message}`, "error", "map");
  else if (missing.length > 0) showBanner(geocodingReport(missing), "warning", "map");
  // What was not found stays in the box, to be corrected and looked up again.
  if (!error) $("addresses").value = missing.map((m) => m.address).join("\n");
});

// A spreadsheet of addresses is looked up like typed ones, one after the other.
function lookUpSheet(addresses, fileName) {
  store.setWorkspace("map");
  $("addresses").value = addresses.join("\n");
  setStatus(`Looking up ${addresses.length} addresses from ${fileName || "the file"}…`, "map");
  $("address-form").requestSubmit();
}

// --- keyboard, tabs, history ----------------------------------------------------------

for (const tab of document.querySelectorAll('[role="tab"]')) {
  tab.addEventListener("click", () => {
    setPicking(false);
    store.setWorkspace(tab.dataset.workspace);
  });
}

$("pick-depot").addEventListener("click", () => setPicking(!session.picking));
$("fit-button").addEventListener("click", () => views[store.workspace].fit());
$("undo-button").addEventListener("click", () => undoRedo(false));
$("redo-button").addEventListener("click", () => undoRedo(true));
$("delete-selected").addEventListener("click", () => deletePoint(session.selected[store.workspace]));

function editingText(target) {
  return target.matches?.("input:not([type=radio]):not([type=checkbox]), textarea, select");
}

document.addEventListener("keydown", (event) => {
  const mod = event.ctrlKey || event.metaKey;
  if (mod && event.key === "Enter") {
    event.preventDefault();
    solve();
  } else if (mod && !editingText(event.target) && (event.key === "z" || event.key === "Z")) {
    event.preventDefault();
    undoRedo(event.shiftKey);
  } else if (mod && !editingText(event.target) && event.key === "y") {
    event.preventDefault();
    undoRedo(true);
  } else if (event.key === "Escape" && session.picking) {
    setPicking(false);
  } else if (event.key === "Escape" && session.solving) {
    event.preventDefault();
    stopSolve();
  }
});

$("quit-button").addEventListener("click", async () => {
  if (session.solving && !window.confirm("A solve is running. Stop the planner anyway? The tour being solved is lost.")) return;
  try {
    await api.shutdown();
  } catch {
    // It may stop before it answers; the page says so either way.
  }
  session.stopped = true;
  lifecycle.stop();
  $("solve-button").disabled = true;
  for (const workspace of ["plane", "map"]) {
    setStatus("The planner has stopped. You can close this page.", workspace);
    showBanner("The planner has stopped. You can close this page.", "info", workspace);
  }
});

matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
  plane.readColours();
  plane.draw();
  map.readColours();
});

// --- start --------------------------------------------------------------------------

const lifecycle = startLifecycle();
fitAfterRender(store.workspace);
mirrorAll();
// The browser tests and the page benchmark find the stops drawn on the map through this.
window.circuva = { views };
// The page answers input from here on; the page benchmark reads this mark.
performance.mark("circuva:ready");

// The refined settings and the saved method come from the server; a fresh page starts
// from the saved method and LKH values (unless the user chose already), a reloaded one
// from its own last state.
async function loadSettings() {
  let answer;
  try {
    answer = await api.settings();
  } catch (error) {
    refined.unavailable(error.message);
    return;
  }
  if (!hadSavedState && !session.optionsTouched) {
    const lkh = lkhFromFile(answer.settings?.lkh);
    for (const f of LKH_FIELDS) if (lkh[f.key] === undefined) delete lkh[f.key];
    store.setOptions({ method: answer.settings?.selected_method ?? store.optionsOf("plane").method, lkh }, "plane");
  }
  const notes = Array.isArray(answer.migration_notes) ? answer.migration_notes : [];
  const key = JSON.stringify(notes);
  if (notes.length > 0 && localStorage.getItem(NOTES_SEEN_KEY) !== key) {
    refined.showNotes(notes);
    $("refined-details").open = true;
    localStorage.setItem(NOTES_SEEN_KEY, key);
  }
  let schema = null;
  try {
    schema = await api.settingsSchema();
  } catch (error) {
    setStatus(`The refined solver's settings schema is not available: ${error.message}`);
  }
  refined.render(answer.settings ?? {}, schema);
}
loadSettings();
