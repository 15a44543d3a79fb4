/*
 * Reads and writes the text formats of the LKH-3 solver family: TSPLIB problem files, LKH
 * parameter files and tour files, plus output of tours, mTSP solutions and candidate sets. Problem
 * files go through a Scanner that hands out keywords, tokens and line remainders while counting
 * lines, so each rejected input throws InputError naming its line. Header keywords fill a
 * ProblemHeader that each later section is checked against, and sections fill a ProblemBody that
 * the final cost-range checks read. Parameter files are read line by line, each split into an
 * Entry and offered in turn to four keyword groups, with ignored LKH-3 keywords recorded as notes.
 * Output is built as strings and stored through write_file_atomic, which writes a temporary file
 * and renames it over the target.
 */
#include "solvers/lkh3/tsplib_io.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "common/text.hpp"

namespace circuva::lkh3 {
namespace {

// Shortens outside text quoted in an error message and keeps it on one printable line.
std::string quote(std::string_view s) {
  std::string r;
  // Keeps at most 40 characters and turns every byte outside printable ASCII, tabs and UTF-8 bytes
  // included, into '?'; a 50-character value prints as its first 40 characters, then '...', all
  // inside single quotes.
  for (char c : s.substr(0, 40)) r += (c >= 32 && c < 127) ? c : '?';
  if (s.size() > 40) r += "...";
  return "'" + r + "'";
}

// Whole-token integer parse: one leading '+' is dropped because std::from_chars does not accept
// it, and the token must be consumed to its end, so '12abc', an empty token and values beyond
// int64 all give nullopt.
std::optional<int64_t> parse_int(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Same rules as parse_int for reals; std::from_chars accepts 'inf' and 'nan', so the isfinite test
// is what keeps them out, while overflowing values fail through the error code.
std::optional<double> parse_real(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Token and line reader over the whole text, counting lines for error messages.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  // Skips blanks first, so it reports true when only whitespace remains; it moves the position,
  // which is harmless because every reader skips blanks anyway.
  bool at_end() {
    skip_space();
    return pos_ >= t_.size();
  }
  int line() const { return line_; }

  // Gives an empty view only at the end of the text, since leading blanks are skipped first;
  // read_int_token and read_real_token rely on that to report an unexpected end.
  std::string_view token() {
    skip_space();
    size_t b = pos_;
    while (pos_ < t_.size() && !is_space(t_[pos_])) ++pos_;
    return t_.substr(b, pos_ - b);
  }
  // Rest of the current line (without the line end).
  std::string_view rest_of_line() {
    // Leaves the '\n' unread so that skip_space counts it; leading blanks are not skipped here,
    // header_value trims them.
    size_t b = pos_;
    while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
    return t_.substr(b, pos_ - b);
  }
  // Keyword at the start of an entry: letters, digits and '_' up to a blank or ':'.
  std::string_view keyword() {
    // Stopping at ':' makes 'DIMENSION: 5' and 'DIMENSION : 5' give the same keyword; a line
    // starting with ':' gives an empty one, which parse_problem reports.
    skip_space();
    size_t b = pos_;
    while (pos_ < t_.size() && !is_space(t_[pos_]) && t_[pos_] != ':') ++pos_;
    return t_.substr(b, pos_ - b);
  }
  size_t size() const { return t_.size(); }

 private:
  // The only place line_ advances. token, keyword and rest_of_line all stop before a newline, so
  // every newline passes through here and line() stays exact.
  void skip_space() {
    while (pos_ < t_.size() && is_space(t_[pos_])) {
      if (t_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }
  std::string_view t_;
  size_t pos_ = 0;
  // 1-based line of the current position.
  int line_ = 1;
};

[[noreturn]] void fail_at(int line, const std::string& what) {
  throw InputError("line " + std::to_string(line) + ": " + what);
}

// Value of a "KEY : value" header line: the rest of the line without the colon.
std::string_view header_value(Scanner& sc) {
  // Trims, drops one leading ':' and trims again, so 'NAME : x', 'NAME: x' and 'NAME x' all give
  // 'x'; a header with no value gives an empty view, not an error.
  std::string_view v = trim(sc.rest_of_line());
  if (!v.empty() && v.front() == ':') v = trim(v.substr(1));
  return v;
}

// NONE means no EDGE_WEIGHT_FORMAT seen yet; FUNCTION is accepted as a header value but is not
// enough for an EDGE_WEIGHT_SECTION.
enum class Format {
  NONE,
  FUNCTION,
  FULL_MATRIX,
  UPPER_ROW,
  LOWER_ROW,
  UPPER_DIAG_ROW,
  LOWER_DIAG_ROW,
  UPPER_COL,
  LOWER_COL,
  UPPER_DIAG_COL,
  LOWER_DIAG_COL
};

Format parse_format(std::string_view v, int line) {
  // Case-insensitive through upper-casing, while the error quotes the value as written.
  std::string u = to_upper_ascii(v);
  if (u == "FUNCTION") return Format::FUNCTION;
  if (u == "FULL_MATRIX") return Format::FULL_MATRIX;
  if (u == "UPPER_ROW") return Format::UPPER_ROW;
  if (u == "LOWER_ROW") return Format::LOWER_ROW;
  if (u == "UPPER_DIAG_ROW") return Format::UPPER_DIAG_ROW;
  if (u == "LOWER_DIAG_ROW") return Format::LOWER_DIAG_ROW;
  if (u == "UPPER_COL") return Format::UPPER_COL;
  if (u == "LOWER_COL") return Format::LOWER_COL;
  if (u == "UPPER_DIAG_COL") return Format::UPPER_DIAG_COL;
  if (u == "LOWER_DIAG_COL") return Format::LOWER_DIAG_COL;
  fail_at(line, "unsupported EDGE_WEIGHT_FORMAT " + quote(v));
}

// Expects an already upper-cased name; nullopt lets the caller report the value with its line.
std::optional<engine::Metric> parse_metric(std::string_view u) {
  using engine::Metric;
  if (u == "EUC_2D") return Metric::EUC_2D;
  if (u == "EUC_3D") return Metric::EUC_3D;
  if (u == "EXACT_2D") return Metric::EXACT_2D;
  if (u == "EXACT_3D") return Metric::EXACT_3D;
  if (u == "CEIL_2D") return Metric::CEIL_2D;
  if (u == "ATT") return Metric::ATT;
  if (u == "GEO") return Metric::GEO;
  if (u == "EXPLICIT") return Metric::EXPLICIT;
  return std::nullopt;
}

bool is_3d(engine::Metric m) { return m == engine::Metric::EUC_3D || m == engine::Metric::EXACT_3D; }

int64_t read_int_token(Scanner& sc, const char* what) {
  // The line is taken before blanks are skipped, so an end-of-file error names the line where the
  // value was due; a bad token is reported at its own line, read after the token.
  int line = sc.line();
  std::string_view tok = sc.token();
  if (tok.empty()) fail_at(line, std::string("unexpected end of file in ") + what);
  auto v = parse_int(tok);
  if (!v) fail_at(sc.line(), std::string("bad integer ") + quote(tok) + " in " + what);
  return *v;
}

double read_real_token(Scanner& sc, const char* what) {
  int line = sc.line();
  std::string_view tok = sc.token();
  if (tok.empty()) fail_at(line, std::string("unexpected end of file in ") + what);
  auto v = parse_real(tok);
  if (!v) fail_at(sc.line(), std::string("bad number ") + quote(tok) + " in " + what);
  return *v;
}

// Reads integer ids up to the terminating -1 (or the end of the file).
template <class F>
void read_id_list(Scanner& sc, const char* what, F&& each) {
  // Stops without error at the end of the text, so a list without its -1 is accepted; each id
  // comes with its own line so the callback can report range errors there.
  while (!sc.at_end()) {
    int line = sc.line();
    int64_t id = read_int_token(sc, what);
    if (id == -1) return;
    each(id, line);
  }
}

using engine::Metric;

// What the header lines have said so far; the sections are read against it.
struct ProblemHeader {
  // -1 until DIMENSION is read; need_dimension tests for that.
  int64_t n = -1;
  // Empty until EDGE_WEIGHT_TYPE is read; a later EDGE_WEIGHT_TYPE overwrites it.
  std::optional<Metric> metric;
  Format format = Format::NONE;
  int coord_dims = 0;  // from NODE_COORD_TYPE; 0: follow the edge weight type
};

// What the sections have given, for the checks at the end of the file.
struct ProblemBody {
  bool have_coords = false;
  bool have_weights = false;
  int64_t max_abs_weight = 0;
  // Smallest and largest coordinate over all axes of all nodes, for check_costs_fit.
  double min_c = 0, max_c = 0;
};

// Sections size their arrays by n, so DIMENSION must come before any of them.
void need_dimension(const Scanner& sc, int64_t n, const char* section) {
  if (n < 0) fail_at(sc.line(), std::string(section) + " before DIMENSION");
}

std::string read_type(Scanner& sc, int line) {
  // Some library files append a remark after the type ("TSP (M.~HOFMEISTER)").
  std::string v = to_upper_ascii(header_value(sc));
  // Only the first word is compared, so 'atsp' and 'ATSP (remark)' both give 'ATSP'; the result is
  // 'TSP' or 'ATSP'.
  v = v.substr(0, v.find_first_of(" \t"));
  if (v != "TSP" && v != "ATSP") fail_at(line, "unsupported TYPE " + quote(v));
  return v;
}

// Accepts 2 to 100,000,000 nodes; a repeated DIMENSION passes when it repeats the same value and
// fails when it differs, e.g. 'DIMENSION : 1' fails as too small.
int64_t read_dimension(Scanner& sc, int line, int64_t known) {
  std::string_view v = header_value(sc);
  auto d = parse_int(v);
  if (!d) fail_at(line, "bad DIMENSION " + quote(v));
  if (*d < 2) fail_at(line, "DIMENSION must be at least 2");
  if (*d > 100'000'000) fail_at(line, "DIMENSION too large");
  if (known >= 0 && *d != known) fail_at(line, "DIMENSION given twice");
  return *d;
}

// The range 1 to 1,000,000 also keeps the cast to int exact.
int read_vehicles(Scanner& sc, int line, const std::string& key) {
  std::string_view v = header_value(sc);
  auto d = parse_int(v);
  if (!d || *d < 1 || *d > 1'000'000) fail_at(line, "bad " + key + " " + quote(v));
  return static_cast<int>(*d);
}

// NO_COORDS maps to 0, the same as no NODE_COORD_TYPE line at all.
int read_coord_dims(Scanner& sc, int line) {
  std::string v = to_upper_ascii(header_value(sc));
  if (v == "TWOD_COORDS") return 2;
  if (v == "THREED_COORDS") return 3;
  if (v == "NO_COORDS") return 0;
  fail_at(line, "unsupported NODE_COORD_TYPE " + quote(v));
}

// One header line into `h` and `pf`; false when `key` is not a header keyword.
bool read_header_entry(Scanner& sc, const std::string& key, int line, ProblemHeader& h, ProblemFile& pf) {
  // Each branch consumes the rest of its line through header_value, so the main loop always
  // restarts at a fresh keyword; key arrives upper-cased.
  if (key == "NAME") {
    pf.name = std::string(header_value(sc));
  } else if (key == "COMMENT" || key == "CAPACITY" || key == "EDGE_DATA_FORMAT" || key == "DISPLAY_DATA_TYPE") {
    // Accepted and discarded; the value is not checked.
    header_value(sc);
  } else if (key == "TYPE") {
    pf.type = read_type(sc, line);
  } else if (key == "DIMENSION") {
    h.n = read_dimension(sc, line, h.n);
  } else if (key == "VEHICLES" || key == "SALESMEN") {
    pf.vehicles = read_vehicles(sc, line, key);
  } else if (key == "EDGE_WEIGHT_TYPE") {
    std::string v = to_upper_ascii(header_value(sc));
    h.metric = parse_metric(v);
    if (!h.metric) fail_at(line, "unsupported EDGE_WEIGHT_TYPE " + quote(v));
    // The upper-cased name is kept as text in the result as well as parsed into h.metric.
    pf.edge_weight_type = v;
  } else if (key == "EDGE_WEIGHT_FORMAT") {
    std::string_view v = header_value(sc);
    h.format = parse_format(v, line);
    pf.edge_weight_format = to_upper_ascii(v);
  } else if (key == "NODE_COORD_TYPE") {
    h.coord_dims = read_coord_dims(sc, line);
  } else {
    return false;
  }
  return true;
}

struct Coordinates {
  std::vector<double> x, y, z;
  double min = 0, max = 0;  // over every coordinate read
};

// Reads exactly n entries 'id x y [z]'; ids may come in any order but each of 1..n once, and
// values land at index id - 1.
Coordinates read_node_coords(Scanner& sc, int line, const ProblemHeader& h, bool given_before) {
  header_value(sc);
  need_dimension(sc, h.n, "NODE_COORD_SECTION");
  if (!h.metric) fail_at(line, "NODE_COORD_SECTION before EDGE_WEIGHT_TYPE");
  if (*h.metric == Metric::EXPLICIT) fail_at(line, "NODE_COORD_SECTION with EXPLICIT weights");
  if (given_before) fail_at(line, "NODE_COORD_SECTION given twice");
  const int64_t n = h.n;
  // Three values per node under THREED_COORDS or a 3D metric, else two; with THREED_COORDS and a
  // 2D metric the third value is read, range-checked and counted in min and max but not stored,
  // since z stays empty.
  int dims = h.coord_dims == 3 || is_3d(*h.metric) ? 3 : 2;
  // Every node needs dims + 1 tokens; refuse sizes the text cannot hold before allocating.
  if (static_cast<uint64_t>(n) * (2 * (dims + 1)) > sc.size() + 1)
    fail_at(line, "NODE_COORD_SECTION holds fewer than DIMENSION nodes");
  // Worked case of the size test: 3 nodes in 2D need 3 tokens each, every token at least one
  // character plus a separator, so 3 * 6 = 18 must not exceed the text size + 1; a 16-character
  // text is refused before any array is allocated.
  Coordinates r;
  r.x.assign(n, 0.0);
  r.y.assign(n, 0.0);
  r.z.assign(is_3d(*h.metric) ? n : 0, 0.0);
  // One flag per id; as exactly n distinct in-range ids are read, no id can be left out.
  std::vector<char> seen(n, 0);
  for (int64_t k = 0; k < n; ++k) {
    int nline = sc.line();
    int64_t id = read_int_token(sc, "NODE_COORD_SECTION");
    if (id < 1 || id > n) fail_at(nline, "node id " + std::to_string(id) + " out of range 1.." + std::to_string(n));
    if (seen[id - 1]) fail_at(nline, "node " + std::to_string(id) + " given twice");
    seen[id - 1] = 1;
    double c[3] = {0, 0, 0};
    for (int d = 0; d < dims; ++d) {
      c[d] = read_real_token(sc, "NODE_COORD_SECTION");
      // MAX_COORDINATE bounds each value alone; the span against n is checked later in
      // check_costs_fit.
      if (std::fabs(c[d]) > MAX_COORDINATE) fail_at(nline, "coordinate out of range");
      // Seeds min and max from the first value read so the initial 0 does not widen the range.
      if (k == 0 && d == 0) r.min = r.max = c[d];
      r.min = std::min(r.min, c[d]);
      r.max = std::max(r.max, c[d]);
    }
    r.x[id - 1] = c[0];
    r.y[id - 1] = c[1];
    if (!r.z.empty()) r.z[id - 1] = c[2];
  }
  return r;
}

// How many values an EDGE_WEIGHT_SECTION of this format holds for `n` nodes.
uint64_t weight_count(Format format, uint64_t n) {
  switch (format) {
    case Format::FULL_MATRIX:
      return n * n;
    case Format::UPPER_ROW:
    case Format::LOWER_ROW:
    case Format::UPPER_COL:
    case Format::LOWER_COL:
      return n * (n - 1) / 2;
    default:
      return n * (n + 1) / 2;
  }
}

// The columns jb..je-1 that row i of this format gives.
std::pair<uint64_t, uint64_t> row_columns(Format format, uint64_t i, uint64_t n) {
  // A column-wise lower triangle lists the same pairs as a row-wise upper one, and so on for each
  // pairing, so column formats are read as their row-wise mirror; the matrix comes out the same
  // because triangles are written to both halves. For LOWER_DIAG_ROW with n = 3, rows 0, 1, 2 give
  // columns 0..0, 0..1, 0..2: six values, as weight_count says.
  switch (format) {
    case Format::FULL_MATRIX:
      return {0, n};
    case Format::UPPER_ROW:
    case Format::LOWER_COL:
      return {i + 1, n};
    case Format::LOWER_ROW:
    case Format::UPPER_COL:
      return {0, i};
    case Format::UPPER_DIAG_ROW:
    case Format::LOWER_DIAG_COL:
      return {i, n};
    case Format::LOWER_DIAG_ROW:
    case Format::UPPER_DIAG_COL:
      return {0, i + 1};
    default:
      // NONE and FUNCTION give no columns; read_edge_weights refuses both before calling this.
      return {0, 0};
  }
}

struct Weights {
  std::vector<int64_t> matrix;
  int64_t max_abs = 0;  // off the diagonal
};

Weights read_edge_weights(Scanner& sc, int line, const ProblemHeader& h, bool given_before) {
  header_value(sc);
  need_dimension(sc, h.n, "EDGE_WEIGHT_SECTION");
  if (!h.metric || *h.metric != Metric::EXPLICIT)
    fail_at(line, "EDGE_WEIGHT_SECTION needs EDGE_WEIGHT_TYPE : EXPLICIT");
  if (h.format == Format::NONE || h.format == Format::FUNCTION)
    fail_at(line, "EDGE_WEIGHT_SECTION needs an EDGE_WEIGHT_FORMAT");
  if (given_before) fail_at(line, "EDGE_WEIGHT_SECTION given twice");
  const uint64_t un = static_cast<uint64_t>(h.n);
  // Each value takes at least two characters; an n x n matrix only for a text that can fill it.
  if (h.n > 1'000'000 || weight_count(h.format, un) > (sc.size() + 1) / 2)
    fail_at(line, "EDGE_WEIGHT_SECTION holds fewer values than DIMENSION needs");
  // The 1,000,000-node cap is tested before weight_count, which keeps n * n at most 10^12; a
  // 1000-node FULL_MATRIX needs 10^6 values, so its text must hold at least 1,999,999 characters.
  Weights r;
  auto& M = r.matrix;
  // Cells no value lands on, such as the diagonal in formats without it, stay 0.
  M.assign(un * un, 0);
  for (uint64_t i = 0; i < un; ++i) {
    const auto [jb, je] = row_columns(h.format, i, un);
    for (uint64_t j = jb; j < je; ++j) {
      int wline = sc.line();
      double w = read_real_token(sc, "EDGE_WEIGHT_SECTION");
      if (std::fabs(w) > static_cast<double>(MAX_WEIGHT)) fail_at(wline, "edge weight out of range");
      int64_t iw = std::llround(w);
      // Only off-diagonal values count toward max_abs, the bound check_costs_fit multiplies by n.
      if (i != j) r.max_abs = std::max(r.max_abs, iw < 0 ? -iw : iw);
      // A full matrix keeps both halves as given, so an ATSP may be asymmetric; parse_problem
      // checks symmetry for TSP.
      M[i * un + j] = iw;
      // A triangle stands for both halves of the symmetric matrix.
      if (h.format != Format::FULL_MATRIX) M[j * un + i] = iw;
    }
  }
  return r;
}

// The depots read so far with those of this section added, each once.
std::vector<int> read_depots(Scanner& sc, int64_t n, std::vector<int> depots) {
  // The list is taken by value and returned, so parse_problem moves its depots in and out; ids are
  // stored zero-based in first-seen order, and repeats within or across DEPOT_SECTIONs are
  // dropped.
  header_value(sc);
  need_dimension(sc, n, "DEPOT_SECTION");
  // Ends at -1 or end of text; '3 1 3 -1' adds nodes 2 and 0 in that order.
  read_id_list(sc, "DEPOT_SECTION", [&](int64_t id, int l) {
    if (id < 1 || id > n) fail_at(l, "depot " + std::to_string(id) + " out of range 1.." + std::to_string(n));
    if (std::find(depots.begin(), depots.end(), id - 1) == depots.end()) depots.push_back(static_cast<int>(id - 1));
  });
  return depots;
}

// Drawing positions only; not part of the problem.
void skip_display_data(Scanner& sc, int line, int64_t n) {
  header_value(sc);
  need_dimension(sc, n, "DISPLAY_DATA_SECTION");
  // Each node takes an id and two reals, three tokens of at least two characters, hence n * 6; a
  // DIMENSION the text cannot hold fails before reading.
  if (static_cast<uint64_t>(n) * 6 > sc.size() + 1)
    fail_at(line, "DISPLAY_DATA_SECTION holds fewer than DIMENSION nodes");
  // Values are parsed only for their syntax and then dropped.
  for (int64_t k = 0; k < n; ++k) {
    read_int_token(sc, "DISPLAY_DATA_SECTION");
    read_real_token(sc, "DISPLAY_DATA_SECTION");
    read_real_token(sc, "DISPLAY_DATA_SECTION");
  }
}

// Every tour cost must stay inside 64-bit integers.
void check_costs_fit(const ProblemHeader& h, const ProblemBody& b) {
  // Called only after parse_problem has made sure metric is set. A tour has n edges, so n times
  // the largest edge bounds its cost, and 4e18 stays under the int64 maximum of about 9.22e18;
  // 1,000,000 nodes allow weights up to 4,000,000,000,000.
  const Metric metric = *h.metric;
  if (metric == Metric::EXPLICIT) {
    if (!b.have_weights) throw InputError("EDGE_WEIGHT_SECTION is missing");
    if (static_cast<double>(b.max_abs_weight) * static_cast<double>(h.n) > 4e18)
      throw InputError("edge weights too large for this DIMENSION");
  } else {
    if (!b.have_coords) throw InputError("NODE_COORD_SECTION is missing");
    // Turns the coordinate range into a per-edge bound by fixed factors plus 1; EXACT metrics
    // scale it further by EXACT_SCALE and GEO takes a fixed bound instead.
    double span = (b.max_c - b.min_c) * 2.0 * (is_3d(metric) ? 1.8 : 1.5) + 1.0;
    if (metric == Metric::EXACT_2D || metric == Metric::EXACT_3D) span *= engine::EXACT_SCALE;
    if (metric == Metric::GEO) span = 20040.0;  // half the earth's circumference in km, at most
    if (span * static_cast<double>(h.n) > 4e18) throw InputError("coordinates too large for this DIMENSION");
  }
}

}  // namespace

// Sections need DIMENSION, and the one matching the metric needs EDGE_WEIGHT_TYPE, before them,
// while header lines after a section still update pf. EOF or the end of the text ends the loop;
// text after EOF is never read.
ProblemFile parse_problem(std::string_view text) {
  ProblemFile pf;
  Scanner sc(text);
  ProblemHeader h;
  ProblemBody body;
  while (!sc.at_end()) {
    int line = sc.line();
    // keyword() stops at ':' or a blank, leaving the rest of the line for the handler; header
    // keywords are tried first, then sections.
    std::string key = to_upper_ascii(sc.keyword());
    if (key.empty()) {  // a stray ':' at the start of a line
      fail_at(line, "expected a keyword, found " + quote(trim(sc.rest_of_line())));
    }
    if (key == "EOF") break;
    if (read_header_entry(sc, key, line, h, pf)) continue;
    if (key == "NODE_COORD_SECTION") {
      // Passing have_coords makes a second NODE_COORD_SECTION fail; arrays move into the problem,
      // the range into the body.
      Coordinates c = read_node_coords(sc, line, h, body.have_coords);
      pf.problem.x = std::move(c.x);
      pf.problem.y = std::move(c.y);
      pf.problem.z = std::move(c.z);
      body.min_c = c.min;
      body.max_c = c.max;
      body.have_coords = true;
    } else if (key == "EDGE_WEIGHT_SECTION") {
      Weights w = read_edge_weights(sc, line, h, body.have_weights);
      pf.problem.matrix = std::move(w.matrix);
      body.max_abs_weight = w.max_abs;
      body.have_weights = true;
    } else if (key == "DEPOT_SECTION") {
      pf.depots = read_depots(sc, h.n, std::move(pf.depots));
    } else if (key == "DISPLAY_DATA_SECTION") {
      skip_display_data(sc, line, h.n);
    } else if (key == "TOUR_SECTION") {
      // An initial tour is only a hint to the search; it is read for syntax and not used.
      header_value(sc);
      read_id_list(sc, "TOUR_SECTION", [](int64_t, int) {});
    } else if (key == "FIXED_EDGES_SECTION") {
      // Refused outright, so its contents are never read.
      fail_at(line, "FIXED_EDGES_SECTION is not supported");
    } else {
      // Unknown keywords are errors rather than skipped, since the text after them could not be
      // told apart from the next keyword.
      fail_at(line, "unknown keyword " + quote(key));
    }
  }

  // Final checks run in this order: DIMENSION, EDGE_WEIGHT_TYPE, then the section the metric needs
  // and its cost range.
  if (h.n < 0) throw InputError("DIMENSION is missing");
  if (!h.metric) throw InputError("EDGE_WEIGHT_TYPE is missing");
  check_costs_fit(h, body);
  // A file without TYPE is read as TSP.
  if (pf.type.empty()) pf.type = "TSP";
  auto& P = pf.problem;
  // Exact because read_dimension caps n at 100,000,000.
  P.n = static_cast<int>(h.n);
  P.metric = *h.metric;
  // A symmetric problem given as a full matrix must be symmetric; an ATSP may be anything.
  if (pf.type == "TSP" && P.metric == Metric::EXPLICIT && h.format == Format::FULL_MATRIX && !P.is_symmetric())
    throw InputError("TYPE : TSP with an asymmetric FULL_MATRIX (use TYPE : ATSP)");
  return pf;
}

// ---------------------------------------------------------------------------------------------
// Parameter file

namespace {

// The error names the accepted range, an upper bound of INT32_MAX written as 'or more': 'integer 0
// or more' for MAX_TRIALS, 'integer 1..1000000' for RUNS. Every bound passed fits int, so the cast
// is exact.
int param_int(const std::string& key, std::string_view v, int line, int64_t lo, int64_t hi) {
  auto d = parse_int(v);
  if (!d || *d < lo || *d > hi) {
    fail_at(line, "bad value " + quote(v) + " for " + key + " (integer " + std::to_string(lo) +
                      (hi < INT32_MAX ? ".." + std::to_string(hi) : " or more") + ")");
  }
  return static_cast<int>(*d);
}

// Splits "N WORD" as used by MOVE_TYPE, PATCHING_C/A and MAX_CANDIDATES, which accept an
// optional qualifier word after the number.
std::pair<std::string_view, std::string> number_and_word(std::string_view v) {
  // '5 SPECIAL' gives '5' and 'SPECIAL', '3' gives '3' and an empty word; only the word is
  // upper-cased, the number goes to param_int as written.
  v = trim(v);
  size_t sp = 0;
  while (sp < v.size() && !is_space(v[sp])) ++sp;
  return {v.substr(0, sp), to_upper_ascii(trim(v.substr(sp)))};
}

// Case-insensitive; anything but YES or NO, an empty value included, is an error.
bool yes_no(const std::string& key, std::string_view v, int line) {
  const std::string u = to_upper_ascii(trim(v));
  if (u == "YES") return true;
  if (u == "NO") return false;
  fail_at(line, "bad value " + quote(v) + " for " + key + " (YES or NO)");
}

// LKH-3 keywords that a parameter file may hold but that mean nothing to this engine (other
// problem variants, population and subproblem techniques, files of LKH's own internals). They
// are read with one note each, so that parameter files written for LKH-3 run unchanged.
const std::string NOT_ACTED_ON[] = {
    "BACKBONE_TRIALS",
    "BWTSP",
    "EDGE_FILE",
    "EXTERNAL_SALESMEN",
    "EXTRA_CANDIDATES",
    "EXTRA_CANDIDATE_SET_TYPE",
    "GAIN_CRITERION",
    "INITIAL_STEP_SIZE",
    "INITIAL_TOUR_FRACTION",
    "INPUT_TOUR_FILE",
    "MAKESPAN",
    "MERGE_TOUR_FILE",
    "PI_FILE",
    "POPMUSIC_SAMPLE_SIZE",
    "POPULATION_SIZE",
    "RECOMBINATION",
    "SINTEF_SOLUTION_FILE",
    "SUBPROBLEM_SIZE",
    "SUBPROBLEM_TOUR_FILE",
    "SUBSEQUENT_PATCHING",
};

// A single tour searched under a time limit: the patching defaults differ there.
bool single_tour_under_limit(const Parameters& p, bool mtsp) { return (p.time_limit || p.total_time_limit) && !mtsp; }

// One "KEY = value" (or "KEY value") line of a parameter file.
struct Entry {
  std::string key;  // upper case
  // As written, for error messages.
  std::string_view key_part;
  // Trimmed; empty when the line holds only a key.
  std::string_view value;
  int line = 0;

  // Called for file keywords, whose empty value would otherwise pass; numeric readers fail on an
  // empty value through their own parse.
  void need_value() const {
    if (value.empty()) fail_at(line, key + " needs a value");
  }
  // Throws; what names the keyword and its allowed values.
  [[noreturn]] void bad_value(const std::string& what) const {
    fail_at(line, "bad value " + quote(value) + " for " + what);
  }
  int integer(int64_t lo, int64_t hi) const { return param_int(key, value, line, lo, hi); }
};

// An '=' anywhere splits key and value, else the first blank ends the key, so 'RUNS = 5', 'RUNS=5'
// and 'RUNS 5' all give key RUNS and value 5. The views point into the caller's text, which must
// outlive the Entry.
Entry split_entry(std::string_view raw, int line) {
  std::string_view key_part, value;
  size_t eq = raw.find('=');
  if (eq != std::string_view::npos) {
    key_part = trim(raw.substr(0, eq));
    value = trim(raw.substr(eq + 1));
  } else {
    size_t sp = 0;
    while (sp < raw.size() && !is_space(raw[sp])) ++sp;
    key_part = raw.substr(0, sp);
    value = trim(raw.substr(sp));
  }
  return {to_upper_ascii(key_part), key_part, value, line};
}

// The value is trimmed already, so only case is folded.
engine::MtspObjective read_mtsp_objective(const Entry& e) {
  std::string u = to_upper_ascii(e.value);
  if (u == "MINSUM") return engine::MtspObjective::MINSUM;
  if (u == "MINMAX") return engine::MtspObjective::MINMAX;
  if (u == "MINMAX_SIZE") return engine::MtspObjective::MINMAX_SIZE;
  e.bad_value("MTSP_OBJECTIVE (MINSUM, MINMAX or MINMAX_SIZE)");
}

engine::CandidateType read_candidate_set_type(const Entry& e) {
  // "DELAUNAY PURE" has two words; the blank between them may be any run of blanks.
  std::string u = to_upper_ascii(e.value);
  // Blank runs collapse to one space and leading blanks are dropped, so 'delaunay   pure' matches
  // DELAUNAY PURE.
  std::string norm;
  for (char c : u) {
    if (is_space(c)) {
      if (!norm.empty() && norm.back() != ' ') norm += ' ';
    } else {
      norm += c;
    }
  }
  using engine::CandidateType;
  if (norm == "ALPHA") return CandidateType::ALPHA;
  if (norm == "DELAUNAY") return CandidateType::DELAUNAY;
  if (norm == "DELAUNAY PURE") return CandidateType::DELAUNAY_PURE;
  if (norm == "NEAREST-NEIGHBOR") return CandidateType::NEAREST_NEIGHBOR;
  if (norm == "QUADRANT") return CandidateType::QUADRANT;
  if (norm == "POPMUSIC") return CandidateType::POPMUSIC;
  e.bad_value("CANDIDATE_SET_TYPE");
}

// INITIAL_TOUR_ALGORITHM; the other LKH-3 constructions start from the greedy tour and earn
// a note (`acted_on` false).
struct InitialTourChoice {
  engine::InitialTourAlgorithm algorithm;
  bool acted_on = true;
};

// Unsupported LKH-3 constructions map to GREEDY with acted_on false, which read_run_entry turns
// into a note such as 'INITIAL_TOUR_ALGORITHM = BORUVKA'.
InitialTourChoice read_initial_tour_algorithm(const Entry& e) {
  const std::string u = to_upper_ascii(e.value);
  using engine::InitialTourAlgorithm;
  if (u == "GREEDY") return {InitialTourAlgorithm::GREEDY};
  if (u == "NEAREST-NEIGHBOR") return {InitialTourAlgorithm::NEAREST_NEIGHBOR};
  if (u == "WALK") return {InitialTourAlgorithm::WALK};
  if (u == "SIERPINSKI" || u == "MOORE") return {InitialTourAlgorithm::SPACE_FILLING_CURVE};
  if (u == "BORUVKA" || u == "QUICK-BORUVKA" || u == "CHRISTOFIDES" || u == "CVRP" || u == "MTSP" || u == "SOP" ||
      u == "CTSP")
    return {InitialTourAlgorithm::GREEDY, false};
  e.bad_value("INITIAL_TOUR_ALGORITHM");
}

// "N WORD" where WORD, when given, must be one of `words`.
int read_number_and_word(const Entry& e, std::initializer_list<std::string_view> words, int64_t lo, int64_t hi,
                         const std::string& what) {
  // With words {SPECIAL}, '5 SPECIAL' and '5' give 5 while '5 OTHER' fails; the word is checked
  // and then dropped, never stored.
  auto [num, word] = number_and_word(e.value);
  if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) e.bad_value(what);
  return param_int(e.key, num, e.line, lo, hi);
}

uint64_t read_seed(const Entry& e) {
  auto s = trim(e.value);
  uint64_t v = 0;
  // Reads the full uint64 range; std::from_chars into an unsigned type takes no sign, so '-1' and
  // '+1' both fail.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) e.bad_value("SEED (non-negative integer)");
  return v;
}

// Fractional seconds are allowed; negative, infinite and NaN values fail.
double read_seconds(const Entry& e) {
  auto v = parse_real(e.value);
  if (!v || *v < 0) e.bad_value(e.key + " (seconds, 0 or more)");
  return *v;
}

// Keywords naming files, and SPECIAL; false when `e` is none of them.
bool read_file_entry(const Entry& e, Parameters& p) {
  const std::string& key = e.key;
  // Points at the Parameters string the key names, or is null; each named file needs a non-empty
  // value.
  std::string* file = key == "PROBLEM_FILE"         ? &p.problem_file
                      : key == "OUTPUT_TOUR_FILE"   ? &p.output_tour_file
                      : key == "CANDIDATE_FILE"     ? &p.candidate_file
                      : key == "MTSP_SOLUTION_FILE" ? &p.mtsp_solution_file
                      : key == "TOUR_FILE"          ? &p.tour_file
                      : key == "INITIAL_TOUR_FILE"  ? &p.initial_tour_file
                                                    : nullptr;
  // Sets only the flag; any value after SPECIAL is ignored.
  if (key == "SPECIAL") {
    p.special = true;
    return true;
  }
  if (!file) return false;
  e.need_value();
  *file = std::string(e.value);
  return true;
}

// Keywords of the mTSP and of the run as a whole; false when `e` is none of them.
bool read_run_entry(const Entry& e, Parameters& p) {
  const std::string& key = e.key;
  // Each branch assigns, so the later of two equal keys wins; SALESMEN and VEHICLES set the same
  // field.
  if (key == "MTSP_OBJECTIVE") {
    p.mtsp_objective = read_mtsp_objective(e);
  } else if (key == "SALESMEN" || key == "VEHICLES") {
    p.salesmen = e.integer(1, 1'000'000);
  } else if (key == "MTSP_MIN_SIZE") {
    p.mtsp_min_size = e.integer(0, INT32_MAX);
  } else if (key == "MTSP_MAX_SIZE") {
    p.mtsp_max_size = e.integer(0, INT32_MAX);
  } else if (key == "DEPOT") {
    p.depot = e.integer(1, INT32_MAX);
  } else if (key == "RUNS") {
    p.runs = e.integer(1, 1'000'000);
  } else if (key == "MAX_TRIALS") {
    p.max_trials = e.integer(0, INT32_MAX);
  } else if (key == "TIME_LIMIT") {
    p.time_limit = read_seconds(e);
  } else if (key == "TOTAL_TIME_LIMIT") {
    p.total_time_limit = read_seconds(e);
  } else if (key == "TRACE_LEVEL") {
    p.trace_level = e.integer(0, 1000);
  } else if (key == "SEED") {
    p.seed = read_seed(e);
  } else if (key == "OPTIMUM") {
    // Any int64, negative included.
    auto v = parse_int(e.value);
    if (!v) e.bad_value("OPTIMUM (integer)");
    p.optimum = *v;
  } else if (key == "STOP_AT_OPTIMUM") {
    p.stop_at_optimum = yes_no(key, e.value, e.line);
  } else if (key == "INITIAL_TOUR_ALGORITHM") {
    const InitialTourChoice choice = read_initial_tour_algorithm(e);
    p.initial_tour_algorithm = choice.algorithm;
    // The note keeps the upper-cased value while the greedy tour is used.
    if (!choice.acted_on) p.not_acted_on.push_back(key + " = " + to_upper_ascii(e.value));
  } else {
    return false;
  }
  return true;
}

// Keywords of the candidate sets and the ascent; false when `e` is none of them.
bool read_candidate_entry(const Entry& e, Parameters& p) {
  const std::string& key = e.key;
  if (key == "CANDIDATE_SET_TYPE") {
    p.candidate_set_type = read_candidate_set_type(e);
  } else if (key == "MAX_CANDIDATES") {
    p.max_candidates = read_number_and_word(e, {"SYMMETRIC"}, 0, 1000, "MAX_CANDIDATES");
  } else if (key == "INITIAL_PERIOD") {
    p.initial_period = e.integer(0, INT32_MAX);
  } else if (key == "PRECISION") {
    p.precision = e.integer(1, 1'000'000);
  } else if (key == "SCALE") {
    p.scale = e.integer(1, 1'000'000);
  } else if (key == "EXCESS") {
    // Any finite real of 0 or more.
    auto v = parse_real(e.value);
    if (!v || *v < 0) e.bad_value("EXCESS (0 or more)");
    p.excess = *v;
  } else if (key == "SUBGRADIENT") {
    p.subgradient = yes_no(key, e.value, e.line);
  } else if (key == "ASCENT_CANDIDATES") {
    p.ascent_candidates = e.integer(2, 1000);
  } else if (key == "POPMUSIC_SOLUTIONS") {
    p.popmusic_solutions = e.integer(0, 1'000'000);
  } else if (key == "POPMUSIC_MAX_NEIGHBORS") {
    p.popmusic_max_neighbors = e.integer(1, 1000);
  } else if (key == "POPMUSIC_TRIALS") {
    p.popmusic_trials = e.integer(0, INT32_MAX);
  } else if (key == "POPMUSIC_INITIAL_TOUR") {
    p.popmusic_initial_tour = yes_no(key, e.value, e.line);
  } else {
    return false;
  }
  return true;
}

// Keywords of the k-opt moves and the kicks; false when `e` is none of them.
bool read_move_entry(const Entry& e, Parameters& p) {
  const std::string& key = e.key;
  if (key == "MOVE_TYPE") {
    p.move_type = read_number_and_word(e, {"SPECIAL"}, 2, 50, "MOVE_TYPE");
  } else if (key == "PATCHING_C" || key == "PATCHING_A") {
    // Stored as an optional value, so patching_c_for_search and patching_a_for_search can tell a
    // set value from a missing one.
    const int v = read_number_and_word(e, {"RESTRICTED", "EXTENDED"}, 0, 50, key);
    (key == "PATCHING_C" ? p.patching_c : p.patching_a) = v;
  } else if (key == "SUBSEQUENT_MOVE_TYPE") {
    const int v = read_number_and_word(e, {"SPECIAL"}, 0, 50, key);
    // The read range 0..50 includes 1, which is refused here.
    if (v == 1) e.bad_value(key + " (0, or 2 to 50)");
    p.subsequent_move_type = v;
  } else if (key == "NONSEQUENTIAL_MOVE_TYPE") {
    p.nonsequential_move_type = e.integer(0, 50);
  } else if (key == "KICKS") {
    p.kicks = e.integer(0, 1000);
  } else if (key == "KICK_TYPE") {
    const int k = e.integer(0, 50);
    // 0 or 4..50; 1 to 3 fail.
    if (k != 0 && k < 4) e.bad_value("KICK_TYPE (0, or 4 to 50)");
    p.kick_type = k;
  } else if (key == "MAX_SWAPS") {
    p.max_swaps = e.integer(0, INT32_MAX);
  } else if (key == "MAX_BREADTH") {
    p.max_breadth = e.integer(1, INT32_MAX);
  } else if (key == "GAIN23") {
    p.gain23 = yes_no(key, e.value, e.line);
  } else if (key == "BACKTRACKING") {
    p.backtracking = yes_no(key, e.value, e.line);
  } else if (key == "RESTRICTED_SEARCH") {
    p.restricted_search = yes_no(key, e.value, e.line);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// An explicit PATCHING_C wins; otherwise 1 for a single tour under TIME_LIMIT or TOTAL_TIME_LIMIT
// and 0 in every other case, every mTSP included.
int patching_c_for_search(const Parameters& p, bool mtsp) {
  return p.patching_c.value_or(single_tour_under_limit(p, mtsp) ? 1 : 0);
}

// An explicit PATCHING_A wins; otherwise 0 for a single tour under a time limit and 1 elsewhere,
// the reverse of the PATCHING_C default.
int patching_a_for_search(const Parameters& p, bool mtsp) {
  return p.patching_a.value_or(single_tour_under_limit(p, mtsp) ? 0 : 1);
}

// Lines are split on '\n' and trimmed; blank lines and lines starting with '#' are skipped but
// counted, so error lines match the file.
Parameters parse_parameters(std::string_view text) {
  Parameters p;
  size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++line;
    if (raw.empty() || raw.front() == '#') continue;
    const Entry e = split_entry(raw, line);
    // EOF stops reading; later lines are ignored.
    if (e.key == "EOF") break;
    if (e.key == "COMMENT") continue;
    // Groups are tried in this order and stop at the first that knows the key.
    if (read_file_entry(e, p) || read_run_entry(e, p) || read_candidate_entry(e, p) || read_move_entry(e, p)) continue;
    // A keyword in none of the groups is an error unless listed in NOT_ACTED_ON, where only its
    // name is noted and its value goes unchecked.
    if (std::find(std::begin(NOT_ACTED_ON), std::end(NOT_ACTED_ON), e.key) == std::end(NOT_ACTED_ON))
      fail_at(line, "unknown keyword " + quote(e.key_part));
    p.not_acted_on.push_back(e.key);
  }
  // Checked after the loop so PROBLEM_FILE may stand on any line.
  if (p.problem_file.empty()) throw InputError("PROBLEM_FILE is missing");
  return p;
}

// Lines before TOUR_SECTION are skipped whole, only their first token tested for that keyword. Ids
// must lie in 1..dimension, appear once each and total exactly dimension, ending at '-1', EOF or
// end of text; the result is zero-based, so '3 1 2 -1' with dimension 3 gives {2, 0, 1}.
std::vector<int> parse_tour(std::string_view text, int dimension) {
  Scanner sc(text);
  std::vector<int> tour;
  bool in = false;
  std::vector<char> seen(static_cast<size_t>(std::max(0, dimension)), 0);
  while (!sc.at_end()) {
    const std::string_view tok = sc.token();
    // Read after token(), which never crosses a newline, so it is the token's own line.
    const int line = sc.line();
    if (!in) {
      if (to_upper_ascii(tok) == "TOUR_SECTION")
        in = true;
      else
        sc.rest_of_line();
      continue;
    }
    if (tok == "-1" || to_upper_ascii(tok) == "EOF") break;
    auto id = parse_int(tok);
    if (!id || *id < 1 || *id > dimension) fail_at(line, "bad node " + quote(tok) + " in TOUR_SECTION");
    // The post-increment tests the flag before setting it.
    if (seen[static_cast<size_t>(*id - 1)]++) fail_at(line, "node " + std::to_string(*id) + " twice in TOUR_SECTION");
    tour.push_back(static_cast<int>(*id - 1));
  }
  if (!in) throw InputError("no TOUR_SECTION");
  if (static_cast<int>(tour.size()) != dimension)
    throw InputError("the tour lists " + std::to_string(tour.size()) + " of " + std::to_string(dimension) + " nodes");
  return tour;
}

// Inverse of read_mtsp_objective; the return after the switch is reached only for values outside
// the listed enumerators.
const char* objective_name(engine::MtspObjective o) {
  switch (o) {
    case engine::MtspObjective::MINSUM:
      return "MINSUM";
    case engine::MtspObjective::MINMAX:
      return "MINMAX";
    case engine::MtspObjective::MINMAX_SIZE:
      return "MINMAX_SIZE";
  }
  return "MINSUM";
}

const char* candidate_type_name(engine::CandidateType t) {
  using engine::CandidateType;
  switch (t) {
    case CandidateType::ALPHA:
      return "ALPHA";
    case CandidateType::DELAUNAY:
      return "DELAUNAY";
    case CandidateType::DELAUNAY_PURE:
      // Written with its blank, as read_candidate_set_type accepts it.
      return "DELAUNAY PURE";
    case CandidateType::NEAREST_NEIGHBOR:
      return "NEAREST-NEIGHBOR";
    case CandidateType::QUADRANT:
      return "QUADRANT";
    case CandidateType::POPMUSIC:
      return "POPMUSIC";
  }
  return "ALPHA";
}

// ---------------------------------------------------------------------------------------------
// Writers

std::string format_tour(std::string_view name, const std::vector<int>& tour, int64_t cost, int dimension, int depot) {
  // Each visit to depot after the first is written as a fresh id past dimension, and DIMENSION
  // grows by the extra visits: dimension 5, depot 0 and tour {0, 2, 3, 0, 4, 1} give DIMENSION 6
  // and ids 1 3 4 6 5 2. A negative depot changes nothing.
  const auto visits = depot >= 0 ? std::count(tour.begin(), tour.end(), depot) : 0;
  const int64_t written_dimension = dimension + std::max<int64_t>(0, visits - 1);
  std::string s;
  s.reserve(tour.size() * 8 + 200);
  s += "NAME : ";
  s += name.empty() ? std::string_view("tour") : name;
  // The name carries the cost, e.g. 'NAME : p.100.tour'.
  s += "." + std::to_string(cost) + ".tour\n";
  s += "COMMENT : Length = " + std::to_string(cost) + "\n";
  s += "COMMENT : Found by Circuva LKH\n";
  s += "TYPE : TOUR\n";
  s += "DIMENSION : " + std::to_string(written_dimension) + "\n";
  s += "TOUR_SECTION\n";
  // Room for any int64 in decimal, at most 20 characters.
  char buf[24];
  int64_t next_copy = dimension + 1;
  bool depot_written = false;
  for (int v : tour) {
    int64_t id = v + 1;
    if (v == depot) {
      if (depot_written) id = next_copy++;
      depot_written = true;
    }
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, id);
    s.append(buf, p);
    s += '\n';
  }
  s += "-1\nEOF\n";
  return s;
}

// A route's cost is costs[r], or 0 when costs is shorter; its size is its length minus one, and
// its first node is repeated to close it, so route {0, 3, 5} with cost 12 prints '1 4 6 1 (#2)
// Cost: 12'.
std::string format_mtsp_solution(std::string_view name, engine::MtspObjective objective,
                                 const std::vector<std::vector<int>>& routes, const std::vector<int64_t>& costs) {
  int64_t total = 0, longest = 0;
  size_t largest = 0;
  for (size_t r = 0; r < routes.size(); ++r) {
    int64_t c = r < costs.size() ? costs[r] : 0;
    total += c;
    longest = std::max(longest, c);
    largest = std::max(largest, routes[r].empty() ? 0 : routes[r].size() - 1);
  }
  std::string s;
  s += "NAME : ";
  s += name.empty() ? std::string_view("problem") : name;
  s += "\nMTSP_OBJECTIVE = ";
  s += objective_name(objective);
  s += "\nCost.sum = " + std::to_string(total) + ", Cost.max = " + std::to_string(longest) +
       ", Size.max = " + std::to_string(largest) + "\n";
  for (size_t r = 0; r < routes.size(); ++r) {
    const auto& route = routes[r];
    // Empty routes print no line, though their cost still counts in the totals above.
    if (route.empty()) continue;
    for (int v : route) s += std::to_string(v + 1) + " ";
    s += std::to_string(route.front() + 1);
    s +=
        " (#" + std::to_string(route.size() - 1) + ")  Cost: " + std::to_string(r < costs.size() ? costs[r] : 0) + "\n";
  }
  return s;
}

// The node count comes first; then one line per node: 1-based id, a literal 0, the candidate
// count, and each candidate's 1-based id and value; -1 and EOF close the text.
std::string format_candidates(const std::vector<std::vector<std::pair<int, int64_t>>>& candidates) {
  std::string s = std::to_string(candidates.size()) + "\n";
  for (size_t i = 0; i < candidates.size(); ++i) {
    s += std::to_string(i + 1) + " 0 " + std::to_string(candidates[i].size());
    for (const auto& [to, value] : candidates[i]) s += " " + std::to_string(to + 1) + " " + std::to_string(value);
    s += "\n";
  }
  s += "-1\nEOF\n";
  return s;
}

// Binary mode keeps bytes unchanged, carriage returns included; the whole file is read into one
// string.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot open " + quote(path) + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw InputError("cannot read " + quote(path));
  return ss.str();
}

namespace {

#ifdef _WIN32
// Not inherited by child processes (the close-on-exec of Windows), and written byte for byte:
// the files are the same as on Linux, without carriage returns added.
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_NOINHERIT | O_BINARY;
#else
// Write-only, created if absent and truncated if a temporary of the same name remains;
// close-on-exec keeps the descriptor out of child processes.
constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
#endif

// Puts `from` in the place of `to`, replacing it. The C library's rename() on Windows refuses
// to replace a file, and every result file is written more than once.
bool replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // MoveFileExA reports failure through GetLastError, not errno, so a fixed errno is set for the
  // caller's strerror message.
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  errno = EACCES;
  return false;
#else
  return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

// The process id in the temporary name keeps two processes writing one path apart; the temporary
// sits beside the target, so the rename stays on one file system and readers see either the old
// file or the whole new one.
bool write_file_atomic(const std::string& path, std::string_view content, std::string* error) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), CREATE_FLAGS, 0644);
  if (fd < 0) {
    // error may be null when only the result is wanted.
    if (error) *error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const char* p = content.data();
  size_t left = content.size();
  // write may store fewer bytes than asked; the loop resumes where it stopped and retries after
  // EINTR.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (error) *error = "cannot write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Closing before the rename makes close errors count as failure; on any failure the temporary is
  // removed and the target keeps its old content.
  if (::close(fd) != 0 || !replace_file(tmp, path)) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace circuva::lkh3
