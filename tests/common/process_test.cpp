/*
 * Checks the POSIX child-process layer from outside, through three entry points. run_process
 * handles one-shot runs with a timeout and a grace period. ChildProcess handles long-lived
 * children that are spoken to line by line. spawn_detached handles starts that are not waited on.
 * Most cases run /bin/sh scripts built by shell() and then check the ProcessRun fields, the
 * captured streams, or /proc to see which processes still exist. The helpers read /proc/<pid>/stat
 * and /proc/self/fd, so the file needs a Linux-style procfs. Tests share no state; a TempDir is
 * created and removed inside each test that needs files.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using circuva::ChildProcess;
using circuva::ProcessOptions;
using circuva::run_process;

namespace {

// Wraps a script as /bin/sh -c <script> and leaves every other option at its default, so the
// program path is absolute and no PATH search is needed.
ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// True while the process exists and is not a zombie waiting for some other parent.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter sits one space after the last ')'. Searching from the end copes with a
  // command name that itself holds parentheses or spaces. For "123 (sh) Z ..." close_paren is 7
  // and text[9] is 'Z'.
  auto close_paren = text.rfind(')');
  // An entry too short to hold a state letter counts as gone rather than alive.
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
  return text[close_paren + 2] != 'Z';
}

// Polls every 10 ms until the deadline, then checks once more, so a death that lands during the
// last sleep still counts. It is used for grandchildren this process never reaps, whose end can
// only be seen in /proc.
bool eventually_dead(pid_t pid, double seconds = 3.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_alive(pid);
}

// Counts the entries of /proc/self/fd. Any descriptor the iterator itself holds while listing
// appears in both counts alike, so comparing two counts cancels it out.
size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Creates a fresh, unique directory under the system temp directory with mkdtemp and removes it
// recursively on destruction. The error_code overload keeps a failed cleanup from throwing out of
// the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "circuva_proc_XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  // An exit fills only exit_code and a signal fills only term_signal; the other field stays empty.
  // kill $$ makes the shell signal itself, so the run ends by that signal and not by an exit.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto run = run_process(shell(c.script), 10.0);
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(run.started) << run.start_error;
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.code);
    EXPECT_EQ(run.term_signal, c.signal);
  }
}

TEST(RunProcess, CapturesBothStreamsWorkingDirAndNullStdin) {
  TempDir dir;
  // pwd shows the working directory took effect, and the stderr echo shows the two streams are
  // kept apart. after-cat appears only if cat returns at once.
  auto opts = shell("pwd; echo to-err >&2; cat; echo after-cat");
  opts.working_dir = dir.path.string();
  auto run = run_process(opts, 10.0);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0);
  // stdin is /dev/null, so cat returns at once with nothing.
  EXPECT_EQ(run.out, fs::canonical(dir.path).string() + "\nafter-cat\n");
  EXPECT_EQ(run.err, "to-err\n");
}

TEST(RunProcess, LinesReachTheirObserversWholeAsTheyArrive) {
  // Lines written in pieces, a CRLF ending, an empty line and a last line without an ending.
  auto opts = shell(
      "printf 'Lower bo'; sleep 0.1; printf 'und = 5.0, Gap\\r\\n* 1: Cost = 9\\n\\n'; "
      "printf 'err one\\nerr' >&2; sleep 0.1; printf ' two\\n' >&2; printf 'tail'");
  std::vector<std::string> out, err;
  opts.on_stdout_line = [&](std::string_view line) { out.emplace_back(line); };
  opts.on_stderr_line = [&](std::string_view line) { err.emplace_back(line); };
  auto run = run_process(opts, 10.0);
  // Pieces written 0.1 s apart are joined before delivery. Each observer gets whole lines without
  // their \n or \r\n, the empty line included. The unterminated tail never reaches on_stdout_line.
  EXPECT_EQ(out, (std::vector<std::string>{"Lower bound = 5.0, Gap", "* 1: Cost = 9", ""}));
  EXPECT_EQ(err, (std::vector<std::string>{"err one", "err two"}));
  // run.out keeps the raw bytes, CR and tail included, whatever the observers received.
  EXPECT_EQ(run.out, "Lower bound = 5.0, Gap\r\n* 1: Cost = 9\n\ntail") << "still collected whole";
}

TEST(RunProcess, StartFailuresAreReportedNotThrown) {
  TempDir dir;
  fs::path script = dir.path / "noexec.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  // Read and write bits only, with no execute bit, so exec fails with "Permission denied".
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::vector<std::string> argv;
    bool search_path;
    std::string expected_in_error;
  };
  const Case cases[] = {
      {{(dir.path / "missing").string()}, false, "No such file"},
      {{script.string()}, false, "Permission denied"},
      {{"sh", "-c", "exit 0"}, false, "No such file"},  // no PATH lookup unless asked
      {{}, false, "empty"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    o.search_path = c.search_path;
    auto run = run_process(o, 5.0);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.start_error.find(c.expected_in_error), std::string::npos) << run.start_error;
  }
  // The same bare name succeeds once search_path is on, which shows the earlier failure came from
  // the lookup alone.
  ProcessOptions o;
  o.argv = {"sh", "-c", "exit 7"};
  o.search_path = true;
  EXPECT_EQ(run_process(o, 5.0).exit_code, 7);

  // A missing working directory also prevents the start, and it is reported through started rather
  // than thrown.
  o.argv = {"/bin/sh", "-c", "exit 0"};
  o.working_dir = (dir.path / "no-such-dir").string();
  EXPECT_FALSE(run_process(o, 5.0).started);
}

TEST(RunProcess, TimeoutTerminatesWithinGrace) {
  // exec makes sleep itself the child. It dies of SIGTERM when the 0.3 s timeout expires, well
  // inside the 5 s grace, so killed stays false.
  auto run = run_process(shell("echo started; exec sleep 30"), 0.3, 5.0);
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.term_signal, SIGTERM);
  EXPECT_EQ(run.out, "started\n");  // output written before the timeout is kept
  EXPECT_LT(run.elapsed_seconds, 4.0);
}

TEST(RunProcess, ChildIgnoringTermIsKilledWithItsWholeGroup) {
  // The shell and its background sleep both ignore SIGTERM.
  auto run = run_process(shell("trap '' TERM; sleep 30 & echo $!; wait; wait"), 0.3, 0.3);
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  // Both the timeout and the grace are 0.3 s, so at about 0.6 s the group gets SIGKILL. killed and
  // a term_signal of SIGKILL record that escalation.
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.term_signal, SIGKILL);
  EXPECT_LT(run.elapsed_seconds, 4.0);
  // The shell printed $!, the background sleep's pid, before the timeout; atoi stops at the
  // newline.
  pid_t grandchild = std::atoi(run.out.c_str());
  ASSERT_GT(grandchild, 0) << run.out;
  // The background sleep shares the child's process group, so the group kill must end it too.
  EXPECT_TRUE(eventually_dead(grandchild));
}

TEST(RunProcess, LeftoverGroupMembersDieWithTheLeader) {
  // The background sleep holds stdout open; waiting must not hang on it, and it must not survive.
  auto run = run_process(shell("sleep 30 & echo $!; exit 4"), 10.0);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 4);
  // Finishing far below the sleep's 30 s shows the wait returned when the leader exited, not when
  // stdout reached end of stream, because the sleep still holds stdout open.
  EXPECT_LT(run.elapsed_seconds, 5.0);
  pid_t grandchild = std::atoi(run.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_dead(grandchild));
}

TEST(RunProcess, MegabytesOnBothStreamsDoNotDeadlock) {
  // Alternating 100 kB blocks: a reader that drains one stream at a time blocks the child.
  auto run = run_process(shell("i=0; while [ $i -lt 40 ]; do "
                               "head -c 100000 /dev/zero | tr '\\000' a; "
                               "head -c 100000 /dev/zero | tr '\\000' b >&2; "
                               "i=$((i+1)); done"),
                         30.0);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  // 40 rounds of 100000 bytes per stream give exactly 4000000 bytes on each.
  ASSERT_EQ(run.out.size(), 4000000u);
  ASSERT_EQ(run.err.size(), 4000000u);
  EXPECT_EQ(run.out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(run.err.find_first_not_of('b'), std::string::npos);
}

TEST(RunProcess, ConcurrentRunsKeepTheirOwnOutputAndLeakNoDescriptors) {
  // Counted before any thread starts, so the final count matches only if every run closed all its
  // pipes.
  size_t fds_before = open_fd_count();
  constexpr int THREADS = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &good] {
      for (int round = 0; round < 3; ++round) {
        std::string id = std::to_string(t) + "-" + std::to_string(round);
        auto run =
            run_process(shell("echo " + id + "; sleep 0.05; echo e" + id + " >&2; exit " + std::to_string(t)), 10.0);
        if (run.started && run.exit_code == t && run.out == id + "\n" && run.err == "e" + id + "\n") {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 3 rounds give 24 runs, and every one must match.
  EXPECT_EQ(good.load(), THREADS * 3);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(ChildProcess, ChildrenDoNotInheritOtherPipesOrDescriptors) {
  // A holds a stdin pipe; B, started later, must not keep A's write end open.
  ProcessOptions a_opts;
  a_opts.argv = {"/bin/cat"};
  a_opts.pipe_stdin = true;
  std::string error;
  auto a = ChildProcess::spawn(a_opts, &error);
  ASSERT_TRUE(a) << error;

  int plain_fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(plain_fd, 0);
  // The shell tests whether its own fd table holds the same descriptor number; "clean" means the
  // descriptor was not carried across exec.
  auto b = ChildProcess::spawn(shell("test -e /proc/$$/fd/" + std::to_string(plain_fd) +
                                     " && echo leaked || echo clean; "
                                     "exec sleep 30"),
                               &error);
  ASSERT_TRUE(b) << error;
  ::close(plain_fd);

  // This is the only close of A's write end, so cat can finish only if B holds no copy of it.
  a->close_stdin();
  EXPECT_TRUE(a->wait_for(5.0));  // cat saw end of input although B is still running
  EXPECT_EQ(a->exit_code(), 0);
  EXPECT_EQ(b->read_stdout_line(5.0), std::optional<std::string>("clean"));
  pid_t b_pid = b->pid();
  b.reset();  // destructor kills and reaps
  // The check runs at once, with no polling, because the destructor has already reaped B.
  EXPECT_FALSE(process_alive(b_pid));
}

TEST(ChildProcess, LineProtocolOverStdinAndStdout) {
  ProcessOptions o = shell("while read l; do echo \"got $l\"; echo \"log $l\" >&2; done; exit 2");
  o.pipe_stdin = true;
  std::string error;
  auto child = ChildProcess::spawn(o, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(child->write_stdin("one\n"));
  EXPECT_EQ(child->read_stdout_line(5.0), std::optional<std::string>("got one"));
  // The shell keeps the \r in $l and echoes "got two\r\n"; read_stdout_line drops the trailing \r
  // along with the \n.
  ASSERT_TRUE(child->write_stdin("two\r\n"));
  EXPECT_EQ(child->read_stdout_line(5.0), std::optional<std::string>("got two"));
  EXPECT_EQ(child->read_stdout_line(0.1), std::nullopt);  // nothing more yet: timeout
  child->close_stdin();
  // Closing stdin ends the read loop and the shell exits. The read then returns nullopt for end of
  // stream, and stdout_closed tells that apart from the timeout above.
  EXPECT_EQ(child->read_stdout_line(5.0), std::nullopt);  // end of stream
  EXPECT_TRUE(child->stdout_closed());
  ASSERT_TRUE(child->wait_for(5.0));
  EXPECT_EQ(child->exit_code(), 2);
  // stderr was gathered while only stdout lines were being read, and take_stderr hands it over
  // afterwards.
  EXPECT_NE(child->take_stderr().find("log one"), std::string::npos);
}

TEST(ChildProcess, LargeStdinWhileChildEchoesDoesNotDeadlock) {
  ProcessOptions o;
  o.argv = {"/bin/cat"};
  o.pipe_stdin = true;
  std::string error;
  auto child = ChildProcess::spawn(o, &error);
  ASSERT_TRUE(child) << error;
  // This is 3 MiB ending in a newline. cat echoes as it reads, so write_stdin has to keep draining
  // stdout while it writes, or cat stalls on a full stdout pipe and stops reading.
  std::string data(3 * 1024 * 1024, 'x');
  data.back() = '\n';
  ASSERT_TRUE(child->write_stdin(data, 30.0));
  child->close_stdin();
  ASSERT_TRUE(child->wait_for(30.0));
  EXPECT_EQ(child->take_stdout(), data);
}

TEST(ChildProcess, WritingToAChildThatLeftFailsQuietly) {
  ProcessOptions o = shell("exit 0");
  o.pipe_stdin = true;
  std::string error;
  auto child = ChildProcess::spawn(o, &error);
  ASSERT_TRUE(child) << error;
  // The child has exited and been reaped before the write, so its stdin pipe has no reader left.
  ASSERT_TRUE(child->wait_for(5.0));
  // A SIGPIPE here would end the test binary.
  EXPECT_FALSE(child->write_stdin(std::string(200000, 'y'), 5.0));
}

TEST(ChildProcess, TerminateFromAnotherThreadEndsAWait) {
  std::string error;
  auto child = ChildProcess::spawn(shell("exec sleep 30"), &error);
  ASSERT_TRUE(child) << error;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child->terminate();
  });
  EXPECT_TRUE(child->wait_for(10.0));
  stopper.join();
  // The ending came from the other thread's SIGTERM, so the status is a signal and exit_code is
  // empty.
  EXPECT_EQ(child->term_signal(), SIGTERM);
  EXPECT_FALSE(child->exit_code().has_value());
  child->kill();  // after the end: a no-op, never a signal to a recycled pid
}

TEST(SpawnDetached, RunsAndIsReaped) {
  TempDir dir;
  fs::path marker = dir.path / "pid";
  // The child writes its own pid to the marker, so the test can then watch /proc for it.
  ASSERT_TRUE(circuva::spawn_detached({"/bin/sh", "-c", "echo $$ > '" + marker.string() + "'"}, false));
  pid_t pid = 0;
  // Polls for up to 3 s; reading a missing or still empty file leaves pid at 0.
  for (int i = 0; i < 300 && pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker);
    in >> pid;
  }
  ASSERT_GT(pid, 0);
  // Reaped by us: the entry disappears instead of staying a zombie.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !fs::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // A program that cannot be started makes spawn_detached return false.
  EXPECT_FALSE(circuva::spawn_detached({"/no/such/program"}, false));
}
