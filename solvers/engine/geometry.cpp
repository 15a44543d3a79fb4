// Geometric helpers for coordinate problems: space-filling-curve order, a uniform grid for
// neighbour queries, and an incremental Delaunay triangulation with exact integer predicates.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>

#include "solvers/engine/detail/internal.hpp"

namespace circuva::engine::detail {

namespace {

// Hilbert curve index of (x, y) on a 2^bits grid, from the top bit down: each level adds s*s times
// the quadrant's rank along the curve ((3*rx)^ry gives 0, 1, 2, 3 for (0,0), (0,1), (1,1), (1,0)),
// then reflects or swaps the coordinates so the quadrant is read in the base orientation.
uint64_t hilbert_index(uint32_t x, uint32_t y, int bits) {
  uint64_t d = 0;
  for (uint32_t s = 1u << (bits - 1); s > 0; s >>= 1) {
    uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
    d += static_cast<uint64_t>(s) * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - (x & (s - 1)) + (x & ~(s - 1));
        y = s - 1 - (y & (s - 1)) + (y & ~(s - 1));
        x &= (s << 1) - 1;
        y &= (s << 1) - 1;
      }
      std::swap(x, y);
    }
  }
  return d;
}

// Hilbert order of plane points; coordinates are mapped onto a 2^16 grid.
std::vector<int> hilbert_order_xy(const std::vector<double>& x, const std::vector<double>& y) {
  const int n = static_cast<int>(x.size());
  std::vector<int> idx(n);
  if (n == 0) return idx;
  double minx = *std::min_element(x.begin(), x.end()), maxx = *std::max_element(x.begin(), x.end());
  double miny = *std::min_element(y.begin(), y.end()), maxy = *std::max_element(y.begin(), y.end());
  double ext = std::max(maxx - minx, maxy - miny);
  // One scale for both axes keeps the aspect ratio: with x in 0 .. 10 and y in 0 .. 4, s is 6553.5
  // and x = 5 maps to 32767. When all points coincide every key is 0 and the order falls back to
  // index order.
  double s = ext > 0 ? 65535.0 / ext : 0.0;
  std::vector<std::pair<uint64_t, int>> keys(n);
  for (int i = 0; i < n; ++i) {
    auto gx = static_cast<uint32_t>((x[i] - minx) * s);
    auto gy = static_cast<uint32_t>((y[i] - miny) * s);
    keys[i] = {hilbert_index(gx, gy, 16), i};
  }
  std::sort(keys.begin(), keys.end());
  for (int i = 0; i < n; ++i) idx[i] = keys[i].second;
  return idx;
}

// Uniform grid over the bounding box with about two points per cell.
struct Grid {
  const Problem& p;
  double lo[3] = {0, 0, 0}, cs = 1;
  int g[3] = {1, 1, 1};
  std::vector<int> start, items;

  double coord(int i, int a) const {
    if (a == 0) return p.x[i];
    if (a == 1) return p.y[i];
    return p.z.empty() ? 0.0 : p.z[i];
  }
  // The cell side aims at n/2 cells over the axes with positive extent: a 100 by 100 square with n
  // = 200 gives vol 10000, cs = sqrt(10000 / 100) = 10 and 11 cells per axis.
  explicit Grid(const Problem& prob) : p(prob) {
    const int n = p.n;
    double hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::numeric_limits<double>::max();
      hi[a] = std::numeric_limits<double>::lowest();
      for (int i = 0; i < n; ++i) lo[a] = std::min(lo[a], coord(i, a)), hi[a] = std::max(hi[a], coord(i, a));
    }
    int dims = 0;
    double vol = 1;
    for (int a = 0; a < 3; ++a)
      if (hi[a] - lo[a] > 0) ++dims, vol *= hi[a] - lo[a];
    if (dims == 0) {
      cs = 1;
    } else {
      cs = std::pow(vol / std::max(1.0, n / 2.0), 1.0 / dims);
      if (!(cs > 0)) cs = 1;
    }
    long long total = 1;
    for (int a = 0; a < 3; ++a) {
      double cells = (hi[a] - lo[a]) / cs;
      // The 1e6 cap keeps the int conversion in range; the extra cell holds points at the upper
      // bound.
      g[a] = static_cast<int>(std::min(cells, 1e6)) + 1;
      total *= g[a];
    }
    // Guard against extreme aspect ratios making too many cells.
    while (total > 4LL * n + 16) {
      // Widens the cells by half per pass until at most 4n + 16 remain, so start stays linear in
      // n.
      cs *= 1.5;
      total = 1;
      for (int a = 0; a < 3; ++a) {
        g[a] = static_cast<int>(std::min((hi[a] - lo[a]) / cs, 1e6)) + 1;
        total *= g[a];
      }
    }
    // Counting sort by cell: start[c + 1] counts cell c, the prefix sums turn counts into offsets,
    // and cell k's points end up in items[start[k] .. start[k + 1]) in index order.
    start.assign(total + 1, 0);
    std::vector<int> c(n);
    for (int i = 0; i < n; ++i) c[i] = cell_of(i), ++start[c[i] + 1];
    for (long long k = 0; k < total; ++k) start[k + 1] += start[k];
    items.resize(n);
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (int i = 0; i < n; ++i) items[fill[c[i]]++] = i;
  }
  int cell_coord(int i, int a) const {
    // Clamping keeps points on the upper bound, and any rounding strays, inside the grid.
    int v = static_cast<int>((coord(i, a) - lo[a]) / cs);
    return std::clamp(v, 0, g[a] - 1);
  }
  int cell_of(int i) const { return (cell_coord(i, 2) * g[1] + cell_coord(i, 1)) * g[0] + cell_coord(i, 0); }
  double dist2(int i, int j) const {
    double s = 0;
    for (int a = 0; a < 3; ++a) {
      double d = coord(i, a) - coord(j, a);
      s += d * d;
    }
    return s;
  }
  // Calls f(j) for every point j in the cells at Chebyshev ring r around i's cell.
  // Returns false when the ring lies completely outside the grid.
  template <class F>
  bool ring(int i, int r, F&& f) const {
    // Only the shell of the cube of side 2r + 1 is visited: on rows off its dy and dz faces, dx
    // jumps from -r straight to r. Step 1 for r = 0 avoids a zero step.
    int c[3] = {cell_coord(i, 0), cell_coord(i, 1), cell_coord(i, 2)};
    bool any = false;
    for (int dz = -r; dz <= r; ++dz) {
      int z = c[2] + dz;
      if (z < 0 || z >= g[2]) continue;
      for (int dy = -r; dy <= r; ++dy) {
        int yy = c[1] + dy;
        if (yy < 0 || yy >= g[1]) continue;
        bool edge_zy = std::abs(dz) == r || std::abs(dy) == r;
        for (int dx = -r; dx <= r; dx += (edge_zy || r == 0) ? 1 : 2 * r) {
          int xx = c[0] + dx;
          if (xx < 0 || xx >= g[0]) continue;
          any = true;
          int cell = (z * g[1] + yy) * g[0] + xx;
          for (int k = start[cell]; k < start[cell + 1]; ++k) f(items[k]);
        }
      }
    }
    return any;
  }
  int max_ring() const { return std::max({g[0], g[1], g[2]}); }
};

// ---- Delaunay triangulation (Bowyer-Watson, exact integer predicates) ----

using i128 = __int128;

struct Tri {
  int v[3];
  int nb[3];  // neighbour across the edge opposite v[i], -1 if none
  bool alive;
};

// Twice the signed area, positive when c lies left of a to b. Lattice coordinates stay within 10R
// = 10 * 2^24, so differences stay below 3.4e8 and the products, near 1.1e17, fit in int64.
inline int64_t orient(const int64_t* a, const int64_t* b, const int64_t* c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// > 0 when d lies strictly inside the circumcircle of the counter-clockwise triangle abc.
inline bool in_circle(const int64_t* a, const int64_t* b, const int64_t* c, const int64_t* d) {
  // The lifted determinant multiplies squared lengths (up to about 2.3e17) by orient-sized terms
  // (about 2.3e17), some 5e34 per term: beyond int64 but within the roughly 1.7e38 of __int128.
  i128 adx = a[0] - d[0], ady = a[1] - d[1];
  i128 bdx = b[0] - d[0], bdy = b[1] - d[1];
  i128 cdx = c[0] - d[0], cdy = c[1] - d[1];
  i128 ad = adx * adx + ady * ady, bd = bdx * bdx + bdy * bdy, cd = cdx * cdx + cdy * cdy;
  i128 det = ad * (bdx * cdy - cdx * bdy) + bd * (cdx * ady - adx * cdy) + cd * (adx * bdy - bdx * ady);
  return det > 0;
}

// Points snapped onto an integer lattice of 2^24 so the predicates are exact, followed by the
// three corners of a triangle that holds them all.
std::vector<int64_t> lattice_points(const std::vector<double>& x, const std::vector<double>& y) {
  const int n = static_cast<int>(x.size());
  const int64_t R = int64_t{1} << 24;
  double minx = *std::min_element(x.begin(), x.end()), maxx = *std::max_element(x.begin(), x.end());
  double miny = *std::min_element(y.begin(), y.end()), maxy = *std::max_element(y.begin(), y.end());
  double ext = std::max(maxx - minx, maxy - miny);
  // Maps the larger extent onto 0 .. R = 2^24 with one scale for both axes; llround can put close
  // points on the same lattice position.
  double s = ext > 0 ? static_cast<double>(R) / ext : 1.0;
  std::vector<int64_t> P(2 * (n + 3));
  for (int i = 0; i < n; ++i) {
    P[2 * i] = std::llround((x[i] - minx) * s);
    P[2 * i + 1] = std::llround((y[i] - miny) * s);
  }
  const int S0 = n, S1 = n + 1, S2 = n + 2;
  // The corners (-10R, -10R), (10R, -10R), (0, 10R) run counter-clockwise (orient gives 400R^2)
  // and surround the square 0 .. R with wide margins.
  P[2 * S0] = -10 * R, P[2 * S0 + 1] = -10 * R;
  P[2 * S1] = 10 * R, P[2 * S1 + 1] = -10 * R;
  P[2 * S2] = 0, P[2 * S2 + 1] = 10 * R;
  return P;
}

// Points sharing a lattice position: every one but the first of each position gets that first
// one as its representative (-1: its own).
std::vector<int> lattice_representatives(const std::vector<int64_t>& P, int n) {
  std::vector<int> rep(n, -1);
  std::vector<int> by(n);
  for (int i = 0; i < n; ++i) by[i] = i;
  // Sorting by position, then index, puts equal positions side by side with the smallest index
  // first, and every later one points at it directly: points 4, 7, 9 at one position give rep 4
  // for 7 and 9, and -1 for 4.
  std::sort(by.begin(), by.end(), [&](int a, int b) {
    return P[2 * a] != P[2 * b] ? P[2 * a] < P[2 * b]
                                : (P[2 * a + 1] != P[2 * b + 1] ? P[2 * a + 1] < P[2 * b + 1] : a < b);
  });
  for (int k = 1; k < n; ++k)
    if (P[2 * by[k]] == P[2 * by[k - 1]] && P[2 * by[k] + 1] == P[2 * by[k - 1] + 1])
      rep[by[k]] = rep[by[k - 1]] >= 0 ? rep[by[k - 1]] : by[k - 1];
  return rep;
}

// Bowyer-Watson on lattice points, inserted one at a time; its buffers are kept between
// insertions.
class Triangulation {
 public:
  // start_at_ and end_at_ cover the three super vertices too (n + 3 entries); mark_ grows
  // alongside T_ with one stamp per triangle.
  Triangulation(const std::vector<int64_t>& P, int n) : P_(P), n_(n), start_at_(n + 3, -1), end_at_(n + 3, -1) {
    T_.reserve(2 * static_cast<size_t>(n) + 8);
    T_.push_back(Tri{{n, n + 1, n + 2}, {-1, -1, -1}, true});
    mark_.reserve(T_.capacity());
    mark_.push_back(-1);
  }
  // Inserts point v as the insertion numbered `step`.
  void insert(int v, int step) {
    const int t = locate(pt(v));
    dig_cavity(t, pt(v), step);
    last_ = fill_cavity(v, step);
  }
  // The edges between input points, each once as (smaller, larger).
  std::vector<std::pair<int, int>> edges() const;

 private:
  struct Bnd {
    int a, b, outside;
  };
  const int64_t* pt(int v) const { return &P_[2 * v]; }
  // Visibility walk from the last new triangle to the one holding q.
  int locate(const int64_t* q) const;
  // The triangles whose circumcircle strictly holds q, found from t, into cavity_.
  void dig_cavity(int t, const int64_t* q, int step);
  // Replaces the cavity by triangles from its boundary edges to v; returns the first new one.
  int fill_cavity(int v, int step);

  const std::vector<int64_t>& P_;
  const int n_;
  std::vector<Tri> T_;
  std::vector<int> free_list_;
  int last_ = 0;
  std::vector<int> mark_;  // per triangle: stamp of the insertion whose cavity holds it
  std::vector<int> cavity_, stack_, start_at_, end_at_;
  std::vector<Bnd> boundary_;
  std::vector<int> created_;
};

int Triangulation::locate(const int64_t* q) const {
  int t = last_;
  // Each pass crosses the first edge that has q strictly on its right. Starting the test at guard
  // % 3 varies which edge is tried first. The walk ends at a triangle with q on no edge's right,
  // or at an edge without a neighbour.
  for (int guard = 0;; ++guard) {
    const Tri& tr = T_[t];
    int next = -1;
    int off = guard % 3;
    for (int k = 0; k < 3; ++k) {
      int i = (k + off) % 3;
      if (orient(pt(tr.v[(i + 1) % 3]), pt(tr.v[(i + 2) % 3]), q) < 0) {
        next = tr.nb[i];
        break;
      }
    }
    if (next < 0) return t;
    t = next;
  }
}

// Flood fill from the triangle that holds q through neighbours whose circumcircle strictly
// contains q; the start triangle enters unconditionally, and the step stamp keeps any triangle
// from being pushed twice.
void Triangulation::dig_cavity(int t, const int64_t* q, int step) {
  cavity_.clear();
  stack_.clear();
  stack_.push_back(t);
  mark_[t] = step;
  while (!stack_.empty()) {
    int c = stack_.back();
    stack_.pop_back();
    cavity_.push_back(c);
    for (int i = 0; i < 3; ++i) {
      int o = T_[c].nb[i];
      if (o < 0 || mark_[o] == step) continue;
      const Tri& to = T_[o];
      if (in_circle(pt(to.v[0]), pt(to.v[1]), pt(to.v[2]), q)) {
        mark_[o] = step;
        stack_.push_back(o);
      }
    }
  }
}

int Triangulation::fill_cavity(int v, int step) {
  boundary_.clear();
  // Boundary edges are cavity edges whose neighbour is outside the cavity or missing, taken in the
  // cavity triangle's own order (v[i+1], v[i+2]), so each new triangle (a, b, v) keeps that
  // orientation.
  for (int c : cavity_)
    for (int i = 0; i < 3; ++i) {
      int o = T_[c].nb[i];
      if (o >= 0 && mark_[o] == step) continue;
      boundary_.push_back({T_[c].v[(i + 1) % 3], T_[c].v[(i + 2) % 3], o});
    }
  for (int c : cavity_) T_[c].alive = false, free_list_.push_back(c);
  created_.clear();
  for (const Bnd& b : boundary_) {
    int id;
    if (!free_list_.empty()) {
      id = free_list_.back();
      free_list_.pop_back();
    } else {
      id = static_cast<int>(T_.size());
      T_.push_back({});
      mark_.push_back(-1);
    }
    T_[id] = Tri{{b.a, b.b, v}, {-1, -1, b.outside}, true};
    // A reused slot still carries this step's stamp from dig_cavity; -1 clears it.
    mark_[id] = -1;
    // The outside triangle's pointer across (a, b) is redirected to the new one: its vertex that
    // is neither a nor b is the one opposite that edge.
    if (b.outside >= 0) {
      Tri& o = T_[b.outside];
      for (int i = 0; i < 3; ++i)
        if (o.v[i] != b.a && o.v[i] != b.b) o.nb[i] = id;
    }
    // Around v the boundary edges form a ring in which each vertex starts one edge and ends one,
    // so these maps find the new triangles sharing the edges (b, v) and (v, a).
    start_at_[b.a] = id;
    end_at_[b.b] = id;
    created_.push_back(id);
  }
  for (int id : created_) {
    Tri& tr = T_[id];
    tr.nb[0] = start_at_[tr.v[1]];  // edge (b, v) is shared with the triangle starting at b
    tr.nb[1] = end_at_[tr.v[0]];    // edge (v, a) with the triangle ending at a
  }
  return created_.front();
}

std::vector<std::pair<int, int>> Triangulation::edges() const {
  std::vector<std::pair<int, int>> edges;
  for (size_t t = 0; t < T_.size(); ++t) {
    const Tri& tr = T_[t];
    if (!tr.alive) continue;
    for (int i = 0; i < 3; ++i) {
      int a = tr.v[(i + 1) % 3], b = tr.v[(i + 2) % 3];
      // Edges with a super vertex are not edges between input points.
      if (a >= n_ || b >= n_) continue;
      // A shared edge is left to the live neighbour of lower index, which reported it already.
      if (tr.nb[i] >= 0 && static_cast<size_t>(tr.nb[i]) < t && T_[tr.nb[i]].alive) continue;
      edges.push_back({std::min(a, b), std::max(a, b)});
    }
  }
  return edges;
}

// Duplicates: joined to their representative and to its neighbours.
void add_duplicate_edges(std::vector<std::pair<int, int>>& edges, const std::vector<int>& rep) {
  const int n = static_cast<int>(rep.size());
  bool any_dup = false;
  for (int i = 0; i < n; ++i) any_dup = any_dup || rep[i] >= 0;
  if (!any_dup) return;
  std::vector<std::vector<int>> adj(n);
  // Adjacency is built before any duplicate edge is added, so two duplicates of one position are
  // not joined to each other.
  for (auto [a, b] : edges) adj[a].push_back(b), adj[b].push_back(a);
  for (int i = 0; i < n; ++i) {
    if (rep[i] < 0) continue;
    edges.push_back({std::min(i, rep[i]), std::max(i, rep[i])});
    for (int w : adj[rep[i]]) edges.push_back({std::min(i, w), std::max(i, w)});
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
}

}  // namespace

std::vector<int> hilbert_order(const Problem& p) { return hilbert_order_xy(p.x, p.y); }

void set_plane_coordinates(Instance& inst) {
  inst.plane.clear();
  const Problem& p = *inst.p;
  if (p.metric != Metric::EUC_2D || inst.atsp) return;
  inst.plane.resize(2 * static_cast<size_t>(p.n));
  for (int i = 0; i < p.n; ++i) inst.plane[2 * i] = p.x[i], inst.plane[2 * i + 1] = p.y[i];
}

std::vector<std::pair<int, int>> delaunay_edges(const std::vector<double>& x, const std::vector<double>& y,
                                                const std::function<bool()>& stop) {
  const int n = static_cast<int>(x.size());
  if (n < 2) return {};
  const std::vector<int64_t> P = lattice_points(x, y);
  // Points sharing a lattice position: triangulate one representative, link the others to it.
  const std::vector<int> order = hilbert_order_xy(x, y);
  const std::vector<int> rep = lattice_representatives(P, n);
  Triangulation tri(P, n);
  for (int step = 0; step < n; ++step) {
    // The stop callback is asked once every 4096 insertions; a stop returns no edges at all.
    if ((step & 4095) == 4095 && stop && stop()) return {};
    const int v = order[step];
    if (rep[v] < 0) tri.insert(v, step);
  }
  std::vector<std::pair<int, int>> edges = tri.edges();
  add_duplicate_edges(edges, rep);
  return edges;
}

std::vector<std::vector<int>> nearest_neighbors(const Problem& p, int k) {
  const int n = p.n;
  k = std::min(k, n - 1);
  std::vector<std::vector<int>> out(n);
  if (k <= 0) return out;
  Grid grid(p);
  std::vector<std::pair<double, int>> heap;
  for (int i = 0; i < n; ++i) {
    heap.clear();
    // heap is a max-heap on (squared distance, index) holding the k best so far; its front is the
    // worst kept, and at equal distance the lower index wins.
    auto visit = [&](int j) {
      if (j == i) return;
      double d = grid.dist2(i, j);
      if (static_cast<int>(heap.size()) < k) {
        heap.push_back({d, j});
        std::push_heap(heap.begin(), heap.end());
      } else if (std::make_pair(d, j) < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = {d, j};
        std::push_heap(heap.begin(), heap.end());
      }
    };
    // Every point beyond ring r lies at least r * cs away, so once the heap is full and (r * cs)^2
    // reaches its worst distance no farther point can enter; a ring with no cell inside the grid
    // past its widest axis also ends the search.
    for (int r = 0;; ++r) {
      bool inside = grid.ring(i, r, visit);
      if (!inside && r > grid.max_ring()) break;
      if (static_cast<int>(heap.size()) == k) {
        double reach = r * grid.cs;
        if (reach * reach >= heap.front().first) break;
      }
    }
    std::sort_heap(heap.begin(), heap.end());
    for (auto& [d, j] : heap) out[i].push_back(j);
  }
  return out;
}

std::vector<std::vector<int>> quadrant_neighbors(const Problem& p, int k) {
  const int n = p.n;
  k = std::min(k, n - 1);
  std::vector<std::vector<int>> out(n);
  if (k <= 0) return out;
  // Each quadrant's share, at least 1: k = 10 gives 2 per quadrant.
  const int per = std::max(1, k / 4);
  Grid grid(p);
  std::vector<std::pair<double, int>> heaps[4], near;
  for (int i = 0; i < n; ++i) {
    for (auto& h : heaps) h.clear();
    near.clear();
    auto push = [](std::vector<std::pair<double, int>>& h, size_t cap, double d, int j) {
      if (h.size() < cap) {
        h.push_back({d, j});
        std::push_heap(h.begin(), h.end());
      } else if (std::make_pair(d, j) < h.front()) {
        std::pop_heap(h.begin(), h.end());
        h.back() = {d, j};
        std::push_heap(h.begin(), h.end());
      }
    };
    auto visit = [&](int j) {
      if (j == i) return;
      double dx = p.x[j] - p.x[i], dy = p.y[j] - p.y[i];
      double d = grid.dist2(i, j);
      // Half-open quadrants around i: the +x axis falls in 0, +y in 1, -x in 2 and -y in 3; a
      // point at i's own x and y goes to 0.
      int q = (dx > 0 && dy >= 0) ? 0 : (dx <= 0 && dy > 0) ? 1 : (dx < 0 && dy <= 0) ? 2 : 3;
      if (dx == 0 && dy == 0) q = 0;
      push(heaps[q], per, d, j);
      push(near, k, d, j);
    };
    for (int r = 0;; ++r) {
      bool inside = grid.ring(i, r, visit);
      if (!inside && r > grid.max_ring()) break;
      double reach = r * grid.cs;
      // The search ends only when the overall heap and all four quadrant heaps are full and
      // covered, so a quadrant with fewer than per points keeps it going until the grid is
      // exhausted.
      bool done = static_cast<int>(near.size()) == k && reach * reach >= near.front().first;
      for (auto& h : heaps) done = done && static_cast<int>(h.size()) == per && reach * reach >= h.front().first;
      if (done) break;
    }
    std::vector<std::pair<double, int>> chosen;
    for (auto& h : heaps) chosen.insert(chosen.end(), h.begin(), h.end());
    std::sort(chosen.begin(), chosen.end());
    std::sort_heap(near.begin(), near.end());
    // Nearest points not yet chosen fill up to k: with k = 10, eight quadrant picks leave room for
    // two. With k = 3, four picks already exceed k and the list is cut to the three closest.
    for (auto& c : near) {
      if (static_cast<int>(chosen.size()) >= k) break;
      if (std::find_if(chosen.begin(), chosen.end(), [&](auto& e) { return e.second == c.second; }) == chosen.end())
        chosen.push_back(c);
    }
    std::sort(chosen.begin(), chosen.end());
    if (static_cast<int>(chosen.size()) > k) chosen.resize(k);
    for (auto& c : chosen) out[i].push_back(c.second);
  }
  return out;
}

}  // namespace circuva::engine::detail
