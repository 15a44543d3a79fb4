// Import and export of points and tours. Pure functions on text: no DOM, no network,
// so they run the same in the page and under node's test runner.
//
// A plane point is {x, y, z}; a map stop is {lat, lon, label?}. Parsers answer
// {kind: "plane" | "map", points} or throw an ImportError whose message names the line.

import { tourPath } from "./routeshape.js";

export class ImportError extends Error {}

const NUMBER_RE = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

function toNumber(text) {
  const s = String(text ?? "").trim();
  return NUMBER_RE.test(s) ? Number(s) : NaN;
}

function papa() {
  const lib = globalThis.Papa;
  if (!lib) throw new ImportError("The CSV reader is not loaded.");
  return lib;
}

const LAT_NAMES = ["lat", "latitude"];
const LON_NAMES = ["lon", "lng", "long", "longitude"];
const LABEL_NAMES = ["label", "name", "address", "title"];
// A spreadsheet of addresses: the address column, and what completes it where there is one.
const ADDRESS_NAMES = ["address", "street", "adresse", "addresse"];
const PLACE_NAMES = ["postcode", "zip", "plz", "city", "town", "place", "country"];

function columnOf(header, names) {
  return header.findIndex((h) => names.includes(h));
}

function checkLatLon(lat, lon, where) {
  if (!(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180)) {
    throw new ImportError(`${where}: latitude must lie within -90..90 and longitude within -180..180.`);
  }
}

// CSV: x,y[,z] or lat,lon[,label]; with or without a header; comma or semicolon.
// Without a header, `geo` decides whether two numbers are lat,lon or x,y.
export function parseCsv(text, { geo = false } = {}) {
  const firstLine = String(text).split(/\r?\n/).find((l) => l.trim() !== "") ?? "";
  const delimiter = firstLine.includes(";") ? ";" : ",";
  const parsed = papa().parse(String(text), { delimiter, skipEmptyLines: false });
  const rows = parsed.data.map((row, i) => ({ row: row.map((c) => String(c).trim()), line: i + 1 }))
    .filter(({ row }) => row.some((c) => c !== "") && !row[0].startsWith("#"));
  if (rows.length === 0) throw new ImportError("The file holds no points.");

  // With semicolons, a comma inside a number is its decimal separator.
  const num = (cell) => toNumber(delimiter === ";" ? cell.replace(",", ".") : cell);
  let kind = geo ? "map" : "plane";
  let cols = { a: 0, b: 1, c: 2, label: -1 };
  const first = rows[0].row;
  if (first.slice(0, 2).some((c) => Number.isNaN(num(c)))) {
    const header = first.map((h) => h.toLowerCase());
    const lat = columnOf(header, LAT_NAMES);
    const lon = columnOf(header, LON_NAMES);
    if (lat >= 0 && lon >= 0) {
      kind = "map";
      cols = { a: lat, b: lon, c: -1, label: columnOf(header, LABEL_NAMES) };
    } else if (header.includes("x") && header.includes("y")) {
      kind = "plane";
      cols = { a: header.indexOf("x"), b: header.indexOf("y"), c: header.indexOf("z"), label: -1 };
    } else if (columnOf(header, ADDRESS_NAMES) >= 0) {
      // Addresses without coordinates: they become stops once they are looked up.
      const parts = [columnOf(header, ADDRESS_NAMES), ...PLACE_NAMES.map((n) => header.indexOf(n)).filter((c) => c >= 0)];
      const addresses = rows.slice(1).map(({ row }) => parts.map((c) => row[c] ?? "").filter((c) => c !== "").join(", "))
        .filter((a) => a !== "");
      if (addresses.length === 0) throw new ImportError("The file holds no addresses.");
      return { kind: "addresses", addresses };
    } else {
      throw new ImportError(`Line ${rows[0].line}: expected a header with x,y[,z], lat,lon or address, or numbers.`);
    }
    rows.shift();
  } else if (kind === "map") {
    cols = { a: 0, b: 1, c: -1, label: first.length > 2 && Number.isNaN(num(first[2])) ? 2 : -1 };
  }

  const points = rows.map(({ row, line }) => {
    const a = num(row[cols.a] ?? "");
    const b = num(row[cols.b] ?? "");
    if (Number.isNaN(a) || Number.isNaN(b)) {
      throw new ImportError(`Line ${line}: "${row.join(delimiter)}" is not a point (two numbers expected).`);
    }
    if (kind === "map") {
      checkLatLon(a, b, `Line ${line}`);
      const stop = { lat: a, lon: b };
      if (cols.label >= 0 && row[cols.label]) stop.label = row[cols.label];
      return stop;
    }
    let z = 0;
    if (cols.c >= 0 && (row[cols.c] ?? "") !== "") {
      z = num(row[cols.c]);
      if (Number.isNaN(z)) throw new ImportError(`Line ${line}: z "${row[cols.c]}" is not a number.`);
    }
    return { x: a, y: b, z };
  });
  if (points.length === 0) throw new ImportError("The file holds no points.");
  return { kind, points };
}

function pointFromJson(entry, where) {
  if (Array.isArray(entry)) {
    const [x, y, z = 0] = entry.map(Number);
    if (entry.length < 2 || ![x, y, z].every(Number.isFinite)) throw new ImportError(`${where}: [x, y] or [x, y, z] expected.`);
    return { kind: "plane", point: { x, y, z } };
  }
  if (entry && typeof entry === "object") {
    if ("lat" in entry && ("lon" in entry || "lng" in entry)) {
      const lat = Number(entry.lat);
      const lon = Number(entry.lon ?? entry.lng);
      if (!Number.isFinite(lat) || !Number.isFinite(lon)) throw new ImportError(`${where}: lat and lon must be numbers.`);
      checkLatLon(lat, lon, where);
      const stop = { lat, lon };
      const label = entry.label ?? entry.name ?? entry.address;
      if (label !== undefined && label !== null && label !== "") stop.label = String(label);
      return { kind: "map", point: stop };
    }
    if ("x" in entry && "y" in entry) {
      const x = Number(entry.x);
      const y = Number(entry.y);
      const z = entry.z === undefined || entry.z === null ? 0 : Number(entry.z);
      if (![x, y, z].every(Number.isFinite)) throw new ImportError(`${where}: x, y and z must be numbers.`);
      return { kind: "plane", point: { x, y, z } };
    }
  }
  throw new ImportError(`${where}: a point needs x and y, or lat and lon.`);
}

function geoJsonPoints(doc) {
  const features = doc.type === "FeatureCollection" ? doc.features : [doc];
  if (!Array.isArray(features)) throw new ImportError("GeoJSON: \"features\" must be an array.");
  const points = [];
  features.forEach((feature, i) => {
    const where = `Feature ${i + 1}`;
    const geometry = feature?.type === "Feature" ? feature.geometry : feature;
    const label = feature?.properties?.label ?? feature?.properties?.name;
    const coords = geometry?.type === "Point" ? [geometry.coordinates]
      : geometry?.type === "MultiPoint" ? geometry.coordinates : null;
    if (!coords) return; // lines and polygons carry no stops
    for (const c of coords) {
      if (!Array.isArray(c) || c.length < 2 || !Number.isFinite(c[0]) || !Number.isFinite(c[1])) {
        throw new ImportError(`${where}: coordinates must be [lon, lat].`);
      }
      checkLatLon(c[1], c[0], where);
      const stop = { lat: c[1], lon: c[0] };
      if (label !== undefined && label !== null && label !== "") stop.label = String(label);
      points.push(stop);
    }
  });
  if (points.length === 0) throw new ImportError("GeoJSON: no Point features found.");
  return { kind: "map", points };
}

// JSON: an array of points ({x, y[, z]}, {lat, lon}, [x, y[, z]]), {points: [...]}, or GeoJSON.
export function parseJson(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (error) {
    const at = /position (\d+)/.exec(error.message);
    const line = at ? String(text).slice(0, Number(at[1])).split("\n").length : null;
    throw new ImportError(`${line ? `Line ${line}: ` : ""}not valid JSON (${error.message}).`);
  }
  if (doc && typeof doc === "object" && ["FeatureCollection", "Feature", "Point", "MultiPoint"].includes(doc.type)) {
    return geoJsonPoints(doc);
  }
  const list = Array.isArray(doc) ? doc : doc?.points;
  if (!Array.isArray(list) || list.length === 0) throw new ImportError("JSON: expected an array of points or {\"points\": [...]}.");
  const parsed = list.map((entry, i) => pointFromJson(entry, `Point ${i + 1}`));
  const kind = parsed[0].kind;
  const other = parsed.findIndex((p) => p.kind !== kind);
  if (other >= 0) throw new ImportError(`Point ${other + 1}: mixes plane and map points.`);
  return { kind, points: parsed.map((p) => p.point) };
}

// TSPLIB: the NODE_COORD_SECTION lines "id x y [z]".
export function parseTsplib(text) {
  const lines = String(text).split(/\r?\n/);
  const start = lines.findIndex((l) => l.trim().toUpperCase().startsWith("NODE_COORD_SECTION"));
  if (start < 0) throw new ImportError("TSPLIB: no NODE_COORD_SECTION found.");
  const points = [];
  for (let i = start + 1; i < lines.length; i++) {
    const line = lines[i].trim();
    if (line === "") continue;
    if (/^(EOF|[A-Z_]+_SECTION|[A-Z_]+\s*:)/i.test(line)) break;
    const parts = line.split(/\s+/).map(toNumber);
    if (parts.length < 3 || parts.some(Number.isNaN)) {
      throw new ImportError(`Line ${i + 1}: "${line}" is not "id x y [z]".`);
    }
    points.push({ x: parts[1], y: parts[2], z: parts.length > 3 ? parts[3] : 0 });
  }
  if (points.length === 0) throw new ImportError("TSPLIB: the NODE_COORD_SECTION is empty.");
  return { kind: "plane", points };
}

// Chooses the reader by the file name, else by the content.
export function importPoints(text, fileName = "", { geo = false } = {}) {
  const name = fileName.toLowerCase();
  const trimmed = String(text).trimStart();
  if (/\.(json|geojson)$/.test(name) || trimmed.startsWith("{") || trimmed.startsWith("[")) return parseJson(text);
  if (/\.tsp$/.test(name) || /NODE_COORD_SECTION/i.test(text)) return parseTsplib(text);
  return parseCsv(text, { geo });
}

// --- export ---------------------------------------------------------------------------

function csvCell(value) {
  const s = String(value ?? "");
  return /[",;\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function pointsToCsv(points, kind) {
  if (kind === "map") {
    return ["lat,lon,label", ...points.map((p) => [p.lat, p.lon, csvCell(p.label)].join(","))].join("\n") + "\n";
  }
  return ["x,y,z", ...points.map((p) => [p.x, p.y, p.z ?? 0].join(","))].join("\n") + "\n";
}

// One row per stop of every tour, in visiting order; the closing return is not repeated.
export function tourToCsv(tours, points, kind) {
  const head = kind === "map" ? "vehicle,order,point,lat,lon,label" : "vehicle,order,point,x,y,z";
  const rows = [head];
  tours.forEach((tour, v) => {
    tour.indices.forEach((index, order) => {
      const p = points[index];
      const coords = kind === "map" ? [p.lat, p.lon, csvCell(p.label)] : [p.x, p.y, p.z ?? 0];
      rows.push([v + 1, order + 1, index + 1, ...coords].join(","));
    });
  });
  return rows.join("\n") + "\n";
}

function geometryOf(p, kind) {
  return kind === "map" ? [p.lon, p.lat] : [p.x, p.y, p.z ?? 0];
}

export function pointsToGeoJson(points, kind) {
  return JSON.stringify({
    type: "FeatureCollection",
    features: points.map((p, i) => ({
      type: "Feature",
      properties: { index: i + 1, ...(p.label ? { name: p.label } : {}) },
      geometry: { type: "Point", coordinates: geometryOf(p, kind) },
    })),
  }, null, 1);
}

// Each tour as a LineString (back at its start unless it is an open route), plus the stops as points.
export function tourToGeoJson(tours, points, kind) {
  const lines = tours.map((tour, v) => ({
    type: "Feature",
    properties: { vehicle: v + 1, stops: tour.indices.map((i) => i + 1) },
    geometry: {
      type: "LineString",
      coordinates: tourPath(tour).map((i) => geometryOf(points[i], kind)),
    },
  }));
  const stops = JSON.parse(pointsToGeoJson(points, kind)).features;
  return JSON.stringify({ type: "FeatureCollection", features: [...lines, ...stops] }, null, 1);
}

function xml(text) {
  return String(text).replace(/[<>&"']/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&apos;" })[c]);
}

// GPX: the stops as waypoints without tours, or one route per vehicle, closed unless it is open.
// With `arrivals` ({at: arrival text by point, start and back: each tour's first point and end},
// as the result panel has them) each route point says when it is reached.
export function toGpx(points, tours = [], arrivals = null) {
  const name = (p, i) => `<name>${xml(p.label || `Stop ${i + 1}`)}</name>`;
  const desc = (text) => (text ? `<desc>Arrival ${xml(text)}</desc>` : "");
  const body = tours.length === 0
    ? points.map((p, i) => `  <wpt lat="${p.lat}" lon="${p.lon}">${name(p, i)}</wpt>`)
    : tours.map((tour, v) => [
      `  <rte>`,
      `    <name>${tours.length > 1 ? `Vehicle ${v + 1}` : "Tour"}</name>`,
      ...tourPath(tour).map((i, k) => {
        // The return is reached at the end only from the start the timetable has.
        const back = arrivals?.start[v] === tour.indices[0] ? arrivals.back[v] : null;
        const arrival = k === tour.indices.length ? back : arrivals?.at.get(i);
        return `    <rtept lat="${points[i].lat}" lon="${points[i].lon}">${name(points[i], i)}${desc(arrival)}</rtept>`;
      }),
      `  </rte>`,
    ].join("\n"));
  return [
    `<?xml version="1.0" encoding="UTF-8"?>`,
    `<gpx version="1.1" creator="Circuva" xmlns="http://www.topografix.com/GPX/1/1">`,
    ...body,
    `</gpx>`,
    "",
  ].join("\n");
}

// KML, which map applications and globes read: a placemark a stop (named by its label, or
// its number) and one line a vehicle, each stop in visiting order (back at the start unless open).
export function tourToKml(tours, points) {
  const coordinates = (i) => `${points[i].lon},${points[i].lat}`;
  const stop = (p, i) => [
    `    <Placemark><name>${xml(p.label || `Stop ${i + 1}`)}</name>`,
    `      <Point><coordinates>${coordinates(i)}</coordinates></Point></Placemark>`,
  ].join("\n");
  const line = (tour, v) => [
    `    <Placemark><name>${tours.length > 1 ? `Vehicle ${tour.vehicle ?? v + 1}` : "Tour"}</name>`,
    `      <LineString><tessellate>1</tessellate><coordinates>${tourPath(tour).map(coordinates).join(" ")}</coordinates></LineString></Placemark>`,
  ].join("\n");
  return [
    `<?xml version="1.0" encoding="UTF-8"?>`,
    `<kml xmlns="http://www.opengis.net/kml/2.2">`,
    `  <Document><name>Circuva tour</name>`,
    ...tours.map(line),
    ...points.map(stop),
    `  </Document>`,
    `</kml>`,
    "",
  ].join("\n");
}

// Random points for a quick try: plane points within the box, or stops around a centre.
export function randomPoints(count, { kind = "plane", width = 800, height = 500, center = [48.137, 11.575], spread = 0.05, random = Math.random } = {}) {
  const round = (v, digits) => Math.round(v * 10 ** digits) / 10 ** digits;
  return Array.from({ length: count }, () => (kind === "map"
    ? { lat: round(center[0] + (random() - 0.5) * spread, 6), lon: round(center[1] + (random() - 0.5) * spread * 1.5, 6) }
    : { x: round(20 + random() * (width - 40), 1), y: round(20 + random() * (height - 40), 1), z: 0 }));
}
