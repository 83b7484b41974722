// Writes and links into one of our own descriptors, taking turns with a writer that shares
// its destination.
#include "utils/passthrough/fd_writer.h"

#include <sys/stat.h>

#include "utils/base/fd.h"
#include "utils/passthrough/pipe_buffers.h"

namespace utils {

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
