/*
 * Starts child processes with posix_spawn and drives their pipes and their end from the parent.
 * spawn builds close-on-exec pipes, starts the child under the registry lock and makes the
 * parent's pipe ends nonblocking. pump is the one I/O step: it polls stdout, stderr, optionally
 * stdin, and the pidfd or a short slice, appending output to out_/err_ and their line feeds.
 * wait_for, write_stdin and read_stdout_line loop over pump until their condition or deadline. The
 * exit is observed only through poll_exit_locked under state_mutex_, which also guards every
 * signal, so no signal goes out after the pid has been reaped.
 */
#include "common/process.hpp"
#include "common/detail/process_shared.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <unordered_set>

extern char** environ;

namespace circuva {
namespace {

using process_detail::ChildRegistry;
using process_detail::deadline_after;
using process_detail::now_seconds;
using process_detail::registry;
using process_detail::remaining_ms;

// Parent pipe ends are made nonblocking so that a read in pump stops with EAGAIN once the pipe is
// empty instead of waiting.
void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A pidfd lets poll() wake up the moment the child ends; without one we poll in short slices.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Gives -1 where the call is unavailable or fails; pump then falls back to FALLBACK_SLICE_MS.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by default
  if (fd >= 0) return static_cast<int>(fd);
#endif
  (void)pid;
  return -1;
}

// Without a pidfd, poll is cut to this many milliseconds while the child runs, so its end is
// noticed within about that delay.
constexpr int FALLBACK_SLICE_MS = 10;

// Signals the child must not inherit as ignored or blocked from a server process.
void reset_signals(posix_spawnattr_t* attr) {
  // These take effect only because spawn_raw also sets POSIX_SPAWN_SETSIGDEF and
  // POSIX_SPAWN_SETSIGMASK: the listed signals go back to their default action and no signal stays
  // blocked in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setsigmask(attr, &empty);
}

// Borrows argv and working_dir by pointer, so both must outlive the spawn_raw call. Descriptors
// given here end up as the child's 0, 1 and 2.
struct SpawnRequest {
  const std::vector<std::string>* argv;
  const std::string* working_dir;
  bool search_path;
  int stdin_fd;   // -1: /dev/null
  int stdout_fd;  // -1: /dev/null
  int stderr_fd;  // -1: /dev/null
  bool new_session;
};

// Returns 0 and the pid, or an errno value.
int spawn_raw(const SpawnRequest& req, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // rc carries the first failure: once it is nonzero every later step is skipped, and both spawn
  // objects are destroyed on every path after their init succeeded.
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // dup2 onto the target leaves close-on-exec clear on 0, 1 and 2. The pipe ends therefore survive
  // exec as the standard streams, while their O_CLOEXEC originals are closed.
  auto bind = [&](int target, int fd, int flags) {
    if (rc != 0) return;
    rc = fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, fd, target)
                 : posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  bind(0, req.stdin_fd, O_RDONLY);
  bind(1, req.stdout_fd, O_WRONLY);
  bind(2, req.stderr_fd, O_WRONLY);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors of other threads opened without close-on-exec stay out of the child too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (rc == 0 && !req.working_dir->empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, req.working_dir->c_str());
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (req.new_session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) reset_signals(&attr);

  if (rc == 0) {
    // The pointers borrow argv's strings, which stay alive through the call. The list ends with
    // the null the exec interface needs, and args[0] is both the program and its argv[0].
    std::vector<char*> args;
    args.reserve(req.argv->size() + 1);
    for (const auto& a : *req.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    rc = req.search_path ? posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ)
                         : posix_spawn(pid, args[0], &actions, &attr, args.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const ProcessOptions& options, std::string* error) {
  auto fail = [&](const std::string& message) -> std::unique_ptr<ChildProcess> {
    if (error) *error = message;
    return nullptr;
  };
  if (options.argv.empty() || options.argv[0].empty()) return fail("empty argument vector");

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close_quietly(fd);
    }
  };
  // Pipes not asked for stay at -1, which spawn_raw binds to /dev/null and close_all skips. errno
  // is saved before close_all, which may change it.
  if ((options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.capture_output && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0))) {
    int e = errno;
    close_all();
    return fail(std::string("cannot create pipes: ") + std::strerror(e));
  }

  SpawnRequest req{&options.argv, &options.working_dir, options.search_path, in_pipe[0],
                   out_pipe[1],   err_pipe[1],          options.new_session};
  ChildRegistry& reg = registry();
  // Spawning under the registry lock closes the gap in which a child started during the
  // stop could miss the sweep.
  std::lock_guard<std::mutex> registry_lock(reg.mutex);
  if (reg.closed) {
    close_all();
    return fail("cannot start " + options.argv[0] + ": the planner is stopping");
  }
  pid_t pid = -1;
  int rc = spawn_raw(req, &pid);
  if (rc != 0) {
    close_all();
    return fail("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
  // The registry lock is still held, so no sweep can see this child before its fields are set.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  reg.children.insert(child.get());
  child->pid_ = pid;
  child->started_at_ = now_seconds();
  child->new_session_ = options.new_session;
  child->kill_group_on_exit_ = options.kill_group_on_exit;
  child->out_lines_.observer = options.on_stdout_line;
  child->err_lines_.observer = options.on_stderr_line;
  child->pid_fd_ = open_pidfd(pid);
  // The parent must drop the child's ends: while it held the write ends of stdout and stderr, its
  // reads would never see end of stream.
  close_quietly(in_pipe[0]);
  close_quietly(out_pipe[1]);
  close_quietly(err_pipe[1]);
  child->in_fd_ = in_pipe[1];
  child->out_fd_ = out_pipe[0];
  child->err_fd_ = err_pipe[0];
  for (int fd : {child->in_fd_, child->out_fd_, child->err_fd_}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  return child;
}

// Deregistering first means a concurrent end_all_child_processes no longer reaches this object. A
// still-running child is then killed and waited for with a blocking wait, so the destructor leaves
// no zombie.
ChildProcess::~ChildProcess() {
  {
    ChildRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.children.erase(this);
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!reaped_) {
      signal_locked(SIGKILL);
      poll_exit_locked(true);
    }
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
}

void ChildProcess::close_fd(int& fd) {
  close_quietly(fd);
  fd = -1;
}

// Looks at the child without reaping it first (WNOWAIT): while the ended leader is still a
// zombie its pid cannot be reused, so killing what is left of its group is safe.
bool ChildProcess::poll_exit_locked(bool block) {
  if (reaped_) return true;
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    // info is zeroed first so that, with WNOHANG and no child ended, si_pid reads 0 and the check
    // below reports the child as still running.
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (rc == 0) break;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (e.g. SIGCHLD ignored); the status is unknown.
    reaped_ = true;
    ended_at_ = now_seconds();
    return true;
  }
  if (info.si_pid == 0) return false;
  if (info.si_code == CLD_EXITED) {
    exit_code_ = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    term_signal_ = info.si_status;
  }
  // After setsid the child's pid is also its group id, so this kills survivors of the group while
  // the zombie leader still reserves that id.
  if (new_session_ && kill_group_on_exit_) ::killpg(pid_, SIGKILL);
  int status = 0;
  // The real reap; EINTR is retried so that the zombie is not left behind.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ended_at_ = now_seconds();
  return true;
}

void ChildProcess::signal_locked(int sig) {
  // Signals go out only before reaping, since afterwards the pid may belong to another process;
  // callers hold state_mutex_.
  if (reaped_ || pid_ <= 0) return;
  if (new_session_) {
    ::killpg(pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

void ChildProcess::terminate() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  signal_locked(SIGTERM);
}

void ChildProcess::kill() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  signal_locked(SIGKILL);
}

bool ChildProcess::exited() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Polling updates the cached exit fields, hence the const_cast in a const getter.
  return const_cast<ChildProcess*>(this)->poll_exit_locked(false);
}

std::optional<int> ChildProcess::exit_code() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return exit_code_;
}

std::optional<int> ChildProcess::term_signal() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return term_signal_;
}

double ChildProcess::elapsed_seconds() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return (reaped_ ? ended_at_ : now_seconds()) - started_at_;
}

void ChildProcess::drain_available() { pump(0, false); }

void ChildProcess::pump(int timeout_ms, bool want_stdin_write) {
  // At most four slots: stdout, stderr, stdin when a write waits for room, and the pidfd.
  pollfd fds[4];
  int count = 0;
  int out_slot = -1, err_slot = -1;
  if (out_fd_ >= 0) {
    out_slot = count;
    fds[count++] = {out_fd_, POLLIN, 0};
  }
  if (err_fd_ >= 0) {
    err_slot = count;
    fds[count++] = {err_fd_, POLLIN, 0};
  }
  if (want_stdin_write && in_fd_ >= 0) fds[count++] = {in_fd_, POLLOUT, 0};
  bool watching_exit = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    watching_exit = !reaped_;
  }
  // The pidfd becomes readable when the child ends and wakes poll at once. Without one, a negative
  // (endless) or longer timeout is cut to the slice. Example: timeout_ms = 500 becomes 10.
  if (watching_exit && pid_fd_ >= 0) {
    fds[count++] = {pid_fd_, POLLIN, 0};
  } else if (watching_exit && (timeout_ms < 0 || timeout_ms > FALLBACK_SLICE_MS)) {
    timeout_ms = FALLBACK_SLICE_MS;
  }
  int rc = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
  if (rc < 0) return;  // EINTR: the caller loops
  char buffer[65536];
  auto read_from = [&](int slot, int& fd, std::string& sink, LineFeed& lines) {
    if (slot < 0 || fd < 0 || fds[slot].revents == 0) return;
    // Bounded, so one busy stream cannot starve the other.
    for (int round = 0; round < 16; ++round) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
        lines.feed(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // close_fd takes fd by reference, so out_fd_ or err_fd_ itself becomes -1, and later rounds
      // and stdout_closed see the stream as ended.
      close_fd(fd);  // end of stream or a hard error
      return;
    }
  };
  read_from(out_slot, out_fd_, out_, out_lines_);
  read_from(err_slot, err_fd_, err_, err_lines_);
}

bool ChildProcess::wait_for(double timeout_seconds) {
  double deadline = deadline_after(timeout_seconds);
  for (;;) {
    bool done;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      done = poll_exit_locked(false);
    }
    if (done) {
      // Whatever the child wrote before it ended is in the pipes now; take it. A pipe held
      // open by a descendant outside the group is left alone instead of waited for.
      for (int round = 0; round < 4096 && (out_fd_ >= 0 || err_fd_ >= 0); ++round) {
        // The loop stops at the first drain that neither adds bytes nor closes a pipe. A pipe held
        // open by a descendant therefore ends it after one empty round, and 4096 rounds cap output
        // that keeps flowing.
        size_t before = out_.size() + err_.size();
        int open_before = (out_fd_ >= 0) + (err_fd_ >= 0);
        drain_available();
        if (out_.size() + err_.size() == before && (out_fd_ >= 0) + (err_fd_ >= 0) == open_before) {
          break;
        }
      }
      return true;
    }
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pump(ms, false);
  }
}

bool ChildProcess::write_stdin(std::string_view data, double timeout_seconds) {
  if (in_fd_ < 0) return false;
  double deadline = deadline_after(timeout_seconds);
  size_t offset = 0;
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  while (offset < data.size()) {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (poll_exit_locked(false)) {
        close_fd(in_fd_);
        return false;
      }
    }
    // A write to a pipe whose reader is gone raises SIGPIPE; keep it from this process.
    sigpending(&pending);
    // SIGPIPE is blocked around the write. If this write failed with EPIPE and no SIGPIPE was
    // pending before, the one it raised is consumed by a zero-timeout sigtimedwait, so restoring
    // the mask does not deliver it. A SIGPIPE already pending beforehand is left in place.
    bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t n = ::write(in_fd_, data.data() + offset, data.size() - offset);
    int write_errno = errno;
    if (n < 0 && write_errno == EPIPE && !was_pending) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    // EAGAIN means the pipe is full. pump waits for room while still reading output, so a child
    // blocked on a full stdout pipe can carry on.
    if (n < 0 && write_errno != EAGAIN && write_errno != EWOULDBLOCK && write_errno != EINTR) {
      close_fd(in_fd_);
      return false;
    }
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pump(ms, true);
  }
  return true;
}

void ChildProcess::close_stdin() { close_fd(in_fd_); }

std::optional<std::string> ChildProcess::read_stdout_line(double timeout_seconds) {
  double deadline = deadline_after(timeout_seconds);
  // scanned marks how much of out_ has already been searched for a newline, so those bytes are not
  // searched again. Example: out_ "ab\r\ncd" returns "ab" and keeps "cd".
  size_t scanned = 0;
  for (;;) {
    size_t newline = out_.find('\n', scanned);
    if (newline != std::string::npos) {
      std::string line = out_.substr(0, newline);
      out_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = out_.size();
    if (out_fd_ < 0) {
      if (out_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(out_);
      return rest;
    }
    bool done;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      done = poll_exit_locked(false);
    }
    int ms = remaining_ms(deadline);
    if (done) {
      // The writer is gone: what is in the pipe is all there will be, unless a stray
      // descendant still holds it, which gets until the deadline.
      drain_available();
      // After the end, a new newline or a closed stream is handled by looping at once. Otherwise
      // the remaining deadline is spent waiting for a descendant that still holds the pipe.
      if (out_.find('\n', scanned) != std::string::npos || out_fd_ < 0) continue;
    }
    if (ms == 0) return std::nullopt;
    pump(ms, false);
  }
}

bool spawn_detached(const std::vector<std::string>& argv, bool search_path) {
  if (argv.empty() || argv[0].empty()) return false;
  std::string no_dir;
  // All three streams go to /dev/null (-1), the working directory is left as is, and a new session
  // is made; the child is not added to the registry.
  SpawnRequest req{&argv, &no_dir, search_path, -1, -1, -1, true};
  pid_t pid = -1;
  if (spawn_raw(req, &pid) != 0) return false;
  // The opener may outlive this call; a background waiter reaps it so it never lingers
  // as a zombie. Its group is not touched: a browser it starts must keep running.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // If the waiter thread cannot be started, a single nonblocking wait reaps the child only if it
    // has already ended.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
  return true;
}

}  // namespace circuva
