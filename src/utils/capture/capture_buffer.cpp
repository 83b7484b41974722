// The copy's chunks: taken as the bound allows, lent to the copying task, read by the report.
#include "utils/capture/capture_buffer.h"

#include <algorithm>
#include <cstring>

#include "utils/capture/copy_limit.h"
#include "utils/capture/page_kind.h"

namespace utils {

namespace {

constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kHugeChunk = kLargeChunk;

}  // namespace

CaptureBuffer::~CaptureBuffer() {
  for (Chunk& c : chunks_) Free(c);
}

void CaptureBuffer::Free(Chunk& c) {
  if (c.data == nullptr) return;
  CountFreed(c.used);
  c.used = 0;
  UnmapChunk(c.data, c.capacity);
  c.data = nullptr;
}

bool CaptureBuffer::MayTakeLargeChunk() {
  if (cut_) return false;
  GrowVerdict verdict = CopyMayGrow();
  if (verdict.grow) return true;
  // From the end, large chunks only: the small ones come to under 2 MiB in all. A chunk's
  // pages were all written when it was made (but for the benchmarks' lazy kind), so all of
  // it was charged and is given back.
  uint64_t given = 0;
  while (given < verdict.give_back && !chunks_.empty() && chunks_.back().data != nullptr &&
         chunks_.back().capacity >= kHugeChunk) {
    given += chunks_.back().capacity;
    size_ -= chunks_.back().used;
    Free(chunks_.back());
    chunks_.pop_back();
    // What is written from now on would no longer follow what is kept.
    cut_ = true;
  }
  return false;
}

bool CaptureBuffer::Grow() {
  size_t cap = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kHugeChunk);
  // The small chunks come to under 2 MiB in all, well within the room kept for the report.
  if (cap >= kHugeChunk && !MayTakeLargeChunk()) return false;
  char* data = cap >= kHugeChunk ? MapLargeChunk() : MapSmallChunk(cap);
  if (data == nullptr) return false;
  chunks_.push_back({data, cap, 0});
  return true;
}

std::span<char> CaptureBuffer::Lend(size_t max) {
  if (chunks_.empty() || chunks_.back().data == nullptr ||
      chunks_.back().used == chunks_.back().capacity) {
    if (!Grow()) return {};
  }
  Chunk& c = chunks_.back();
  return {c.data + c.used, std::min(max, c.capacity - c.used)};
}

Error CaptureBuffer::CommitLent(size_t n) {
  if (chunks_.empty() || chunks_.back().data == nullptr ||
      n > chunks_.back().capacity - chunks_.back().used) {
    return Writer::CommitLent(n);
  }
  chunks_.back().used += n;
  size_ += n;
  CountKept(n);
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

std::string_view CaptureBuffer::chunk(size_t i) const {
  const Chunk& c = chunks_[i];
  return c.data == nullptr ? std::string_view() : std::string_view(c.data, c.used);
}

void CaptureBuffer::ReleaseChunk(size_t i) {
  Chunk& c = chunks_[i];
  if (c.data == nullptr) return;
  size_ -= c.used;
  Free(c);
}

}  // namespace utils
