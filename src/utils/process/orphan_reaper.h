// The registry of our own children and the reaper of every other child, for process 1.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "utils/base/error.h"

namespace utils {

// The children this process started itself and collects itself (the command, the package
// queries). A reaper of orphans must never take their status: SpawnPlan registers each child
// while holding ChildrenLock, so the reaper, which decides under the same lock, cannot see a
// child of ours before it is known as ours. Owners call ForgetChild once they have collected
// it.
std::unique_lock<std::mutex> ChildrenLock();
// Called with ChildrenLock held.
void AddChild(pid_t pid);
void ForgetChild(pid_t pid);

// Collects, on a thread of its own, every child that is not one of ours: the orphans that a
// process 1 of a PID namespace inherits and that nobody else would ever collect. Once per
// process; the thread runs until the process ends.
Error StartOrphanReaper();

}  // namespace utils
