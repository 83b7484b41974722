// The pieces of a message and their release.
#include "sentry/message.h"

#include <utility>

namespace sentry {

// Appended pieces keep their index for as long as the message holds them: Release empties and
// marks a piece in place, without erasing it. Assignment and destruction release whatever is left,
// in order.
Message::Message(std::string text) { Append(std::move(text)); }

Message::Message(Message&& other) noexcept : pieces_(std::move(other.pieces_)) {
  other.pieces_.clear();
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    // Without this, the old lent pieces would be dropped with their release functions uncalled.
    ReleaseAll();
    pieces_ = std::move(other.pieces_);
    other.pieces_.clear();
  }
  return *this;
}

Message::~Message() { ReleaseAll(); }

void Message::Reserve(size_t n) { pieces_.reserve(pieces_.size() + n); }

void Message::Append(std::string text) {
  Piece piece;
  piece.owned = std::move(text);
  pieces_.push_back(std::move(piece));
}

void Message::AppendLent(std::string_view bytes, std::function<void()> release) {
  Piece piece;
  piece.lent = bytes;
  piece.release = std::move(release);
  piece.is_lent = true;
  pieces_.push_back(std::move(piece));
}

std::string_view Message::piece(size_t i) const {
  const Piece& p = pieces_[i];
  if (p.released) return {};
  return p.is_lent ? p.lent : std::string_view(p.owned);
}

void Message::Release(size_t i) {
  Piece& p = pieces_[i];
  if (p.released) return;
  p.released = true;
  p.lent = {};
  // Swapping with an empty string gives the heap buffer back at once; clear() could keep the
  // capacity.
  std::string().swap(p.owned);
  // The piece is already marked and its function moved out, so a callback that releases i again
  // returns early.
  std::function<void()> release = std::move(p.release);
  p.release = nullptr;
  if (release) {
    try {
      release();
    } catch (...) {
      // The owner's business; the message goes on without the piece.
    }
  }
}

void Message::ReleaseAll() {
  for (size_t i = 0; i < pieces_.size(); ++i) Release(i);
}

}  // namespace sentry
