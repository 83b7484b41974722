// A thread with a stack of a fixed size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace utils {

// A joinable thread with a stack of a fixed size. std::thread takes its stack size from the
// soft RLIMIT_STACK the parent chose, which may be as small as 16 KiB; the work of ours does
// not depend on it. Like std::thread, the new thread starts with the creating thread's
// signal mask, and a failure to start throws std::system_error.
class Thread {
 public:
  // Ample for the supervisor's helper threads, which keep their buffers on the heap, also
  // under the sanitizers; only the pages a thread touches cost memory.
  static constexpr size_t kStackSize = 512 * 1024;

  Thread() = default;
  explicit Thread(std::function<void()> fn, size_t stack_size = kStackSize);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread not joined yet.
  ~Thread();

  bool joinable() const { return started_; }
  void join();
  // Lets the thread run on its own until the process ends.
  void detach();

 private:
  pthread_t id_{};
  bool started_ = false;
};

}  // namespace utils
