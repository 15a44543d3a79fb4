// The Windows child-process layer (common/process_win32.cpp), with a child program of our own
// (tests/support/child_program.cpp) and, where they have been built, the two solver executables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "tests/common/win32_child.hpp"

namespace fs = std::filesystem;
using circuva::ChildProcess;
using circuva::ProcessOptions;
using circuva::ProcessRun;
using circuva::run_process;
using namespace circuva::test;

namespace {

// Elapsed seconds on the steady clock, which changes to the system clock do not affect.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Records a non-fatal failure together with the start error. Callers still ASSERT on the returned
// pointer, because EXPECT does not stop the test.
std::unique_ptr<ChildProcess> spawn_or_fail(const ProcessOptions& options) {
  std::string error;
  auto child = ChildProcess::spawn(options, &error);
  EXPECT_TRUE(child) << error;
  return child;
}

// Lower-case hex of every byte, two digits each, so arguments holding quotes, control characters,
// NUL or non-ASCII bytes compare exactly. For example "A\n" gives "410a".
std::string hex(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// ---- output, exit codes, start failures ----

TEST(Win32RunProcess, ReportsBothStreamsAndTheExitCode) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int exit_code;
  };
  // Each case interleaves stdout and stderr writes; run.out and run.err must each keep only their
  // own stream, in order.
  const Case cases[] = {
      {{"lines", "3", "err", "oops", "exit", "7"}, "line 1\nline 2\nline 3\n", "oops\n", 7},
      {{"exit", "0"}, "", "", 0},
      {{"err", "a", "lines", "1", "err", "b"}, "line 1\n", "a\nb\n", 0},
      {{"exit", "255"}, "", "", 255},
      // An exit status beyond int's positive range (an NTSTATUS) comes back as its bits.
      {{"exit", "-1073741819"}, "", "", -1073741819},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.argv = {child_program()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    ProcessRun run = run_process(options, 30.0);
    ASSERT_TRUE(run.started) << run.start_error;
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.exit_code, std::optional<int>(c.exit_code)) << c.args[0];
    // Every case here ends by exiting, so term_signal stays empty throughout.
    EXPECT_FALSE(run.term_signal);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_GE(run.elapsed_seconds, 0.0);
  }
  // Once each run_process call has returned, the process-wide registry must be empty again.
  EXPECT_EQ(circuva::running_child_process_count(), 0u);
}

TEST(Win32RunProcess, LinesReachTheirObserversWholeAndInOrder) {
  ProcessOptions options = child({"lines", "3000", "err", "first", "err", "second"});
  std::vector<std::string> out_lines, err_lines;
  options.on_stdout_line = [&](std::string_view line) { out_lines.emplace_back(line); };
  options.on_stderr_line = [&](std::string_view line) { err_lines.emplace_back(line); };
  ProcessRun run = run_process(options, 60.0);
  ASSERT_TRUE(run.started) << run.start_error;
  ASSERT_EQ(out_lines.size(), 3000u);
  // Every line must arrive whole and in order, numbered from 1, with no piece split across two
  // observer calls.
  for (size_t i = 0; i < out_lines.size(); ++i) ASSERT_EQ(out_lines[i], "line " + std::to_string(i + 1));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3000);  // still collected
}

TEST(Win32RunProcess, StartFailuresAreReportedNotThrown) {
  TempDir dir("start failures");
  const fs::path batch = dir.path / "script.bat";
  // A batch file must be refused by name and never run, even though it is a real file.
  std::ofstream(batch) << "@echo hello\r\n";
  struct Case {
    const char* what;
    ProcessOptions options;
    std::string error_part;
  };
  std::vector<Case> cases;
  cases.push_back({"empty argument vector", ProcessOptions{}, "empty"});
  cases.push_back({"missing program", child({}), "no-such-program.exe"});
  // Each case starts from the child program's options and overwrites only the field under test, so
  // the expected message is the only difference between cases.
  cases.back().options.argv[0] = "Z:\\circuva\\no-such-program.exe";
  cases.push_back({"not on PATH", child({}), "not found on PATH"});
  cases.back().options.argv[0] = "circuva-no-such-program";
  cases.back().options.search_path = true;
  // Argument text is checked before anything starts: bytes that are not valid UTF-8 and an
  // embedded NUL are each refused with their own message.
  cases.push_back({"invalid UTF-8", child({"args", "\xff\xfe"}), "UTF-8"});
  cases.push_back({"null character", child({"args", std::string("a\0b", 3)}), "null character"});
  cases.push_back({"batch file", child({}), "batch"});
  cases.back().options.argv[0] = utf8(batch);
  // A missing working directory fails at process creation, so the message is the generic "cannot
  // start".
  cases.push_back({"missing working directory", child({"cwd"}), "cannot start"});
  cases.back().options.working_dir = utf8(dir.path / "missing");
  cases.push_back({"quote in the program path", child({}), "double quote"});
  // A program path holding a double quote gets its own refusal message.
  cases.back().options.argv[0] = "Z:\\a\"b.exe";
  for (auto& c : cases) {
    ProcessRun run = run_process(c.options, 10.0);
    EXPECT_FALSE(run.started) << c.what;
    EXPECT_NE(run.start_error.find(c.error_part), std::string::npos) << c.what << ": " << run.start_error;
  }
  // No failed start may leave an entry in the registry.
  EXPECT_EQ(circuva::running_child_process_count(), 0u);
}

// ---- standard input ----

TEST(Win32ChildProcess, StdinMuchBiggerThanThePipeRoundTripsWithoutDeadlock) {
  ProcessOptions options = child({"echo"});
  options.pipe_stdin = true;
  auto process = spawn_or_fail(options);
  ASSERT_TRUE(process);
  // 8 MiB of random bytes, seeded with 7 so every run sends the same data. write_stdin must drain
  // the echo while writing, or both pipes fill and the child stops reading.
  std::string data(8 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random() & 0xff);  // CR, LF and NUL bytes included
  ASSERT_TRUE(process->write_stdin(data, 120.0));
  process->close_stdin();
  ASSERT_TRUE(process->wait_for(120.0));
  EXPECT_EQ(process->exit_code(), std::optional<int>(0));
  std::string echoed = process->take_stdout();
  EXPECT_EQ(echoed.size(), data.size());
  // Compared with == inside EXPECT_TRUE, so a mismatch prints no 8 MiB dump.
  EXPECT_TRUE(echoed == data);
}

TEST(Win32ChildProcess, WritesToAChildThatDoesNotReadTimeOutAndToOneThatLeftFail) {
  ProcessOptions sleeper = child({"sleep", "60000"});
  sleeper.pipe_stdin = true;
  auto process = spawn_or_fail(sleeper);
  ASSERT_TRUE(process);
  auto start = std::chrono::steady_clock::now();
  // 4 MiB is far more than the pipe takes while nobody reads. The write gives up after its 1 s
  // limit and returns false, and the child keeps running until the kill below.
  EXPECT_FALSE(process->write_stdin(std::string(4 << 20, 'x'), 1.0));
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_FALSE(process->exited());
  process->kill();
  ASSERT_TRUE(process->wait_for(10.0));

  ProcessOptions quitter = child({"exit", "0"});
  quitter.pipe_stdin = true;
  auto gone = spawn_or_fail(quitter);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->wait_for(30.0));
  // Writing to a child that has already exited returns false and raises nothing.
  EXPECT_FALSE(gone->write_stdin("x\n", 5.0));
  EXPECT_FALSE(gone->write_stdin("x\n", 5.0));  // stdin is closed now

  // Without pipe_stdin there is no pipe to write to, so write_stdin returns false.
  auto unpiped = spawn_or_fail(child({"exit", "0"}));
  ASSERT_TRUE(unpiped);
  EXPECT_FALSE(unpiped->write_stdin("x", 1.0));
}

TEST(Win32ChildProcess, LineProtocolOverStdinAndStdoutWithReadTimeouts) {
  ProcessOptions options = child({"echo"});
  options.pipe_stdin = true;
  auto process = spawn_or_fail(options);
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->write_stdin("hello\n", 10.0));
  EXPECT_EQ(process->read_stdout_line(30.0), std::optional<std::string>("hello"));
  // Two lines in one write come back as two reads, with the CR dropped from the first.
  ASSERT_TRUE(process->write_stdin("crlf\r\nsecond\n", 10.0));
  EXPECT_EQ(process->read_stdout_line(30.0), std::optional<std::string>("crlf"));
  EXPECT_EQ(process->read_stdout_line(30.0), std::optional<std::string>("second"));
  auto start = std::chrono::steady_clock::now();
  // With nothing pending, the read waits about its 0.3 s timeout and returns nullopt; the 0.25 s
  // lower bound leaves room for clock granularity.
  EXPECT_EQ(process->read_stdout_line(0.3), std::nullopt);
  EXPECT_GE(seconds_since(start), 0.25);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_FALSE(process->stdout_closed());
  // A last line with no newline is still delivered as a line once the child's output ends.
  ASSERT_TRUE(process->write_stdin("unterminated", 10.0));
  process->close_stdin();
  EXPECT_EQ(process->read_stdout_line(30.0), std::optional<std::string>("unterminated"));
  // Reading again after end of stream returns nullopt, and this time stdout_closed reports true,
  // unlike after the timeout above.
  EXPECT_EQ(process->read_stdout_line(30.0), std::nullopt);
  EXPECT_TRUE(process->stdout_closed());
  ASSERT_TRUE(process->wait_for(30.0));
  EXPECT_EQ(process->exit_code(), std::optional<int>(0));
}

// ---- the command line ----

TEST(Win32ChildProcess, EveryArgumentArrivesExactlyAsGiven) {
  // These arguments probe Windows command-line quoting: empty and blank strings, embedded quotes,
  // runs of backslashes before a quote or at the end, UNC-style prefixes and non-ASCII UTF-8. Text
  // such as %PATH%, ^&|<>() and *.* must arrive literally, unexpanded.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      " ",
      "tab\there",
      "new\nline",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing two\\\\",
      "C:\\path with space\\",
      "\\\\server\\share\\",
      "back\\\\\"quote",
      "a\\b\\c",
      "\\\"",
      "J\xc3\xbcrgen M\xc3\xbcller",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88",
      "emoji \xf0\x9f\x9a\x80",
      "%PATH%",
      "^&|<>()!",
      "--flag=\"x y\"",
      "*.*",
  };
  ProcessOptions options = child({"args"});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  ProcessRun run = run_process(options, 30.0);
  ASSERT_TRUE(run.started) << run.start_error;
  std::string expected;
  // The child prints each argument as arg:<hex>, so the comparison is byte-exact whatever encoding
  // the output passes through.
  for (const auto& a : args) expected += "arg:" + hex(a) + "\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.exit_code, std::optional<int>(0));
}

TEST(Win32ChildProcess, WorkingDirectoryAndProgramPathWithSpacesAndNonAscii) {
  TempDir dir("dir with spaces J\xc3\xbcrgen M\xc3\xbcller \xe2\x9c\x93");
  const std::string exe_name = "child program \xc3\xbc.exe";
  fs::copy_file(from_utf8(child_program()), dir.path / from_utf8(exe_name));
  struct Case {
    const char* what;
    std::string program;
    bool search_path;
  };
  // The program name holds spaces and a non-ASCII character and is found four ways: by absolute
  // path, relative to working_dir with and without .exe, and by PATH search with an extension
  // taken from PATHEXT.
  const Case cases[] = {
      {"absolute path", utf8(dir.path / from_utf8(exe_name)), false},
      {"relative to the working directory", exe_name, false},
      {"relative, no extension", "child program \xc3\xbc", false},
      {"found on PATH through PATHEXT", "child program \xc3\xbc", true},
  };
  // Saves PATH into a 32767-character buffer, the largest an environment variable can hold, then
  // puts the copy's directory first so the PATH case can find it.
  const std::wstring old_path = [] {
    wchar_t buffer[32767];
    DWORD n = ::GetEnvironmentVariableW(L"PATH", buffer, 32767);
    return std::wstring(buffer, n);
  }();
  ::SetEnvironmentVariableW(L"PATH", (dir.path.wstring() + L";" + old_path).c_str());
  for (const auto& c : cases) {
    ProcessOptions options;
    options.argv = {c.program, "cwd"};
    options.search_path = c.search_path;
    // The PATH case leaves working_dir unset, so the child inherits the test's own directory,
    // which the else branch checks.
    if (!c.search_path) options.working_dir = utf8(dir.path);
    ProcessRun run = run_process(options, 30.0);
    ASSERT_TRUE(run.started) << c.what << ": " << run.start_error;
    EXPECT_EQ(run.exit_code, std::optional<int>(0)) << c.what;
    const std::string prefix = "cwd:";
    ASSERT_EQ(run.out.rfind(prefix, 0), 0u) << c.what << ": " << run.out;
    // The text after "cwd:" is the child's directory; trailing CR and LF are trimmed before it is
    // compared.
    std::string reported = run.out.substr(prefix.size());
    while (!reported.empty() && (reported.back() == '\n' || reported.back() == '\r')) reported.pop_back();
    if (!c.search_path) {
      EXPECT_TRUE(fs::equivalent(from_utf8(reported), dir.path)) << c.what << ": " << reported;
    } else {
      EXPECT_FALSE(fs::equivalent(from_utf8(reported), dir.path)) << "inherits ours";
    }
  }
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

// ---- handles ----

TEST(Win32ChildProcess, ChildrenInheritNoHandleButTheirOwnStreams) {
  // An inheritable handle of ours, signalled, so that the child can tell it holds it.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inherit, TRUE, TRUE, nullptr);
  ASSERT_TRUE(event);
  // The handle's numeric value is passed as decimal text, and the child reports whether that value
  // names an open handle in its own process.
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
  ProcessRun run = run_process(child({"has-handle", value}), 30.0);
  ASSERT_TRUE(run.started) << run.start_error;
  // run_process must not pass on this inheritable handle, so the child finds that value closed.
  EXPECT_EQ(run.out, "handle " + value + " closed\n");

  // The same check through a plain CreateProcessW that inherits everything: the check can see it.
  std::wstring command_line =
      L"\"" + from_utf8(child_program()).wstring() + L"\" has-handle " + std::wstring(value.begin(), value.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // With bInheritHandles TRUE every inheritable handle goes along, the event included. Exit code
  // 10 shows the check can see a handle that was really inherited, so the "closed" result above is
  // meaningful.
  ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
  ::WaitForSingleObject(info.hProcess, 30000);
  DWORD code = 99;
  ::GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 10u) << "the inheriting child did not see the handle";
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(event);
}

TEST(Win32ChildProcess, ConcurrentChildrenKeepTheirOwnPipes) {
  // Long-lived children started among short ones from several threads: a long one holding a
  // short one's pipe would keep that pipe from ending.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<ChildProcess>> sleepers(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ProcessOptions sleeper = child({"sleep", "30000"});
      sleeper.pipe_stdin = true;
      // Each thread writes only its own slot, so the sleepers outlive their threads and keep
      // running, holding stdin pipes, while other threads start echo children.
      sleepers[t] = ChildProcess::spawn(sleeper, nullptr);
      for (int round = 0; round < 3; ++round) {
        ProcessOptions echo = child({"echo"});
        echo.pipe_stdin = true;
        auto process = ChildProcess::spawn(echo, nullptr);
        std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round) + "\n";
        if (!process || !process->write_stdin(text, 30.0)) {
          ++failures;
          continue;
        }
        process->close_stdin();
        // A round counts as good only if the child ended, echoed exactly its text and its stdout
        // reached end of stream.
        if (!process->wait_for(30.0) || process->take_stdout() != text || !process->stdout_closed()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& s : sleepers) {
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->exited());
  }
  // Only the four sleepers remain registered; each echo child was destroyed at the end of its
  // round.
  EXPECT_EQ(circuva::running_child_process_count(), 4u);
  sleepers.clear();  // destroying a running child kills it
  EXPECT_EQ(circuva::running_child_process_count(), 0u);
}

// ---- stopping ----

TEST(Win32RunProcess, TimeoutTerminatesThenKillsAChildThatDoesNotStop) {
  auto start = std::chrono::steady_clock::now();
  // A 0.5 s timeout is followed by a 1.0 s grace. The sleeper ignores the stop request, so it is
  // killed at about 1.5 s, which the 1.4 s lower bound checks.
  ProcessRun run = run_process(child({"sleep", "60000"}), 0.5, 1.0);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_TRUE(run.timed_out);
  EXPECT_TRUE(run.killed);
  // A killed child shows exit code 1 and never a signal.
  EXPECT_EQ(run.exit_code, std::optional<int>(1));
  EXPECT_FALSE(run.term_signal);
  EXPECT_GE(run.elapsed_seconds, 1.4);
  EXPECT_LT(seconds_since(start), 15.0);
}

TEST(Win32RunProcess, TimeoutStopsAChildThatWatchesItsStopEvent) {
  // The watcher answers the stop request well inside the 20 s grace, prints "stopped" and exits 0,
  // so it is never killed.
  ProcessRun run = run_process(child({"watch-stop"}), 1.0, 20.0);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exit_code, std::optional<int>(0));
  EXPECT_EQ(run.out, "watching\nstopped\n");
  EXPECT_LT(run.elapsed_seconds, 15.0);
}

TEST(Win32ChildProcess, TerminateStopsAWatcherWhetherOrNotItWatchesYet) {
  // The false pass calls terminate right after spawn, possibly before the child has begun
  // watching; the stop request must still reach it and end it cleanly with exit 0.
  for (bool wait_until_watching : {true, false}) {
    auto process = spawn_or_fail(child({"watch-stop"}));
    ASSERT_TRUE(process);
    if (wait_until_watching) {
      ASSERT_EQ(process->read_stdout_line(60.0), std::optional<std::string>("watching"));
    }
    process->terminate();
    process->terminate();  // twice is harmless
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(process->wait_for(30.0)) << wait_until_watching;
    EXPECT_LT(seconds_since(start), 15.0);
    EXPECT_EQ(process->exit_code(), std::optional<int>(0)) << wait_until_watching;
    EXPECT_NE(process->take_stdout().find("stopped\n"), std::string::npos) << wait_until_watching;
    process->terminate();  // after the end: nothing happens
  }
}

TEST(Win32ChildProcess, TerminateFromAnotherThreadEndsAnUnlimitedWait) {
  auto process = spawn_or_fail(child({"watch-stop"}));
  ASSERT_TRUE(process);
  ASSERT_EQ(process->read_stdout_line(60.0), std::optional<std::string>("watching"));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    process->terminate();
  });
  // A negative timeout waits without limit, so only the other thread's terminate can end this
  // wait.
  EXPECT_TRUE(process->wait_for(-1.0));
  stopper.join();
  EXPECT_EQ(process->exit_code(), std::optional<int>(0));
  EXPECT_EQ(process->take_stdout(), "stopped\n");
}

TEST(Win32ChildProcess, KillEndsTheWholeTree) {
  auto process = spawn_or_fail(child({"grandchild", "60000", "sleep", "60000"}));
  ASSERT_TRUE(process);
  auto line = process->read_stdout_line(60.0);
  ASSERT_TRUE(line);
  const unsigned long grandchild = grandchild_pid(*line);
  ASSERT_NE(grandchild, 0u) << *line;
  EXPECT_TRUE(process_alive(grandchild));
  // Both the leader and its grandchild are alive before the kill, so their deaths afterwards come
  // from the kill.
  EXPECT_TRUE(process_alive(static_cast<unsigned long>(process->pid())));
  process->kill();
  ASSERT_TRUE(process->wait_for(10.0));
  // Killed processes report exit code 1 here as well.
  EXPECT_EQ(process->exit_code(), std::optional<int>(1));
  EXPECT_TRUE(eventually_dead(grandchild));
}

TEST(Win32ChildProcess, WhatTheLeaderLeavesDiesWithItUnlessAskedOtherwise) {
  for (bool kill_group_on_exit : {true, false}) {
    ProcessOptions options = child({"grandchild", "60000", "exit", "0"});
    // With kill_group_on_exit, whatever the leader leaves behind ends when the ChildProcess is
    // destroyed. Without it the grandchild must outlive the reset and is then ended by hand.
    options.kill_group_on_exit = kill_group_on_exit;
    auto process = spawn_or_fail(options);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait_for(30.0));
    EXPECT_EQ(process->exit_code(), std::optional<int>(0));
    const unsigned long grandchild = grandchild_pid(process->take_stdout());
    ASSERT_NE(grandchild, 0u);
    process.reset();
    if (kill_group_on_exit) {
      EXPECT_TRUE(eventually_dead(grandchild));
    } else {
      // The pause gives any tree kill set off by the reset time to take effect before liveness is
      // checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(process_alive(grandchild)) << "ended with its job";
      end_process(grandchild);
    }
  }
}

TEST(Win32ChildProcess, DestroyingARunningChildEndsItsTree) {
  auto process = spawn_or_fail(child({"grandchild", "60000", "sleep", "60000"}));
  ASSERT_TRUE(process);
  auto line = process->read_stdout_line(60.0);
  ASSERT_TRUE(line);
  const unsigned long grandchild = grandchild_pid(*line);
  const auto leader = static_cast<unsigned long>(process->pid());
  ASSERT_NE(grandchild, 0u);
  // Destroying the ChildProcess while the leader still runs ends both the leader and the
  // grandchild.
  process.reset();
  EXPECT_TRUE(eventually_dead(leader));
  EXPECT_TRUE(eventually_dead(grandchild));
}

// ---- spawn_detached ----

TEST(Win32SpawnDetached, StartsTheProgramOutsideTheRegistry) {
  TempDir dir("detached");
  const fs::path marker = dir.path / from_utf8("touched \xc3\xbc");
  // The detached child sleeps, then touches a marker with a non-ASCII name, and the registry count
  // stays 0 while it runs.
  ASSERT_TRUE(circuva::spawn_detached({child_program(), "sleep", "300", "touch", utf8(marker)}, false));
  EXPECT_EQ(circuva::running_child_process_count(), 0u);
  auto start = std::chrono::steady_clock::now();
  while (!fs::exists(marker) && seconds_since(start) < 30.0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(marker));
  // An empty argv, a missing absolute path and a name absent from PATH all make spawn_detached
  // return false.
  EXPECT_FALSE(circuva::spawn_detached({}, true));
  EXPECT_FALSE(circuva::spawn_detached({"Z:\\circuva\\no-such-program.exe"}, false));
  EXPECT_FALSE(circuva::spawn_detached({"circuva-no-such-program"}, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the marker's writer has closed it
}

// ---- the solver executables ----

#ifdef CIRCUVA_REFINED_EXE
TEST(Win32SolverStop, RefinedAnswersItsBestTourWhenTerminated) {
  const std::string exe = native_path(CIRCUVA_REFINED_EXE);
  // The test is skipped rather than failed when the solver was not built.
  if (!fs::exists(from_utf8(exe))) GTEST_SKIP() << exe << " is not built";
  // 3000 random points, seeded with 42 so every run builds the same instance.
  constexpr int N = 3000;
  std::mt19937 random(42);
  std::uniform_real_distribution<double> coordinate(0.0, 100000.0);
  nlohmann::json points = nlohmann::json::array();
  for (int i = 0; i < N; ++i) points.push_back({coordinate(random), coordinate(random)});
  // A one-line JSON request allowing up to 600 s, far longer than the test waits, so only
  // terminate can end the run early.
  nlohmann::json request = {{"schema_version", 1},
                            {"job_id", "0123456789abcdef01234567"},
                            {"problem", {{"metric", "EXACT_2D"}, {"points", points}}},
                            {"solver_mode", "refined"},
                            {"profile", "fast"},
                            {"overrides", nlohmann::json::object()},
                            {"runtime", {{"max_seconds", 600}}}};
  ProcessOptions options;
  options.argv = {exe, "solve-json"};
  options.pipe_stdin = true;
  bool improved = false;
  // stderr lines are searched for an "improvement" record; the first one shows there is a tour to
  // answer with.
  options.on_stderr_line = [&](std::string_view line) {
    if (line.find("\"improvement\"") != std::string_view::npos) improved = true;
  };
  auto solver = spawn_or_fail(options);
  ASSERT_TRUE(solver);
  ASSERT_TRUE(solver->write_stdin(request.dump() + "\n", 60.0));
  solver->close_stdin();
  auto start = std::chrono::steady_clock::now();
  while (!improved && seconds_since(start) < 120.0) ASSERT_FALSE(solver->wait_for(0.1)) << solver->take_stderr();
  ASSERT_TRUE(improved) << "no progress within two minutes";
  // One more second confirms the solver is still running when it is told to stop.
  EXPECT_FALSE(solver->wait_for(1.0));
  solver->terminate();
  auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(solver->wait_for(60.0));
  EXPECT_LT(seconds_since(stop), 20.0);
  EXPECT_EQ(solver->exit_code(), std::optional<int>(0));
  // The answer line was already collected when the child ended, so a zero timeout is enough.
  auto line = solver->read_stdout_line(0.0);
  ASSERT_TRUE(line);
  nlohmann::json answer = nlohmann::json::parse(*line);
  EXPECT_EQ(answer.value("status", ""), "success");
  EXPECT_EQ(answer.value("stopped_early", false), true);
  // Sorting the route and matching it to 0..N-1 shows it is a permutation that visits every point
  // exactly once.
  std::vector<int> route = answer.at("route_indices").get<std::vector<int>>();
  ASSERT_EQ(route.size(), static_cast<size_t>(N));
  std::sort(route.begin(), route.end());
  for (int i = 0; i < N; ++i) ASSERT_EQ(route[i], i);
}
#endif

#ifdef CIRCUVA_LKH_EXE
TEST(Win32SolverStop, LkhWritesACompleteTourWhenTerminated) {
  const std::string exe = native_path(CIRCUVA_LKH_EXE);
  const fs::path problem = from_utf8(native_path(CIRCUVA_TSPLIB_DIR)) / "d2103.tsp";
  if (!fs::exists(from_utf8(exe))) GTEST_SKIP() << exe << " is not built";
  if (!fs::exists(problem)) GTEST_SKIP() << utf8(problem) << " is not there";
  constexpr int N = 2103;
  TempDir dir("lkh stop \xc3\xbc");
  fs::copy_file(problem, dir.path / "d2103.tsp");
  // The parameter file uses relative names, resolved against working_dir, and a 300 s limit that
  // terminate must cut short.
  std::ofstream(dir.path / "d2103.par") << "PROBLEM_FILE = d2103.tsp\nTOUR_FILE = d2103.tour\nRUNS = 1\n"
                                           "TIME_LIMIT = 300\n";
  ProcessOptions options;
  options.argv = {exe, "d2103.par"};
  options.working_dir = utf8(dir.path);
  bool improved = false;
  options.on_stdout_line = [&](std::string_view line) {
    // A stdout line starting with "* " is taken as progress.
    if (line.rfind("* ", 0) == 0) improved = true;
  };
  auto solver = spawn_or_fail(options);
  ASSERT_TRUE(solver);
  auto start = std::chrono::steady_clock::now();
  while (!improved && seconds_since(start) < 120.0) ASSERT_FALSE(solver->wait_for(0.1)) << solver->take_stdout();
  ASSERT_TRUE(improved) << "no progress within two minutes";
  EXPECT_FALSE(solver->wait_for(1.0));
  solver->terminate();
  auto stop = std::chrono::steady_clock::now();
  ASSERT_TRUE(solver->wait_for(60.0));
  EXPECT_LT(seconds_since(stop), 20.0);
  EXPECT_EQ(solver->exit_code(), std::optional<int>(0)) << solver->take_stdout();

  std::ifstream tour(dir.path / "d2103.tour");
  ASSERT_TRUE(tour) << "no tour file";
  std::string token;
  // Skips header tokens up to the TOUR_SECTION keyword.
  while (tour >> token && token != "TOUR_SECTION") {
  }
  ASSERT_EQ(token, "TOUR_SECTION");
  // Nodes are numbered 1..N, hence N+1 slots. The list ends at -1, and each node must appear
  // exactly once.
  std::vector<bool> seen(N + 1, false);
  int count = 0;
  long node = 0;
  while (tour >> node && node != -1) {
    ASSERT_GE(node, 1);
    ASSERT_LE(node, N);
    ASSERT_FALSE(seen[node]) << "node " << node << " twice";
    seen[node] = true;
    ++count;
  }
  EXPECT_EQ(node, -1);
  // N distinct in-range nodes followed by -1 make a complete tour.
  EXPECT_EQ(count, N);
}
#endif

}  // namespace
