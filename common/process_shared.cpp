// The parts of the child-process layer that are the same on every system: the line observers,
// the watched wait, a run to completion and the end of every listed child.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/detail/process_shared.hpp"

namespace circuva {

namespace process_detail {

// Seconds on the steady clock, so deadlines are unaffected by changes to the wall clock; only
// differences between two values mean anything.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds left until deadline (negative deadline: unlimited, returns -1).
int remaining_ms(double deadline) {
  if (deadline < 0) return -1;
  double left = deadline - now_seconds();
  if (left <= 0) return 0;
  // Rounded up so a wait never ends before the deadline, and capped at one hour to keep the int
  // from overflowing: 0.0012 s left gives 2 ms.
  return static_cast<int>(std::min(std::ceil(left * 1000.0), 3.6e6));
}

double deadline_after(double timeout_seconds) {
  // A negative, infinite or NaN timeout means no deadline, and -1 is what remaining_ms reads as
  // unlimited.
  if (timeout_seconds < 0 || !std::isfinite(timeout_seconds)) return -1;
  return now_seconds() + timeout_seconds;
}

ChildRegistry& registry() {
  static ChildRegistry* r = new ChildRegistry();  // never destroyed: children may outlive statics
  return *r;
}

}  // namespace process_detail

using process_detail::ChildRegistry;
using process_detail::deadline_after;
using process_detail::registry;
using process_detail::remaining_ms;

// Holds an unfinished last line in pending until later data ends it. Fed "a\r\nb", the observer
// gets "a" and pending keeps "b". Without an observer, nothing is buffered.
void ChildProcess::LineFeed::feed(const char* data, size_t size) {
  if (!observer) return;
  pending.append(data, size);
  size_t start = 0;
  for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    size_t length = end - start;
    if (length > 0 && pending[start + length - 1] == '\r') --length;
    observer(std::string_view(pending).substr(start, length));
  }
  // A single erase after the loop keeps the offsets valid while lines are scanned.
  pending.erase(0, start);
}

// The swap hands over the collected output and empties the buffer, so a later call returns only
// what arrived since.
std::string ChildProcess::take_stdout() {
  std::string s;
  s.swap(out_);
  return s;
}

std::string ChildProcess::take_stderr() {
  std::string s;
  s.swap(err_);
  return s;
}

// Without an abandon flag or progress, this is one plain wait. Otherwise it waits in slices so
// that abandonment and stop requests are checked between them. A stop request is passed on only
// once, through terminate().
WaitEnd wait_watching(ChildProcess& child, double timeout_seconds, const SolveControl& control) {
  if (!control.abandoned && !control.progress) {
    return child.wait_for(timeout_seconds) ? WaitEnd::ENDED : WaitEnd::TIMED_OUT;
  }
  const double deadline = deadline_after(timeout_seconds);
  bool stop_sent = false;
  for (;;) {
    const int ms = remaining_ms(deadline);
    const double slice = ms < 0 ? ABANDONED_POLL_SECONDS : std::min(ms / 1000.0, ABANDONED_POLL_SECONDS);
    if (child.wait_for(slice)) {
      if (stop_sent) control.progress->stopped_early();
      return WaitEnd::ENDED;
    }
    // Checked before abandonment, so a run past its deadline reports TIMED_OUT even if it was
    // abandoned meanwhile.
    if (remaining_ms(deadline) == 0) return WaitEnd::TIMED_OUT;
    if (control.is_abandoned()) return WaitEnd::ABANDONED;
    if (!stop_sent && control.stop_requested()) {
      child.terminate();
      stop_sent = true;
    }
  }
}

// A run that could not get its turn reports abandoned with started still false, and a failed spawn
// reports only start_error.
ProcessRun run_process(const ProcessOptions& options, std::optional<double> timeout_seconds, double grace_seconds,
                       const SolveControl& control) {
  ProcessRun run;
  std::optional<SolverSlots::Slot> slot;
  if (!control.await_turn(slot)) {
    run.abandoned = true;
    run.start_error = "the request was abandoned before the process started";
    return run;
  }
  std::string error;
  auto child = ChildProcess::spawn(options, &error);
  if (!child) {
    run.start_error = error;
    return run;
  }
  run.started = true;
  const WaitEnd end = wait_watching(*child, timeout_seconds ? *timeout_seconds : -1.0, control);
  if (end != WaitEnd::ENDED) {
    run.timed_out = end == WaitEnd::TIMED_OUT;
    run.abandoned = end == WaitEnd::ABANDONED;
    child->terminate();
    if (!child->wait_for(grace_seconds)) {
      child->kill();
      run.killed = true;
      // Waits without limit after the kill, so exit code and output are read only once the child
      // has ended.
      child->wait_for(-1.0);
    }
  }
  run.exit_code = child->exit_code();
  run.term_signal = child->term_signal();
  run.out = child->take_stdout();
  run.err = child->take_stderr();
  run.elapsed_seconds = child->elapsed_seconds();
  return run;
}

// Returns how many children were running at the first sweep, not how many had to be killed.
size_t end_all_child_processes(double grace_seconds) {
  ChildRegistry& reg = registry();
  size_t running = 0;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Once closed is set, spawn refuses new children, so none can start after the sweep.
    reg.closed = true;
    for (ChildProcess* child : reg.children) {
      if (child->exited()) continue;
      ++running;
      child->terminate();
    }
  }
  const double deadline = deadline_after(std::max(0.0, grace_seconds));
  // Polls every 20 ms without holding the lock, since running_child_process_count takes it itself.
  while (running_child_process_count() > 0 && remaining_ms(deadline) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (ChildProcess* child : reg.children) {
      if (!child->exited()) child->kill();
    }
  }
  // A kill cannot be refused; this only waits for the system to finish the job.
  const double kill_deadline = deadline_after(2.0);
  while (running_child_process_count() > 0 && remaining_ms(kill_deadline) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return running;
}

// Counts the listed children that have not yet ended, asking each one on every call.
size_t running_child_process_count() {
  ChildRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  size_t count = 0;
  for (ChildProcess* child : reg.children) count += child->exited() ? 0 : 1;
  return count;
}

}  // namespace circuva
