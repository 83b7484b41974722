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

Error FanOutWriter::WriteFrom(size_t first, std::string_view data) {
  for (size_t i = first; i < writers_.size(); ++i) {
    if (Error err = writers_[i]->Write(data)) return err;
  }
  return {};
}

std::span<char> FanOutWriter::Lend(size_t max) {
  lent_ = writers_.empty() ? std::span<char>() : writers_.front()->Lend(max);
  return lent_;
}

Error FanOutWriter::CommitLent(size_t n) {
  if (lent_.empty() || n > lent_.size()) return Writer::CommitLent(n);
  std::string_view data(lent_.data(), n);
  lent_ = {};
  if (Error err = writers_.front()->CommitLent(n)) return err;
  return WriteFrom(1, data);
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
