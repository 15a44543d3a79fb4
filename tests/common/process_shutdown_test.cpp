// Ending every child at once closes the process layer for good, so these cases live in a
// test program of their own.
#include "common/process.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace circuva;

namespace {

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

// A process killed with its group is not ours to reap, and on a busy machine it may take a
// moment to die: polls for up to two seconds.
bool dies_soon(pid_t pid) {
  for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_alive(pid);
}

pid_t wait_for_pid_file(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

TEST(ProcessShutdown, EndsEveryRunningGroupAndRefusesNewChildren) {
  std::string templ = (fs::temp_directory_path() / "circuva_stop_XXXXXX").string();
  const fs::path dir = mkdtemp(templ.data());

  // Two solver-like runs on worker threads: a polite one, and one that ignores SIGTERM
  // and has a helper of its own in the background.
  struct Run {
    std::string script;
    ProcessRun result;
    std::thread worker;
  };
  std::vector<Run> runs(2);
  runs[0].script = "echo $$ > " + (dir / "polite").string() + "; exec sleep 60";
  runs[1].script = "trap '' TERM; sleep 60 & echo $! > " + (dir / "helper").string() + "; echo $$ > " +
                   (dir / "stubborn").string() + "; wait";
  for (auto& run : runs) {
    run.worker = std::thread([&run] {
      ProcessOptions options;
      options.argv = {"/bin/sh", "-c", run.script};
      run.result = run_process(options, 300.0);
    });
  }
  const pid_t polite = wait_for_pid_file(dir / "polite");
  const pid_t stubborn = wait_for_pid_file(dir / "stubborn");
  const pid_t helper = wait_for_pid_file(dir / "helper");
  ASSERT_GT(polite, 0);
  ASSERT_GT(stubborn, 0);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(running_child_process_count(), 2u);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(end_all_child_processes(0.5), 2u);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(took, 3.0);

  for (auto& run : runs) run.worker.join();
  EXPECT_EQ(running_child_process_count(), 0u);
  EXPECT_FALSE(process_alive(polite));
  EXPECT_FALSE(process_alive(stubborn));
  EXPECT_TRUE(dies_soon(helper));
  EXPECT_EQ(runs[0].result.term_signal, std::optional<int>(SIGTERM));
  EXPECT_EQ(runs[1].result.term_signal, std::optional<int>(SIGKILL));

  ProcessOptions late;
  late.argv = {"/bin/true"};
  ProcessRun refused = run_process(late, 5.0);
  EXPECT_FALSE(refused.started);
  EXPECT_NE(refused.start_error.find("the planner is stopping"), std::string::npos);

  // A second sweep finds nothing to do.
  EXPECT_EQ(end_all_child_processes(0.1), 0u);
  fs::remove_all(dir);
}
