// Stopping a solver executable from its console, on Windows, where no SIGTERM comes from
// another process.
#pragma once

#include <atomic>

namespace circuva::solvers {

// Ctrl+C, Ctrl+Break (GenerateConsoleCtrlEvent from a parent) and the closing of the console set
// `stop`, as SIGTERM does elsewhere; Ctrl+C, which a process started in a new process group has
// turned off, is turned back on. After a close event Windows ends the process when the handler
// returns (and about five seconds after the event whatever it does), so the handler waits up to
// four seconds for `finished`: the best tour written or answered. Does nothing elsewhere.
// Both flags must outlive the process's main.
void stop_on_console_events(std::atomic<bool>& stop, const std::atomic<bool>& finished);

}  // namespace circuva::solvers
