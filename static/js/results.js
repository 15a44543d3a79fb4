// The result panel: totals, timings, per-vehicle rows and the stops in visiting order.
import { navigationLinks } from "./navigation.js";
import { gapText } from "./progress.js";
import { formatAmount, formatSeconds, rotateTour, vehicleColour } from "./tours.js";

const $ = (id) => document.getElementById(id);
const LIST_LIMIT = 2000;

function seconds(value) {
  return value === null || value === undefined ? "–" : `${Number(value).toFixed(3)} s`;
}

export function pointName(p, i, kind) {
  if (kind === "map") return p.label ? `#${i + 1} ${p.label}` : `#${i + 1} (${p.lat.toFixed(5)}, ${p.lon.toFixed(5)})`;
  return `#${i + 1} (${p.x}, ${p.y}${p.z ? `, ${p.z}` : ""})`;
}

// The tours as drawn and listed: a single closed tour begins at the stop the user chose; an
// open route begins where its answer does.
export function displayTours(result, start) {
  if (!result) return [];
  if (result.tours.length !== 1 || result.open) return result.tours;
  return [{ ...result.tours[0], indices: rotateTour(result.tours[0].indices, start) }];
}

export class ResultPanel {
  // onMove(from, to, delta): a stop of a single tour goes from one place of the list to another
  // (`delta` the step of a button or key, 0 for a drag); onPin(point, "first" | "last").
  constructor({ onStart, onMove, onPin, onInsert, onReoptimise }) {
    const list = $("tour-list");
    $("tour-start").addEventListener("change", (event) => onStart(Number(event.target.value)));
    // A stop of a single tour moves one place earlier or later by its buttons, or is pinned.
    list.addEventListener("click", (event) => {
      const button = event.target.closest("button[data-move], button[data-pin]");
      if (!button) return;
      const position = Number(button.dataset.position);
      if (button.dataset.move) onMove(position, position + Number(button.dataset.move), Number(button.dataset.move));
      else onPin(Number(button.dataset.point), button.dataset.pin);
    });
    // Alt+Up and Alt+Down move the stop whose control has the focus.
    list.addEventListener("keydown", (event) => {
      if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
      const row = event.target.closest("li[data-position]");
      if (!row) return;
      event.preventDefault();
      const position = Number(row.dataset.position);
      const delta = event.key === "ArrowUp" ? -1 : 1;
      if (position + delta >= 0 && position + delta < this.count) onMove(position, position + delta, delta);
    });
    // A stop dragged onto another row takes that row's place.
    const row = (event) => event.target.closest?.("li[data-position]");
    list.addEventListener("dragstart", (event) => {
      const from = row(event);
      if (!from) return;
      this.dragged = Number(from.dataset.position);
      event.dataTransfer.effectAllowed = "move";
      event.dataTransfer.setData("text/plain", from.dataset.position);
      from.classList.add("dragging");
    });
    list.addEventListener("dragover", (event) => {
      const over = row(event);
      if (!over || this.dragged === null) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "move";
      for (const li of list.querySelectorAll(".drop-target")) if (li !== over) li.classList.remove("drop-target");
      over.classList.add("drop-target");
    });
    list.addEventListener("drop", (event) => {
      const over = row(event);
      if (!over || this.dragged === null) return;
      event.preventDefault();
      event.stopPropagation();
      const from = this.dragged;
      const to = Number(over.dataset.position);
      this.endDrag();
      if (from !== to) onMove(from, to, 0);
    });
    list.addEventListener("dragend", () => this.endDrag());
    this.dragged = null;
    this.count = 0;
    $("insert-button").addEventListener("click", onInsert);
    $("reoptimise-button").addEventListener("click", onReoptimise);
  }

  endDrag() {
    this.dragged = null;
    for (const li of $("tour-list").querySelectorAll(".dragging, .drop-target")) li.classList.remove("dragging", "drop-target");
  }

  // `added`: how many stops placed since the last tour could go into it without a solve.
  show(result, points, start, added = 0) {
    // Renders run on every change of the page; the panel only when its own data changed.
    const key = [result, points, start, added];
    if (this.shown && key.every((v, i) => v === this.shown[i])) return;
    this.shown = key;
    $("result-empty").hidden = Boolean(result) || added > 0;
    $("result-body").hidden = !result;
    $("insert-offer").hidden = Boolean(result) || added === 0;
    if (!result) {
      $("insert-text").textContent = added === 0 ? ""
        : `${added} ${added === 1 ? "stop" : "stops"} added since the last tour. Insert ${added === 1 ? "it" : "them"} where ${added === 1 ? "it adds" : "each adds"} the least, or press Solve.`;
      return;
    }
    const tours = displayTours(result, start);
    const total = formatAmount(result.total, result.unit);
    const duration = result.totalDuration !== null && result.unit !== "s" ? ` · ${formatSeconds(result.totalDuration)} driving` : "";
    $("result-total").textContent = total + duration;
    $("result-method").textContent = result.method;
    $("result-solver-time").textContent = seconds(result.solverSeconds);
    const here = result.roundTripSeconds;
    $("result-e2e").textContent = `${seconds(result.serverSeconds)} server${here ? ` · ${seconds(here)} here` : ""}`;
    $("result-duplicates").textContent = String(result.duplicatesRemoved);
    // Only a proven bound says how good a tour is; without one the card is left out.
    $("result-gap").textContent = gapText(result.gapPercent) ?? "";
    $("result-gap").parentElement.hidden = result.gapPercent === null || result.gapPercent === undefined;
    $("result-stopped").hidden = !result.stoppedEarly;
    const notice = result.inserted ? "New stops inserted where each adds the least, the total and times recomputed."
      : result.edited ? "Edited by hand: the order is yours, its total and times recomputed." : result.notice;
    $("result-notice").hidden = !notice;
    $("result-notice").textContent = notice ?? "";
    // A tour edited or grown by hand may be shorter solved as a whole.
    $("reoptimise-button").hidden = !(result.inserted || result.edited);
    const warnings = result.warnings ?? [];
    $("result-warnings").hidden = warnings.length === 0;
    $("result-warnings").querySelector("ul").replaceChildren(...warnings.map((w) => {
      const item = document.createElement("li");
      item.textContent = w;
      return item;
    }));

    const multi = tours.length > 1;
    $("vehicle-table").hidden = !multi;
    const rows = tours.map((t, v) => {
      const tr = document.createElement("tr");
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      swatch.style.background = vehicleColour(v);
      // A vehicle's stops, as the least and most stops count them: without its depot.
      const cells = [`Vehicle ${t.vehicle}`, String(t.indices.length - 1), formatAmount(t.cost, result.unit)];
      cells.forEach((text, k) => {
        const td = document.createElement(k === 0 ? "th" : "td");
        if (k === 0) { td.scope = "row"; td.append(swatch); }
        td.append(text);
        tr.append(td);
      });
      return tr;
    });
    $("vehicle-table").querySelector("tbody").replaceChildren(...rows);

    const select = $("tour-start");
    // An open route's ends come from its answer: only a closed tour is turned to begin elsewhere.
    select.closest(".row").hidden = multi || result.open === true;
    if (!multi && !result.open) {
      const order = result.tours[0].indices;
      select.replaceChildren(...order.slice(0, LIST_LIMIT).map((i) => new Option(pointName(points[i], i, result.kind), String(i))));
      select.value = String(tours[0].indices[0]);
    }

    this.count = multi ? 0 : tours[0].indices.length;
    $("tour-list").classList.toggle("editable", !multi && this.count <= LIST_LIMIT);
    $("tour-list").replaceChildren(...tourItems(tours, points, result.kind, arrivalTimes(result.schedule, result.open)));
    $("nav-links").replaceChildren(...(result.kind === "map" ? navigationItems(tours, points) : []));
  }
}

// When each stop is reached, by the page's point index, and when each vehicle is back (by its
// place among the routes): the clock time when a departure was set, else the time since leaving.
// A closed route's timetable ends with the return, an open one's at its last stop (no `back`).
export function arrivalTimes(schedule, open = false) {
  if (!schedule) return null;
  const text = (clock, seconds) => clock ?? `+${formatSeconds(seconds)}`;
  const at = new Map();
  for (const route of schedule) for (const stop of open ? route.stops : route.stops.slice(0, -1)) at.set(stop.index, text(stop.arrival, stop.seconds));
  return {
    at,
    start: schedule.map((route) => route.stops[0]?.index),
    back: schedule.map((route) => (open ? null : text(route.end, route.endSeconds))),
  };
}

// The stops in visiting order, numbered from 1 for each tour. A vehicle's tour starts with its
// depot, which is named but not numbered, as it is not counted among the stops. With a timetable
// each line ends with its time.
function tourItems(tours, points, kind, times = null) {
  const multi = tours.length > 1;
  const largest = Math.max(...tours.map((t) => Math.min(t.indices.length, LIST_LIMIT)));
  const width = `${String(largest).length + 1}ch`;
  const items = [];
  tours.forEach((t, v) => {
    const li = (text, { cls, order, time } = {}) => {
      const item = document.createElement("li");
      if (order !== undefined) {
        const number = document.createElement("span");
        number.className = "order";
        number.style.minWidth = width;
        number.textContent = `${order}.`;
        item.append(number);
      }
      item.append(text);
      if (time) {
        const clock = document.createElement("span");
        clock.className = "time";
        clock.textContent = time;
        item.append(clock);
      }
      if (cls) item.className = cls;
      if (multi) item.style.borderLeftColor = vehicleColour(v);
      return item;
    };
    const name = (i) => pointName(points[i], i, kind);
    const time = (i) => times?.at.get(i);
    const back = times?.back[v];
    const [first, ...rest] = t.indices.slice(0, LIST_LIMIT);
    if (multi) {
      items.push(li(`Vehicle ${t.vehicle}`, { cls: "vehicle" }));
      items.push(li(`Depot ${name(first)}`, { cls: "depot", time: time(first) }));
      rest.forEach((i, k) => items.push(li(name(i), { order: k + 1, time: time(i) })));
      if (!t.open) items.push(li("back to the depot", { cls: "return", time: back }));
    } else {
      const editable = t.indices.length <= LIST_LIMIT;
      [first, ...rest].forEach((i, k) => {
        const item = li(name(i), { order: k + 1, time: time(i) });
        if (editable) {
          item.dataset.position = String(k);
          item.draggable = true;
          item.title = "Drag to another place in the tour, or press Alt+Up or Alt+Down on its buttons";
          item.append(moveButtons(k, t.indices.length, name(i)), pinButtons(k, i, name(i)));
        }
        items.push(item);
      });
      // A tour shown from another start is back there at no time the timetable gives.
      if (!t.open) items.push(li(`back to ${name(first)}`, { cls: "return", time: times?.start[v] === first ? back : undefined }));
    }
  });
  return items;
}

// "Pin first" and "pin last": solve again starting, or ending, at this stop.
function pinButtons(position, point, name) {
  const box = document.createElement("span");
  box.className = "pin";
  for (const [which, text, label] of [["first", "First", "start"], ["last", "Last", "end"]]) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "ghost small";
    button.dataset.position = String(position);
    button.dataset.point = String(point);
    button.dataset.pin = which;
    button.textContent = text;
    button.setAttribute("aria-label", `${text}: solve again with the route ${which === "first" ? "starting" : "ending"} at ${name}`);
    button.title = `Pin this stop ${which}: solve again with the route's ${label} here`;
    box.append(button);
  }
  return box;
}

// A link a leg of each tour, named by the stops it runs between.
function navigationItems(tours, points) {
  return navigationLinks(tours, points).map((link) => {
    const item = document.createElement("li");
    const anchor = document.createElement("a");
    anchor.href = link.url;
    anchor.target = "_blank";
    anchor.rel = "noopener";
    const leg = link.legs > 1 ? `, leg ${link.leg} of ${link.legs}` : "";
    const name = (i) => pointName(points[i], i, "map");
    anchor.textContent = `${tours.length > 1 ? `Vehicle ${link.vehicle}` : "Tour"}${leg}: ${name(link.from)} to ${name(link.to)}`;
    item.append(anchor);
    return item;
  });
}

// "Earlier" and "later" for the stop at `position` of a single tour of `count` stops.
function moveButtons(position, count, name) {
  const box = document.createElement("span");
  box.className = "move";
  for (const [delta, text, label] of [[-1, "↑", "earlier"], [1, "↓", "later"]]) {
    const target = position + delta;
    if (target < 0 || target >= count) continue;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "ghost small";
    button.dataset.position = String(position);
    button.dataset.move = String(delta);
    button.textContent = text;
    button.setAttribute("aria-label", `Visit ${name} ${label}`);
    button.title = `Visit this stop one place ${label}`;
    box.append(button);
  }
  return box;
}

