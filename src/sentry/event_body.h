// The body a report is sent as: the event encoded while it is read, its message taken from
// pieces that are released as soon as they have been encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sentry/body.h"
#include "sentry/event.h"
#include "sentry/json_string.h"
#include "sentry/message.h"

namespace sentry {

// The request body for an event whose message is given as pieces, produced as it is read:
// byte for byte the JSON object of the event with the pieces' concatenation as its message
// (tests check it against a whole-text encoder). Neither the message nor the body ever
// exists whole; each piece is released as soon as it has been encoded.
class EventBody final : public Body {
 public:
  // Encodes everything but the message at once; throws std::bad_alloc when memory runs out.
  EventBody(const Event& event, Message message);
  EventBody(const EventBody&) = delete;
  EventBody& operator=(const EventBody&) = delete;

  // The exact number of bytes Read gives in all. The first call makes a pass over the
  // message's pieces, which Read then releases: call it before the first Read.
  uint64_t Size() override;
  // Copies the next bytes of the body into out, at most n; returns how many, 0 only at the
  // end (or when n is 0). Never throws.
  size_t Read(char* out, size_t n) override;

 private:
  enum class Stage { kHead, kMessage, kTail, kDone };
  std::string head_;  // the event's other fields, up to the message's opening quote
  Message message_;
  JsonEscaper escaper_;
  Stage stage_ = Stage::kHead;
  size_t head_off_ = 0;
  size_t piece_ = 0;      // the piece being encoded
  size_t piece_off_ = 0;  // how much of it the escaper has taken
  size_t tail_off_ = 0;
  std::optional<uint64_t> size_;
};

}  // namespace sentry
