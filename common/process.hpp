// Child processes for the solver executables and the browser opener.
//
// Every child is started from an argument vector, never through a shell, with its standard
// streams either piped to us or bound to the null device, and in a process group of its own
// (below) so that the whole tree can be ended at once. A child inherits only its own three
// standard streams, so it never holds another request's pipes open. A ChildProcess always
// collects its child's end: no zombies, and members of its group still alive when the leader
// ends are killed.
//
// POSIX (common/process.cpp): posix_spawn; descriptors opened close-on-exec and the child
// closes every descriptor above 2; the group is a session of its own (setsid); terminate()
// sends SIGTERM to the group, kill() SIGKILL.
//
// Windows (common/process_win32.cpp): CreateProcessW with the arguments (UTF-8 here, UTF-16
// at the edge) quoted into one command line by the C runtime's rules (backslashes and double
// quotes), the pipes' child ends given through an explicit inherited-handle list, the program
// looked up on PATH with PATHEXT (.exe and .com only: batch files would run through cmd), no
// console window. Every child runs in a job object of its own that ends the whole tree when
// it is closed or the planner dies; kill() terminates the job (exit code 1), and
// term_signal() is always empty. terminate() signals the stop event of the child:
//
//   Stop event: a manual-reset event named  Local\circuva-stop-<decimal process id>
//   Whoever of the two opens it first creates it (CreateEventW, manual reset, initially not
//   signalled), so the order does not matter. To ask a process to stop, create or open it and
//   set it, keeping the handle open until the process has ended. Our solver executables
//   (solvers/console_stop.hpp) watch their own event and answer their best tour so far, as on
//   SIGTERM. A program that does not watch it keeps running until the caller kills it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/solve_control.hpp"

namespace circuva {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::string working_dir;        // empty: inherit
  bool search_path = false;       // look argv[0] up on PATH
  bool pipe_stdin = false;        // else stdin is the null device
  bool capture_output = true;     // stdout and stderr piped and collected; else the null device
  // POSIX: setsid(), so the whole group can be signalled. Windows: a new process group, and
  // kill() ends the whole job instead of the child alone.
  bool new_session = true;
  // With new_session: once the leader has ended, kill whatever is left of its group (job),
  // so background helpers of the child do not outlive it.
  bool kill_group_on_exit = true;
  // With capture_output: each complete line of the child's output (without its line ending)
  // as it arrives, on the thread that waits for the child. The output is still collected.
  std::function<void(std::string_view line)> on_stdout_line, on_stderr_line;
};

// One running child. I/O calls (write_stdin, read_stdout_line, wait_for, take_*) belong to
// one thread at a time; terminate()/kill() and the status getters may be called from any
// thread at any moment.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> spawn(const ProcessOptions& options, std::string* error);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the group and reaps if still running

  pid_t pid() const { return pid_; }

  // Writes all of data to the child's stdin while draining its output, so a child that
  // writes before reading cannot deadlock us. False when stdin is not piped, the child
  // closed its end, or timeout_seconds (negative: none) ran out.
  bool write_stdin(std::string_view data, double timeout_seconds = -1.0);
  void close_stdin();

  // Next line of stdout without its line ending ("\n" or "\r\n"). At end of stream a final
  // unterminated piece is returned as a line. Nothing on timeout or at end of stream.
  std::optional<std::string> read_stdout_line(double timeout_seconds);
#ifdef _WIN32
  bool stdout_closed() const;
#else
  bool stdout_closed() const { return out_fd_ < 0; }
#endif

  // Waits for the child to end (negative timeout: no limit), collecting both pipes.
  // True once it has ended and has been reaped.
  bool wait_for(double timeout_seconds);

  // Asks the child to stop. POSIX: SIGTERM to the group (or the child without new_session).
  // Windows: sets the child's stop event (see above).
  void terminate();
  // Ends it at once. POSIX: SIGKILL likewise. Windows: the job (or the child without
  // new_session) is terminated with exit code 1.
  void kill();

  bool exited() const;
  std::optional<int> exit_code() const;    // set when the child called exit (Windows: whenever it ended)
  std::optional<int> term_signal() const;  // set when a signal ended it (never on Windows)
  double elapsed_seconds() const;          // from spawn to the end (or to now while running)

  std::string take_stdout();  // collected and not yet returned as lines
  std::string take_stderr();

 private:
  ChildProcess() = default;
  bool poll_exit_locked(bool block);
  // One round of I/O: waits up to timeout_ms for output, stdin space or the child's end.
  void pump(int timeout_ms, bool want_stdin_write);
  void drain_available();
#ifdef _WIN32
  // Handles, pipe reader threads and their queue (common/process_win32.cpp).
  struct Native;
  std::unique_ptr<Native> native_;
  void end_locked(bool whole_tree);
#else
  void signal_locked(int sig);
  void close_fd(int& fd);
#endif

  // Complete lines of one stream for its observer; the rest waits for the next read.
  struct LineFeed {
    std::function<void(std::string_view)> observer;
    std::string pending;
    void feed(const char* data, size_t size);
  };

  pid_t pid_ = -1;
  bool new_session_ = true;
  bool kill_group_on_exit_ = true;
#ifndef _WIN32
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1, pid_fd_ = -1;
#endif
  std::string out_, err_;
  LineFeed out_lines_, err_lines_;
  double started_at_ = 0, ended_at_ = 0;

  mutable std::mutex state_mutex_;  // guards the fields below and every signal sent
  bool reaped_ = false;
  std::optional<int> exit_code_, term_signal_;
};

struct ProcessRun {
  bool started = false;
  std::string start_error;
  bool timed_out = false;
  bool abandoned = false;  // the control's client went away: never started, or stopped early
  bool killed = false;
  std::optional<int> exit_code;
  std::optional<int> term_signal;
  std::string out, err;
  double elapsed_seconds = 0;
};

// How a watched wait ended.
enum class WaitEnd { ENDED, TIMED_OUT, ABANDONED };

// ChildProcess::wait_for (negative timeout: no limit), looking at the control every
// ABANDONED_POLL_SECONDS: it gives up as soon as the client has gone, and when a stop is
// requested it asks the child to stop (terminate(): our solvers answer their best so far) and
// goes on waiting for its end, which the progress records as stopped early. The child is
// left running on TIMED_OUT and ABANDONED: ending it is the caller's choice.
WaitEnd wait_watching(ChildProcess& child, double timeout_seconds, const SolveControl& control);

// Runs to completion. When timeout_seconds passes: terminate, wait `grace` seconds, then kill.
// With a control, the child starts only once it has a slot (given back when it has ended),
// and is stopped the same way as soon as the control reports its client gone.
ProcessRun run_process(const ProcessOptions& options, std::optional<double> timeout_seconds, double grace_seconds = 5.0,
                       const SolveControl& control = {});

// Fire and forget (browser opener): own session, null streams, reaped in the background
// (Windows: a detached process outside any job of ours, its handles closed at once).
// Not part of the registry below: the browser it starts must outlive the planner.
bool spawn_detached(const std::vector<std::string>& argv, bool search_path = true);

// Every ChildProcess is listed in a process-wide registry from spawn to destruction, so the
// planner can end all of its solvers when it stops instead of leaving them re-parented.
// end_all_child_processes refuses every later spawn, asks each listed process group to
// terminate (terminate() above), waits up to grace_seconds for them to end and kills what is left. It returns
// the number of processes that were still running when it was called.
size_t end_all_child_processes(double grace_seconds = 2.0);
// Listed children that have not ended yet.
size_t running_child_process_count();

}  // namespace circuva
