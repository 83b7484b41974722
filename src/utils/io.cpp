#include "utils/io.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/fd.h"

namespace utils {

std::span<char> Writer::Lend(size_t) { return {}; }

Error Writer::CommitLent(size_t) { return Error(ErrorKind::kOther, "writer lends no room"); }

Error FdWriter::Write(std::string_view data) { return WriteAll(fd_, data); }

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
  try {
    if (writers_[i]->CommitLent(n)) failed_[i] = true;
  } catch (...) {
    failed_[i] = true;
  }
  return WriteFrom(i + 1, data);
}

bool FanOutWriter::copies_complete() const {
  for (bool f : failed_) {
    if (f) return false;
  }
  return true;
}

namespace {

constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kHugeChunk = 2 * 1024 * 1024;

// A kHugeChunk-sized mapping aligned to kHugeChunk, so the kernel can back it with one
// huge page. Over-map, then unmap the unaligned head and tail.
char* MapHugeChunk() {
  size_t span = 2 * kHugeChunk;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (base + kHugeChunk - 1) & ~(uintptr_t{kHugeChunk} - 1);
  if (aligned > base) ::munmap(p, aligned - base);
  uintptr_t end = base + span;
  if (end > aligned + kHugeChunk)
    ::munmap(reinterpret_cast<void*>(aligned + kHugeChunk), end - (aligned + kHugeChunk));
  ::madvise(reinterpret_cast<void*>(aligned), kHugeChunk, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

CaptureBuffer::~CaptureBuffer() {
  for (Chunk& c : chunks_) Free(c);
}

void CaptureBuffer::Free(Chunk& c) {
  if (c.data == nullptr) return;
  if (c.capacity >= kHugeChunk) {
    ::munmap(c.data, c.capacity);
  } else {
    std::free(c.data);
  }
  c.data = nullptr;
}

bool CaptureBuffer::Grow() {
  size_t cap = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kHugeChunk);
  char* data = cap >= kHugeChunk ? MapHugeChunk() : static_cast<char*>(std::malloc(cap));
  if (data == nullptr) return false;
  chunks_.push_back({data, cap, 0});
  return true;
}

std::span<char> CaptureBuffer::Lend(size_t max) {
  if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
    if (!Grow()) return {};
  }
  Chunk& c = chunks_.back();
  return {c.data + c.used, std::min(max, c.capacity - c.used)};
}

Error CaptureBuffer::CommitLent(size_t n) {
  if (chunks_.empty() || n > chunks_.back().capacity - chunks_.back().used) {
    return Writer::CommitLent(n);
  }
  chunks_.back().used += n;
  size_ += n;
  return {};
}

Error CaptureBuffer::Write(std::string_view data) {
  while (!data.empty()) {
    std::span<char> room = Lend(data.size());
    if (room.empty()) return Error(ErrorKind::kOther, "capture buffer: out of memory");
    std::memcpy(room.data(), data.data(), room.size());
    CommitLent(room.size());
    data.remove_prefix(room.size());
  }
  return {};
}

std::string CaptureBuffer::str() const {
  std::string out;
  out.reserve(size_);
  for (const Chunk& c : chunks_) out.append(c.data, c.used);
  return out;
}

void CaptureBuffer::MoveTo(std::string& out) {
  for (Chunk& c : chunks_) {
    out.append(c.data, c.used);
    Free(c);
  }
  chunks_.clear();
  size_ = 0;
}

}  // namespace utils
