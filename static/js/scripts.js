// Circuva page: keeps the server informed that the page is open, and edits the
// server's point list (add, delete nearest, clear).
(function () {
  "use strict";

  const pageId = (window.crypto && crypto.randomUUID)
    ? crypto.randomUUID()
    : "page-" + Date.now() + "-" + Math.random().toString(16).slice(2);
  const HEARTBEAT_MS = 10000;
  const PLANE_SCALE = 1; // canvas pixels per plane unit

  let points = [];

  const statusEl = document.getElementById("status");
  const tableBody = document.querySelector("#point-table tbody");
  const canvas = document.getElementById("plane");
  const ctx = canvas ? canvas.getContext("2d") : null;

  function setStatus(text, isError) {
    statusEl.textContent = text || "";
    statusEl.classList.toggle("error", Boolean(isError));
  }

  async function postJson(path, body, options) {
    const response = await fetch(path, Object.assign({
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body === undefined ? {} : body),
    }, options || {}));
    let data = null;
    try { data = await response.json(); } catch (e) { data = null; }
    return { ok: response.ok, status: response.status, data: data };
  }

  function render() {
    tableBody.replaceChildren();
    points.forEach(function (p, i) {
      const row = document.createElement("tr");
      [i + 1, p[0], p[1], p[2]].forEach(function (value) {
        const cell = document.createElement("td");
        cell.textContent = String(value);
        row.appendChild(cell);
      });
      tableBody.appendChild(row);
    });
    if (!ctx) return;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = "#1f7a6d";
    points.forEach(function (p, i) {
      ctx.beginPath();
      ctx.arc(p[0] * PLANE_SCALE, p[1] * PLANE_SCALE, 4, 0, 2 * Math.PI);
      ctx.fill();
      ctx.fillText(String(i + 1), p[0] * PLANE_SCALE + 6, p[1] * PLANE_SCALE - 6);
    });
  }

  async function addPoint(x, y, z) {
    const body = { x: x, y: y };
    if (z !== undefined && z !== "") body.z = z;
    const result = await postJson("/add_point", body);
    if (result.ok && result.data) {
      points = result.data.points;
      render();
      setStatus("Point added (" + points.length + " in total).");
    } else {
      setStatus((result.data && result.data.message) || "Could not add the point.", true);
    }
  }

  async function deleteNearest(x, y) {
    const result = await postJson("/delete_point", { x: x, y: y, tolerance: 10 });
    if (result.ok && result.data) {
      points = result.data.points;
      render();
      setStatus("Point removed.");
    } else if (result.status === 404) {
      setStatus("No point near enough to remove.");
    } else {
      setStatus("Could not remove the point.", true);
    }
  }

  async function clearAll() {
    const result = await postJson("/clear_all", {});
    if (result.ok) {
      points = [];
      render();
      setStatus("All points cleared.");
    } else {
      setStatus("Could not clear the points.", true);
    }
  }

  document.getElementById("add-point-form").addEventListener("submit", function (event) {
    event.preventDefault();
    const form = event.target;
    addPoint(Number(form.x.value), Number(form.y.value), form.z.value === "" ? undefined : Number(form.z.value));
  });

  document.getElementById("clear-button").addEventListener("click", clearAll);

  document.getElementById("quit-button").addEventListener("click", function () {
    postJson("/shutdown", {}).then(function () {
      setStatus("The planner has stopped. You can close this page.");
    });
  });

  if (canvas) {
    canvas.addEventListener("click", function (event) {
      const rect = canvas.getBoundingClientRect();
      const x = (event.clientX - rect.left) * (canvas.width / rect.width) / PLANE_SCALE;
      const y = (event.clientY - rect.top) * (canvas.height / rect.height) / PLANE_SCALE;
      if (event.shiftKey) {
        deleteNearest(x, y);
      } else {
        addPoint(Math.round(x * 100) / 100, Math.round(y * 100) / 100);
      }
    });
  }

  // The server stops by itself once the last page has said goodbye.
  postJson("/api/desktop/page-open", { page_id: pageId }).catch(function () {});
  setInterval(function () {
    postJson("/api/desktop/heartbeat", { page_id: pageId }).catch(function () {});
  }, HEARTBEAT_MS);
  window.addEventListener("pagehide", function () {
    postJson("/api/desktop/page-close", { page_id: pageId }, { keepalive: true }).catch(function () {});
  });
  window.addEventListener("pageshow", function (event) {
    // Back/forward cache: the page comes back without reloading.
    if (event.persisted) postJson("/api/desktop/page-open", { page_id: pageId }).catch(function () {});
  });

  render();
})();
