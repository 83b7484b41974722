// The copying task of one of the command's output pipes.
#pragma once

#include <atomic>
#include <memory>

#include "utils/base/error.h"
#include "utils/base/fd.h"
#include "utils/base/io.h"
#include "utils/base/thread.h"

namespace utils {

// Drains one pipe into a writer on a thread of its own. The task closes its read end when it
// stops, so a child still writing to a stream whose writer failed meets a pipe without a
// reader. Copiers that share one order counter number their failures, so the caller can tell
// which came first.
class Copier {
 public:
  // The scratch buffer is taken now, on the heap: not from a thread stack the parent may
  // have made small, nor later, when memory may have run out.
  Copier(UniqueFd fd, Writer& w, std::atomic<int>& order);

  // Starts the copying task. Done before the spawn: once the command runs, nothing that can
  // fail for lack of resources may stand between it and its output.
  Error Start();
  void Join();
  // Why the task stopped before the end of input; empty when it did not.
  const Error& error() const { return error_; }
  // Where this failure came among the failures of the copiers sharing the counter.
  int seq() const { return seq_; }

 private:
  void Run();

  UniqueFd fd_;
  Writer& w_;
  std::atomic<int>& order_;
  std::unique_ptr<char[]> scratch_;
  Thread thread_;
  Error error_;
  int seq_ = 0;
};

}  // namespace utils
