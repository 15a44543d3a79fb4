// The method and options form, and the refined solver's settings form drawn from the
// solver's own schema. Options that do not apply are hidden through body data attributes.
import { pointName } from "./results.js";
import { ANYWHERE, shapeNote } from "./routeshape.js";
import { LKH_METHOD, REFINED_METHODS, SELECTABLE_METHODS } from "./tours.js";

// Points a start or end is chosen among; beyond, only the chosen one is added.
const SHAPE_CHOICES_LIMIT = 2000;

// The LKH parameters as the route service checks them.
export const LKH_FIELDS = [
  { key: "moveType", label: "Move type", min: 3, max: 5 },
  { key: "patchingC", label: "Patching C", min: 0, max: 5 },
  { key: "patchingA", label: "Patching A", min: 0, max: 5 },
  { key: "runs", label: "Runs", min: 1, max: 20 },
  { key: "maxTrials", label: "Max trials", min: 1, max: 1000000 },
  { key: "candidateSetType", label: "Candidate set", choices: ["ALPHA", "DELAUNAY", "DELAUNAY PURE", "POPMUSIC", "QUADRANT"] },
  { key: "lkhAirEdgeWeightType", label: "Air distance", choices: ["EUC_2D", "EXACT_2D"], only: "plane" },
  { key: "maxCandidates", label: "Max candidates", min: 1, max: 100 },
  { key: "initialPeriod", label: "Initial period", min: 1, max: 1000000 },
  { key: "popmusicSolutions", label: "POPMUSIC solutions", min: 1, max: 100 },
];

// The settings file's names for the same parameters.
const LKH_FILE_KEYS = {
  moveType: "move_type", patchingC: "patching_c", patchingA: "patching_a", runs: "runs", maxTrials: "max_trials",
  candidateSetType: "candidate_set_type", lkhAirEdgeWeightType: "air_edge_weight_type", maxCandidates: "max_candidates",
  initialPeriod: "initial_period", popmusicSolutions: "popmusic_solutions",
};

export const OVERRIDE_GROUPS = ["adapter", "refined", "candidate_graph", "lkh_cooperation"];
const GROUP_LABELS = {
  adapter: "Distances as whole numbers",
  refined: "Population search",
  candidate_graph: "Candidate edges",
  lkh_cooperation: "Cooperation with LKH (LKH + Veranto Refined)",
};
const WORKER_LABELS = { run: "Threads for runs", batch: "Threads for initial tours", lkh: "Threads for LKH runs" };
const PROFILES = ["fast", "balanced", "heavy"];

function el(tag, attrs = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "text") node.textContent = value;
    else node.setAttribute(name, value === true ? "" : value);
  }
  node.append(...children);
  return node;
}

export function lkhToFile(lkh) {
  const out = {};
  for (const [key, fileKey] of Object.entries(LKH_FILE_KEYS)) out[fileKey] = lkh[key];
  return out;
}

export function lkhFromFile(section) {
  const out = {};
  for (const [key, fileKey] of Object.entries(LKH_FILE_KEYS)) {
    if (section?.[fileKey] !== undefined) out[key] = section[fileKey];
  }
  return out;
}

export class OptionsForm {
  constructor(form, { onChange }) {
    this.form = form;
    this.onChange = onChange;
    const method = form.elements.method;
    for (const label of SELECTABLE_METHODS) method.append(el("option", { value: label, text: label }));
    const grid = form.querySelector("#lkh-fields");
    for (const f of LKH_FIELDS) {
      const input = f.choices
        ? el("select", { name: `lkh.${f.key}` }, f.choices.map((c) => el("option", { value: c, text: c })))
        : el("input", { name: `lkh.${f.key}`, type: "number", step: "1", min: f.min, max: f.max, title: `${f.min} to ${f.max}` });
      grid.append(el("label", { class: f.only ? `only-${f.only}` : undefined }, [f.label, input]));
    }
    form.addEventListener("submit", (event) => event.preventDefault());
    form.addEventListener("change", (event) => this.changed(event.target));
  }

  changed(input) {
    const name = input.name;
    if (!name) return;
    if (name.startsWith("lkh.")) {
      const key = name.slice(4);
      const field = LKH_FIELDS.find((f) => f.key === key);
      // Sent as typed: the route service names a value out of bounds.
      this.onChange({ lkh: { [key]: field.choices ? input.value : Number(input.value) } });
      return;
    }
    if (name === "returnToStart") {
      this.onChange({ returnToStart: input.checked });
      return;
    }
    const numeric = ["airDimension", "vehicles", "startAt", "endAt"].includes(name);
    this.onChange({ [name]: numeric ? Number(input.value) : input.value });
  }

  // Fills every control from the options and decides what is shown; an option that does not
  // apply says why where it would be. Answers the method that solves.
  show(options, workspace, points = []) {
    const els = this.form.elements;
    const methods = workspace === "map" ? [LKH_METHOD] : SELECTABLE_METHODS;
    for (const option of els.method.options) {
      const hidden = !methods.includes(option.value);
      if (option.hidden !== hidden) option.hidden = hidden;
    }
    const method = methods.includes(options.method) ? options.method : methods[0];
    els.method.value = method;
    els.airDimension.value = String(options.airDimension);
    els.roadObjective.value = options.roadObjective;
    els.departureTime.value = options.departureTime;
    els.serviceMinutes.value = options.serviceMinutes;
    const kind = REFINED_METHODS.includes(method) ? "refined" : "lkh";
    const problem = kind === "lkh" ? options.problemType : "tsp";
    for (const radio of this.form.querySelectorAll('input[name="problemType"]')) {
      radio.checked = radio.value === problem;
      radio.disabled = radio.value === "mtsp" && kind !== "lkh";
    }
    els.vehicles.value = options.vehicles;
    els.mtspObjective.value = options.mtspObjective;
    els.mtspMinSize.value = options.mtspMinSize;
    els.mtspMaxSize.value = options.mtspMaxSize;
    for (const f of LKH_FIELDS) els[`lkh.${f.key}`].value = options.lkh[f.key];
    note(this.form.querySelector("#method-note"), workspace === "map"
      ? `Road distances are solved by ${LKH_METHOD}. The plane keeps its own choice of solver.` : "");
    note(this.form.querySelector("#problem-note"), kind === "lkh" ? "" : `Several vehicles are planned by ${LKH_METHOD} only: `
      + `choose it as the solver to share the stops between vehicles.${options.problemType === "mtsp" ? " Your vehicle settings are kept for it." : ""}`);
    this.showShape(options, workspace, points, problem === "mtsp");
    const body = document.body.dataset;
    if (body.method !== kind) body.method = kind;
    if (body.problem !== problem) body.problem = problem;
    return method;
  }

  // The route's shape: whether it comes back, and the points named as the tour list names them.
  showShape(options, workspace, points, mtsp) {
    const els = this.form.elements;
    const open = options.returnToStart === false;
    els.returnToStart.checked = !open;
    for (const [name, index] of [["startAt", options.startAt], ["endAt", options.endAt]]) {
      const select = els[name];
      const key = [points, workspace, index];
      if (!select.shown || key.some((v, k) => v !== select.shown[k])) {
        select.shown = key;
        const indices = points.slice(0, SHAPE_CHOICES_LIMIT).map((_, i) => i);
        if (index >= SHAPE_CHOICES_LIMIT && index < points.length) indices.push(index);
        select.replaceChildren(new Option("Anywhere", String(ANYWHERE)),
          ...indices.map((i) => new Option(pointName(points[i], i, workspace), String(i))));
      }
      select.value = String(index >= 0 && index < points.length ? index : ANYWHERE);
    }
    els.startAt.disabled = mtsp;
    els.endAt.disabled = mtsp || !open;
    note(this.form.querySelector("#shape-note"), shapeNote(options, mtsp));
  }
}

function note(element, text) {
  if (element.textContent !== text) element.textContent = text;
  if (element.hidden !== (text === "")) element.hidden = text === "";
}

function sentenceCase(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// A field description from the solver's schema: {type, default, minimum, maximum, enum,
// description}, as JSON Schema writes them, or a bare default value.
function describe(entry) {
  if (entry === null || typeof entry !== "object" || Array.isArray(entry)) {
    return { type: typeof entry === "number" ? "number" : typeof entry === "boolean" ? "boolean" : "string", default: entry };
  }
  const type = Array.isArray(entry.type) ? entry.type.find((t) => t !== "null") : entry.type;
  const choices = entry.enum ?? entry.choices;
  return {
    type: choices ? "enum" : type ?? (typeof entry.default === "number" ? "number" : typeof entry.default === "boolean" ? "boolean" : "string"),
    default: entry.default,
    min: entry.minimum ?? entry.min,
    max: entry.maximum ?? entry.max,
    choices,
    help: entry.description ?? entry.help,
    integer: type === "integer",
  };
}

// The solver decides which keys each override group takes; its schema says where.
function groupFields(schema, group) {
  const caps = schema?.capabilities ?? {};
  const candidates = [caps.overrides?.[group], caps.override_groups?.[group], caps.groups?.[group], caps[group], schema?.overrides?.[group]];
  for (const c of candidates) {
    if (!c || typeof c !== "object" || Array.isArray(c)) continue;
    const fields = [c.properties, c.keys, c.fields].find((f) => f && typeof f === "object") ?? c;
    if (fields && typeof fields === "object" && Object.keys(fields).length > 0) return fields;
  }
  return null;
}

export class RefinedForm {
  constructor(form, notes, { onSave }) {
    this.form = form;
    this.notes = notes;
    this.onSave = onSave;
    this.settings = null;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.onSave(this.read());
    });
  }

  unavailable(message) {
    this.form.replaceChildren(el("p", { class: "muted", text: `The refined solver cannot be reached: ${message}` }));
  }

  showNotes(list) {
    this.notes.hidden = list.length === 0;
    this.notes.replaceChildren(el("strong", { text: "Your settings file was updated:" }), el("ul", {}, list.map((n) => el("li", { text: n }))));
  }

  render(settings, schema) {
    this.settings = settings;
    this.schema = schema;
    const refined = settings.veranto_refined ?? {};
    const runtime = refined.runtime ?? {};
    const workers = runtime.workers ?? {};
    const caps = schema?.capabilities ?? {};
    // Profiles come as a list of names or as names with a description each.
    const profileInfo = caps.profiles && typeof caps.profiles === "object" && !Array.isArray(caps.profiles) ? caps.profiles : {};
    const profiles = Array.isArray(caps.profiles) ? caps.profiles.map(String)
      : Object.keys(profileInfo).length > 0 ? Object.keys(profileInfo) : PROFILES;
    const runtimeHelp = (...path) => path.reduce((node, key) => node?.[key], caps.runtime)?.description;
    const field = (path, label, input, help) => el("div", { class: "field", "data-field": path }, [
      el("label", {}, [label, input]),
      help ? el("small", { class: "muted", text: help }) : "",
      el("span", { class: "field-error", role: "alert" }),
    ]);
    const text = (path, value, attrs = {}) => el("input", { name: path, value: value ?? "", ...attrs });
    const children = [
      field("veranto_refined.profile", "Profile", el("select", { name: "veranto_refined.profile" },
        profiles.map((p) => el("option", { value: p, text: p, selected: p === refined.profile }))),
      profiles.map((p) => profileInfo[p]?.description && `${p}: ${profileInfo[p].description}`).filter(Boolean).join(" ")),
      el("fieldset", {}, [
        el("legend", { text: "Run" }),
        el("div", { class: "grid2" }, [
          field("veranto_refined.runtime.seed", "Seed", text("veranto_refined.runtime.seed", runtime.seed, { inputmode: "numeric" }), runtimeHelp("seed")),
          field("veranto_refined.runtime.seed_count", "Seeds", text("veranto_refined.runtime.seed_count", runtime.seed_count, { placeholder: "solver's choice", inputmode: "numeric" }), runtimeHelp("seed_count")),
          field("veranto_refined.runtime.max_seconds", "Time limit (s)", text("veranto_refined.runtime.max_seconds", runtime.max_seconds, { placeholder: "none", inputmode: "decimal" }), runtimeHelp("max_seconds")),
          ...Object.entries(WORKER_LABELS).map(([w, label]) => field(`veranto_refined.runtime.workers.${w}`, label,
            text(`veranto_refined.runtime.workers.${w}`, workers[w] ?? "auto"), runtimeHelp("workers", w))),
        ]),
      ]),
    ];
    for (const group of OVERRIDE_GROUPS) {
      const current = refined.overrides?.[group] ?? {};
      const fields = groupFields(schema, group);
      const path = `veranto_refined.overrides.${group}`;
      const inner = fields
        ? Object.entries(fields).map(([key, entry]) => this.overrideInput(`${path}.${key}`, key, describe(entry), current[key], field))
        : [field(path, "Overrides (JSON)", el("textarea", { name: path, rows: 2, "data-json": true, text: JSON.stringify(current) }))];
      const about = caps.groups?.[group]?.description;
      children.push(el("details", { class: "group" }, [
        el("summary", { text: GROUP_LABELS[group] }),
        about ? el("p", { class: "muted small-text", text: about }) : "",
        el("div", { class: "grid2" }, inner),
      ]));
    }
    children.push(el("div", { class: "row" }, [
      el("button", { type: "submit", id: "refined-save", text: "Save settings" }),
      el("span", { id: "refined-status", class: "muted", role: "status" }),
    ]));
    children.unshift(el("p", { class: "field-error", id: "refined-error", role: "alert" }));
    this.form.replaceChildren(...children);
  }

  overrideInput(path, key, d, value, field) {
    let input;
    if (d.type === "boolean") {
      input = el("select", { name: path, "data-kind": "boolean" }, [
        el("option", { value: "", text: `default (${d.default ?? "solver"})` }),
        el("option", { value: "true", text: "yes", selected: value === true }),
        el("option", { value: "false", text: "no", selected: value === false }),
      ]);
    } else if (d.type === "enum") {
      input = el("select", { name: path }, [el("option", { value: "", text: `default (${d.default ?? "solver"})` }),
        ...d.choices.map((c) => el("option", { value: String(c), text: String(c), selected: value === c }))]);
    } else {
      const numeric = d.type === "number" || d.type === "integer";
      input = el("input", {
        name: path, value: value ?? "", placeholder: d.default === undefined ? "default" : String(d.default),
        type: numeric ? "number" : "text", step: numeric ? (d.integer ? "1" : "any") : undefined,
        min: d.min, max: d.max, "data-kind": numeric ? "number" : undefined,
      });
    }
    return field(path, sentenceCase(key.replace(/_/g, " ")), input, d.help);
  }

  // The document to save: the loaded one with this form's values in place.
  read() {
    const doc = structuredClone(this.settings ?? {});
    const refined = (doc.veranto_refined ??= {});
    refined.overrides ??= {};
    refined.runtime ??= {};
    refined.runtime.workers ??= {};
    for (const group of OVERRIDE_GROUPS) refined.overrides[group] = {};
    for (const input of this.form.querySelectorAll("[name]")) {
      const path = input.name.split(".").slice(1);
      const raw = input.value.trim();
      if (input.dataset.json !== undefined) {
        try {
          refined.overrides[path[1]] = raw === "" ? {} : JSON.parse(raw);
        } catch {
          refined.overrides[path[1]] = raw; // the solver answers with the field at fault
        }
        continue;
      }
      let value = raw;
      if (path[0] === "overrides") {
        if (raw === "") continue;
        if (input.dataset.kind === "boolean") value = raw === "true";
        else if (input.dataset.kind === "number") value = Number(raw);
        refined.overrides[path[1]][path.slice(2).join(".")] = value;
        continue;
      }
      if (path[0] === "runtime") {
        const numeric = ["seed", "seed_count", "max_seconds"].includes(path[1]);
        if (numeric) value = raw === "" ? null : Number.isFinite(Number(raw)) ? Number(raw) : raw;
        else if (/^\d+$/.test(raw)) value = Number(raw);
        if (path[1] === "workers") refined.runtime.workers[path[2]] = value;
        else refined.runtime[path[1]] = value;
        continue;
      }
      refined[path[0]] = value;
    }
    return doc;
  }

  clearErrors() {
    const status = this.form.querySelector("#refined-status");
    if (status) status.textContent = "";
    for (const node of this.form.querySelectorAll(".field-error")) node.textContent = "";
    for (const node of this.form.querySelectorAll("[aria-invalid]")) node.removeAttribute("aria-invalid");
  }

  // The solver names the field at fault; it is shown beside that field, or on top.
  showError(error) {
    this.clearErrors();
    const fieldName = error.field ?? "";
    const boxes = [...this.form.querySelectorAll("[data-field]")];
    const box = fieldName && (boxes.find((b) => b.dataset.field === fieldName)
      ?? boxes.find((b) => b.dataset.field.endsWith(`.${fieldName}`) || fieldName.endsWith(b.dataset.field.replace(/^veranto_refined\./, ""))));
    const target = box ? box.querySelector(".field-error") : this.form.querySelector("#refined-error");
    target.textContent = box ? error.message : `${fieldName ? `${fieldName}: ` : ""}${error.message}`;
    if (box) {
      box.querySelector("[name]")?.setAttribute("aria-invalid", "true");
      box.closest("details")?.setAttribute("open", "");
    }
  }

  saved(settings) {
    this.clearErrors();
    this.settings = settings;
    const status = this.form.querySelector("#refined-status");
    if (status) status.textContent = "Saved.";
  }
}
