// Helpers of the Windows child-process tests: the test child program (tests/support/child_program.cpp),
// process liveness by id, UTF-8 paths and temporary directories.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/process.hpp"

namespace circuva::test {

namespace fs = std::filesystem;

inline std::string utf8(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

inline fs::path from_utf8(const std::string& text) { return file_io::utf8_path(text); }

// A path that the build wrote down: on a cross build it is the host's (/work/...), which Wine
// shows as drive Z:.
inline std::string native_path(const std::string& build_path) {
  std::string path = build_path;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

inline std::string child_program() { return native_path(CIRCUVA_CHILD_PROGRAM); }

inline ProcessOptions child(std::initializer_list<std::string> args) {
  ProcessOptions options;
  options.argv = {child_program()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

inline bool process_alive(unsigned long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

inline bool eventually_dead(unsigned long pid, double seconds = 5.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline void end_process(unsigned long pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;
  ::TerminateProcess(h, 9);
  ::CloseHandle(h);
}

// The process id from a "grandchild <id>" line; 0 for any other line.
inline unsigned long grandchild_pid(const std::string& line) {
  const std::string prefix = "grandchild ";
  if (line.rfind(prefix, 0) != 0) return 0;
  try {
    return std::stoul(line.substr(prefix.size()));
  } catch (...) {
    return 0;
  }
}

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name_utf8) {
    path = fs::temp_directory_path() /
           from_utf8("circuva_proc_" + std::to_string(::GetCurrentProcessId()) + "_" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" + name_utf8);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace circuva::test
