#pragma once
// File helpers for tests that need nothing else of the planner: a private temporary
// directory removed at the end of its scope, and whole-file writing and reading.

#include <chrono>
#include <filesystem>
#include <string>

namespace circuva::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "circuva-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes `text` to `file`, creating parent directories; with `executable` mode 0755.
void write_file(const fs::path& file, const std::string& text, bool executable = false);
// The whole file; empty when it cannot be read.
std::string read_file(const fs::path& file);
// Dates the last change of a file or folder `age` back from now (Windows' C library cannot
// date a folder, so there it goes through the system's own call).
void set_age(const fs::path& path, std::chrono::hours age);

}  // namespace circuva::test
