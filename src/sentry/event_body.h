#pragma once

// The body a report is sent as: the event encoded while it is read, its message taken from
// pieces that are released as soon as they have been encoded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentry/body.h"
#include "sentry/event.h"

namespace sentry {

// A message made of pieces, read in order as one text: text the message owns, or bytes lent
// by their owner. A piece is released as soon as it is no longer needed: once an EventBody
// has encoded it, or when the message is dropped with the piece still in it. Releasing an
// owned piece frees it; releasing a lent piece calls the function given with it, if any.
class Message {
 public:
  Message() = default;
  // A message of one owned piece.
  Message(std::string text);  // NOLINT(google-explicit-constructor): a text is a message
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // Makes room for n more pieces, so that appending them allocates nothing.
  void Reserve(size_t n);
  void Append(std::string text);
  // bytes must stay valid until release has been called, or, without a release function,
  // until the message is gone. When this throws (out of memory), nothing was taken and
  // release is not called.
  void AppendLent(std::string_view bytes, std::function<void()> release = nullptr);

  size_t pieces() const { return pieces_.size(); }
  // The bytes of piece i; empty once it has been released.
  std::string_view piece(size_t i) const;
  // Releases piece i, if not done already.
  void Release(size_t i);
  // The whole text of the pieces not yet released (for tests and small messages).
  std::string str() const;

 private:
  struct Piece {
    std::string owned;
    std::string_view lent;
    std::function<void()> release;
    bool is_lent = false;
    bool released = false;
  };
  void ReleaseAll();
  std::vector<Piece> pieces_;
};

// Escapes a text that arrives in pieces into the inside of a JSON string literal: the same
// bytes WriteJsonString gives for the whole text, without the quotes. The start of a UTF-8
// sequence cut at the end of a piece is held until the next piece shows how it goes on.
class JsonEscaper {
 public:
  // Takes bytes from the front of *in and writes their encoding to out, which has room for
  // n bytes; returns how many it wrote. Stops when out is full or *in is empty.
  size_t Encode(std::string_view* in, char* out, size_t n);
  // After the last piece: writes what is still held, at most n bytes; returns how many.
  // Everything is out once done() is true.
  size_t Finish(char* out, size_t n);
  bool done() const { return held_n_ == 0 && spill_n_ == 0; }

  // The number of bytes Encode would write for in, and Finish after it when last; counts
  // with the same state as Encode, so use one escaper for either, not both.
  uint64_t Count(std::string_view in);
  uint64_t CountFinish();

 private:
  template <bool kCount>
  size_t Run(std::string_view* in, char* out, size_t n, bool at_end);
  template <bool kCount>
  bool DecodeHeld(bool at_end, char* out, size_t n, size_t* w);
  template <bool kCount>
  void Put(const char* data, size_t len, char* out, size_t n, size_t* w);

  unsigned char held_[4] = {};  // the start of a sequence cut at the end of a piece
  size_t held_n_ = 0;
  char spill_[8] = {};  // encoded bytes that did not fit into the last output
  size_t spill_off_ = 0, spill_n_ = 0;
};

// The request body for an event whose message is given as pieces, produced as it is read:
// byte for byte what EventJson gives for the same event with the pieces' concatenation as
// its message (event.message itself is not used). Neither the message nor the body ever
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
