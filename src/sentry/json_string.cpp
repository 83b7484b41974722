// JSON string literals, streamed, with one U+FFFD per invalid byte.
#include "sentry/json_string.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "sentry/ascii.h"

namespace sentry {

namespace json_string {

size_t SequenceLength(const unsigned char* p, size_t n) {
  utf8proc_int32_t code_point;
  utf8proc_ssize_t len =
      utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(std::min<size_t>(n, 4)), &code_point);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

size_t EncodedUnit(const unsigned char* p, size_t n, size_t* len) {
  unsigned char b = p[0];
  *len = 1;
  if (IsPlainAscii(b)) return 1;
  if (b < 0x80) return ShortEscape(b) ? 2 : 6;
  if (size_t l = SequenceLength(p, n)) {
    *len = l;
    return l;
  }
  return 3;  // U+FFFD
}

}  // namespace json_string

using ascii::kHexDigits;
using json_string::EncodedUnit;
using json_string::IsPlainAscii;
using json_string::kReplacement;
using json_string::SequenceLength;
using json_string::ShortEscape;

std::string ValidUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (size_t len = SequenceLength(p + i, n - i)) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append(kReplacement, 3);
      ++i;
    }
  }
  return out;
}

// The streamed encoding of JsonEscaper.

namespace {

// How many bytes from p on stand for themselves (IsPlainAscii), eight at a time while none
// of them needs a look of its own.
size_t PlainRun(const unsigned char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    uint64_t quote = v ^ (kOnes * '"');
    uint64_t backslash = v ^ (kOnes * '\\');
    uint64_t special = (v | ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                        ((backslash - kOnes) & ~backslash)) &
                       kHigh;
    if (special != 0) break;
  }
  while (i < n && IsPlainAscii(p[i])) ++i;
  return i;
}

// Encodes the unit at the start of p[0, n): one valid sequence, or one byte. Writes its
// encoding to enc (at most 6 bytes) and its length to *len; returns how many input bytes it
// took, or 0 when n is too short to tell and more input may follow (not at_end).
size_t EncodeUnit(const unsigned char* p, size_t n, bool at_end, char* enc, size_t* len) {
  unsigned char b = p[0];
  if (b < 0x80) {
    if (IsPlainAscii(b)) {
      enc[0] = static_cast<char>(b);
      *len = 1;
      return 1;
    }
    enc[0] = '\\';
    if (char e = ShortEscape(b)) {
      enc[1] = e;
      *len = 2;
    } else {
      enc[1] = 'u';
      enc[2] = '0';
      enc[3] = '0';
      enc[4] = kHexDigits[b >> 4];
      enc[5] = kHexDigits[b & 0xf];
      *len = 6;
    }
    return 1;
  }
  // Too few bytes for the sequence the lead byte announces (by utf8proc's table, which also
  // announces lengths for lead bytes that never start a valid sequence: holding those until
  // more has come changes nothing in the output).
  auto need = static_cast<size_t>(utf8proc_utf8class[b]);
  if (need > n && !at_end) return 0;
  if (size_t seq = SequenceLength(p, n)) {
    std::memcpy(enc, p, seq);
    *len = seq;
    return seq;
  }
  std::memcpy(enc, kReplacement, 3);
  *len = 3;
  return 1;
}

}  // namespace

template <bool kCount>
void JsonEscaper::Put(const char* data, size_t len, char* out, size_t n, size_t* w) {
  if constexpr (kCount) {
    *w += len;
  } else {
    size_t fit = std::min(len, n - *w);
    std::memcpy(out + *w, data, fit);
    *w += fit;
    if (fit < len) {
      std::memcpy(spill_, data + fit, len - fit);
      spill_off_ = 0;
      spill_n_ = len - fit;
    }
  }
}

// Encodes the units held back while they can be told; true once nothing is held.
template <bool kCount>
bool JsonEscaper::DecodeHeld(bool at_end, char* out, size_t n, size_t* w) {
  while (held_n_ > 0) {
    if (!kCount && spill_n_ > 0) return false;  // the output is full
    char enc[6];
    size_t len;
    size_t used = EncodeUnit(held_, held_n_, at_end, enc, &len);
    if (used == 0) return false;
    Put<kCount>(enc, len, out, n, w);
    std::memmove(held_, held_ + used, held_n_ - used);
    held_n_ -= used;
  }
  return true;
}

template <bool kCount>
size_t JsonEscaper::Run(std::string_view* in, char* out, size_t n, bool at_end) {
  size_t w = 0;
  if constexpr (!kCount) {
    size_t take = std::min(spill_n_, n);
    std::memcpy(out, spill_ + spill_off_, take);
    spill_off_ += take;
    spill_n_ -= take;
    w = take;
  }
  while (kCount || w < n) {
    if (held_n_ > 0) {
      if (DecodeHeld<kCount>(at_end, out, n, &w)) continue;
      if (spill_n_ > 0 || in->empty()) break;
      // The held sequence needs to see more: one byte at a time, so it never outgrows held_.
      held_[held_n_++] = static_cast<unsigned char>(in->front());
      in->remove_prefix(1);
      continue;
    }
    if (in->empty()) break;
    auto p = reinterpret_cast<const unsigned char*>(in->data());
    size_t avail = in->size();
    // Runs of plain bytes go at once: that is nearly all of a command's output.
    size_t run = PlainRun(p, kCount ? avail : std::min(avail, n - w));
    if (run > 0) {
      if constexpr (!kCount) std::memcpy(out + w, p, run);
      w += run;
      in->remove_prefix(run);
      continue;
    }
    char enc[6];
    size_t len;
    size_t used = EncodeUnit(p, avail, false, enc, &len);
    if (used == 0) {
      // A sequence cut at the end of the piece (fewer than 4 bytes): the next piece decides.
      std::memcpy(held_, p, avail);
      held_n_ = avail;
      in->remove_prefix(avail);
      continue;
    }
    Put<kCount>(enc, len, out, n, &w);
    in->remove_prefix(used);
    if (!kCount && spill_n_ > 0) break;
  }
  return w;
}

size_t JsonEscaper::Encode(std::string_view* in, char* out, size_t n) {
  return Run<false>(in, out, n, false);
}

size_t JsonEscaper::Finish(char* out, size_t n) {
  std::string_view none;
  return Run<false>(&none, out, n, true);
}

uint64_t JsonEscaper::Count(std::string_view in) { return Run<true>(&in, nullptr, 0, false); }

uint64_t JsonEscaper::CountFinish() {
  std::string_view none;
  return Run<true>(&none, nullptr, 0, true);
}

}  // namespace sentry
