// A writer into a string, for tests of what a command or report writes.
#pragma once

#include <string>
#include <string_view>

#include "utils/base/io.h"

namespace testing_support {

// A stream held in memory, for tests that run a command or a report with writers of their
// own; it can be made to fail like a full device once it holds a given number of bytes.
class StringWriter final : public utils::Writer {
 public:
  utils::Error Write(std::string_view data) override {
    if (fail_after_ >= 0 && static_cast<long>(got.size() + data.size()) > fail_after_) {
      return utils::Error(utils::ErrorKind::kOther, "writer full");
    }
    got.append(data);
    return {};
  }
  // Refuses every write that would take it beyond bytes in all (0: every write).
  void FailAfter(long bytes) { fail_after_ = bytes; }
  std::string got;

 private:
  long fail_after_ = -1;
};

}  // namespace testing_support
