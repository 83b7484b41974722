// The pass-through to a descriptor and the fan-out to copies and the real stream.
#include "utils/base/io.h"

#include <algorithm>

#include "utils/base/fd.h"

namespace utils {

std::span<char> Writer::Lend(size_t) { return {}; }

Error Writer::CommitLent(size_t) { return Error(ErrorKind::kOther, "writer lends no room"); }

Error FdWriter::Write(std::string_view data) { return WriteAll(fd_, data); }

// Small pieces are written: each piece handed on by reference takes a slot of its own in the
// pipe (16 by default) however few bytes it holds, and copying a few KiB costs less than
// pinning their pages.
constexpr size_t kByReferenceMin = 16 * 1024;

Error FdWriter::WriteKept(std::string_view data) {
  if (by_reference_ && data.size() >= kByReferenceMin) {
    auto [n, err] = HandToPipe(fd_, data);
    if (!err) return {};
    by_reference_ = false;
    data.remove_prefix(n);
  }
  return WriteAll(fd_, data);
}

Error FanOutWriter::Write(std::string_view data) { return WriteFrom(0, data, false); }

void FanOutWriter::WriteCopy(size_t i, std::string_view data) {
  if (failed_[i]) return;
  try {
    if (writers_[i]->Write(data)) failed_[i] = true;
  } catch (...) {
    failed_[i] = true;  // memory ran out even for describing the failure
  }
}

Error FanOutWriter::WriteFrom(size_t first, std::string_view data, bool kept) {
  if (writers_.empty()) return {};
  for (size_t i = first; i + 1 < writers_.size(); ++i) WriteCopy(i, data);
  return kept ? writers_.back()->WriteKept(data) : writers_.back()->Write(data);
}

std::span<char> FanOutWriter::Lend(size_t max) {
  lent_ = {};
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (failed_[i]) continue;
    lent_from_ = i;
    if (i + 1 == writers_.size()) {
      lent_ = writers_[i]->Lend(max);
      break;
    }
    try {
      lent_ = writers_[i]->Lend(max);
      break;
    } catch (...) {
      failed_[i] = true;  // a copy that cannot even find room is left out
    }
  }
  return lent_;
}

Error FanOutWriter::CommitLent(size_t n) {
  if (lent_.empty() || n > lent_.size()) return Writer::CommitLent(n);
  std::string_view data(lent_.data(), n);
  lent_ = {};
  size_t i = lent_from_;
  if (i + 1 == writers_.size()) return writers_[i]->CommitLent(n);
  // Kept by the copy that lent the room, the bytes stay where they are for good and the
  // real stream may take them by reference. A copy that fails to keep them may lend the same
  // room again, so then they are only written.
  bool kept = false;
  try {
    kept = !writers_[i]->CommitLent(n);
  } catch (...) {
  }
  if (!kept) failed_[i] = true;
  return WriteFrom(i + 1, data, kept);
}

}  // namespace utils
