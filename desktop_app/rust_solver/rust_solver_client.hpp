// The refined solver client: the only road to the refined solver executable.
//
// It finds the executable, starts one isolated child process per command, hands it one
// JSON line, reads back the one-line answer within a time limit, checks the protocol
// version, and turns every failure into a RustSolverError whose code decides the HTTP
// status of the caller's answer. Running processes are kept in a table so that shutdown
// can kill them, and the settings schema is cached per executable path and modification
// time. One client is shared by all request threads; no lock is held while a solver runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/solve_control.hpp"

namespace circuva {
class ChildProcess;
}

namespace circuva::rust_solver {

// Requests are written with their keys in a fixed order, so documents keep insertion order.
using OrderedJson = nlohmann::ordered_json;

inline constexpr int PROTOCOL_SCHEMA_VERSION = 1;
inline constexpr double DEFAULT_SOLVE_HARD_TIMEOUT_SECONDS = 7200.0;
inline constexpr double SETTINGS_COMMAND_TIMEOUT_SECONDS = 10.0;
// How long the rest of a killed process's output is waited for.
inline constexpr double KILLED_OUTPUT_COLLECTION_SECONDS = 5.0;
// Added to the solver's own budget ("max_seconds") to give the hard limit of a solve.
inline constexpr double SOLVE_BUDGET_MARGIN_SECONDS = 30.0;
inline constexpr double MINIMUM_SOLVE_HARD_TIMEOUT_SECONDS = 1.0;

inline constexpr const char* HARD_TIMEOUT_ENV = "TSP_RUST_SOLVER_HARD_TIMEOUT_SECONDS";
inline constexpr const char* EXECUTABLE_ENV = "VERANTO_REFINED_TSP_PATH";
inline constexpr const char* ALLOW_DEBUG_ENV = "TSP_ALLOW_DEBUG_RUST_SOLVER";

// The HTTP status for a client error code: 400 refused input, 503 solver missing or
// incompatible, 504 cancelled or timed out, 500 everything else.
int http_status_for_code(std::string_view code);

// A failure of the refined solver or of the checks applied to its results.
class RustSolverError : public std::runtime_error {
 public:
  RustSolverError(std::string code, std::string message, std::optional<std::string> field = std::nullopt,
                  std::optional<int> exit_code = std::nullopt, std::string stderr_text = {});

  int http_status() const { return http_status_for_code(code); }
  // The form that may leave the server: no exit status, no standard error.
  OrderedJson to_public_dict() const;

  std::string code;
  std::string message;
  std::optional<std::string> field;
  // Exit status of the ended process; a process ended by a signal gets minus the signal.
  std::optional<int> exit_code;
  std::string stderr_text;  // trimmed
};

// One line of the solver's standard error while it solves. Progress lines are JSON objects:
//   {"progress": "improvement", "cost": 1234.5, "elapsed_seconds": 0.8, "tour": [0, 3, ...]}
//   {"progress": "lower_bound", "lower_bound": 1220.1, "elapsed_seconds": 1.1}
// in the request's distance unit; the tour (0-based indices of the request's points) comes
// now and then. The bound is a 1-tree bound of the exact distances: a proof. Any other line is
// no progress and is left alone.
void report_progress_line(std::string_view line, SolveProgress& progress);

// A finished command's standard output read by the protocol rules: exactly one non-empty line
// holding a JSON object, whose "status" is "success" with exit status 0; anything else is a
// RustSolverError (carrying `exit_code` and `stderr_text`).
OrderedJson read_solver_answer(const std::string& stdout_text, const std::optional<int>& exit_code,
                               const std::string& stderr_text);

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_environment();

struct SolverPoint {
  double x = 0;
  double y = 0;
  double z = 0;
};

class RustSolverClient {
 public:
  // app_dir: below it the executable is looked up. executable: a configured executable,
  // searched second. bundle_dir: the resource directory of a packaged build, searched
  // before app_dir. env: where the client's environment variables are read.
  explicit RustSolverClient(const std::filesystem::path& app_dir,
                            const std::optional<std::filesystem::path>& executable = std::nullopt,
                            const std::optional<std::filesystem::path>& bundle_dir = std::nullopt,
                            EnvLookup env = process_environment());
  ~RustSolverClient();
  RustSolverClient(const RustSolverClient&) = delete;
  RustSolverClient& operator=(const RustSolverClient&) = delete;

  // Absolute path of the executable to run, searched anew on every call.
  std::filesystem::path executable_path() const;

  // The whole "settings-json" answer; from the cache while the executable is unchanged.
  OrderedJson settings_schema(bool refresh = false);
  // The whole "resolve-settings-json" answer for a refined settings section.
  OrderedJson resolve_settings(const OrderedJson& refined_settings);
  // The whole "solve-json" answer. Each point sends its first `dimension` coordinates.
  // With a control, the solver starts once it has a slot, and a solve whose client has gone
  // (while it waits or runs) ends with the error code "cancelled". route_shape: the problem's
  // "route_shape" ({"return_to_start", "start", "end"}), left out when null.
  OrderedJson solve(const std::string& job_id, const std::vector<SolverPoint>& points, int dimension,
                    const OrderedJson& refined_settings, const std::string& solver_mode,
                    const std::string& candidate_set_type, const OrderedJson& lkh_settings,
                    const SolveControl& control = {}, const OrderedJson& route_shape = nullptr);
  OrderedJson self_check();

  // Kills every running solver process (and its process group). Later commands still run.
  void cancel_all();

  // The hard time limit of a solve with this runtime section.
  double solve_timeout(const OrderedJson& runtime) const;

 private:
  // The candidate paths of the executable search, in search order, before expansion.
  std::vector<std::filesystem::path> executable_candidates() const;
  OrderedJson run_json_command(const std::string& command, const std::optional<OrderedJson>& payload,
                               double timeout_seconds, const SolveControl& control = {});
  std::optional<std::string> env_trimmed(const char* name) const;

  std::filesystem::path app_dir_;
  std::optional<std::filesystem::path> executable_;
  std::optional<std::filesystem::path> bundle_dir_;
  EnvLookup env_;

  std::mutex processes_mutex_;
  std::map<pid_t, std::shared_ptr<ChildProcess>> active_processes_;

  struct SchemaCache {
    std::filesystem::path executable;
    int64_t modified_ns = 0;
    OrderedJson answer;
  };
  std::mutex schema_mutex_;
  std::optional<SchemaCache> schema_cache_;
};

}  // namespace circuva::rust_solver
