// Quotes texts character by character, by Unicode's printable classes.
#include "utils/base/quote.h"

#include <utf8proc.h>

#include <cstdio>

#include "utils/base/text.h"

namespace utils {
namespace {

// Turns arbitrary bytes into double-quoted, escaped text and joins such texts into a bracketed
// list. AppendQuoted decodes one character at the front, lets IsPrintable decide whether it is
// copied or escaped, then drops the bytes it used, so every pass shortens the text.
bool IsPrintable(utf8proc_int32_t c) {
  if (c >= 0x20 && c <= 0x7e) return true;
  // Settles the rest of Latin-1 without a category lookup: 0x7f to 0xa0 and the soft hyphen 0xad
  // count as non-printable.
  if (c <= 0xff) return c >= 0xa1 && c != 0xad;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators other than the ASCII space land here, as do format, private-use and unassigned
    // characters.
    default:
      return false;
  }
}

void AppendHex(std::string& out, const char* format, unsigned value) {
  // The longest escape, \U with eight digits, takes 10 characters and a terminator, so n never
  // exceeds what buf holds.
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, format, value);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    Utf8Char ch = DecodeUtf8(text);
    if (ch.length == 0) {
      // Not the start of a valid sequence: escape this one byte and resynchronise after it.
      AppendHex(out, "\\x%02x", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    auto c = static_cast<utf8proc_int32_t>(ch.code_point);
    // Tested before IsPrintable, which accepts both characters and would let them through
    // unescaped.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintable(c)) {
      out.append(text.substr(0, ch.length));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20) {
            AppendHex(out, "\\x%02x", static_cast<unsigned>(c));
          } else if (c <= 0xffff) {
            AppendHex(out, "\\u%04x", static_cast<unsigned>(c));
          } else {
            AppendHex(out, "\\U%08x", static_cast<unsigned>(c));
          }
      }
    }
    text.remove_prefix(ch.length);
  }
  out += '"';
}

// An empty list gives [], and an empty text still shows as a pair of quotes.
std::string QuoteList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    AppendQuoted(out, texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace utils
