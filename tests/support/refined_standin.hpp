// The refined solver stand-in for tests: tests/desktop_app/rust_solver/standins/refined_standin.sh
// installed as <app_dir>/runtime/solver/refined_tsp_cli, told what to answer per command
// through files next to it, and read back for what it was given.
//
// Command names: "settings", "resolve", "solve", "self_check".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace circuva::test {

class RefinedStandin {
 public:
  // Installs the stand-in below app_dir, with the answers of a working solver
  // (succeed_like_solver) for the settings commands.
  explicit RefinedStandin(const std::filesystem::path& app_dir);

  const std::filesystem::path& executable() const { return executable_; }
  std::filesystem::path folder() const { return executable_.parent_path(); }

  // Standard output as it stands, and the exit status.
  void answer(const std::string& command, const std::string& stdout_text, int exit_code = 0);
  void answer_json(const std::string& command, const nlohmann::ordered_json& answer, int exit_code = 0);
  void stderr_text(const std::string& command, const std::string& text);
  // Reads its input, then waits on a background child until killed.
  void hang(const std::string& command);

  // Success answers for "settings" and "resolve" (engine "standin-1").
  void succeed_like_solver();
  static nlohmann::ordered_json settings_answer();
  static nlohmann::ordered_json resolve_answer();

  std::vector<std::string> calls() const;  // commands in the order they ran
  std::string seen_stdin(const std::string& command) const;
  nlohmann::json seen_request(const std::string& command) const;  // parsed input
  bool started(const std::string& command) const;
  std::optional<pid_t> background_pid() const;

 private:
  std::filesystem::path executable_;
};

}  // namespace circuva::test
