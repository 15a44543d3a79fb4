// What the POSIX and the Windows child-process layers share: deadlines and the process-wide
// registry of the children still listed.
#pragma once

#include <mutex>
#include <unordered_set>

#include "common/process.hpp"

namespace circuva::process_detail {

// Seconds on the steady clock.
double now_seconds();
// Milliseconds left until deadline (negative deadline: unlimited, returns -1).
int remaining_ms(double deadline);
// The deadline timeout_seconds from now; -1 (none) for a negative or infinite timeout.
double deadline_after(double timeout_seconds);

// Lock order: the registry's mutex before a child's state mutex, never the other way.
struct ChildRegistry {
  std::mutex mutex;
  std::unordered_set<ChildProcess*> children;
  bool closed = false;
};

ChildRegistry& registry();

}  // namespace circuva::process_detail
