// Runs the LKH-3 executable on one problem and turns its output into the caller's terms.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/solve_control.hpp"
#include "lkh_multi_vehicle/output_parser.hpp"
#include "lkh_multi_vehicle/problem_spec.hpp"

namespace circuva::lkh {

#ifdef _WIN32
inline constexpr bool HOST_IS_WINDOWS = true;
#else
inline constexpr bool HOST_IS_WINDOWS = false;
#endif

// ---- Host-dependent choices, as pure functions of the host flag ----

// Files of one run, by bare name inside its work directory.
struct RunFileNames {
  std::string problem_file;
  std::string par_file;
  std::string tour_file;
  std::optional<std::string> mtsp_file;       // mTSP only
  std::optional<std::string> candidate_file;  // only when write_candidate_file is set
};

// The Windows desktop build keeps the fixed file names of its first releases in the LKH
// directory for plain air TSPs.
bool use_legacy_desktop_tsp_files(bool host_is_windows, bool force_unique_workdir, const ProblemSpec& spec);
// The candidate file is named by the request; a name that would replace or delete one of
// the run's own files or the executable falls back to "candidates.txt".
RunFileNames run_file_names(bool legacy_mode, const ProblemSpec& spec, std::string_view exe_name = "");
// Text as written to disk: line feeds become CR LF on Windows.
std::string host_text(std::string_view text, bool host_is_windows);
// Exit status as reported: the exit code; minus the signal number on POSIX; 1 for a
// terminated process on Windows; -1 when unknown.
int host_return_code(std::optional<int> exit_code, std::optional<int> term_signal, bool host_is_windows);
std::string default_lkh_directory(bool host_is_windows);  // "static" + separator + "LKH-3.0.10"

// ---- Result ----

struct LKHResult {
  std::string status;  // "success" or "error"
  std::optional<std::string> message;
  std::optional<PointList> route;  // closed: first point repeated at the end
  std::optional<std::vector<int>> route_indices;
  std::optional<double> total_distance;
  std::optional<double> total_duration_sec;
  std::optional<std::vector<std::vector<int>>> candidate_edges;
  std::optional<std::vector<std::vector<int64_t>>> candidate_alpha;
  std::optional<std::string> candidate_file_path;
  std::optional<std::vector<VehicleRoute>> routes;
  double calculation_time = 0.0;
  std::optional<double> solver_time_seconds;
  bool timed_out = false;

  // The result map, keys in their fixed order, each only when present.
  nlohmann::ordered_json to_dict() const;
};

// ---- Runner ----

class LKHRunner {
 public:
  // Paths are made absolute against the current directory; an absent or empty work_root
  // means the LKH directory. Nothing is checked or created here.
  explicit LKHRunner(const std::string& lkh_directory, std::string exe_name = "LKH-3.exe", double timeout = 300.0,
                     bool force_unique_workdir = false, std::optional<std::string> work_root = std::nullopt,
                     bool host_is_windows = HOST_IS_WINDOWS);

  // Never throws: every failure is an error result with its message.
  // With a control, LKH-3 starts once it has a slot and is stopped as soon as the control's
  // client has gone (the result is then an error nobody reads).
  LKHResult run(const ProblemSpec& spec, const SolveControl& control = {}) const noexcept;

  const std::string& lkh_directory() const { return lkh_directory_; }
  const std::string& exe_name() const { return exe_name_; }
  double timeout() const { return timeout_; }
  bool force_unique_workdir() const { return force_unique_workdir_; }
  const std::string& work_root() const { return work_root_; }
  bool host_is_windows() const { return host_is_windows_; }

  // Seconds between terminate and kill after a timeout (5.0).
  double kill_grace_seconds() const { return kill_grace_seconds_; }
  LKHRunner& set_kill_grace_seconds(double seconds) {
    kill_grace_seconds_ = seconds;
    return *this;
  }

  // Whether runs keep their work directories for a look afterwards; the constructor takes
  // keep_workdir_from_environment().
  bool keep_workdir() const { return keep_workdir_; }
  LKHRunner& set_keep_workdir(bool keep) {
    keep_workdir_ = keep;
    return *this;
  }

  // Creates and returns "work_" + 8 random hex digits under the work root (made when
  // missing), a new directory of mode 0700. Every run removes its own at the end, whatever
  // the outcome, unless keep_workdir() is set; the legacy desktop mode removes nothing.
  std::string _get_unique_workdir() const;
  // Removes a work directory with its content, never the LKH directory; errors ignored.
  void _cleanup_workdir(const std::string& workdir) const;
  // LKH-3's total run time from the last "Time.total = " line of its standard output.
  static std::optional<double> _parse_solver_time(std::string_view stdout_text);

 private:
  // The problem checked, the work directory made, the run's steps in it, the directory removed.
  LKHResult run_steps(const ProblemSpec& spec, const SolveControl& control, double started_at) const;

  std::string lkh_directory_;
  std::string exe_name_;
  double timeout_;
  bool force_unique_workdir_;
  std::string work_root_;
  bool host_is_windows_;
  double kill_grace_seconds_ = 5.0;
  bool keep_workdir_;
};

// LKH_KEEP_WORKDIR is "1": runs keep their work directories.
bool keep_workdir_from_environment();

// Removes what runs left under work_root (a crash, LKH_KEEP_WORKDIR): the directories directly
// under it named "work_" + 8 lower-case hex digits and last modified more than older_than ago,
// with their content. Nothing else is touched, and symbolic links are neither followed nor
// removed. Returns how many were removed; errors are ignored.
size_t sweep_stale_workdirs(const std::string& work_root, std::chrono::seconds older_than = std::chrono::hours(24));

// Length of the closed cycle through points[indices[k]] (3D Euclidean, z defaults to 0);
// 0.0 for fewer than two indices.
double _air_cycle_distance(const std::vector<int>& indices, const PointList& points);

// ---- One-call entry ----

struct SolveOptions {
  std::string problem_type = "tsp";
  std::string distance_type = "air";
  int64_t vehicles = 1;
  std::string mtsp_objective = "MINSUM";
  std::optional<DistanceMatrix> distance_matrix;
  std::string road_objective = "distance_km";
  int64_t depot_index = 1;
  std::optional<std::string> lkh_directory;  // default: default_lkh_directory(host)
  std::optional<std::string> lkh_exe;        // default: "LKH-3.exe" on Windows, else "LKH"
  double timeout = 300.0;
  // Further parameters under their request keys ("moveType", "maxTrials" or "max_trials",
  // "time_limit", "scale", "mtsp_min_size", ...).
  nlohmann::json params = nlohmann::json::object();
  bool host_is_windows = HOST_IS_WINDOWS;
};

// Builds the problem from the caller's JSON points (points_from_json) and returns to_dict()
// of the run. The four texts are looked up strictly (after lower-/upper-casing):
// ConversionError before anything runs, as for a parameter that is not an integer where one
// is needed or a point that cannot be one.
nlohmann::ordered_json solve_with_lkh(const std::vector<nlohmann::json>& points, const SolveOptions& options = {});

// Road matrix sizing: the mebibytes a matrix of n points takes, (8 n^2 + 56 n + 56) / 2^20,
// and the largest n whose 8 bytes per entry fit a budget (the estimate there lies just above it).
double estimate_road_matrix_memory_mb(int64_t n);
int64_t get_road_matrix_limit(double max_memory_mb = 500.0);

}  // namespace circuva::lkh
