// How much memory a large report takes on its way out. The whole binary
// counts its heap through replaced global allocation functions.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "sentry/event.h"
#include "sentry/event_body.h"
#include "sentry/hub.h"
#include "support/fixed_message.h"

namespace {

std::atomic<size_t> heap_now{0};
std::atomic<size_t> heap_peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  size_t now = heap_now += malloc_usable_size(p);
  size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  heap_now -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace sentry {
namespace {

constexpr size_t kMiB = 1 << 20;

// Reads the body as libcurl does, 64 KiB at a time, noting the heap as it goes; keeps
// nothing of the body but its length.
class MeasuringTransport : public Transport {
 public:
  void Send(const Request& request) override {
    Body& body = *request.body;
    size = body.Size();
    heap_at_send = heap_now;
    std::vector<char> buf(64 * 1024);
    while (size_t n = body.Read(buf.data(), buf.size())) {
      read += n;
      if (read <= size / 2) heap_at_half = heap_now;
    }
    peak_while_sending = heap_peak;
  }
  uint64_t size = 0, read = 0;
  size_t heap_at_send = 0, heap_at_half = 0, peak_while_sending = 0;
};

// Command output: lines of text, each ending in a line feed that the encoding escapes.
std::string Output(size_t size) {
  std::string line = "2024-03-05 14:07:09 worker[1234]: processed batch 0042 of 9000, status ok\n";
  std::string out;
  out.reserve(size);
  while (out.size() + line.size() <= size) out += line;
  return out;
}

// A large message in 2 MiB pieces, as the supervisor's capture holds a command's output:
// the body never holds the message again, and each piece goes as soon as it is encoded.
TEST(EventMemoryTest, ALargeMessageIsNeverHeldTwice) {
  auto transport = std::make_shared<MeasuringTransport>();
  auto client = NewClient({"http://k@h/1", transport}, nullptr);
  ASSERT_TRUE(client);
  Hub hub(client, std::make_shared<Scope>());

  size_t before = heap_now;
  Message message;
  size_t message_size = 0;
  for (int i = 0; i < 32; ++i) {
    std::string piece = Output(2 * kMiB);
    message_size += piece.capacity();
    message.Append(std::move(piece));
  }
  size_t with_message = heap_now;
  heap_peak = with_message;
  hub.CaptureMessage(testing_support::Fixed(std::move(message)));

  EXPECT_EQ(transport->read, transport->size);
  EXPECT_GT(transport->size, message_size);  // a line feed per line escaped
  // Nothing of size beside the message itself, at any time.
  EXPECT_LE(transport->peak_while_sending, with_message + 2 * kMiB)
      << "peak " << (transport->peak_while_sending - before) / kMiB << " MiB over a "
      << message_size / kMiB << " MiB message";
  // Half-way through, about half of the message has been freed.
  EXPECT_LE(transport->heap_at_half, with_message - message_size / 2 + 4 * kMiB);
  EXPECT_LE(heap_now, before + kMiB);
}

TEST(EventMemoryTest, LentPiecesAreReleasedAsSoonAsTheyAreEncoded) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(Output(kMiB));
  std::vector<bool> released(chunks.size(), false);
  Message message;
  message.Append("head: ");
  for (size_t i = 0; i < chunks.size(); ++i) {
    message.AppendLent(chunks[i], [&released, i] { released[i] = true; });
  }
  Event event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.timestamp = "t";
  EventBody body(event, std::move(message));
  uint64_t size = body.Size();
  EXPECT_EQ(std::count(released.begin(), released.end(), true), 0) << "the size pass released";
  std::vector<char> buf(64 * 1024);
  uint64_t read = 0;
  while (size_t n = body.Read(buf.data(), buf.size())) {
    read += n;
    // Each chunk of output is 1 MiB plus its escaped line feeds: chunk i is released by
    // the time some 1.03 MiB * (i + 1) + one read have gone out, and not much earlier.
    for (size_t i = 0; i < chunks.size(); ++i) {
      double end = 1.03 * static_cast<double>(kMiB) * static_cast<double>(i + 1) + 64 * 1024;
      if (static_cast<double>(read) >= end) {
        EXPECT_TRUE(released[i]) << "chunk " << i << " still held after " << read << " bytes";
      }
      if (static_cast<double>(read) < static_cast<double>(kMiB) * static_cast<double>(i + 1)) {
        EXPECT_FALSE(released[i]) << "chunk " << i << " released early";
      }
    }
  }
  EXPECT_EQ(read, size);
  EXPECT_EQ(std::count(released.begin(), released.end(), true), 8);
}

TEST(EventMemoryTest, ADroppedBodyReleasesWhatItHasNotSent) {
  std::string chunk = Output(kMiB);
  int releases = 0;
  {
    Message message;
    for (int i = 0; i < 3; ++i) message.AppendLent(chunk, [&releases] { ++releases; });
    Event event;
    EventBody body(event, std::move(message));
    char buf[1000];
    body.Read(buf, sizeof buf);
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 3);
}

}  // namespace
}  // namespace sentry
