// What a person reads when something fails: the server's messages stay as the API gives them,
// and the page turns the ones that name internals into a sentence one can act on. Pure.
import { LKH_FIELDS } from "./forms.js";

const LABELS = Object.fromEntries(LKH_FIELDS.map((f) => [f.key, f.label]));

const ROAD_FAILURE = "The road distances could not be fetched from the routing server (OSRM).";
const ROAD_ADVICE = "Check that the planner can reach it, or solve on the plane with straight-line distances.";

// `detail` is the server's own explanation of a failure, where it gives one.
export function solveFailureText(message, detail = null) {
  const text = String(message ?? "");
  const parameter = text.match(/^Invalid parameter value: (\w+) (.*)$/s);
  if (parameter && LABELS[parameter[1]]) return `${LABELS[parameter[1]]} ${parameter[2].replace(/\.?$/, ".")}`;
  if (parameter) return `${parameter[1].replace(/_/g, " ")} ${parameter[2].replace(/\.?$/, ".")}`;
  if (/^(OSRM matrix failed|Failed to get OSRM matrix)/.test(text)) {
    return detail ? `${ROAD_FAILURE} ${String(detail).replace(/\.?$/, ".")} ${ROAD_ADVICE}` : `${ROAD_FAILURE} ${ROAD_ADVICE}`;
  }
  return detail ? `${text} ${detail}` : text;
}

// Lookups of addresses that failed: those the service does not know, and those it could not
// answer (a failing service is no reason to think an address is wrong).
export function geocodingReport(missing) {
  const unknown = missing.filter((m) => !m.serviceFailed).map((m) => m.address);
  const failed = missing.filter((m) => m.serviceFailed).map((m) => m.address);
  const parts = [];
  if (unknown.length > 0) parts.push(`Not found: ${unknown.join("; ")}. Check the spelling or add the town.`);
  if (failed.length > 0) {
    parts.push(`The address service did not answer for ${failed.join("; ")}. Try again in a moment.`);
  }
  return parts.join(" ");
}
