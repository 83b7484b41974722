// The whole-text encoding of an event and its message: the reference that the streamed body
// reports are sent as (sentry::EventBody) is checked against, in tests and fuzz targets.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "sentry/event.h"
#include "sentry/json_string.h"
#include "sentry/message.h"
#include "support/json_literal.h"

namespace testing_support {

// An event with its message as one text, as tests build one; the program hands the message
// over apart, in pieces (sentry::Message).
struct TestEvent : sentry::Event {
  std::string message;
};

// The event as one JSON object, held whole; every byte of any text that is not part of valid
// UTF-8 becomes U+FFFD.
inline std::string EventJson(const sentry::Event& event, std::string_view message) {
  std::string head = sentry::EventHead(event);
  std::string body;
  body.resize(head.size() + sentry::kMessageKey.size() + testing_support::JsonStringSize(message) +
              1);
  char* out = body.data();
  std::memcpy(out, head.data(), head.size());
  out += head.size();
  std::memcpy(out, sentry::kMessageKey.data(), sentry::kMessageKey.size());
  out += sentry::kMessageKey.size();
  out = testing_support::WriteJsonString(message, out);
  *out = '}';
  return body;
}

inline std::string EventJson(const TestEvent& event) { return EventJson(event, event.message); }

// The whole text of a message's pieces not yet released.
inline std::string MessageText(const sentry::Message& message) {
  std::string text;
  for (size_t i = 0; i < message.pieces(); ++i) text += message.piece(i);
  return text;
}

}  // namespace testing_support
