/*
 * Runs an external solver executable as a child process, one JSON command per call. The executable
 * is found among candidate paths, a turn is awaited through SolveControl, and a request line is
 * written to stdin. The child is then watched until it ends, runs out of time or its client
 * leaves, and exactly one JSON line is read back from stdout. Progress lines from stderr feed a
 * SolveProgress as they arrive. Every failure becomes a RustSolverError whose code
 * http_status_for_code maps to an HTTP status. Running children sit in a pid table so cancel_all
 * can kill them, and the settings schema is cached per executable path and modification time.
 */
#include "desktop_app/rust_solver/rust_solver_client.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "common/environment.hpp"
#include "common/file_io.hpp"
#include "common/json_limits.hpp"
#include "common/lenient_json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace circuva::rust_solver {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr bool WINDOWS_HOST = true;
#else
constexpr bool WINDOWS_HOST = false;
#endif

constexpr const char* NOT_FOUND_MESSAGE = "Veranto Refined Rust solver was not found. Searched: ";
constexpr const char* START_FAILURE_MESSAGE = "Unable to start Veranto Refined Rust solver: ";
constexpr const char* ABANDONED_MESSAGE = "The solve was stopped: the client has gone.";
constexpr const char* DEFAULT_FAILURE_MESSAGE = "Veranto Refined Rust solver failed.";
constexpr const char* PROTOCOL_MISMATCH_MESSAGE =
    "Rust solver protocol version does not match the desktop application.";

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

std::string as_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string compact_ascii(const OrderedJson& value) {
  // ensure_ascii is on, so the request sent to the child is pure ASCII, with non-ASCII text
  // escaped.
  return value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

// The answer's member text when it is set, else the fallback.
std::string member_text_or(const OrderedJson& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  // A missing member, or one that is_empty_value rejects, gives the fallback.
  if (it == object.end() || is_empty_value(*it)) return fallback;
  return as_text(*it);
}

std::optional<int> process_status(const ChildProcess& child) {
  if (auto code = child.exit_code()) return code;
  // A signal is stored negated, so one int carries both outcomes: signal 9 becomes -9. Nothing is
  // returned when neither is known.
  if (auto signal = child.term_signal()) return -*signal;
  return std::nullopt;
}

// Lines split at every line break, trimmed, empty ones dropped.
std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop runs to size inclusive, so a last line with no trailing break is still kept. The
  // empty piece between "\r" and "\n" is dropped.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r' && text[i] != '\v' && text[i] != '\f') continue;
    std::string line = trimmed(std::string_view(text).substr(start, i - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = i + 1;
  }
  return lines;
}

// The single-line rule: exactly one non-empty line holding a JSON object.
OrderedJson parse_single_json(const std::string& out, const std::optional<int>& exit_code, const std::string& err) {
  std::vector<std::string> lines = non_empty_lines(out);
  // Empty output counts as zero lines and is refused too, with the count in the message.
  if (lines.size() != 1) {
    throw RustSolverError(
        "incompatible_solver",
        "Rust solver returned " + std::to_string(lines.size()) + " non-empty stdout lines; expected one JSON response.",
        std::nullopt, exit_code, err);
  }
  BoundedJson<OrderedJson> read = read_bounded_json<OrderedJson>(lines.front());
  if (!read.value) {
    throw RustSolverError("incompatible_solver", "Rust solver returned invalid JSON: " + read.message, std::nullopt,
                          exit_code, err);
  }
  OrderedJson answer = std::move(*read.value);
  if (!answer.is_object()) {
    throw RustSolverError("incompatible_solver", "Rust solver response must be a JSON object.", std::nullopt, exit_code,
                          err);
  }
  return answer;
}

void require_protocol(const OrderedJson& answer) {
  auto it = answer.find("schema_version");
  // A schema_version given as text, such as "1", fails the is_number test.
  if (it == answer.end() || !it->is_number() || *it != PROTOCOL_SCHEMA_VERSION) {
    throw RustSolverError("incompatible_solver", PROTOCOL_MISMATCH_MESSAGE);
  }
}

void require_object_member(const OrderedJson& answer, const char* key, const char* message) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_object()) throw RustSolverError("incompatible_solver", message);
}

fs::path home_directory(const EnvLookup& env) {
  // HOME from the lookup wins unless it is empty, then the account's home directory. When both are
  // missing the path is empty and no expansion happens.
  if (auto home = env("HOME"); home && !home->empty()) return file_io::utf8_path(*home);
  return account_home_directory().value_or(fs::path());
}

// "~" expanded, absolute, symbolic links resolved; a missing path is allowed.
fs::path canonical_candidate(const fs::path& candidate, const EnvLookup& env) {
  fs::path path = candidate;
  const std::string text = candidate.string();
  // Only "~" and "~/..." expand: "~/bin" becomes home/"bin", while "~user" is left as it is.
  if (text == "~" || text.rfind("~/", 0) == 0) {
    fs::path home = home_directory(env);
    if (!home.empty()) path = text.size() > 2 ? home / file_io::utf8_path(text.substr(2)) : home;
  }
  std::error_code ec;
  // Each failing step falls back rather than throwing: a failed absolute keeps the given path, and
  // a failed weakly_canonical uses the lexical normal form.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

std::optional<int64_t> modification_time_ns(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The clock's epoch is not portable; the value is only compared for equality in the schema
  // cache.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// "schema_version", "profile", "overrides", "runtime" of a settings request, appended in order.
void append_settings_request(OrderedJson& request, const OrderedJson& refined) {
  request["profile"] = member_or(refined, "profile", nullptr);
  request["overrides"] = member_or(refined, "overrides", OrderedJson::object());
  request["runtime"] = member_or(refined, "runtime", OrderedJson::object());
}

}  // namespace

// Input and settings errors give 400, a missing or incompatible solver 503, cancellation and
// timeout 504, and every other code, including solver_failure, 500.
int http_status_for_code(std::string_view code) {
  if (code == "invalid_json" || code == "invalid_input" || code == "invalid_settings" ||
      code == "unsupported_problem") {
    return 400;
  }
  if (code == "solver_unavailable" || code == "incompatible_solver") return 503;
  if (code == "cancelled" || code == "solver_timeout") return 504;
  return 500;
}

RustSolverError::RustSolverError(std::string code_, std::string message_, std::optional<std::string> field_,
                                 std::optional<int> exit_code_, std::string stderr_text_)
    : std::runtime_error(message_),
      code(std::move(code_)),
      message(std::move(message_)),
      field(std::move(field_)),
      exit_code(exit_code_),
      stderr_text(trimmed(stderr_text_)) {}

OrderedJson RustSolverError::to_public_dict() const {
  OrderedJson body = OrderedJson::object();
  body["status"] = "error";
  body["code"] = code;
  body["message"] = message;
  // The public body carries no exit code or stderr text; those stay on the error object. The field
  // appears only when it is non-empty.
  if (field && !field->empty()) body["field"] = *field;
  return body;
}

EnvLookup process_environment() {
  return [](const std::string& name) { return environment_variable(name); };
}

RustSolverClient::RustSolverClient(const fs::path& app_dir, const std::optional<fs::path>& executable,
                                   const std::optional<fs::path>& bundle_dir, EnvLookup env)
    : env_(env ? std::move(env) : process_environment()) {
  app_dir_ = canonical_candidate(app_dir, env_);
  if (executable) executable_ = canonical_candidate(*executable, env_);
  if (bundle_dir) bundle_dir_ = canonical_candidate(*bundle_dir, env_);
}

RustSolverClient::~RustSolverClient() = default;

std::optional<std::string> RustSolverClient::env_trimmed(const char* name) const {
  auto value = env_(name);
  if (!value) return std::nullopt;
  return trimmed(*value);
}

std::vector<fs::path> RustSolverClient::executable_candidates() const {
  std::vector<fs::path> candidates;
  // Precedence: the environment variable, the constructor's executable, the bundle directory, the
  // application directory, a release build, then a debug build only when ALLOW_DEBUG_ENV is "1"
  // after trimming.
  if (auto configured = env_trimmed(EXECUTABLE_ENV); configured && !configured->empty()) {
    candidates.push_back(file_io::utf8_path(*configured));
  }
  if (executable_) candidates.push_back(*executable_);
  for (const auto* dir : {bundle_dir_ ? &*bundle_dir_ : nullptr, &app_dir_}) {
    if (dir == nullptr) continue;
    candidates.push_back(*dir / "runtime" / "solver" / "veranto_circuva.exe");
    candidates.push_back(*dir / "runtime" / "solver" / "refined_tsp_cli.exe");
  }
  candidates.push_back(app_dir_ / "refined_rust" / "target" / "release" / "refined_tsp_cli.exe");
  if (env_trimmed(ALLOW_DEBUG_ENV).value_or("") == "1") {
    candidates.push_back(app_dir_ / "refined_rust" / "target" / "debug" / "refined_tsp_cli.exe");
  }
  if (!WINDOWS_HOST) {
    // The count is fixed first, so the bare-name copies appended here come after every ".exe"
    // candidate and are not scanned again.
    const size_t collected = candidates.size();
    for (size_t i = 0; i < collected; ++i) {
      if (candidates[i].extension() == ".exe") {
        fs::path bare = candidates[i];
        candidates.push_back(bare.replace_extension());
      }
    }
  }
  return candidates;
}

fs::path RustSolverClient::executable_path() const {
  std::vector<fs::path> examined;
  std::set<fs::path> seen;
  for (const fs::path& candidate : executable_candidates()) {
    // Candidates are canonicalized again, so two spellings of one path are tried once. The first
    // regular file wins; otherwise the error lists each distinct path in search order.
    fs::path path = canonical_candidate(candidate, env_);
    if (!seen.insert(path).second) continue;
    examined.push_back(path);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  std::string searched;
  for (const auto& path : examined) {
    if (!searched.empty()) searched += ", ";
    searched += path.string();
  }
  throw RustSolverError("solver_unavailable", NOT_FOUND_MESSAGE + searched);
}

OrderedJson RustSolverClient::run_json_command(const std::string& command, const std::optional<OrderedJson>& payload,
                                               double timeout_seconds, const SolveControl& control) {
  // The executable is resolved before waiting, so a missing binary fails without queueing. The
  // slot is declared before everything else, so it is released last, after the child has ended or
  // been killed and has left the table.
  const fs::path executable = executable_path();
  std::optional<SolverSlots::Slot> slot;
  if (!control.await_turn(slot)) throw RustSolverError("cancelled", ABANDONED_MESSAGE);

  ProcessOptions options;
  options.argv = {executable.string(), command};
  options.working_dir = executable.parent_path().string();
  options.pipe_stdin = true;
  options.capture_output = true;
  options.new_session = true;
  if (control.progress) {
    // The callback holds a shared_ptr to the progress, which keeps it alive as long as the
    // callback.
    options.on_stderr_line = [progress = control.progress](std::string_view line) {
      report_progress_line(line, *progress);
    };
  }
  std::string start_error;
  // The child is shared so that cancel_all can kill it from another thread while this call still
  // uses it.
  std::shared_ptr<ChildProcess> child(ChildProcess::spawn(options, &start_error).release());
  if (!child) throw RustSolverError("solver_unavailable", START_FAILURE_MESSAGE + start_error);

  const pid_t pid = child->pid();
  {
    std::lock_guard<std::mutex> lock(processes_mutex_);
    active_processes_[pid] = child;
  }
  // Leaves the table in success and failure alike; a reused pid that another command
  // entered in the meantime stays.
  struct TableExit {
    RustSolverClient& client;
    pid_t pid;
    const ChildProcess* child;
    ~TableExit() {
      std::lock_guard<std::mutex> lock(client.processes_mutex_);
      auto it = client.active_processes_.find(pid);
      // The pointer check keeps an entry that another command stored under a reused pid.
      if (it != client.active_processes_.end() && it->second.get() == child) client.active_processes_.erase(it);
    }
  } table_exit{*this, pid, child.get()};

  using Clock = std::chrono::steady_clock;
  // One deadline covers both the stdin write and the wait.
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_seconds);
  auto seconds_left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };

  // A child that exits or closes its input early is no failure here; its answer decides.
  if (payload) child->write_stdin(compact_ascii(*payload) + "\n", std::max(seconds_left(), 0.0));
  child->close_stdin();
  // A solve nobody waits for any more is stopped at once.
  const double left = seconds_left();
  // If the write used up the whole budget, there is no wait: the command counts as timed out.
  const WaitEnd end = left > 0 ? wait_watching(*child, left, control) : WaitEnd::TIMED_OUT;
  if (end == WaitEnd::ABANDONED) {
    child->kill();
    // Waits a short grace period after the kill; any output is discarded.
    child->wait_for(KILLED_OUTPUT_COLLECTION_SECONDS);
    throw RustSolverError("cancelled", ABANDONED_MESSAGE);
  }

  if (end == WaitEnd::TIMED_OUT) {
    child->kill();
    std::string err;
    // stderr is collected only when the child ends within the grace period.
    if (child->wait_for(KILLED_OUTPUT_COLLECTION_SECONDS)) err = sanitize_utf8(child->take_stderr());
    throw RustSolverError("solver_timeout",
                          "Veranto Refined exceeded the " + one_decimal(timeout_seconds) + " second process limit.",
                          std::nullopt, std::nullopt, err);
  }

  // Output is repaired to valid UTF-8 before JSON parsing and before stderr goes into errors.
  const std::string out = sanitize_utf8(child->take_stdout());
  const std::string err = sanitize_utf8(child->take_stderr());
  const std::optional<int> exit_code = process_status(*child);

  return read_solver_answer(out, exit_code, err);
}

void report_progress_line(std::string_view line, SolveProgress& progress) {
  // Only lines starting with '{' are parsed. Parsing without exceptions yields a non-object for
  // bad text, so malformed lines are skipped silently. Bounds reported here are always stored as
  // proven.
  if (line.empty() || line.front() != '{') return;
  const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
  if (!report.is_object()) return;
  const auto kind = report.find("progress");
  if (kind == report.end() || !kind->is_string()) return;
  auto number = [&report](const char* key) -> std::optional<double> {
    const auto it = report.find(key);
    if (it == report.end() || !it->is_number() || !std::isfinite(it->get<double>())) return std::nullopt;
    return it->get<double>();
  };
  if (*kind == "lower_bound") {
    if (auto bound = number("lower_bound")) progress.bound(*bound, true);
  } else if (*kind == "improvement") {
    const auto cost = number("cost");
    if (!cost) return;
    std::optional<std::vector<int>> tour;
    if (const auto it = report.find("tour"); it != report.end() && it->is_array()) {
      std::vector<int> indices;
      indices.reserve(it->size());
      for (const auto& index : *it) {
        // A single bad index drops the whole report, its cost included.
        if (!index.is_number_integer() || index.get<int64_t>() < 0 || index.get<int64_t>() > INT32_MAX) return;
        indices.push_back(index.get<int>());
      }
      tour = std::move(indices);
    }
    progress.improved(*cost, std::move(tour));
  }
}

OrderedJson read_solver_answer(const std::string& stdout_text, const std::optional<int>& exit_code,
                               const std::string& stderr_text) {
  OrderedJson answer = parse_single_json(stdout_text, exit_code, stderr_text);
  auto status = answer.find("status");
  const bool success = status != answer.end() && status->is_string() && *status == "success";
  // An unknown exit status compares unequal to 0, so it fails just as a nonzero exit or a missing
  // "success" does. The error's code and message fall back to "solver_failure" and the default
  // message.
  if (exit_code != 0 || !success) {
    auto error_it = answer.find("error");
    const OrderedJson error = error_it != answer.end() && error_it->is_object() ? *error_it : OrderedJson::object();
    std::optional<std::string> field;
    if (auto it = error.find("field"); it != error.end() && it->is_string()) field = it->get<std::string>();
    throw RustSolverError(member_text_or(error, "code", "solver_failure"),
                          member_text_or(error, "message", DEFAULT_FAILURE_MESSAGE), field, exit_code, stderr_text);
  }
  return answer;
}

OrderedJson RustSolverClient::settings_schema(bool refresh) {
  const fs::path executable = executable_path();
  const std::optional<int64_t> modified = modification_time_ns(executable);
  // A hit needs the same canonical path and modification time, and refresh skips the cache. When
  // the time cannot be read, nothing is cached. The lock is not held while the command runs, so
  // two misses may both run it, and the last one stores its answer.
  if (!refresh && modified) {
    std::lock_guard<std::mutex> lock(schema_mutex_);
    if (schema_cache_ && schema_cache_->executable == executable && schema_cache_->modified_ns == *modified) {
      return schema_cache_->answer;
    }
  }
  // Settings commands run with a default control, which has no slots and is never abandoned.
  OrderedJson answer = run_json_command("settings-json", std::nullopt, SETTINGS_COMMAND_TIMEOUT_SECONDS);
  require_protocol(answer);
  require_object_member(answer, "capabilities",
                        "Rust solver settings response does not contain a capabilities object.");
  if (modified) {
    std::lock_guard<std::mutex> lock(schema_mutex_);
    schema_cache_ = SchemaCache{executable, *modified, answer};
  }
  return answer;
}

OrderedJson RustSolverClient::resolve_settings(const OrderedJson& refined_settings) {
  OrderedJson request = OrderedJson::object();
  request["schema_version"] = PROTOCOL_SCHEMA_VERSION;
  append_settings_request(request, refined_settings);
  OrderedJson answer = run_json_command("resolve-settings-json", request, SETTINGS_COMMAND_TIMEOUT_SECONDS);
  require_protocol(answer);
  require_object_member(answer, "effective_settings", "Rust solver did not return effective settings.");
  return answer;
}

OrderedJson RustSolverClient::solve(const std::string& job_id, const std::vector<SolverPoint>& points, int dimension,
                                    const OrderedJson& refined_settings, const std::string& solver_mode,
                                    const std::string& candidate_set_type, const OrderedJson& lkh_settings,
                                    const SolveControl& control, const OrderedJson& route_shape) {
  OrderedJson point_list = OrderedJson::array();
  for (const SolverPoint& point : points) {
    // Only a dimension of exactly 3 adds z and the EXACT_3D metric; any other dimension is sent as
    // 2D.
    OrderedJson coordinates = OrderedJson::array({point.x, point.y});
    if (dimension == 3) coordinates.push_back(point.z);
    point_list.push_back(std::move(coordinates));
  }
  OrderedJson lkh = OrderedJson::object();
  static const std::pair<const char*, int> LKH_DEFAULTS[] = {
      {"move_type", 5},  {"patching_c", 1},     {"patching_a", 1},       {"runs", 1},
      {"max_trials", 1}, {"max_candidates", 5}, {"initial_period", 100}, {"popmusic_solutions", 50}};
  // Only these eight keys are sent, each taken from lkh_settings or its default; other keys in
  // lkh_settings are dropped.
  for (const auto& [key, fallback] : LKH_DEFAULTS) lkh[key] = member_or(lkh_settings, key, fallback);

  OrderedJson request = OrderedJson::object();
  request["schema_version"] = PROTOCOL_SCHEMA_VERSION;
  request["job_id"] = job_id;
  request["problem"] =
      OrderedJson{{"metric", dimension == 3 ? "EXACT_3D" : "EXACT_2D"}, {"points", std::move(point_list)}};
  if (!route_shape.is_null()) request["problem"]["route_shape"] = route_shape;
  request["solver_mode"] = solver_mode;
  request["candidate_set_type"] = candidate_set_type;
  request["lkh"] = std::move(lkh);
  append_settings_request(request, refined_settings);

  const double timeout = solve_timeout(member_or(refined_settings, "runtime", nullptr));
  OrderedJson answer = run_json_command("solve-json", request, timeout, control);
  require_protocol(answer);
  return answer;
}

OrderedJson RustSolverClient::self_check() {
  OrderedJson answer = run_json_command("--self-check", std::nullopt, SETTINGS_COMMAND_TIMEOUT_SECONDS);
  require_protocol(answer);
  return answer;
}

double RustSolverClient::solve_timeout(const OrderedJson& runtime) const {
  if (auto configured = env_trimmed(HARD_TIMEOUT_ENV); configured && !configured->empty()) {
    // An environment override, parsed as seconds, wins but is raised to at least
    // MINIMUM_SOLVE_HARD_TIMEOUT_SECONDS. Unparsable text falls through to the runtime settings. A
    // positive max_seconds then gets SOLVE_BUDGET_MARGIN_SECONDS added.
    if (auto seconds = parse_real(*configured)) return std::max(*seconds, MINIMUM_SOLVE_HARD_TIMEOUT_SECONDS);
  }
  const OrderedJson max_seconds = member_or(runtime, "max_seconds", nullptr);
  if (max_seconds.is_number() && max_seconds.get<double>() > 0) {
    return max_seconds.get<double>() + SOLVE_BUDGET_MARGIN_SECONDS;
  }
  return DEFAULT_SOLVE_HARD_TIMEOUT_SECONDS;
}

void RustSolverClient::cancel_all() {
  std::vector<std::shared_ptr<ChildProcess>> running;
  {
    std::lock_guard<std::mutex> lock(processes_mutex_);
    // The children are copied under the lock and killed outside it, so kills do not hold up
    // commands that are entering or leaving the table.
    for (const auto& entry : active_processes_) running.push_back(entry.second);
  }
  // Killing an ended process does nothing, so racing with a command that ends is harmless.
  for (const auto& child : running) child->kill();
}

}  // namespace circuva::rust_solver
