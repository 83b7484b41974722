// A message maker for a message that is what it is, whatever room the event leaves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "sentry/hub.h"
#include "sentry/message.h"

namespace testing_support {

inline sentry::MessageMaker Fixed(sentry::Message message) {
  auto held = std::make_shared<sentry::Message>(std::move(message));
  return [held](uint64_t) { return std::move(*held); };
}

inline sentry::MessageMaker Fixed(std::string text) {
  return Fixed(sentry::Message(std::move(text)));
}

}  // namespace testing_support
