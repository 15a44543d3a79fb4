#include "tests/support/refined_standin.hpp"

#include "tests/support/test_files.hpp"

#include <sstream>

namespace circuva::test {

namespace fs = std::filesystem;

RefinedStandin::RefinedStandin(const fs::path& app_dir)
    : executable_(app_dir / "runtime" / "solver" / "refined_tsp_cli") {
  fs::create_directories(executable_.parent_path());
  fs::copy_file(REFINED_STANDIN_SCRIPT, executable_, fs::copy_options::overwrite_existing);
  // Replaces the copied permissions with read, write and execute for the owner only, so the file
  // can run.
  fs::permissions(executable_, fs::perms::owner_all);
  // "settings" and "resolve" succeed from the start, until a test overrides them.
  succeed_like_solver();
}

void RefinedStandin::answer(const std::string& command, const std::string& stdout_text, int exit_code) {
  // The exit code is stored as decimal text.
  write_file(folder() / ("answer_" + command), stdout_text);
  write_file(folder() / ("exit_" + command), std::to_string(exit_code));
}

void RefinedStandin::answer_json(const std::string& command, const nlohmann::ordered_json& answer_value,
                                 int exit_code) {
  // dump() gives compact one-line JSON, ended by a newline.
  answer(command, answer_value.dump() + "\n", exit_code);
}

void RefinedStandin::stderr_text(const std::string& command, const std::string& text) {
  write_file(folder() / ("stderr_" + command), text);
}

// The file is empty; its presence alone is the signal.
void RefinedStandin::hang(const std::string& command) { write_file(folder() / ("hang_" + command), ""); }

nlohmann::ordered_json RefinedStandin::settings_answer() {
  return {{"schema_version", 1},
          {"status", "success"},
          {"capabilities", {{"profiles", {"fast", "balanced", "heavy"}}}},
          {"engine_version", "standin-1"}};
}

nlohmann::ordered_json RefinedStandin::resolve_answer() {
  return {{"schema_version", 1},
          {"status", "success"},
          {"effective_settings", {{"profile", "balanced"}, {"iterations", 10}}},
          {"engine_version", "standin-1"}};
}

void RefinedStandin::succeed_like_solver() {
  answer_json("settings", settings_answer());
  answer_json("resolve", resolve_answer());
}

std::vector<std::string> RefinedStandin::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(folder() / "calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string RefinedStandin::seen_stdin(const std::string& command) const {
  return read_file(folder() / ("seen_stdin_" + command));
}

nlohmann::json RefinedStandin::seen_request(const std::string& command) const {
  // Throws nlohmann's parse error when the recorded input is not JSON.
  return nlohmann::json::parse(seen_stdin(command));
}

bool RefinedStandin::started(const std::string& command) const { return fs::exists(folder() / ("started_" + command)); }

std::optional<pid_t> RefinedStandin::background_pid() const {
  std::string text = read_file(folder() / "background_pid");
  // Empty text means no background child was recorded; otherwise std::stol throws on text that is
  // not a number.
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

}  // namespace circuva::test
