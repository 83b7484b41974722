// Starts and joins threads through pthreads, with an explicit stack size.
#include "utils/base/thread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace utils {

namespace {

// Runs a function on a pthread with a chosen stack size. The constructor passes a heap-held
// function to Trampoline, which frees it after the call. started_ says whether id_ still has to be
// joined or detached; join, detach and moving away clear it, so that happens once.
void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> fn, size_t stack_size) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0) rc = ::pthread_create(&id_, &attr, Trampoline, owned.get());
    ::pthread_attr_destroy(&attr);
  }
  // On failure owned still holds the function and frees it as the exception leaves.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns it now
  started_ = true;
}

Thread::Thread(Thread&& o) noexcept : id_(o.id_), started_(std::exchange(o.started_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Waits for the thread held so far, since overwriting id_ would lose the only handle to it.
    join();
    id_ = o.id_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::detach() {
  if (!started_) return;
  started_ = false;
  ::pthread_detach(id_);
}

void Thread::join() {
  if (!started_) return;
  started_ = false;
  ::pthread_join(id_, nullptr);
}

}  // namespace utils
