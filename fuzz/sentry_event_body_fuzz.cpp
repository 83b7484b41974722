// Feeds arbitrary bytes to the streamed event body as a message cut into pieces at places
// taken from the input, reads it in reads of sizes taken from the input, and checks it
// against the whole-body encoding of the same message, byte for byte and in length.
//
// Input: a first byte that sets the read size (1 to 256), then the message; every 0xfe byte
// followed by another byte ends a piece there (the pair itself is dropped), so pieces can be
// empty and can cut any sequence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sentry/event.h"
#include "sentry/event_body.h"
#include "support/event_json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0];
  std::vector<std::string> pieces(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0xfe && i + 1 < size) {
      pieces.emplace_back();
      ++i;
      continue;
    }
    pieces.back().push_back(static_cast<char>(data[i]));
  }

  testing_support::TestEvent event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.timestamp = "t";
  sentry::Message message;
  int released = 0;
  for (const auto& piece : pieces) {
    event.message += piece;
    message.AppendLent(piece, [&released] { ++released; });
  }
  std::string want = testing_support::EventJson(event);
  Check(!want.empty());

  sentry::EventBody body(event, std::move(message));
  Check(body.Size() == want.size());
  std::string got;
  std::string buf(step, '\0');
  while (size_t n = body.Read(buf.data(), step)) got.append(buf.data(), n);
  Check(got == want);
  Check(released == static_cast<int>(pieces.size()));
  return 0;
}
