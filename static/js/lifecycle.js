// Keeps the desktop server informed that this tab is open: it stops by itself once the
// last page has said goodbye, so the goodbye must go out even while the tab unloads.
import { api } from "./api.js";

export const HEARTBEAT_MS = 10_000;

function newPageId() {
  return crypto.randomUUID ? crypto.randomUUID() : `page-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

export function startLifecycle() {
  const pageId = newPageId();
  const quiet = (promise) => promise.catch(() => {});
  quiet(api.desktop("page-open", pageId));
  const timer = setInterval(() => quiet(api.desktop("heartbeat", pageId)), HEARTBEAT_MS);
  window.addEventListener("pagehide", () => {
    const body = new Blob([JSON.stringify({ page_id: pageId })], { type: "application/json" });
    if (!navigator.sendBeacon("/api/desktop/page-close", body)) {
      quiet(fetch("/api/desktop/page-close", {
        method: "POST", keepalive: true, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ page_id: pageId }),
      }));
    }
  });
  // Back/forward cache: the page comes back without loading again.
  window.addEventListener("pageshow", (event) => {
    if (event.persisted) quiet(api.desktop("page-open", pageId));
  });
  return { pageId, stop: () => clearInterval(timer) };
}
