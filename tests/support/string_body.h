// A request body held whole, for tests of the transports.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sentry/body.h"

namespace testing_support {

// A request body held whole, for tests of the transports; it refers to text, which must
// outlive it. Reports themselves are sent as a sentry::EventBody.
class StringBody final : public sentry::Body {
 public:
  explicit StringBody(const std::string& text) : text_(text) {}
  uint64_t Size() override { return text_.size(); }
  size_t Read(char* out, size_t n) override {
    size_t take = std::min(n, text_.size() - off_);
    std::memcpy(out, text_.data() + off_, take);
    off_ += take;
    return take;
  }

 private:
  const std::string& text_;
  size_t off_ = 0;
};

}  // namespace testing_support
