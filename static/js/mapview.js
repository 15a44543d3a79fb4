// The map workspace: a Leaflet map of numbered, draggable stops and the computed tours.
// Leaflet is loaded on first use, so the plane opens without waiting for it.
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

export class MapView {
  constructor(element, { onAdd, onMove, onSelect, onPick }) {
    this.element = element;
    this.handlers = { onAdd, onMove, onSelect, onPick };
    this.map = null;
    this.points = [];
    this.markers = [];
    this.picking = false;
    this.depot = -1;
    this.selected = -1;
    this.fitted = false;
  }

  async open() {
    if (this.map) {
      this.map.invalidateSize();
      return;
    }
    const L = await loadLeaflet();
    this.L = L;
    this.map = L.map(this.element, { keyboard: true, zoomControl: true }).setView(START_VIEW.center, START_VIEW.zoom);
    L.tileLayer("https://tile.openstreetmap.org/{z}/{x}/{y}.png", {
      maxZoom: 19,
      attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors',
    }).addTo(this.map);
    this.stopLayer = L.layerGroup().addTo(this.map);
    this.routeLayer = L.layerGroup().addTo(this.map);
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
    this.render();
  }

  get ready() { return Boolean(this.map); }

  setData({ points, tours, geometry, selected = -1, depot = -1 }) {
    const pointsChanged = points !== this.points;
    const marked = new Set([this.selected, this.depot, selected, depot]);
    this.points = points;
    this.tours = tours;
    this.geometry = geometry;
    this.selected = selected;
    this.depot = depot;
    if (!this.map) return;
    this.render({ stops: pointsChanged });
    // A new selection or depot only changes the icons of the markers concerned.
    if (!pointsChanged) for (const i of marked) this.markers[i]?.setIcon(this.icon(i));
    if (!this.fitted && points.length > 0) this.fit();
  }

  icon(i) {
    const classes = ["stop-marker"];
    if (i === this.depot) classes.push("depot");
    if (i === this.selected) classes.push("selected");
    return this.L.divIcon({ className: classes.join(" "), html: `<span>${i + 1}</span>`, iconSize: [26, 26], iconAnchor: [13, 13] });
  }

  render({ stops = true } = {}) {
    const { L } = this;
    if (stops) {
      this.stopLayer.clearLayers();
      this.markers = this.points.map((p, i) => {
        const marker = L.marker([p.lat, p.lon], {
          icon: this.icon(i), draggable: true, keyboard: true, title: p.label || `Stop ${i + 1}`, alt: `Stop ${i + 1}`,
        });
        marker.on("click", () => (this.picking ? this.handlers.onPick(i) : this.handlers.onSelect(i)));
        marker.on("dragend", () => {
          const at = marker.getLatLng();
          this.handlers.onMove(i, at.lat, at.lng);
        });
        return marker.addTo(this.stopLayer);
      });
    }
    this.routeLayer.clearLayers();
    const tours = this.tours ?? [];
    if (this.geometry && tours.length === 1) {
      L.geoJSON(this.geometry, { style: { color: vehicleColour(0), weight: 4, opacity: 0.8 } }).addTo(this.routeLayer);
    } else {
      tours.forEach((tour, v) => {
        const line = [...tour.indices, tour.indices[0]].map((i) => [this.points[i].lat, this.points[i].lon]);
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
