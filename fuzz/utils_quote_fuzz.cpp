// Quotes arbitrary bytes and reads the result back with a reader written here from the
// documented form: it must give back the input exactly. The quoted text itself must be valid
// UTF-8 without any control character, so that a log line holding it stays one clean line.
// QuoteList is checked to be the quoted texts between brackets, separated by blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_reference.h"
#include "utils/base/quote.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one quoted text from the front of q and removes it; nothing when q does not start
// with one. Escapes: \" \\ \a \b \f \n \r \t \v; \xHH one byte; \uHHHH and \UHHHHHHHH a code
// point (not a surrogate, at most U+10FFFF) in UTF-8.
std::optional<std::string> Unquote(std::string_view& q) {
  if (q.empty() || q[0] != '"') return std::nullopt;
  size_t i = 1;
  std::string out;
  for (;;) {
    if (i >= q.size()) return std::nullopt;
    char c = q[i++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= q.size()) return std::nullopt;
    char e = q[i++];
    int digits = 0;
    switch (e) {
      case '"':
      case '\\':
        out += e;
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (i + static_cast<size_t>(digits) > q.size()) return std::nullopt;
    uint32_t value = 0;
    for (int k = 0; k < digits; ++k) {
      int h = Hex(q[i++]);
      if (h < 0) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(h);
    }
    if (e == 'x') {
      out += static_cast<char>(value);
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return std::nullopt;
      fuzz_reference::AppendUtf8(out, value);
    }
  }
  q.remove_prefix(i);
  return out;
}

// Valid UTF-8 with no C0 control character and no DEL.
bool CleanUtf8(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return fuzz_reference::ValidUtf8(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::string quoted = "prefix";
  utils::AppendQuoted(quoted, data);
  Check(quoted.rfind("prefix", 0) == 0);  // appended, nothing before it touched
  std::string_view q = std::string_view(quoted).substr(6);
  Check(CleanUtf8(q));
  auto back = Unquote(q);
  Check(back.has_value());
  Check(q.empty());  // exactly one quoted text
  Check(*back == data);

  // A list: the input cut at its zero bytes.
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\0') {
      texts.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string list = utils::QuoteList(texts);
  std::string_view rest(list);
  Check(!rest.empty() && rest.front() == '[' && rest.back() == ']');
  rest = rest.substr(1, rest.size() - 2);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      Check(!rest.empty() && rest.front() == ' ');
      rest.remove_prefix(1);
    }
    auto text = Unquote(rest);
    Check(text.has_value());
    Check(*text == texts[i]);
  }
  Check(rest.empty());
  return 0;
}
