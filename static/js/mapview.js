// The map workspace: a Leaflet map of numbered, draggable stops and the computed tours.
// Leaflet is loaded on first use, so the plane opens without waiting for it.
import { createStopLayer } from "./stoplayer.js";
import { tourPath } from "./routeshape.js";
import { vehicleColour } from "./tours.js";

const LEAFLET = "/static/vendor/leaflet";
const START_VIEW = { center: [48.137, 11.575], zoom: 12 };
let loading = null;

function loadLeaflet() {
  if (window.L) return Promise.resolve(window.L);
  loading ??= new Promise((resolve, reject) => {
    const css = document.createElement("link");
    css.rel = "stylesheet";
    css.href = `${LEAFLET}/leaflet.css`;
    document.head.append(css);
    const script = document.createElement("script");
    script.src = `${LEAFLET}/leaflet.js`;
    script.onload = () => resolve(window.L);
    script.onerror = () => reject(new Error("The map library could not be loaded."));
    document.head.append(script);
  });
  return loading;
}

function sameTours(a, b) {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  return a.every((t, k) => t.vehicle === b[k].vehicle && Boolean(t.open) === Boolean(b[k].open) && t.indices.length === b[k].indices.length
    && t.indices.every((i, j) => i === b[k].indices[j]));
}

export class MapView {
  constructor(element, { onAdd, onMove, onSelect, onPick }) {
    this.element = element;
    this.handlers = { onAdd, onMove, onSelect, onPick };
    this.map = null;
    this.points = [];
    this.isPicking = false;
    this.depot = -1;
    this.selected = -1;
    this.fitted = false;
  }

  // Renders may ask for the map again before Leaflet has loaded: they all wait for one map.
  async open() {
    if (this.map) {
      this.map.invalidateSize();
      return;
    }
    this.opening ??= this.create();
    await this.opening;
  }

  async create() {
    const L = await loadLeaflet();
    this.L = L;
    this.map = L.map(this.element, { keyboard: true, zoomControl: true }).setView(START_VIEW.center, START_VIEW.zoom);
    L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
      maxZoom: 19,
      attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors',
    }).addTo(this.map);
    this.routeLayer = L.layerGroup().addTo(this.map);
    // Stops lie above the route lines and below tooltips and controls.
    this.map.createPane("stops").style.zIndex = "450";
    this.stopLayer = createStopLayer(L, this.handlers, { pane: "stops" });
    this.stopLayer.picking = this.isPicking;
    this.stopLayer.setMarks(this.selected, this.depot);
    this.stopLayer.setStops(this.points);
    this.stopLayer.addTo(this.map);
    // Until the user moves the map, it keeps the stops in view as the panel sizes change.
    this.map.on("dragstart", () => { this.userMoved = true; });
    this.element.addEventListener("wheel", () => { this.userMoved = true; }, { passive: true });
    new ResizeObserver(() => {
      if (this.element.clientWidth === 0) return; // hidden with the plane in front
      this.map.invalidateSize();
      if (!this.userMoved) this.fit();
    }).observe(this.element);
    this.map.on("click", (event) => {
      if (!this.picking) this.handlers.onAdd(event.latlng.lat, event.latlng.lng);
    });
    this.renderRoute();
  }

  get ready() { return Boolean(this.map); }

  setData({ points, tours, geometry, selected = -1, depot = -1 }) {
    const pointsChanged = points !== this.points;
    const routeChanged = pointsChanged || geometry !== this.geometry || !sameTours(tours, this.tours);
    this.points = points;
    this.tours = tours;
    this.geometry = geometry;
    this.selected = selected;
    this.depot = depot;
    if (!this.map) return;
    // A new selection only moves its mark; the route is drawn again only when it changed.
    if (pointsChanged) this.stopLayer.setStops(points);
    this.stopLayer.setMarks(selected, depot);
    if (routeChanged) this.renderRoute();
    if (!this.fitted && points.length > 0) this.fit();
  }

  set picking(on) {
    this.isPicking = on;
    if (this.stopLayer) this.stopLayer.picking = on;
  }

  get picking() { return this.isPicking; }

  // Where stop i is drawn, relative to the map's element.
  stopPoint(i) {
    return this.stopLayer.containerPoint(i);
  }

  readColours() {
    if (!this.stopLayer) return;
    this.stopLayer.readColours();
    this.stopLayer.drawAll();
  }

  renderRoute() {
    const { L } = this;
    this.routeLayer.clearLayers();
    const tours = this.tours ?? [];
    if (this.geometry && tours.length === 1) {
      L.geoJSON(this.geometry, { style: { color: vehicleColour(0), weight: 4, opacity: 0.8 } }).addTo(this.routeLayer);
    } else {
      tours.forEach((tour, v) => {
        // An open route is drawn without its way back.
        const line = tourPath(tour).map((i) => [this.points[i].lat, this.points[i].lon]);
        L.polyline(line, { color: vehicleColour(v), weight: 4, opacity: 0.85 })
          .bindTooltip(tours.length > 1 ? `Vehicle ${tour.vehicle}` : "Tour").addTo(this.routeLayer);
      });
    }
  }

  fit() {
    if (!this.map || this.points.length === 0) return;
    this.fitted = true;
    this.userMoved = false;
    const bounds = this.L.latLngBounds(this.points.map((p) => [p.lat, p.lon]));
    this.map.fitBounds(bounds, { padding: [30, 30], maxZoom: 16 });
  }
}
