#include "sentry/event.h"

#include <gnu/libc-version.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "sentry/ascii.h"

#ifndef SENTRY_CLIENT_VERSION
#define SENTRY_CLIENT_VERSION "0.0.0"
#endif

namespace sentry {

const char* const kClientName = "supervisor.sentry";
const char* const kClientVersion = SENTRY_CLIENT_VERSION;

std::string ClientId() { return std::string(kClientName) + "/" + kClientVersion; }

namespace {

// The length of the valid UTF-8 sequence that starts at p, or 0 when the byte at p does not
// start one: overlong forms, UTF-16 surrogates and code points above U+10FFFF are not valid.
size_t SequenceLength(const unsigned char* p, size_t n) {
  utf8proc_int32_t code_point;
  utf8proc_ssize_t len =
      utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(std::min<size_t>(n, 4)), &code_point);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
using ascii::kHexDigits;

// Bytes that stand for themselves inside a JSON string.
bool IsPlainAscii(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

char ShortEscape(unsigned char b) {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

nlohmann::json Contexts() {
  nlohmann::json contexts = nlohmann::json::object();
  utsname u{};
  if (::uname(&u) == 0) {
    contexts["device"] = {{"arch", ValidUtf8(u.machine)}};
    contexts["os"] = {{"name", ValidUtf8(u.sysname)},
                      {"version", ValidUtf8(u.release)},
                      {"kernel_version", ValidUtf8(u.release)},
                      {"build", ValidUtf8(u.version)}};
  }
  contexts["runtime"] = {{"name", "glibc"}, {"version", ValidUtf8(::gnu_get_libc_version())}};
  return contexts;
}

std::string Version(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// What the program was built from: the versions fixed at build time, and the event's own.
nlohmann::json Modules(const Event& event) {
  nlohmann::json modules = nlohmann::json::object();
  for (const auto& [name, version] : event.modules) modules[ValidUtf8(name)] = ValidUtf8(version);
  modules["nlohmann-json"] = Version(NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                                     NLOHMANN_JSON_VERSION_PATCH);
  modules["glibc"] = std::to_string(__GLIBC__) + "." + std::to_string(__GLIBC_MINOR__);
#if defined(__clang__)
  modules["clang"] = Version(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  modules["gcc"] = Version(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
  return modules;
}

std::mutex host_name_mu;
std::optional<std::string> host_name;

}  // namespace

size_t JsonStringSize(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t size = 2;
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (IsPlainAscii(b)) {
      ++size;
      ++i;
    } else if (b < 0x80) {
      size += ShortEscape(b) ? 2 : 6;
      ++i;
    } else if (size_t len = SequenceLength(p + i, n - i)) {
      size += len;
      i += len;
    } else {
      size += 3;
      ++i;
    }
  }
  return size;
}

char* WriteJsonString(std::string_view s, char* out) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  *out++ = '"';
  for (size_t i = 0; i < n;) {
    // Copy runs of plain bytes at once: that is nearly all of a command's output.
    size_t run = i;
    while (run < n && IsPlainAscii(p[run])) ++run;
    if (run > i) {
      std::memcpy(out, p + i, run - i);
      out += run - i;
      i = run;
      continue;
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      *out++ = '\\';
      if (char e = ShortEscape(b)) {
        *out++ = e;
      } else {
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kHexDigits[b >> 4];
        *out++ = kHexDigits[b & 0xf];
      }
      ++i;
    } else if (size_t len = SequenceLength(p + i, n - i)) {
      std::memcpy(out, p + i, len);
      out += len;
      i += len;
    } else {
      std::memcpy(out, kReplacement, 3);
      out += 3;
      ++i;
    }
  }
  *out++ = '"';
  return out;
}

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

namespace {

// The event without its message, as a JSON object without its closing brace. Everything but
// the message goes through the JSON library; the message is encoded after it, so that the
// library never holds a copy of it.
std::string EventHead(const Event& event) {
  nlohmann::json j = nlohmann::json::object();
  j["event_id"] = ValidUtf8(event.event_id);
  j["timestamp"] = ValidUtf8(event.timestamp);
  j["level"] = ValidUtf8(event.level);
  nlohmann::json user = nlohmann::json::object();
  if (!event.user_id.empty()) user["id"] = ValidUtf8(event.user_id);
  if (!event.user_email.empty()) user["email"] = ValidUtf8(event.user_email);
  if (!event.user_ip_address.empty()) user["ip_address"] = ValidUtf8(event.user_ip_address);
  if (!event.user_username.empty()) user["username"] = ValidUtf8(event.user_username);
  j["user"] = std::move(user);
  nlohmann::json tags = nlohmann::json::object();
  for (const auto& [key, value] : event.tags) tags[ValidUtf8(key)] = ValidUtf8(value);
  j["tags"] = std::move(tags);
  if (event.server_name) j["server_name"] = ValidUtf8(*event.server_name);
  if (event.release) j["release"] = ValidUtf8(*event.release);
  if (event.environment) j["environment"] = ValidUtf8(*event.environment);
  j["platform"] = "native";
  j["sdk"] = {{"name", kClientName}, {"version", kClientVersion}};
  j["contexts"] = Contexts();
  j["modules"] = Modules(event);
  std::string head = j.dump();  // "{...}", never empty of members
  head.pop_back();
  return head;
}

constexpr std::string_view kMessageKey = ",\"message\":";

}  // namespace

std::string EventJson(const Event& event) {
  try {
    std::string head = EventHead(event);
    size_t message_size = JsonStringSize(event.message);
    std::string body;
    body.resize(head.size() + kMessageKey.size() + message_size + 1);
    char* out = body.data();
    std::memcpy(out, head.data(), head.size());
    out += head.size();
    std::memcpy(out, kMessageKey.data(), kMessageKey.size());
    out += kMessageKey.size();
    out = WriteJsonString(event.message, out);
    *out = '}';
    return body;
  } catch (...) {
    return "";
  }
}

// --- Message

Message::Message(std::string text) { Append(std::move(text)); }

Message::Message(Message&& other) noexcept : pieces_(std::move(other.pieces_)) {
  other.pieces_.clear();
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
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
  std::string().swap(p.owned);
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

std::string Message::str() const {
  std::string out;
  for (size_t i = 0; i < pieces_.size(); ++i) out += piece(i);
  return out;
}

// --- Streamed encoding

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

// --- The event body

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

std::string NewEventId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The system call itself: the C library's wrapper is newer (glibc 2.25) than the oldest
    // C library the program runs with.
    long n = ::syscall(SYS_getrandom, bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No getrandom (a very old kernel or a filter): the standard device still draws from the
    // system's source.
    try {
      std::random_device device;
      for (auto& b : bytes) b = static_cast<unsigned char>(device());
    } catch (...) {
      std::mt19937_64 fallback(static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
      for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHexDigits[bytes[i] >> 4];
    id[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return id;
}

std::string LocalTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto micros = duration_cast<microseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) {
    ::gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  char date[64];
  size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  long offset_minutes = local.tm_gmtoff / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%06lld%c%02ld:%02ld", static_cast<long long>(micros), sign,
                offset_minutes / 60, offset_minutes % 60);
  return std::string(date, n) + tail;
}

void ReadHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  std::optional<std::string> read;
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') read = std::string(name);
  std::lock_guard lock(host_name_mu);
  host_name = std::move(read);
}

std::optional<std::string> HostName() {
  std::lock_guard lock(host_name_mu);
  return host_name;
}

}  // namespace sentry
