// The streamed request body: head, message pieces, tail, encoded as they are read.
#include "sentry/event_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sentry {

EventBody::EventBody(const Event& event, Message message)
    : head_(EventHead(event)), message_(std::move(message)) {
  head_ += kMessageKey;
  head_ += '"';
}

uint64_t EventBody::Size() {
  if (!size_) {
    JsonEscaper counter;
    uint64_t total = head_.size() + 2;  // and the closing quote and brace
    for (size_t i = 0; i < message_.pieces(); ++i) total += counter.Count(message_.piece(i));
    total += counter.CountFinish();
    size_ = total;
  }
  return *size_;
}

size_t EventBody::Read(char* out, size_t n) {
  static constexpr std::string_view kTail = "\"}";
  size_t w = 0;
  while (w < n) {
    switch (stage_) {
      case Stage::kHead: {
        size_t take = std::min(n - w, head_.size() - head_off_);
        std::memcpy(out + w, head_.data() + head_off_, take);
        head_off_ += take;
        w += take;
        if (head_off_ == head_.size()) stage_ = Stage::kMessage;
        break;
      }
      case Stage::kMessage:
        if (piece_ < message_.pieces()) {
          std::string_view rest = message_.piece(piece_).substr(piece_off_);
          size_t before = rest.size();
          w += escaper_.Encode(&rest, out + w, n - w);
          piece_off_ += before - rest.size();
          if (rest.empty()) {
            // All of it is in the output or held by the escaper: its owner may have it back.
            message_.Release(piece_);
            ++piece_;
            piece_off_ = 0;
          }
        } else {
          w += escaper_.Finish(out + w, n - w);
          if (escaper_.done()) stage_ = Stage::kTail;
        }
        break;
      case Stage::kTail: {
        size_t take = std::min(n - w, kTail.size() - tail_off_);
        std::memcpy(out + w, kTail.data() + tail_off_, take);
        tail_off_ += take;
        w += take;
        if (tail_off_ == kTail.size()) stage_ = Stage::kDone;
        break;
      }
      case Stage::kDone:
        return w;
    }
  }
  return w;
}

}  // namespace sentry
