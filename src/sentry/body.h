// The interface of a request body that is produced while it is sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sentry {

// A request body produced as it is sent.
class Body {
 public:
  virtual ~Body() = default;
  // The exact number of bytes Read gives in all. May take a pass over the content.
  virtual uint64_t Size() = 0;
  // Copies the next bytes into out, at most n; returns how many, 0 only at the end. Never
  // throws.
  virtual size_t Read(char* out, size_t n) = 0;
};

}  // namespace sentry
