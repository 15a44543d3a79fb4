// Every call the page makes to the planner's server. Failures become ApiError with the
// server's own message (and, from the settings endpoints, its code and field).

export class ApiError extends Error {
  constructor(message, { status = 0, code = null, field = null, detail = null } = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.field = field;
    this.detail = detail;
  }
}

// A solver failure's answer carries its diagnosis: the work directory, the exit status and
// the solver's raw output. That is for the planner's log, where the server writes it; a person
// reads the first line, without the directory.
export function readableMessage(text) {
  const lines = String(text ?? "").split("\n");
  const first = lines[0].replace(/\s*\(workdir=[^)]*\)\s*$/, "").trim();
  return lines.length > 1 && lines.slice(1).some((line) => line.trim())
    ? `${first} The details are in the planner's log.`
    : first;
}

async function request(path, { method = "POST", body, accept = "json", signal } = {}) {
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (error) {
    throw new ApiError(`The planner does not answer (${error.message}). Is it still running?`);
  }
  const type = response.headers.get("Content-Type") ?? "";
  if (!response.ok) {
    let data = null;
    if (type.includes("json")) data = await response.json().catch(() => null);
    const text = data ? null : await response.text().catch(() => "");
    const message = data?.message
      ?? (text ? text.replace(/<[^>]*>/g, "").trim() : "")
      ?? "";
    throw new ApiError(readableMessage(message) || `The planner answered ${response.status}.`, {
      status: response.status, code: data?.code ?? null, field: data?.field ?? null, detail: data?.detail ?? null,
    });
  }
  if (accept === "json") return response.json();
  if (accept === "text") return response.text();
  return response.blob();
}

export const api = {
  addPoint: (p) => request("/add_point", { body: p }),
  bulkAddPoints: (points) => request("/bulk_add_points", { body: { points } }),
  deletePoint: (p) => request("/delete_point", { body: { x: p.x, y: p.y, tolerance: 1e-9 } }),
  clearAll: () => request("/clear_all", { body: {} }),
  calculateRoute: (body, signal) => request("/calculate_route", { body, signal }),
  solveProgress: (id, tour) => request(`/api/solve/${encodeURIComponent(id)}${tour ? "?tour=1" : ""}`, { method: "GET" }),
  stopSolve: (id) => request(`/api/solve/${encodeURIComponent(id)}/stop`, { body: {} }),
  evaluateRoute: (body) => request("/evaluate_route", { body }),
  showMap: (body) => request("/show_map", { body, accept: "text" }),
  exportSvg: (body) => request("/export_svg", { body, accept: "blob" }),
  geocode: (addresses) => request("/geocode", { body: { addresses } }),
  settingsSchema: () => request("/api/refined/settings-schema", { method: "GET" }),
  settings: () => request("/api/refined/settings", { method: "GET" }),
  saveSettings: (settings) => request("/api/refined/settings", { body: { settings } }),
  shutdown: () => request("/shutdown", { body: {} }),
  desktop: (what, pageId) => request(`/api/desktop/${what}`, { body: { page_id: pageId } }),
};
