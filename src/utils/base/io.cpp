// The plain relay of a pipe into a writer, and the writer of one of our own descriptors.
#include "utils/base/io.h"

#include <sys/stat.h>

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

std::unique_lock<std::mutex> FdWriter::Turn() {
  return shared_ ? std::unique_lock(*shared_) : std::unique_lock<std::mutex>();
}

Error FdWriter::Write(std::string_view data) {
  auto turn = Turn();
  return WriteAll(fd_, data);
}

Result<size_t> FdWriter::TeeFrom(int from, size_t max) {
  auto turn = Turn();
  return TeePipe(from, fd_, max);
}

void FdWriter::ShareWhenSame(FdWriter& a, FdWriter& b) {
  struct stat sa, sb;
  if (::fstat(a.fd_, &sa) != 0 || ::fstat(b.fd_, &sb) != 0) return;
  if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return;
  auto shared = std::make_shared<std::mutex>();
  a.shared_ = shared;
  b.shared_ = shared;
}

}  // namespace utils
