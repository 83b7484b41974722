// Decodes the identity record: the first JSON value, with its own scanner.
#include "license/license.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "utils/base/fs.h"
#include "utils/base/text.h"

// A small JSON scanner of our own rather than a general-purpose parser: the record must be
// read the way the product's other components write and read it, and general parsers differ
// from that in ways that matter here. They skip a leading byte-order mark, reject invalid
// UTF-8 and lone surrogate escapes instead of replacing them with U+FFFD, may refuse a number
// beyond the range of a double (here only a number's form is checked), and may look past
// the end of the first value. The scanner is iterative with a bounded nesting depth, so no
// input can exhaust the stack; of the text only the "id" value and the record's member names
// (capped at two bytes) are kept.
//
// nlohmann-json's SAX interface, fed through an input adapter that turns the byte-order mark
// and invalid UTF-8 into what this reader makes of them, cannot stand in for the scanner: its
// parser stops with an error at a number beyond a double's range, which a handler cannot
// resume from, so {"n":1e400,"id":"a"} would lose its ID; its lexer rejects a lone surrogate
// escape before any handler sees the string; it keeps every string token whole in memory,
// names and skipped members included; and its errors carry neither the offending byte's
// offset nor the context this reader's messages give.

namespace license {
namespace {

// Deeper nesting is a syntax error. No real record comes near it; the bound caps what a
// hostile file can cost.
constexpr size_t kMaxDepth = 10000;

// Where unescaped string bytes go: nowhere, or into a string of bounded length.
struct Sink {
  std::string* out = nullptr;
  size_t limit = std::numeric_limits<size_t>::max();
  bool overflow = false;

  void Put(std::string_view bytes) {
    if (out == nullptr || overflow) return;
    if (bytes.size() > limit - out->size()) {
      overflow = true;
      return;
    }
    out->append(bytes);
  }
  void Put(char c) { Put(std::string_view(&c, 1)); }
  void PutRune(uint32_t cp) {
    std::string encoded;
    utils::AppendUtf8(encoded, cp);
    Put(encoded);
  }
};

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The JSON type a value starting with c would have, for type errors.
const char* KindOf(int c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    default:
      return "number";
  }
}

// The record has one field, so every member whose name matches it, exactly or ignoring
// case, is an occurrence of that field, and the last one wins whatever its spelling.
// Exact matching first only decides between fields whose names differ in case alone.
bool NamesId(const std::string& name) { return utils::EqualsIgnoringAsciiCase(name, "id"); }

class Decoder {
 public:
  // Blocks of 4 KiB: the record is small, and the reading stops at the end of its value.
  explicit Decoder(utils::File& stream) : in_(stream, 4096) {}

  utils::Result<IdentityRecord> Run() {
    int c = SkipSpace();
    if (c < 0) {
      if (in_.error()) return {{}, in_.error()};
      return {{}, utils::Error(utils::ErrorKind::kEndOfInput, "end of input")};
    }
    if (c == '{') {
      in_.Skip();
      DecodeRecord();
    } else if (c == 'n') {
      ScanLiteral("null");  // an empty record
    } else if (SkipValue(0)) {
      // The whole value is scanned first: a syntax error in it outranks the type error.
      TypeError(std::string("cannot decode a JSON ") + KindOf(c) + " into the identity record");
    }
    if (failure_) return {std::move(record_), std::move(failure_)};
    return {std::move(record_), std::move(type_error_)};
  }

 private:
  // The members of the top-level object, after its opening brace.
  void DecodeRecord() {
    int c = SkipSpace();
    if (c == '}') {
      in_.Skip();
      return;
    }
    for (;;) {
      std::string name;
      Sink name_sink{&name, 2};
      if (!ScanMemberName(name_sink)) return;
      c = SkipSpace();
      if (name_sink.overflow || !NamesId(name)) {
        if (!SkipValue(1)) return;
      } else if (c == '"') {
        in_.Skip();
        std::string id;
        Sink id_sink{&id};
        if (!ScanStringBody(id_sink)) return;
        record_.ID = std::move(id);
      } else if (c == 'n') {
        if (!ScanLiteral("null")) return;  // leaves ID as it was
      } else {
        if (!SkipValue(1)) return;
        TypeError(std::string("cannot decode a JSON ") + KindOf(c) + " into ID");
      }
      c = SkipSpace();
      if (c == '}') {
        in_.Skip();
        return;
      }
      if (c != ',') {
        Unexpected(c, "after object key:value pair");
        return;
      }
      in_.Skip();
    }
  }

  // Scans one value of any kind and keeps nothing of it. depth counts the containers
  // already open around it. Iterative, so nesting costs one byte per level, not a frame.
  bool SkipValue(size_t depth) {
    std::string closers;  // the closing bracket of each open container, innermost last
    Sink discard;
    bool want_value = true;
    for (;;) {
      if (want_value) {
        int c = SkipSpace();
        if (c == '{' || c == '[') {
          in_.Skip();
          if (depth + closers.size() >= kMaxDepth) return Syntax(c, "exceeded max depth");
          char close = c == '{' ? '}' : ']';
          closers.push_back(close);
          if (SkipSpace() == close) {
            in_.Skip();
            closers.pop_back();
            want_value = false;
          } else if (close == '}' && !ScanMemberName(discard)) {
            return false;
          }
          continue;
        }
        if (!ScanScalar(c, discard)) return false;
        want_value = false;
        continue;
      }
      if (closers.empty()) return true;
      int c = SkipSpace();
      if (c == closers.back()) {
        in_.Skip();
        closers.pop_back();
        continue;
      }
      if (c != ',') {
        return Unexpected(
            c, closers.back() == '}' ? "after object key:value pair" : "after array element");
      }
      in_.Skip();
      if (closers.back() == '}' && !ScanMemberName(discard)) return false;
      want_value = true;
    }
  }

  // A member name and the colon after it.
  bool ScanMemberName(Sink& name) {
    int c = SkipSpace();
    if (c != '"') return Unexpected(c, "looking for beginning of object key string");
    in_.Skip();
    if (!ScanStringBody(name)) return false;
    c = SkipSpace();
    if (c != ':') return Unexpected(c, "after object key");
    in_.Skip();
    return true;
  }

  bool ScanScalar(int c, Sink& sink) {
    switch (c) {
      case '"':
        in_.Skip();
        return ScanStringBody(sink);
      case 't':
        return ScanLiteral("true");
      case 'f':
        return ScanLiteral("false");
      case 'n':
        return ScanLiteral("null");
      default:
        if (c == '-' || utils::IsAsciiDigit(c)) return ScanNumber();
        return Unexpected(c, "looking for beginning of value");
    }
  }

  bool ScanLiteral(std::string_view word) {
    for (char expected : word) {
      int c = in_.Peek();
      if (c != static_cast<unsigned char>(expected)) {
        return Unexpected(
            c, std::string("in literal ") + std::string(word) + " (expecting '" + expected + "')");
      }
      in_.Skip();
    }
    return true;
  }

  bool ScanNumber() {
    if (in_.Peek() == '-') in_.Skip();
    int c = in_.Peek();
    if (c == '0') {
      in_.Skip();
    } else if (utils::IsAsciiDigit(c)) {
      SkipDigits();
    } else {
      return Unexpected(c, "in numeric literal");
    }
    if (in_.Peek() == '.') {
      in_.Skip();
      if (!utils::IsAsciiDigit(in_.Peek()))
        return Unexpected(in_.Peek(), "after decimal point in numeric literal");
      SkipDigits();
    }
    c = in_.Peek();
    if (c == 'e' || c == 'E') {
      in_.Skip();
      c = in_.Peek();
      if (c == '+' || c == '-') in_.Skip();
      if (!utils::IsAsciiDigit(in_.Peek()))
        return Unexpected(in_.Peek(), "in exponent of numeric literal");
      SkipDigits();
    }
    // The number's end is known only from the byte after it, which a read error may deny.
    if (in_.Peek() < 0 && in_.error()) return Unexpected(-1, "");
    return true;
  }

  void SkipDigits() {
    while (utils::IsAsciiDigit(in_.Peek())) in_.Skip();
  }

  // The rest of a string after its opening quote, unescaped into sink.
  bool ScanStringBody(Sink& sink) {
    for (;;) {
      int c = in_.Peek();
      if (c < 0) return Unexpected(c, "");
      if (c < 0x20) return Syntax(c, "in string literal");
      in_.Skip();
      if (c == '"') return true;
      if (c == '\\') {
        if (!ScanEscape(sink)) return false;
      } else if (c < 0x80) {
        sink.Put(static_cast<char>(c));
      } else {
        ScanUtf8(c, sink);
      }
    }
  }

  // One escape after its backslash. A high surrogate joins a low one only when that follows
  // at once as another \u escape; every other surrogate becomes U+FFFD.
  bool ScanEscape(Sink& sink) {
    uint32_t high = 0;  // a high surrogate waiting for its other half
    for (;;) {
      int c = in_.Peek();
      if (c != 'u') {
        if (high != 0) sink.Put(utils::kReplacementCharacter);
        char plain;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            plain = static_cast<char>(c);
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          default:
            return Unexpected(c, "in string escape code");
        }
        in_.Skip();
        sink.Put(plain);
        return true;
      }
      in_.Skip();
      uint32_t unit = 0;
      for (int i = 0; i < 4; ++i) {
        int h = utils::HexDigitValue(in_.Peek());
        if (h < 0) return Unexpected(in_.Peek(), "in \\u hexadecimal character escape");
        in_.Skip();
        unit = unit << 4 | static_cast<uint32_t>(h);
      }
      if (high != 0) {
        if (unit >= 0xDC00 && unit < 0xE000) {
          sink.PutRune(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
          return true;
        }
        sink.Put(utils::kReplacementCharacter);
        high = 0;
      }
      if (unit >= 0xD800 && unit < 0xDC00) {
        if (in_.Peek() == '\\') {
          in_.Skip();
          high = unit;
          continue;
        }
        sink.Put(utils::kReplacementCharacter);
        return true;
      }
      if (unit >= 0xDC00 && unit < 0xE000) {
        sink.Put(utils::kReplacementCharacter);
      } else {
        sink.PutRune(unit);
      }
      return true;
    }
  }

  // A byte of 0x80 or above inside a string, already consumed. A valid UTF-8 sequence is
  // copied; otherwise each byte taken so far becomes U+FFFD and the byte that broke the
  // sequence is looked at afresh, which gives one U+FFFD per byte that does not begin a
  // valid sequence.
  void ScanUtf8(int lead, Sink& sink) {
    char seq[4] = {static_cast<char>(lead)};
    size_t got = 1;
    if (!utils::IsUtf8Prefix({seq, got})) {
      sink.Put(utils::kReplacementCharacter);
      return;
    }
    while (utils::DecodeUtf8({seq, got}).length != got) {
      int c = in_.Peek();
      if (c >= 0) seq[got] = static_cast<char>(c);
      if (c < 0 || !utils::IsUtf8Prefix({seq, got + 1})) {
        for (size_t k = 0; k < got; ++k) sink.Put(utils::kReplacementCharacter);
        return;
      }
      in_.Skip();
      ++got;
    }
    sink.Put({seq, got});
  }

  int SkipSpace() {
    while (IsSpace(in_.Peek())) in_.Skip();
    return in_.Peek();
  }

  // c is the byte that did not fit (not yet consumed), or -1 when the stream ended or failed.
  bool Unexpected(int c, std::string_view context) {
    if (c >= 0) return Syntax(c, context);
    if (in_.error()) {
      failure_ = in_.error();
    } else {
      failure_ = utils::Error(utils::ErrorKind::kOther, "unexpected end of input");
    }
    return false;
  }

  bool Syntax(int c, std::string_view context) {
    char shown[16];
    if (c >= 0x20 && c < 0x7F) {
      std::snprintf(shown, sizeof shown, "'%c'", c);
    } else {
      std::snprintf(shown, sizeof shown, "byte 0x%02X", c);
    }
    failure_ = utils::Error(utils::ErrorKind::kOther,
                            "syntax error at offset " + std::to_string(in_.offset()) +
                                ": invalid character " + shown + " " + std::string(context));
    return false;
  }

  // Decoding goes on after a type error; the first one is reported unless a worse one comes.
  void TypeError(std::string what) {
    if (!type_error_) type_error_ = utils::Error(utils::ErrorKind::kOther, "type error: " + what);
  }

  utils::ByteReader in_;
  IdentityRecord record_;
  utils::Error failure_;  // ends decoding: syntax, end of input or the stream's error
  utils::Error type_error_;
};

}  // namespace

utils::Result<IdentityRecord> Load(utils::File& stream) {
  try {
    return Decoder(stream).Run();
  } catch (const std::exception& e) {  // allocation failure on a huge "id"
    return {{}, utils::Error(utils::ErrorKind::kOther, std::string("decode: ") + e.what())};
  }
}

}  // namespace license
