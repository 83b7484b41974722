// The plain relay of a pipe into a writer.
#include "utils/base/io.h"

#include <cerrno>

#include "utils/base/fd.h"

namespace utils {

Error Writer::Drain(int from, std::span<char> scratch) {
  for (;;) {
    auto [n, err] = ReadSome(from, scratch.data(), scratch.size());
    if (err) return err;
    if (n == 0) return {};
    if (Error werr = Write({scratch.data(), n})) return werr;
  }
}

Result<size_t> Writer::TeeFrom(int, size_t) {
  return {0, Error(ErrorKind::kOther, "tee: the writer is no pipe", EINVAL)};
}

}  // namespace utils
