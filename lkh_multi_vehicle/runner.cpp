/*
 * Runs LKH-3 on one ProblemSpec and turns the files it leaves into an LKHResult. run_steps applies
 * the spec's invariants, validates it, and chooses a private work directory. On Windows an air TSP
 * without a forced unique directory instead uses the LKH directory itself, under a process-wide
 * lock. solve_in_workdir writes the problem and parameter files, locates and starts the
 * executable, and reads the tour, mTSP solution and candidate files afterwards, while
 * progress_reader and tour_file_reader feed the caller's SolveProgress during the run. run turns
 * every exception into an error result, and the private work directory is removed afterwards
 * unless LKH_KEEP_WORKDIR is "1".
 */
#include "lkh_multi_vehicle/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <variant>

#include "common/file_io.hpp"
#include "common/lenient_json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "lkh_multi_vehicle/output_parser.hpp"
#include "lkh_multi_vehicle/par_file_generator.hpp"
#include "lkh_multi_vehicle/progress_lines.hpp"
#include "lkh_multi_vehicle/tsplib_generator.hpp"

namespace circuva::lkh {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Steady clock, so calculation_time is unaffected by changes to the wall clock; only differences
// between its values mean anything.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "last_problem.par" always holds one run's complete text.
std::mutex& last_par_mutex() {
  // A function-local static: it is built once on first use, thread-safely, and every caller shares
  // it.
  static std::mutex m;
  return m;
}

// The legacy desktop mode uses fixed file names in the LKH directory: one run at a time.
std::mutex& legacy_mode_mutex() {
  static std::mutex m;
  return m;
}

// Readable by the owner alone: the problem file holds the caller's points.
void write_text_file(const fs::path& path, const std::string& text) {
  // Loops until every byte is written, since write may take fewer bytes than asked; a negative
  // descriptor from open_write is a failure, reported with errno.
  const int fd = file_io::open_write(path, false);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, at, left);
    // An interrupted write wrote nothing and is simply tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
    }
    at += written;
    left -= static_cast<size_t>(written);
  }
  // A failing close is reported as a write failure too.
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path.string());
}

// "work_" and 8 lower-case hex digits, as _get_unique_workdir names a run's directory.
bool is_workdir_name(std::string_view name) {
  // "work_0a1b2c3d" passes; "work_0A1B2C3D" (upper case) and "work_123" (too short) do not.
  static constexpr std::string_view PREFIX = "work_";
  if (name.size() != PREFIX.size() + 8 || name.substr(0, PREFIX.size()) != PREFIX) return false;
  for (char c : name.substr(PREFIX.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// An empty path means the current directory, and if absolute fails the text comes back unchanged.
// lexically_normal folds "a/./b/../c" to "a/c" without touching the disk.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : file_io::utf8_path(path), ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Repeats the first point at the end, so a tour A, B, C is answered as A, B, C, A; an empty list
// stays empty.
PointList closed_route(const PointList& points) {
  PointList route = points;
  if (!route.empty()) route.push_back(route.front());
  return route;
}

// Throws for a geographic point, so an air distance is never measured from lat and lon; a planar
// point gives 0 for k = 2.
double coordinate_of(const Point& point, size_t k) {
  if (!point.is_air()) {
    throw std::invalid_argument("point is not a sequence of two or three numbers: " + point.to_json().dump());
  }
  return point.coordinate(k);
}

}  // namespace

// ---- Host-dependent choices ----

bool use_legacy_desktop_tsp_files(bool host_is_windows, bool force_unique_workdir, const ProblemSpec& spec) {
  // Every condition must hold: a Windows host, no forced unique directory, a single tour and air
  // distances. All other runs get a private directory.
  return host_is_windows && !force_unique_workdir && spec.problem_type == ProblemType::TSP &&
         spec.distance_type == DistanceType::AIR;
}

// The legacy names are fixed files in the LKH directory; only the non-legacy mTSP names an mTSP
// solution file, so a legacy run never has one.
RunFileNames run_file_names(bool legacy_mode, const ProblemSpec& spec, std::string_view exe_name) {
  RunFileNames names;
  if (legacy_mode) {
    names.problem_file = "LKH_tsp.tsp";
    names.par_file = "LKH_tsp.par";
    names.tour_file = "LKH_best.tsp";
  } else {
    names.problem_file = "problem.tsp";
    names.par_file = "problem.par";
    names.tour_file = "solution.tour";
    if (spec.problem_type == ProblemType::MTSP) names.mtsp_file = "mtsp_solution.txt";
  }
  // candidates.txt is used unless the wanted name is bare and matches none of this run's files,
  // the shared parameter copy, or an executable name.
  if (spec.write_candidate_file) {
    names.candidate_file = "candidates.txt";
    if (spec.candidate_file_name && is_bare_file_name(*spec.candidate_file_name)) {
      const std::string& wanted = *spec.candidate_file_name;
      // The runner deletes the candidate file before the start and LKH-3 overwrites it.
      bool collides = wanted == names.problem_file || wanted == names.par_file || wanted == names.tour_file ||
                      (names.mtsp_file && wanted == *names.mtsp_file) || wanted == "last_problem.par" ||
                      wanted == exe_name || wanted == "LKH-3.exe" || wanted == "LKH.exe" || wanted == "LKH";
      if (!collides) names.candidate_file = wanted;
    }
  }
  return names;
}

// Every '\n' gets a '\r' before it on Windows, so "a\nb" becomes "a\r\nb"; the reservation is only
// a capacity hint.
std::string host_text(std::string_view text, bool host_is_windows) {
  if (!host_is_windows) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An exit code wins. A signal gives its negation on POSIX (signal 9 gives -9) and 1 on Windows.
// Neither gives -1.
int host_return_code(std::optional<int> exit_code, std::optional<int> term_signal, bool host_is_windows) {
  if (exit_code) return *exit_code;
  if (term_signal) return host_is_windows ? 1 : -*term_signal;
  return -1;
}

// A relative path; the constructor makes it absolute against the current directory.
std::string default_lkh_directory(bool host_is_windows) {
  return std::string("static") + (host_is_windows ? "\\" : "/") + "LKH-3.0.10";
}

// ---- Result map ----

ordered_json LKHResult::to_dict() const {
  // Optional fields are written only when set: timed_out only when true, message only when
  // non-empty. ordered_json keeps insertion order, so keys always appear in this order.
  ordered_json d = ordered_json::object();
  d["status"] = status;
  d["calculation_time"] = calculation_time;
  if (solver_time_seconds) d["solver_time_seconds"] = *solver_time_seconds;
  if (timed_out) d["timed_out"] = true;
  if (message && !message->empty()) d["message"] = *message;
  if (route) d["route"] = points_json(*route);
  if (route_indices) d["route_indices"] = *route_indices;
  if (total_distance) d["total_distance"] = *total_distance;
  if (total_duration_sec) d["total_duration_sec"] = *total_duration_sec;
  if (candidate_edges) d["candidate_edges"] = *candidate_edges;
  if (candidate_alpha) d["candidate_alpha"] = *candidate_alpha;
  if (candidate_file_path) d["candidate_file_path"] = *candidate_file_path;
  if (routes) {
    ordered_json list = ordered_json::array();
    for (const auto& r : *routes) {
      ordered_json item = ordered_json::object();
      item["vehicle_id"] = r.vehicle_id;
      item["stop_indices"] = r.stop_indices;
      item["stops"] = points_json(r.stops);
      item["total_cost"] = r.total_cost;
      list.push_back(std::move(item));
    }
    d["routes"] = std::move(list);
  }
  return d;
}

// ---- Runner ----

LKHRunner::LKHRunner(const std::string& lkh_directory, std::string exe_name, double timeout, bool force_unique_workdir,
                     std::optional<std::string> work_root, bool host_is_windows)
    : lkh_directory_(absolute_text(lkh_directory)),
      exe_name_(std::move(exe_name)),
      timeout_(timeout),
      force_unique_workdir_(force_unique_workdir),
      work_root_(work_root && !work_root->empty() ? absolute_text(*work_root) : lkh_directory_),
      host_is_windows_(host_is_windows),
      keep_workdir_(keep_workdir_from_environment()) {}

// Only the exact text "1" keeps work directories; "true" or "yes" do not.
bool keep_workdir_from_environment() {
  const char* keep = std::getenv("LKH_KEEP_WORKDIR");
  return keep && std::string_view(keep) == "1";
}

// Draws a random suffix printed with %08x and creates the directory privately. EEXIST draws again,
// up to 100 attempts in all, and any other error throws at once. The name matches is_workdir_name,
// so a left-over directory can be swept later.
std::string LKHRunner::_get_unique_workdir() const {
  // Throws when the work root cannot be made; run_steps reports it as a failure while preparing
  // the work directory.
  fs::create_directories(file_io::utf8_path(work_root_));
  std::random_device random;
  for (int attempt = 1;; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const fs::path dir = file_io::utf8_path(work_root_) / (std::string("work_") + suffix);
    // Made private from the start: it will hold the caller's points.
    if (file_io::make_private_directory(dir)) return dir.string();
    const int error = errno;
    // Another run's directory is never shared; a taken name is drawn again.
    if (error != EEXIST || attempt == 100) {
      throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(error));
    }
  }
}

void LKHRunner::_cleanup_workdir(const std::string& workdir) const {
  try {
    std::error_code ec;
    const fs::path dir = file_io::utf8_path(workdir);
    // symlink_status sees a link named as the work directory without following it, so a dangling
    // link also counts as present.
    if (workdir.empty() || !fs::exists(fs::symlink_status(dir, ec))) return;
    fs::path a = fs::weakly_canonical(dir, ec);
    if (ec) return;
    fs::path b = fs::weakly_canonical(file_io::utf8_path(lkh_directory_), ec);
    // The LKH directory itself is never removed, even when named through another spelling of its
    // path; any error while deciding this leaves the directory in place.
    if (ec || a == b) return;
    fs::remove_all(dir, ec);  // a symbolic link goes by itself, never what it points to
  } catch (...) {
    // Leaving a directory behind is no reason to fail the run; the sweep at start-up takes it.
  }
}

// Splits on '\n' into every line, including an empty one after a final newline, then scans from
// the end. "Time.total = 1.25 sec." gives 1.25. A last "Time.total = " with no word after it gives
// nothing, without looking at earlier lines.
std::optional<double> LKHRunner::_parse_solver_time(std::string_view stdout_text) {
  static constexpr std::string_view TIME_TOTAL_PREFIX = "Time.total = ";
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= stdout_text.size()) {
    size_t end = stdout_text.find('\n', start);
    if (end == std::string_view::npos) end = stdout_text.size();
    lines.push_back(stdout_text.substr(start, end - start));
    start = end + 1;
  }
  // Only the last such line counts, even when it cannot be read.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trim(*it);
    if (line.substr(0, TIME_TOTAL_PREFIX.size()) != TIME_TOTAL_PREFIX) continue;
    std::string_view rest = trim(line.substr(TIME_TOTAL_PREFIX.size()));
    size_t word_end = 0;
    while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
    if (word_end == 0) return std::nullopt;
    return parse_real(rest.substr(0, word_end));
  }
  return std::nullopt;
}

// A closed cycle, since the last index links back to the first: [0, 1, 2] sums d(0,1) + d(1,2) +
// d(2,0). Planar points have z = 0, so the distance is two-dimensional for them. at() throws for
// an index outside the points.
double _air_cycle_distance(const std::vector<int>& indices, const PointList& points) {
  const size_t m = indices.size();
  if (m < 2) return 0.0;
  double total = 0.0;
  for (size_t k = 0; k < m; ++k) {
    const Point& a = points.at(static_cast<size_t>(indices[k]));
    const Point& b = points.at(static_cast<size_t>(indices[(k + 1) % m]));
    double dx = coordinate_of(a, 0) - coordinate_of(b, 0);
    double dy = coordinate_of(a, 1) - coordinate_of(b, 1);
    double dz = coordinate_of(a, 2) - coordinate_of(b, 2);
    total += std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  return total;
}

// noexcept entry: any exception from run_steps, even one that is not a std::exception, becomes an
// error result carrying the elapsed time.
LKHResult LKHRunner::run(const ProblemSpec& spec, const SolveControl& control) const noexcept {
  const double started_at = now_seconds();
  try {
    return run_steps(spec, control, started_at);
  } catch (const std::exception& e) {
    LKHResult r;
    r.status = "error";
    r.message = std::string("Error running LKH: ") + e.what() + "\n  in LKHRunner::run";
    r.calculation_time = now_seconds() - started_at;
    return r;
  } catch (...) {
    LKHResult r;
    r.status = "error";
    r.message = "Error running LKH: unknown failure\n  in LKHRunner::run";
    r.calculation_time = now_seconds() - started_at;
    return r;
  }
}

// ---- The steps of one run ----

namespace {

LKHResult error_result(std::string message, double started_at) {
  LKHResult r;
  r.status = "error";
  r.message = std::move(message);
  r.calculation_time = now_seconds() - started_at;
  return r;
}

bool is_mtsp(const ProblemSpec& spec) { return spec.problem_type == ProblemType::MTSP; }
bool is_road(const ProblemSpec& spec) { return spec.distance_type == DistanceType::ROAD; }
bool counts_durations(const ProblemSpec& spec) {
  return is_road(spec) && spec.road_objective == RoadObjective::DURATION_SEC;
}
// 0-based depot; run_steps has already validated depot_index to lie within 1..n.
int depot_of(const ProblemSpec& spec) { return static_cast<int>(spec.depot_index - 1); }
// Road tour lengths are in the scaled integers LKH-3 read.
double road_length_divisor(const ProblemSpec& spec) { return spec.scale == 0 ? 1.0 : static_cast<double>(spec.scale); }

// Where one run's files lie.
struct RunPaths {
  std::string workdir;
  RunFileNames names;
  fs::path tour;
  std::optional<fs::path> mtsp;
  std::optional<fs::path> candidates;
};

// The paths are built from the locals before workdir and names are moved into the result.
RunPaths run_paths(std::string workdir, RunFileNames names) {
  RunPaths paths;
  const fs::path dir = file_io::utf8_path(workdir);
  paths.tour = dir / names.tour_file;
  if (names.mtsp_file) paths.mtsp = dir / *names.mtsp_file;
  if (names.candidate_file) paths.candidates = dir / *names.candidate_file;
  paths.workdir = std::move(workdir);
  paths.names = std::move(names);
  return paths;
}

// The problem text goes through host_text so its line ends suit the host, like the parameter
// file's.
void write_problem_file(const RunPaths& paths, const ProblemSpec& spec, bool host_is_windows) {
  write_text_file(file_io::utf8_path(paths.workdir) / paths.names.problem_file,
                  host_text(TSPLIBGenerator::generate(spec, "Circuva_Problem"), host_is_windows));
}

void write_parameter_file(const RunPaths& paths, const ProblemSpec& spec, const std::string& work_root,
                          bool host_is_windows) {
  const RunFileNames& names = paths.names;
  const std::string text = host_text(
      ParFileGenerator::generate(spec, names.problem_file, names.tour_file, names.mtsp_file, names.candidate_file),
      host_is_windows);
  write_text_file(file_io::utf8_path(paths.workdir) / names.par_file, text);
  // The lock covers only the shared copy in the work root, so concurrent runs cannot interleave
  // their texts in it. A failure there is swallowed, while failing to write the run's own file
  // above throws.
  std::lock_guard<std::mutex> lock(last_par_mutex());
  try {
    write_text_file(file_io::utf8_path(work_root) / "last_problem.par", text);
  } catch (...) {
    // Only a convenience copy for looking at the last run.
  }
}

// The runner's own executable, else the first of the usual names in its directory.
std::optional<fs::path> locate_executable(const std::string& lkh_directory, const std::string& exe_name) {
  // The configured name is tried first, then the three usual names in order; nothing found leads
  // to an error result, not an exception.
  const fs::path directory = file_io::utf8_path(lkh_directory);
  const fs::path named = directory / file_io::utf8_path(exe_name);
  if (exists_quietly(named)) return named;
  for (const char* candidate : {"LKH-3.exe", "LKH.exe", "LKH"}) {
    if (exists_quietly(directory / candidate)) return directory / candidate;
  }
  return std::nullopt;
}

// What the run reads afterwards must be LKH-3's own output, never an earlier run's.
void prepare_executable_and_outputs(const fs::path& exe, const RunPaths& paths) {
  // Removing the outputs before the start means a file present afterwards was written by this run;
  // in the legacy mode the fixed names would otherwise still hold the previous run's tour.
  file_io::make_executable(exe);
  remove_quietly(paths.tour);
  if (paths.mtsp) remove_quietly(*paths.mtsp);
  if (paths.candidates) remove_quietly(*paths.candidates);
}

// LKH-3's progress lines into the solve's progress, in the answer's unit: a road matrix was
// written multiplied by the scale; air coordinates as they are, so that the exact bound of our
// own solver is in the points' unit. The ascent's bound of the rounded distances is shown
// until the exact one comes, and never taken for a proof.
std::function<void(std::string_view)> progress_reader(const ProblemSpec& spec,
                                                      const std::shared_ptr<SolveProgress>& progress) {
  // Without a progress object there is no reader, and run_process gets an empty function.
  if (!progress) return {};
  // Only a matrix was scaled: with scale 1000 a road cost of 7554000 is reported as 7554. An open
  // route's offset is then subtracted, because its tour includes the dummy's edges.
  const double unit = spec.distance_matrix && spec.scale > 0 ? static_cast<double>(spec.scale) : 1.0;
  // The exact bound is used only for one air tour; it is already in the points' unit, so it takes
  // neither unit nor offset, and it is passed as proven.
  const bool single_air_tour = spec.problem_type == ProblemType::TSP && !spec.distance_matrix;
  const double offset = spec.open_route_offset.value_or(0.0);
  return [progress, unit, single_air_tour, offset](std::string_view text) {
    const auto line = parse_progress_line(text);
    if (!line) return;
    switch (line->kind) {
      case ProgressLine::Kind::IMPROVEMENT:
      case ProgressLine::Kind::RUN_END:
        progress->improved(line->value / unit - offset);
        break;
      case ProgressLine::Kind::ASCENT_BOUND:
        progress->bound(line->value / unit - offset, false);
        break;
      case ProgressLine::Kind::EXACT_BOUND:
        if (single_air_tour) progress->bound(line->value, true);
        break;
    }
  };
}

// The best tour so far as LKH-3 last wrote it (0-based indices of the points), when it is a
// whole tour; a genuine LKH-3 writes it at the end of a run, our own solver on improvement.
std::function<std::optional<std::vector<int>>()> tour_file_reader(const ProblemSpec& spec, const fs::path& tour) {
  // Only a TSP gets a reader; any other problem type returns an empty function.
  if (spec.problem_type != ProblemType::TSP) return {};
  const bool open = spec.open_route_offset.has_value();
  // The lambda holds its own copy of the points and the path, so it stays usable after this call
  // returns.
  return [points = spec.points, path = tour.string(), open]() -> std::optional<std::vector<int>> {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    try {
      TourFileResult read = LKHOutputParser::parse_tour_file(path, points);
      // A tour that tour_fault refuses, such as one caught while it is being written, gives
      // nothing rather than throwing.
      if (tour_fault(read, static_cast<int64_t>(points.size()))) return std::nullopt;
      if (open) {
        // The path: the tour from just after the dummy (the last point) round to just before it.
        std::vector<int>& indices = read.indices;
        // With 5 points the dummy is 4: tour [2, 4, 0, 1, 3] rotates to [4, 0, 1, 3, 2], and
        // dropping the dummy leaves the path [0, 1, 3, 2]. tour_fault has passed, so the dummy is
        // present.
        const auto dummy = std::find(indices.begin(), indices.end(), static_cast<int>(points.size()) - 1);
        std::rotate(indices.begin(), dummy, indices.end());
        indices.erase(indices.begin());
      }
      return std::move(read.indices);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

// Throws when LKH-3 cannot start or its client has gone.
ProcessRun run_executable(const LKHRunner& runner, const fs::path& exe, const RunPaths& paths, const ProblemSpec& spec,
                          const SolveControl& control) {
  // LKH-3 gets the parameter file's bare name and runs inside the work directory, where every file
  // named in it lies.
  ProcessOptions options;
  options.argv = {exe.string(), paths.names.par_file};
  options.working_dir = paths.workdir;
  options.capture_output = true;
  options.on_stdout_line = progress_reader(spec, control.progress);
  // A NaN timeout counts as 0, a negative one is raised to 0, and an infinite one means no limit
  // (nullopt).
  const double limit = std::isnan(runner.timeout()) ? 0.0 : std::max(0.0, runner.timeout());
  const std::optional<double> wait_limit = std::isinf(limit) ? std::nullopt : std::optional<double>(limit);
  ProcessRun process = run_process(options, wait_limit, runner.kill_grace_seconds(), control);
  // A gone client is checked before a failed start, so it is reported as such even when the
  // process never started.
  if (process.abandoned) throw std::runtime_error("LKH was stopped: the client has gone");
  if (!process.started) throw std::runtime_error(process.start_error);
  return process;
}

// What LKH-3 wrote on its streams and how it ended.
struct SolverOutput {
  std::string out;
  std::string err;
  int return_code = -1;
  std::optional<double> solver_time;
  bool timed_out = false;
};

SolverOutput read_solver_output(const ProcessRun& process, bool host_is_windows) {
  SolverOutput output;
  output.out = sanitize_utf8(process.out);
  output.err = sanitize_utf8(process.err);
  output.return_code = host_return_code(process.exit_code, process.term_signal, host_is_windows);
  output.solver_time = LKHRunner::_parse_solver_time(output.out);
  output.timed_out = process.timed_out;
  return output;
}

struct FoundCandidates {
  CandidateRows rows;
  std::string file_path;
};

// Candidates, when asked for and written with at least one row.
std::optional<FoundCandidates> read_candidates(const ProblemSpec& spec, const std::optional<fs::path>& path) {
  // The user's candidate_file_max_width is used when given, else max_candidates. A file with only
  // empty rows counts as no candidates.
  if (!path || !exists_quietly(*path)) return std::nullopt;
  try {
    const auto width = spec.candidate_file_max_width ? spec.candidate_file_max_width : spec.max_candidates;
    CandidateRows rows =
        LKHOutputParser::parse_candidate_file(path->string(), static_cast<int64_t>(spec.points.size()), width);
    for (const auto& row : rows.candidates) {
      if (!row.empty()) return FoundCandidates{std::move(rows), path->string()};
    }
  } catch (...) {
    // An unreadable candidate file leaves the result without candidates.
  }
  return std::nullopt;
}

// A run's answer before the fields every answer shares are added.
struct Solution {
  PointList route;
  std::vector<int> route_indices;
  std::optional<double> total_distance;
  std::optional<double> total_duration_sec;
  std::optional<std::vector<VehicleRoute>> routes;
};
// Why the output is no answer: the error result's message.
struct Fault {
  std::string message;
};
using Answer = std::variant<Solution, Fault>;

// A partial or repeated answer must never reach the user as a route.
std::optional<Fault> routes_fault(const ProblemSpec& spec, const std::vector<VehicleRoute>& routes,
                                  const std::vector<int64_t>& out_of_range) {
  // The depot is passed 0-based, and indices the parser found out of range go to the check as
  // well.
  const auto n = static_cast<int64_t>(spec.points.size());
  if (auto fault = vehicle_routes_fault(routes, n, depot_of(spec), out_of_range)) {
    return Fault{"LKH returned an invalid mTSP solution: " + *fault + "."};
  }
  return std::nullopt;
}

// Air routes are measured exactly; road routes keep the solution file's costs. Returns the sum.
double apply_route_costs(const ProblemSpec& spec, std::vector<VehicleRoute>& routes) {
  // For air, the parser's cost is replaced by the exact Euclidean cycle length; for road it is
  // kept. The sum runs over all routes.
  double sum = 0.0;
  for (auto& route : routes) {
    if (!is_road(spec)) route.total_cost = _air_cycle_distance(route.stop_indices, spec.points);
    sum += route.total_cost;
  }
  return sum;
}

std::vector<VehicleRoute> read_mtsp_solution(const ProblemSpec& spec, const fs::path& path,
                                             std::vector<int64_t>& out_of_range) {
  // Road costs are read with the spec's scale as the cost scale; air uses 1.
  const int64_t cost_scale = is_road(spec) ? spec.scale : 1;
  return LKHOutputParser::parse_mtsp_result_file(path.string(), spec.points, cost_scale, spec.depot_index,
                                                 &out_of_range);
}

// An mTSP that LKH-3 answered with its solution file alone; nothing when the file holds no route.
std::optional<Answer> answer_from_mtsp_solution(const ProblemSpec& spec, const fs::path& mtsp_path) {
  // No route in the file gives nothing, and answer_from_output then reports the missing tour.
  std::vector<int64_t> out_of_range;
  std::vector<VehicleRoute> routes = read_mtsp_solution(spec, mtsp_path, out_of_range);
  if (routes.empty()) return std::nullopt;
  if (auto fault = routes_fault(spec, routes, out_of_range)) return *fault;
  Solution solution;
  const double sum = apply_route_costs(spec, routes);
  solution.total_distance = sum;
  // With the duration objective the matrix holds seconds, so the same sum is also the total
  // duration.
  if (counts_durations(spec)) solution.total_duration_sec = sum;
  solution.routes = std::move(routes);
  return solution;
}

// Lines joined with '\n'. stderr and stdout are each left out when blank and otherwise cut by
// utf8_prefix to 4000.
std::string missing_tour_diagnostic(const ProblemSpec& spec, const RunPaths& paths, const SolverOutput& output,
                                    bool mtsp_file_exists, double timeout) {
  std::vector<std::string> lines;
  lines.push_back(output.timed_out
                      ? "LKH exceeded the " + format_g(timeout) + "-second timeout without producing a complete tour."
                      : "LKH did not produce the expected output file.");
  lines.push_back("return_code=" + std::to_string(output.return_code));
  if (is_mtsp(spec)) lines.push_back(std::string("mtsp_result_file_exists=") + (mtsp_file_exists ? "True" : "False"));
  lines.push_back("workdir=" + paths.workdir);
  if (auto text = trim(output.err); !text.empty()) {
    lines.push_back("stderr:");
    lines.push_back(utf8_prefix(text, 4000));
  }
  if (auto text = trim(output.out); !text.empty()) {
    lines.push_back("stdout:");
    lines.push_back(utf8_prefix(text, 4000));
  }
  return join(lines, "\n");
}

// The tour file, read as an mTSP tour through the depot's copies where it is one.
std::variant<TourFileResult, Fault> read_tour(const ProblemSpec& spec, const fs::path& tour_path) {
  // Only an mTSP passes the 0-based depot (and the vehicle count) to the parser and the fault
  // check; a TSP passes nothing.
  const std::optional<int> depot = is_mtsp(spec) ? std::optional<int>(depot_of(spec)) : std::nullopt;
  TourFileResult tour = LKHOutputParser::parse_tour_file(tour_path.string(), spec.points, depot, spec.vehicles);
  if (auto fault = tour_fault(tour, static_cast<int64_t>(spec.points.size()), depot)) {
    return Fault{"LKH returned an invalid tour: " + *fault + "."};
  }
  return tour;
}

// The vehicles of an mTSP tour: the solution file's routes, else the tour split at the depot.
Answer mtsp_tour_totals(const ProblemSpec& spec, const TourFileResult& tour, const std::optional<fs::path>& mtsp_path,
                        Solution solution) {
  std::vector<VehicleRoute> routes;
  std::vector<int64_t> out_of_range;
  // The solution file comes first. If it is missing or holds no route, the tour is split at the
  // depot and the pieces are numbered as vehicles from 1.
  if (mtsp_path && exists_quietly(*mtsp_path)) routes = read_mtsp_solution(spec, *mtsp_path, out_of_range);
  if (routes.empty() && !tour.indices.empty()) {
    int64_t vehicle = 1;
    for (auto& piece : LKHOutputParser::split_tour_by_depot(tour.indices, depot_of(spec), spec.vehicles)) {
      VehicleRoute route;
      route.vehicle_id = vehicle++;
      for (int index : piece) route.stops.push_back(spec.points.at(static_cast<size_t>(index)));
      route.stop_indices = std::move(piece);
      routes.push_back(std::move(route));
    }
  }
  const std::optional<Fault> fault = routes_fault(spec, routes, out_of_range);
  std::optional<double> length = tour.length;
  // A road tour length is in scaled units: 12345 with scale 1000 becomes 12.345. A missing or zero
  // length is kept as it is.
  if (is_road(spec) && length && *length != 0) length = *length / road_length_divisor(spec);
  if (!routes.empty()) {
    // Measured even when the routes are refused: a point that cannot be measured fails the
    // run before that.
    const double sum = apply_route_costs(spec, routes);
    // The route sum is used for air, and for road when the tour length is missing or 0; otherwise
    // it is the rescaled tour length.
    solution.total_distance = (!is_road(spec) || !length || *length == 0) ? std::optional<double>(sum) : length;
    if (counts_durations(spec)) solution.total_duration_sec = sum;
  } else {
    solution.total_distance = length;
  }
  if (fault) return *fault;
  solution.routes = std::move(routes);
  return solution;
}

// An air TSP is measured again from the points along the tour's indices, as a closed cycle; a road
// TSP takes the tour file's length divided by the scale.
Answer tour_totals(const ProblemSpec& spec, const TourFileResult& tour, const std::optional<fs::path>& mtsp_path) {
  Solution solution;
  solution.route = closed_route(tour.points);
  solution.route_indices = tour.indices;
  if (is_mtsp(spec)) return mtsp_tour_totals(spec, tour, mtsp_path, std::move(solution));
  if (is_road(spec)) {
    solution.total_distance = tour.length && *tour.length != 0
                                  ? std::optional<double>(*tour.length / road_length_divisor(spec))
                                  : tour.length;
  } else {
    solution.total_distance =
        !tour.indices.empty() ? std::optional<double>(_air_cycle_distance(tour.indices, spec.points)) : tour.length;
  }
  return solution;
}

// Candidates are added only when found; the solver time and timed_out come from the output even on
// success.
LKHResult success_result(Solution solution, const std::optional<FoundCandidates>& candidates,
                         const SolverOutput& output, double started_at) {
  LKHResult r;
  r.status = "success";
  r.route = std::move(solution.route);
  r.route_indices = std::move(solution.route_indices);
  r.total_distance = solution.total_distance;
  r.total_duration_sec = solution.total_duration_sec;
  r.routes = std::move(solution.routes);
  if (candidates) {
    r.candidate_edges = candidates->rows.candidates;
    r.candidate_alpha = candidates->rows.alpha;
    r.candidate_file_path = candidates->file_path;
  }
  r.solver_time_seconds = output.solver_time;
  r.timed_out = output.timed_out;
  r.calculation_time = now_seconds() - started_at;
  return r;
}

// The answer from the files LKH-3 left: an mTSP's solution file alone when it wrote no tour,
// else the tour.
LKHResult answer_from_output(const ProblemSpec& spec, const RunPaths& paths, const SolverOutput& output, double timeout,
                             double started_at) {
  // Candidates are read before the tour so a successful answer can carry them; an error result
  // never does.
  const std::optional<FoundCandidates> candidates = read_candidates(spec, paths.candidates);
  const bool tour_exists = exists_quietly(paths.tour);
  const bool mtsp_file_exists = paths.mtsp && exists_quietly(*paths.mtsp);

  std::optional<Answer> answer;
  // Only an mTSP with no tour file but with a solution file takes the file-only path. If that
  // yields nothing, or there is no tour at all, the diagnostic becomes the answer; otherwise the
  // tour file decides.
  if (is_mtsp(spec) && !tour_exists && mtsp_file_exists) answer = answer_from_mtsp_solution(spec, *paths.mtsp);
  if (!answer && !tour_exists) answer = Fault{missing_tour_diagnostic(spec, paths, output, mtsp_file_exists, timeout)};
  if (!answer) {
    auto tour = read_tour(spec, paths.tour);
    if (auto* fault = std::get_if<Fault>(&tour)) {
      answer = std::move(*fault);
    } else {
      answer = tour_totals(spec, std::get<TourFileResult>(tour), paths.mtsp);
    }
  }
  if (auto* fault = std::get_if<Fault>(&*answer)) return error_result(std::move(fault->message), started_at);
  return success_result(std::get<Solution>(std::move(*answer)), candidates, output, started_at);
}

// Everything of a run inside its work directory; a failure throws, naming its stage there.
LKHResult solve_in_workdir(const LKHRunner& runner, const RunPaths& paths, const ProblemSpec& spec,
                           const SolveControl& control, double started_at, const char*& stage) {
  // stage refers to run_steps' local, so an exception from any step below is reported with the
  // last stage set here.
  stage = "writing the problem file";
  write_problem_file(paths, spec, runner.host_is_windows());
  stage = "writing the parameter file";
  write_parameter_file(paths, spec, runner.work_root(), runner.host_is_windows());

  stage = "locating the LKH executable";
  const std::optional<fs::path> exe = locate_executable(runner.lkh_directory(), runner.exe_name());
  if (!exe) return error_result("LKH executable not found in " + runner.lkh_directory(), started_at);
  prepare_executable_and_outputs(*exe, paths);

  stage = "running LKH";
  // The tour file is read while LKH-3 runs, and never once the run has ended.
  struct TourSource {
    const std::shared_ptr<SolveProgress>& progress;
    ~TourSource() {
      if (progress) progress->set_tour_source(nullptr);
    }
  } tour_source{control.progress};
  // Set before the process starts, because the tour file can appear as soon as LKH-3 runs.
  if (control.progress) control.progress->set_tour_source(tour_file_reader(spec, paths.tour));
  const ProcessRun process = run_executable(runner, *exe, paths, spec, control);

  stage = "reading the LKH output";
  return answer_from_output(spec, paths, read_solver_output(process, runner.host_is_windows()), runner.timeout(),
                            started_at);
}

}  // namespace

LKHResult LKHRunner::run_steps(const ProblemSpec& input, const SolveControl& control, double started_at) const {
  // Works on a copy, so enforce_invariants can drop values without changing the caller's spec.
  ProblemSpec spec = input;
  spec.enforce_invariants();
  if (auto errors = spec.validate(); !errors.empty()) return error_result(join(errors, "; "), started_at);

  const bool legacy = use_legacy_desktop_tsp_files(host_is_windows_, force_unique_workdir_, spec);
  std::unique_lock<std::mutex> legacy_lock;
  // Held until run_steps returns, covering the fixed-name files in the LKH directory for the whole
  // run, cleanup included.
  if (legacy) legacy_lock = std::unique_lock<std::mutex>(legacy_mode_mutex());

  std::string workdir;
  const char* stage = "preparing the work directory";
  LKHResult result;
  try {
    // If _get_unique_workdir throws, workdir stays empty, so the message names no directory and
    // nothing is cleaned up.
    workdir = legacy ? lkh_directory_ : _get_unique_workdir();
    result = solve_in_workdir(*this, run_paths(workdir, run_file_names(legacy, spec, exe_name_)), spec, control,
                              started_at, stage);
  } catch (const std::exception& e) {
    result = error_result(std::string("Error running LKH: ") + e.what() + "\n  while " + stage +
                              (workdir.empty() ? std::string() : " (workdir=" + workdir + ")"),
                          started_at);
  }

  // Whatever the outcome, a run leaves nothing behind unless asked to keep it. The legacy
  // mode's directory is the LKH directory itself.
  if (!workdir.empty() && !legacy && !keep_workdir_) _cleanup_workdir(workdir);
  return result;
}

// Collects first and removes after the listing, so the directory is not changed while it is
// walked. Only entries named like work_0a1b2c3d that are real directories (links are skipped) and
// were last written before now minus older_than are taken. The count is of those removed without
// error.
size_t sweep_stale_workdirs(const std::string& work_root, std::chrono::seconds older_than) {
  std::vector<fs::path> stale;
  try {
    const auto cutoff = std::chrono::system_clock::now() - older_than;
    std::error_code ec;
    for (fs::directory_iterator it(file_io::utf8_path(work_root), ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path path = it->path();
      if (!is_workdir_name(path.filename().string())) continue;
      std::error_code status_error;
      // Links are not followed.
      if (!fs::is_directory(fs::symlink_status(path, status_error)) || status_error) continue;
      const auto written = fs::last_write_time(path, status_error);
      if (status_error) continue;
      // file_clock times are converted to system time so they can be compared with the
      // system_clock cutoff.
      if (std::chrono::file_clock::to_sys(written) < cutoff) stale.push_back(path);
    }
  } catch (...) {
    // An unreadable work root has nothing to sweep.
  }
  size_t removed = 0;
  for (const auto& path : stale) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) ++removed;
  }
  return removed;
}

// ---- One-call entry ----

nlohmann::ordered_json solve_with_lkh(const std::vector<nlohmann::json>& points, const SolveOptions& options) {
  const bool windows = options.host_is_windows;
  ProblemSpec spec;
  // Unlike from_request, names here are checked exactly after case folding, so "vrp" throws
  // ConversionError instead of becoming TSP.
  spec.problem_type = enum_from_value<ProblemType>(to_lower_ascii(options.problem_type));
  spec.distance_type = enum_from_value<DistanceType>(to_lower_ascii(options.distance_type));
  spec.mtsp_objective = enum_from_value<MtspObjective>(to_upper_ascii(options.mtsp_objective));
  spec.road_objective = enum_from_value<RoadObjective>(to_lower_ascii(options.road_objective));
  spec.distance_matrix = options.distance_matrix;
  spec.vehicles = options.vehicles;
  spec.depot_index = options.depot_index;

  const json& p = options.params;
  // A null params value counts as empty; inside it a null key takes its default instead of being
  // refused.
  if (!p.is_object() && !p.is_null()) throw ConversionError("params must be a JSON object");
  auto get = [&p](const char* key) -> const json* {
    if (!p.is_object()) return nullptr;
    auto it = p.find(key);
    return it == p.end() ? nullptr : &*it;
  };
  auto get_two = [&](const char* first, const char* second) {
    const json* v = get(first);
    return v ? v : get(second);
  };
  auto int_or = [&](const char* key, int64_t fallback) {
    const json* v = get(key);
    return v && !v->is_null() ? to_int_strict(*v, key) : fallback;
  };
  auto opt_int = [](const json* v, const char* key) -> std::optional<int64_t> {
    if (!v || v->is_null()) return std::nullopt;
    return to_int_strict(*v, key);
  };
  spec.move_type = int_or("moveType", 5);
  spec.patching_c = int_or("patchingC", 0);
  spec.patching_a = int_or("patchingA", 0);
  spec.runs = int_or("runs", 1);
  spec.popmusic_solutions = int_or("popmusicSolutions", 50);
  spec.max_trials = opt_int(get_two("maxTrials", "max_trials"), "maxTrials");
  spec.candidate_set_type = candidate_set_type_value(get_two("candidateSetType", "candidate_set_type"));
  spec.max_candidates = opt_int(get_two("maxCandidates", "max_candidates"), "maxCandidates");
  spec.initial_period = opt_int(get_two("initialPeriod", "initial_period"), "initialPeriod");
  if (const json* v = get("time_limit")) spec.time_limit = read_real(*v);
  // Here any value that is not empty-like turns the candidate file on, while from_request reads
  // the key with is_flag_on.
  if (const json* v = get("write_candidate_file")) spec.write_candidate_file = !is_empty_value(*v);
  // Taken as given; enforce_invariants below drops it unless it is a bare name.
  if (const json* v = get("candidate_file_name"); v && v->is_string()) {
    spec.candidate_file_name = v->get<std::string>();
  }
  spec.candidate_file_max_width = opt_int(get("candidate_file_max_width"), "candidate_file_max_width");
  spec.scale = int_or("scale", spec.distance_type == DistanceType::ROAD ? 1000 : 1);
  spec.mtsp_min_size = opt_int(get("mtsp_min_size"), "mtsp_min_size");
  spec.mtsp_max_size = opt_int(get("mtsp_max_size"), "mtsp_max_size");
  spec.points = points_from_json(points, spec.distance_type);
  spec.enforce_invariants();

  // force_unique_workdir is false, so on Windows an air TSP uses the legacy fixed files; the work
  // root defaults to the LKH directory.
  LKHRunner runner(options.lkh_directory.value_or(default_lkh_directory(windows)),
                   options.lkh_exe.value_or(windows ? "LKH-3.exe" : "LKH"), options.timeout, false, std::nullopt,
                   windows);
  // run itself never throws, but the reading above can let ConversionError out of this function.
  return runner.run(spec).to_dict();
}

// Bytes for n by n doubles plus terms linear in n and a constant, in MiB: n = 1000 gives 8,056,056
// / 1,048,576, about 7.68.
double estimate_road_matrix_memory_mb(int64_t n) {
  const auto x = static_cast<double>(n);
  return (8.0 * x * x + 56.0 * x + 56.0) / 1048576.0;
}

// Counts only 8 bytes per cell: 100 MB gives floor(sqrt(13,107,200)) = 3620. A zero, negative or
// NaN budget gives 0.
int64_t get_road_matrix_limit(double max_memory_mb) {
  if (!(max_memory_mb > 0)) return 0;
  return static_cast<int64_t>(std::floor(std::sqrt(max_memory_mb * 1024.0 * 1024.0 / 8.0)));
}

}  // namespace circuva::lkh
