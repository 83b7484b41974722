// The copy's fixed memory: a head that fills once, then a ring that keeps the latest bytes.
#include "utils/capture/capture_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace utils {

// Keeps a stream's first bytes in a head and its latest in a ring right behind it, both in one
// mapping made at the first write. Write and ReadFrom ask Room where the next bytes go, fill those
// places and pass the count to Commit, which moves the positions. Settle must run before tail is
// read. A room of 100 splits into 25 and 75; neither part is ever 0, which Commit's modulo relies
// on.
CaptureBuffer::CaptureBuffer(size_t room)
    : head_cap_(std::max<size_t>(room / 4, 1)),
      ring_cap_(std::max<size_t>(room - std::min(room, room / 4), 1)) {}

CaptureBuffer::~CaptureBuffer() {
  if (mem_ != nullptr) ::munmap(mem_, head_cap_ + ring_cap_);
}

bool CaptureBuffer::Map() {
  if (mem_ != nullptr) return true;
  // A failure is final: if a later try succeeded, bytes from mid-stream would be kept as the
  // beginning.
  if (failed_) return false;
  // Reserved, not committed: only the pages bytes reach are ever charged.
  void* p = ::mmap(nullptr, head_cap_ + ring_cap_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    failed_ = true;
    return false;
  }
  mem_ = static_cast<char*>(p);
  // A huge page would charge 2 MiB for the first byte of a short output.
  ::madvise(mem_, head_cap_ + ring_cap_, MADV_NOHUGEPAGE);
  return true;
}

int CaptureBuffer::Room(size_t n, iovec (&iov)[3]) {
  int k = 0;
  if (total_ < head_cap_) {
    size_t take = std::min<size_t>(n, head_cap_ - total_);
    iov[k++] = {mem_ + total_, take};
    n -= take;
  }
  char* ring = mem_ + head_cap_;
  // At most the ring once over: more would be written over before it could be kept.
  n = std::min(n, ring_cap_);
  if (n > 0) {
    // With a ring of 75 standing at 70, 10 bytes split into 5 at its end and 5 at its start.
    size_t first = std::min(n, ring_cap_ - ring_pos_);
    iov[k++] = {ring + ring_pos_, first};
    if (n > first) iov[k++] = {ring, n - first};
  }
  return k;
}

void CaptureBuffer::Commit(size_t n) {
  if (total_ < head_cap_) {
    size_t take = std::min<size_t>(n, head_cap_ - total_);
    total_ += take;
    n -= take;
  }
  total_ += n;
  ring_pos_ = (ring_pos_ + n) % ring_cap_;
  ring_len_ = std::min(ring_len_ + n, ring_cap_);
}

Error CaptureBuffer::Write(std::string_view data) {
  if (!Map()) return Error(ErrorKind::kOther, "capture buffer: out of memory");
  while (!data.empty()) {
    iovec iov[3];
    int k = Room(data.size(), iov);
    size_t done = 0;
    for (int i = 0; i < k; ++i) {
      std::memcpy(iov[i].iov_base, data.data() + done, iov[i].iov_len);
      done += iov[i].iov_len;
    }
    Commit(done);
    data.remove_prefix(done);
  }
  return {};
}

Error CaptureBuffer::ReadFrom(int fd, size_t n) {
  if (!Map()) return Error(ErrorKind::kOther, "capture buffer: out of memory");
  while (n > 0) {
    iovec iov[3];
    int k = Room(n, iov);
    ssize_t r = ::readv(fd, iov, k);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno("read", errno);
    if (r == 0) return Error(ErrorKind::kOther, "read: the bytes to copy are not there");
    // readv may return less than asked, but fills the iovecs in order, so the count alone tells
    // Commit what arrived.
    Commit(static_cast<size_t>(r));
    n -= static_cast<size_t>(r);
  }
  return {};
}

void CaptureBuffer::Settle() {
  // A ring not yet full already starts with its oldest byte; in a full one that byte is at
  // ring_pos_, and the rotation brings it to the front.
  if (mem_ == nullptr || ring_len_ < ring_cap_ || ring_pos_ == 0) return;
  char* ring = mem_ + head_cap_;
  std::rotate(ring, ring + ring_pos_, ring + ring_cap_);
  ring_pos_ = 0;
}

std::string_view CaptureBuffer::head() const {
  if (mem_ == nullptr) return {};
  return {mem_, static_cast<size_t>(std::min<uint64_t>(total_, head_cap_))};
}

std::string_view CaptureBuffer::tail() const {
  if (mem_ == nullptr) return {};
  return {mem_ + head_cap_, ring_len_};
}

std::string_view CaptureBuffer::whole() const {
  // With nothing left out, no ring byte was written over, so the ring's bytes directly continue
  // the head's.
  if (left_out() != 0) return {};
  return {mem_, static_cast<size_t>(total_)};
}

}  // namespace utils
