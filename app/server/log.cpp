/*
 * Writes log entries to standard error and plain lines to standard output. Both functions take one
 * shared mutex, so lines from concurrent request threads never interleave mid-line.
 */
#include "app/server/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace circuva::app {
namespace {
std::mutex& output_mutex() {
  // A function-local static is built on first use, whichever thread logs first.
  static std::mutex mutex;
  return mutex;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
  }
  // Reached only for a value outside the three enumerators.
  return "INFO";
}
}  // namespace

void log_line(LogLevel level, std::string_view message) {
  // The stamp is UTC to the second; gmtime_s and gmtime_r fill a caller-owned struct rather than
  // shared storage.
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  // One entry is one line: line breaks inside the message would split it.
  std::string text(message);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::lock_guard<std::mutex> lock(output_mutex());
  std::fprintf(stderr, "[%s] %s circuva: %s\n", stamp, level_name(level), text.c_str());
  std::fflush(stderr);
}

void print_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace circuva::app
