// Where a route begins and ends: a closed tour back at its start (the default), a closed tour
// that begins at a chosen point, or an open route with a free or fixed start and end. The keys
// a solve sends for it, the path a tour is drawn and exported along, and how a chosen end
// follows edits of the points. Pure.

// "Anywhere": no point is chosen.
export const ANYWHERE = -1;

// The options' route shape as the solve's keys: nothing for today's closed tour from anywhere,
// so that such a body is the same as ever. Several vehicles all start at the depot: only
// whether they come back applies to them.
export function shapeKeys(options, mtsp = false) {
  const open = options.returnToStart === false;
  const keys = {};
  if (open) keys.return_to_start = false;
  if (mtsp) return keys;
  const start = chosen(options.startAt);
  const end = chosen(options.endAt);
  if (start !== null) keys.start_index = start;
  if (open && end !== null && end !== start) keys.end_index = end;
  return keys;
}

function chosen(index) {
  return Number.isInteger(index) && index >= 0 ? index : null;
}

// The fixed ends a solve asked for, as the page's point indices (null for a free end).
export function requestedEnds(options, mtsp = false) {
  const keys = shapeKeys(options, mtsp);
  return { start: keys.start_index ?? null, end: keys.end_index ?? null };
}

// The points a tour passes in order: an open one ends at its last stop, a closed one comes back.
export function tourPath(tour) {
  const { indices } = tour;
  return tour.open || indices.length === 0 ? indices.slice() : [...indices, indices[0]];
}

// Where a chosen point is once the point at `removed` is gone: the same point, one place
// earlier when it came after; none when it was the one removed.
export function afterRemoval(index, removed) {
  if (!Number.isInteger(index) || index < 0 || index === removed) return ANYWHERE;
  return index > removed ? index - 1 : index;
}

// Why the chosen ends do not apply, or "" when they do: the words beside the controls.
export function shapeNote(options, mtsp) {
  if (mtsp) {
    return options.returnToStart === false
      ? "Several vehicles start at the depot and each ends at its last stop."
      : "Several vehicles start at the depot and come back to it.";
  }
  if (options.returnToStart !== false) return "";
  const start = chosen(options.startAt);
  const end = chosen(options.endAt);
  if (start !== null && start === end) return "The route cannot end where it starts: choose another end, or let it return to the start.";
  return "";
}
