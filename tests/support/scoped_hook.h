// A guard that rebinds a process-wide hook and restores it.
#pragma once

#include <utility>

namespace testing_support {

// Rebinds a process-wide hook for the lifetime of the guard, then puts the old binding back.
template <typename T>
class ScopedHook {
 public:
  template <typename V>
  ScopedHook(T& hook, V&& value) : hook_(hook), saved_(std::move(hook)) {
    hook_ = std::forward<V>(value);
  }
  ~ScopedHook() { hook_ = std::move(saved_); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  T& hook_;
  T saved_;
};

template <typename T, typename V>
ScopedHook(T&, V&&) -> ScopedHook<T>;

}  // namespace testing_support
