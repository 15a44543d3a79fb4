// Child processes for the solver executables and the browser opener.
//
// Every child is started with posix_spawn from an argument vector (no shell), with its
// standard streams either piped to us or bound to /dev/null, and by default in a session
// of its own so that the whole process group can be signalled at once. Descriptors are
// opened close-on-exec and the child closes every descriptor above 2, so a child never
// holds another request's pipes open. A ChildProcess always reaps its child: no zombies,
// and group members still alive when the leader ends are killed.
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
  bool pipe_stdin = false;        // else stdin is /dev/null
  bool capture_output = true;     // stdout and stderr piped and collected; else /dev/null
  bool new_session = true;        // setsid(), so the whole group can be signalled
  // With new_session: once the leader has ended, kill whatever is left of its group,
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
  bool stdout_closed() const { return out_fd_ < 0; }

  // Waits for the child to end (negative timeout: no limit), collecting both pipes.
  // True once it has ended and has been reaped.
  bool wait_for(double timeout_seconds);

  void terminate();  // SIGTERM to the group (or the child without new_session)
  void kill();       // SIGKILL likewise

  bool exited() const;
  std::optional<int> exit_code() const;    // set when the child called exit
  std::optional<int> term_signal() const;  // set when a signal ended it
  double elapsed_seconds() const;          // from spawn to the end (or to now while running)

  std::string take_stdout();  // collected and not yet returned as lines
  std::string take_stderr();

 private:
  ChildProcess() = default;
  bool poll_exit_locked(bool block);
  void signal_locked(int sig);
  // One round of I/O: waits up to timeout_ms for output, stdin space or the child's end.
  void pump(int timeout_ms, bool want_stdin_write);
  void drain_available();
  void close_fd(int& fd);

  // Complete lines of one stream for its observer; the rest waits for the next read.
  struct LineFeed {
    std::function<void(std::string_view)> observer;
    std::string pending;
    void feed(const char* data, size_t size);
  };

  pid_t pid_ = -1;
  bool new_session_ = true;
  bool kill_group_on_exit_ = true;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1, pid_fd_ = -1;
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
// requested it asks the child to stop (SIGTERM: our solvers answer their best so far) and
// goes on waiting for its end, which the progress records as stopped early. The child is
// left running on TIMED_OUT and ABANDONED: ending it is the caller's choice.
WaitEnd wait_watching(ChildProcess& child, double timeout_seconds, const SolveControl& control);

// Runs to completion. When timeout_seconds passes: terminate, wait `grace` seconds, then kill.
// With a control, the child starts only once it has a slot (given back when it has ended),
// and is stopped the same way as soon as the control reports its client gone.
ProcessRun run_process(const ProcessOptions& options, std::optional<double> timeout_seconds, double grace_seconds = 5.0,
                       const SolveControl& control = {});

// Fire and forget (browser opener): own session, null streams, reaped in the background.
// Not part of the registry below: the browser it starts must outlive the planner.
bool spawn_detached(const std::vector<std::string>& argv, bool search_path = true);

// Every ChildProcess is listed in a process-wide registry from spawn to destruction, so the
// planner can end all of its solvers when it stops instead of leaving them re-parented.
// end_all_child_processes refuses every later spawn, asks each listed process group to
// terminate, waits up to grace_seconds for them to end and kills what is left. It returns
// the number of processes that were still running when it was called.
size_t end_all_child_processes(double grace_seconds = 2.0);
// Listed children that have not ended yet.
size_t running_child_process_count();

}  // namespace circuva
