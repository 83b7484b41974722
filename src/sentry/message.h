// A report's message as pieces: owned texts and bytes lent by their owner (the captured
// output), each released as soon as it has been used.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace sentry
