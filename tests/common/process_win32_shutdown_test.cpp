// end_all_child_processes on Windows: it closes the process-wide registry for good, so it has a
// test program of its own.
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "tests/common/win32_child.hpp"

using circuva::ChildProcess;
using namespace circuva::test;

namespace {

TEST(Win32ProcessShutdown, EndsEveryRunningTreeAndRefusesNewChildren) {
  std::string error;
  // One child is run to its end first, so the count and the sweep below must leave out a child
  // that has already exited.
  auto finished = ChildProcess::spawn(child({"exit", "0"}), &error);
  ASSERT_TRUE(finished) << error;
  ASSERT_TRUE(finished->wait_for(30.0));
  auto watcher = ChildProcess::spawn(child({"watch-stop"}), &error);
  auto sleeper = ChildProcess::spawn(child({"sleep", "60000"}), &error);
  auto tree = ChildProcess::spawn(child({"grandchild", "60000", "sleep", "60000"}), &error);
  ASSERT_TRUE(watcher && sleeper && tree) << error;
  // Waiting for "watching" ensures the watcher is already listening for its stop event when the
  // sweep begins.
  ASSERT_EQ(watcher->read_stdout_line(60.0), std::optional<std::string>("watching"));
  auto line = tree->read_stdout_line(60.0);
  ASSERT_TRUE(line);
  const unsigned long grandchild = grandchild_pid(*line);
  ASSERT_NE(grandchild, 0u) << *line;
  EXPECT_EQ(circuva::running_child_process_count(), 3u);

  // The sweep's return value is the number of children it ended: the three still running, not the
  // finished one.
  EXPECT_EQ(circuva::end_all_child_processes(3.0), 3u);
  EXPECT_EQ(circuva::running_child_process_count(), 0u);
  // The watcher stopped by its event within the grace, the others were killed after it.
  ASSERT_TRUE(watcher->wait_for(10.0));
  EXPECT_EQ(watcher->exit_code(), std::optional<int>(0));
  EXPECT_EQ(watcher->take_stdout(), "stopped\n");
  ASSERT_TRUE(sleeper->wait_for(10.0));
  EXPECT_EQ(sleeper->exit_code(), std::optional<int>(1));
  ASSERT_TRUE(tree->wait_for(10.0));
  EXPECT_EQ(tree->exit_code(), std::optional<int>(1));
  EXPECT_TRUE(eventually_dead(grandchild));

  // After the sweep every new start is refused, through spawn and through run_process alike.
  EXPECT_FALSE(ChildProcess::spawn(child({"exit", "0"}), &error));
  EXPECT_NE(error.find("stopping"), std::string::npos) << error;
  circuva::ProcessRun run = circuva::run_process(child({"exit", "0"}), 10.0);
  EXPECT_FALSE(run.started);
  // A second sweep finds nothing left to end.
  EXPECT_EQ(circuva::end_all_child_processes(1.0), 0u);
}

}  // namespace
