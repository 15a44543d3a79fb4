// Stopping a solver executable on Windows, where no SIGTERM comes from another process.
#pragma once

#include <atomic>

namespace circuva::solvers {

// Sets `stop`, as SIGTERM does elsewhere, when
// - the process's stop event is set: a manual-reset event named Local\circuva-stop-<process id>
//   (decimal), which a background thread creates or opens (whichever side comes first creates
//   it) and waits for; this is how the planner's child-process layer (common/process.hpp) asks
//   a solver for its best tour, since its solvers run without a console of their own to send
//   events to;
// - Ctrl+C or Ctrl+Break (GenerateConsoleCtrlEvent from a parent) arrives, or the console is
//   closed. Ctrl+C, which a process started in a new process group has turned off, is turned
//   back on. After a close event Windows ends the process when the handler returns (and about
//   five seconds after the event whatever it does), so the handler waits up to four seconds for
//   `finished`: the best tour written or answered.
// Does nothing elsewhere. Both flags must outlive the process's main.
void stop_on_console_events(std::atomic<bool>& stop, const std::atomic<bool>& finished);

}  // namespace circuva::solvers
