/*
 * Moves a stream to its real destination while keeping copies of it. Bytes arrive by Write, or are
 * filled into room from Lend and counted by CommitLent. PassOn may send them ahead from a pipe,
 * after which FdWriter skips that many in Write. So the calls must follow in that order, each
 * round finished before the next.
 */
#include "utils/io.h"

#include <algorithm>

#include "utils/fd.h"

namespace utils {

std::span<char> Writer::Lend(size_t) { return {}; }

Error Writer::CommitLent(size_t) { return Error(ErrorKind::kOther, "writer lends no room"); }

std::optional<size_t> Writer::PassOn(int, size_t) { return std::nullopt; }

Error FdWriter::Write(std::string_view data) {
  // After 100 bytes passed on, writes of 60 and 60 skip 60, then 40, and the last 20 go out.
  size_t skip = std::min(passed_, data.size());
  passed_ -= skip;
  data.remove_prefix(skip);
  return WriteAll(fd_, data);
}

std::optional<size_t> FdWriter::PassOn(int from, size_t max) {
  // With passed_ above 0 the same bytes may still wait in the pipe, and would be passed on twice.
  if (!pass_on_ || passed_ != 0) return std::nullopt;
  auto [n, err] = TeeSome(from, fd_, max);
  if (err) {
    pass_on_ = false;
    return std::nullopt;
  }
  passed_ = n;
  return n;
}

Error FanOutWriter::Write(std::string_view data) { return WriteFrom(0, data); }

void FanOutWriter::WriteCopy(size_t i, std::string_view data) {
  if (failed_[i]) return;
  try {
    if (writers_[i]->Write(data)) failed_[i] = true;
  } catch (...) {
    failed_[i] = true;  // memory ran out even for describing the failure
  }
}

Error FanOutWriter::WriteFrom(size_t first, std::string_view data) {
  if (writers_.empty()) return {};
  for (size_t i = first; i + 1 < writers_.size(); ++i) WriteCopy(i, data);
  return writers_.back()->Write(data);
}

std::span<char> FanOutWriter::Lend(size_t max) {
  lent_ = {};
  for (size_t i = 0; i < writers_.size(); ++i) {
    if (failed_[i]) continue;
    // Writers before this one have all failed, so CommitLent need only serve those after it.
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
  // The later writers read straight from the lender's memory, which must stay in place until
  // WriteFrom returns.
  std::string_view data(lent_.data(), n);
  lent_ = {};
  size_t i = lent_from_;
  if (i + 1 == writers_.size()) return writers_[i]->CommitLent(n);
  try {
    if (writers_[i]->CommitLent(n)) failed_[i] = true;
  } catch (...) {
    failed_[i] = true;
  }
  return WriteFrom(i + 1, data);
}

std::optional<size_t> FanOutWriter::PassOn(int from, size_t max) {
  if (writers_.empty()) return std::nullopt;
  // Copies get these bytes afterwards, through the usual path.
  return writers_.back()->PassOn(from, max);
}

bool FanOutWriter::copies_complete() const {
  for (bool f : failed_) {
    if (f) return false;
  }
  return true;
}

}  // namespace utils
