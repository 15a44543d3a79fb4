// Links that open a tour in a phone's navigation app. Google Maps' directions links take an
// origin, a destination and up to nine stops between them, so a longer tour is split into legs:
// each leg starts where the one before ended, and the last one ends back at the tour's start
// (an open route's at its last stop). Pure: the tours and points in, the links out.
import { tourPath } from "./routeshape.js";

// Points one link can hold: the origin, nine stops between and the destination.
export const STOPS_PER_LINK = 11;

const place = (p) => `${p.lat},${p.lon}`;

function directionsUrl(stops) {
  const params = new URLSearchParams({ api: "1", origin: place(stops[0]), destination: place(stops.at(-1)), travelmode: "driving" });
  if (stops.length > 2) params.set("waypoints", stops.slice(1, -1).map(place).join("|"));
  return `https://www.google.com/maps/dir/?${params}`;
}

// Per vehicle, its tour as legs: {vehicle, leg, legs, from, to, url}, `from` and `to`
// being indices of the points.
export function navigationLinks(tours, points) {
  const links = [];
  tours.forEach((tour, v) => {
    const route = tourPath(tour);
    const legs = [];
    for (let start = 0; start < route.length - 1; start += STOPS_PER_LINK - 1) {
      legs.push(route.slice(start, Math.min(route.length, start + STOPS_PER_LINK)));
    }
    legs.forEach((leg, k) => links.push({
      vehicle: tour.vehicle ?? v + 1,
      leg: k + 1,
      legs: legs.length,
      from: leg[0],
      to: leg.at(-1),
      url: directionsUrl(leg.map((i) => points[i])),
    }));
  });
  return links;
}
