// The list of points: only the rows in view and a few around them are in the page, so a list
// of thousands scrolls, selects and changes as fast as a short one. The rows above and below
// are stood in for by the table's margins. One row is the list's tab stop; the arrow keys
// move the selection through the whole list.

const OVERSCAN = 12;
const FIRST_ROWS = 40; // before a row has been measured

// The rows [first, end) to put in the page for a scroll position; `top` is the height above
// the first row (the table's head).
export function rowWindow({ scrollTop, viewHeight, rowHeight, top = 0, count, overscan = OVERSCAN }) {
  if (!(rowHeight > 0)) return { first: 0, end: Math.min(count, FIRST_ROWS) };
  const first = Math.max(0, Math.min(count, Math.floor((scrollTop - top) / rowHeight) - overscan));
  const end = Math.min(count, Math.max(first, Math.ceil((scrollTop + viewHeight - top) / rowHeight) + overscan));
  return { first, end };
}

// The scroll position that shows row `index` below the sticky head with the least movement.
export function revealRow({ index, scrollTop, viewHeight, rowHeight, top = 0 }) {
  const rowTop = index * rowHeight;
  const rowBottom = rowTop + rowHeight + top;
  if (rowTop < scrollTop) return rowTop;
  if (rowBottom > scrollTop + viewHeight) return rowBottom - viewHeight;
  return scrollTop;
}

const COLUMNS = {
  plane: { head: ["#", "x", "y", "z"], cells: (p, i) => [i + 1, p.x, p.y, p.z ?? 0] },
  map: { head: ["#", "lat", "lon", "label"], cells: (p, i) => [i + 1, p.lat, p.lon, p.label ?? ""] },
};

export class PointList {
  constructor(wrap, table, { onSelect, onDelete }) {
    this.wrap = wrap;
    this.table = table;
    this.body = table.tBodies[0];
    this.head = table.tHead.rows[0];
    this.head.setAttribute("aria-rowindex", "1");
    this.points = [];
    this.kind = null;
    this.selected = -1;
    this.rowHeight = 0;
    this.shown = { first: 0, end: 0 };
    wrap.addEventListener("scroll", () => this.renderWindow());
    new ResizeObserver(() => this.renderWindow()).observe(wrap);
    const indexOf = (event) => {
      const row = event.target.closest("tr");
      return row && this.body.contains(row) ? Number(row.dataset.index) : -1;
    };
    this.body.addEventListener("click", (event) => {
      const i = indexOf(event);
      if (i >= 0) onSelect(i);
    });
    this.body.addEventListener("keydown", (event) => {
      const i = indexOf(event);
      if (i < 0) return;
      const last = this.points.length - 1;
      const moves = { ArrowDown: Math.min(i + 1, last), ArrowUp: Math.max(i - 1, 0), Home: 0, End: last };
      if (event.key === "Delete" || event.key === "Backspace") {
        event.preventDefault();
        onDelete(i);
      } else if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        onSelect(i);
      } else if (event.key in moves) {
        event.preventDefault();
        onSelect(moves[event.key]);
        this.row(moves[event.key])?.focus({ preventScroll: true });
      }
    });
  }

  // New points or another kind of point redraw the rows in view; the scroll stays.
  setData(points, kind, selected) {
    if (kind !== this.kind) {
      this.kind = kind;
      this.head.replaceChildren(...COLUMNS[kind].head.map((text) => {
        const th = document.createElement("th");
        th.scope = "col";
        th.textContent = text;
        return th;
      }));
    }
    this.points = points;
    this.selected = selected;
    this.table.setAttribute("aria-rowcount", String(points.length + 1));
    this.renderWindow(true);
  }

  // A new selection only moves the mark between the rows concerned.
  setSelected(index) {
    if (index === this.selected) return;
    const old = this.selected;
    this.selected = index;
    for (const i of [old, index]) {
      const row = this.row(i);
      if (row) this.mark(row, i);
    }
    this.setTabStop();
  }

  row(i) {
    return i >= this.shown.first && i < this.shown.end ? this.body.rows[i - this.shown.first] : null;
  }

  // Scrolls row `index` into view: to where the row height puts it, then by what the row's
  // drawn place still lacks.
  reveal(index) {
    if (index < 0 || index >= this.points.length) return;
    this.measure();
    this.scrollTo(revealRow({ index, ...this.metrics() }));
    const row = this.row(index)?.getBoundingClientRect();
    if (!row) return;
    const view = this.wrap.getBoundingClientRect();
    const top = view.top + this.wrap.clientTop + this.table.tHead.getBoundingClientRect().height;
    const bottom = view.top + this.wrap.clientTop + this.wrap.clientHeight;
    if (row.top < top) this.scrollTo(this.wrap.scrollTop - (top - row.top));
    else if (row.bottom > bottom) this.scrollTo(this.wrap.scrollTop + (row.bottom - bottom));
  }

  scrollTo(scrollTop) {
    if (scrollTop === this.wrap.scrollTop) return;
    this.wrap.scrollTop = scrollTop;
    this.renderWindow();
  }

  metrics() {
    return {
      scrollTop: this.wrap.scrollTop,
      viewHeight: this.wrap.clientHeight,
      rowHeight: this.rowHeight,
      top: this.table.tHead.getBoundingClientRect().height,
    };
  }

  // The distance from one row to the next, which the borders of collapsed cells make other
  // than a row's own height.
  measure() {
    const rows = this.body.rows;
    if (this.rowHeight > 0 || rows.length < 2) return;
    const pitch = (rows[rows.length - 1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top) / (rows.length - 1);
    if (pitch > 0) this.rowHeight = pitch;
  }

  renderWindow(force = false) {
    this.measure();
    const count = this.points.length;
    const { first, end } = rowWindow({ ...this.metrics(), count });
    if (!force && first === this.shown.first && end === this.shown.end) return;
    this.shown = { first, end };
    const rows = this.body.rows;
    const columns = COLUMNS[this.kind];
    for (let i = first; i < end; i++) {
      const k = i - first;
      const row = rows[k] ?? this.body.appendChild(this.newRow());
      const values = columns.cells(this.points[i], i);
      row.dataset.index = String(i);
      row.setAttribute("aria-rowindex", String(i + 2));
      values.forEach((value, c) => {
        const text = String(value);
        // A value cut short by the column's width is shown whole when pointed at.
        if (row.cells[c].textContent !== text) {
          row.cells[c].textContent = text;
          row.cells[c].title = text;
        }
      });
      this.mark(row, i);
    }
    while (rows.length > end - first) rows[rows.length - 1].remove();
    // Row heights that are not whole pixels add up; the measured height stands in for them.
    this.table.style.marginTop = `${first * this.rowHeight}px`;
    this.table.style.marginBottom = `${(count - end) * this.rowHeight}px`;
    this.setTabStop();
    // The first rows in the page give the height that places all the others.
    if (this.rowHeight === 0 && end > first) {
      this.measure();
      if (this.rowHeight > 0) this.renderWindow(true);
    }
  }

  newRow() {
    const tr = document.createElement("tr");
    tr.tabIndex = -1;
    for (let c = 0; c < 4; c++) tr.append(document.createElement("td"));
    return tr;
  }

  mark(row, i) {
    if (i === this.selected) row.setAttribute("aria-selected", "true");
    else if (row.hasAttribute("aria-selected")) row.removeAttribute("aria-selected");
  }

  // The selected row, or else the first row in the page, is reached by Tab.
  setTabStop() {
    const stop = this.row(this.selected) ?? this.body.rows[0];
    for (const row of this.body.rows) {
      const index = row === stop ? 0 : -1;
      if (row.tabIndex !== index) row.tabIndex = index;
    }
  }
}
