#pragma once
// The application log: one line per entry on standard error, with its level.
// (The diagnostic lines that the page's users read go to standard output instead.)

#include <string_view>

namespace circuva::app {

enum class LogLevel { INFO, WARNING, ERROR };

void log_line(LogLevel level, std::string_view message);
inline void log_info(std::string_view message) { log_line(LogLevel::INFO, message); }
inline void log_warning(std::string_view message) { log_line(LogLevel::WARNING, message); }
inline void log_error(std::string_view message) { log_line(LogLevel::ERROR, message); }

// Writes one line to standard output and flushes it (the "Warning: ..." lines).
void print_line(std::string_view line);

}  // namespace circuva::app
