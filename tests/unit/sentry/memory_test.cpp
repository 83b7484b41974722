// How much memory a large report takes on its way into the request body. The whole binary
// counts its heap through replaced global allocation functions.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "sentry/event.h"
#include "sentry/hub.h"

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

// Notes how much heap is in use when the body is handed over, and keeps only its size.
class MeasuringTransport : public Transport {
 public:
  void Send(const std::string&, const std::string&, std::string body) override {
    heap_at_send = heap_now;
    peak_at_send = heap_peak;
    body_size = body.size();
    body_capacity = body.capacity();
    valid = nlohmann::json::accept(body);  // after the measurements: parsing takes memory
  }
  size_t heap_at_send = 0, peak_at_send = 0, body_size = 0, body_capacity = 0;
  bool valid = false;
};

// Command output: lines of text, each ending in a line feed that the encoding escapes.
std::string Output(size_t size) {
  std::string line = "2024-03-05 14:07:09 worker[1234]: processed batch 0042 of 9000, status ok\n";
  std::string out;
  out.reserve(size);
  while (out.size() + line.size() <= size) out += line;
  return out;
}

TEST(EventMemoryTest, TheBodyIsTheOnlyCopyOfALargeMessage) {
  auto transport = std::make_shared<MeasuringTransport>();
  auto client = NewClient({"http://k@h/1", transport}, nullptr);
  ASSERT_TRUE(client);
  Hub hub(client, std::make_shared<Scope>());

  std::string message = Output(64 * kMiB);
  size_t message_size = message.capacity();
  size_t before = heap_now;
  heap_peak = before;
  hub.CaptureMessage(std::move(message));

  ASSERT_TRUE(transport->valid);
  size_t body = transport->body_capacity;
  EXPECT_LT(body, message_size + message_size / 50 + kMiB);  // a line feed per line escaped
  // While the body is built the message and the body are alive, and nothing else of size.
  size_t peak = transport->peak_at_send;
  EXPECT_LE(peak - before, body + 4 * kMiB)
      << "peak " << peak / kMiB << " MiB over a " << message_size / kMiB << " MiB message";
  // By the time it is sent the message is gone.
  EXPECT_LE(transport->heap_at_send, before - message_size + body + 4 * kMiB);
}

}  // namespace
}  // namespace sentry
