// Feeds arbitrary bytes to readOsRelease, once as /etc/os-release (read in pieces of a size
// taken from the input, so lines straddle reads at varying offsets) and once as
// /etc/system-release, and checks what the table may hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "support/mem_fs.h"
#include "utf8_reference.h"
#include "utils/os.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// An independent, whole-file reading of os-release to compare the streaming reader with:
// white space by Unicode category, lines split after the whole input is in memory.
bool IsSpaceByCategory(utf8proc_int32_t c) {
  if ((c >= '\t' && c <= '\r') || c == 0x85) return true;
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view ReferenceTrim(std::string_view line) {
  size_t first = std::string_view::npos;
  size_t last_end = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + pos),
                              static_cast<utf8proc_ssize_t>(line.size() - pos), &c);
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0 || !IsSpaceByCategory(c)) {
      if (first == std::string_view::npos) first = pos;
      last_end = pos + len;
    }
    pos += len;
  }
  if (first == std::string_view::npos) return {};
  return line.substr(first, last_end - first);
}

utils::OsReleaseTable ReferenceOsRelease(std::string_view data) {
  utils::OsReleaseTable table;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.size() > 65535) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = ReferenceTrim(line);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string value(line.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.erase(0, 1);
      while (!value.empty() && value.back() == '"') value.pop_back();
      table[std::string(line.substr(0, eq))] = value;
    }
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return table;
}

// What "^\s*(\S+).*release\s*(\d+)" gives under leftmost-first matching, worked out by
// hand: the first group starts at the first non-space byte and reaches as far into its
// word as the last usable "release" on that line allows; the second is the digit run
// after that "release" and any white space.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lower-casing written apart from the code under test: the fuzz-local decoder and encoder,
// and the mapping looked up in a table filled once from utf8proc's case data (that data is
// the rule; the code under test reads it through another path). ASCII letters are lowered
// by arithmetic instead.
uint32_t ReferenceLowerCodePoint(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp | 0x20 : cp;
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(0x110000);
    for (uint32_t c = 0; c < t.size(); ++c) {
      t[c] = static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    }
    return t;
  }();
  return table[cp];
}

std::string ReferenceLower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = fuzz_reference::Utf8SequenceAt(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    fuzz_reference::AppendUtf8(out, ReferenceLowerCodePoint(fuzz_reference::DecodeUtf8At(s, i, n)));
    i += n;
  }
  return out;
}

utils::OsReleaseTable ReferenceSystemRelease(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsPatternSpace(text[start])) ++start;
  size_t word_end = start;
  while (word_end < text.size() && !IsPatternSpace(text[word_end])) ++word_end;
  if (word_end == start) return {};
  size_t line_end = std::min(text.find('\n', start), text.size());
  size_t best = std::string_view::npos;
  size_t digits = 0;
  for (size_t p = start + 1; p + 7 <= line_end; ++p) {
    if (text.substr(p, 7) != "release") continue;
    size_t d = p + 7;
    while (d < text.size() && IsPatternSpace(text[d])) ++d;
    if (d < text.size() && IsDigit(text[d])) {
      best = p;
      digits = d;
    }
  }
  if (best == std::string_view::npos) return {};
  size_t digits_end = digits;
  while (digits_end < text.size() && IsDigit(text[digits_end])) ++digits_end;
  size_t group_end = std::min(word_end, best);
  return {{"ID", ReferenceLower(text.substr(start, group_end - start))},
          {"VERSION_ID", std::string(text.substr(digits, digits_end - digits))}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  utils::compileOsSystemReleaseRe();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  size_t chunk = size == 0 ? 1 : size_t{bytes[0]} * 97 + 1;

  {
    auto mem = std::make_shared<testing_support::MemFs>();
    mem->AddFile("/etc/os-release", std::string(data));
    utils::appFS = std::make_shared<testing_support::ShortReadFs>(mem, chunk);
    utils::OsReleaseTable table = utils::readOsRelease();
    Check(mem->open_count() == 0);
    Check(mem->opened().size() == 1);
    Check(table == ReferenceOsRelease(data));
  }

  {
    auto mem = std::make_shared<testing_support::MemFs>();
    mem->AddFile("/etc/system-release", std::string(data));
    utils::appFS = mem;
    utils::OsReleaseTable table = utils::readOsRelease();
    Check(mem->open_count() == 0);
    Check(table == ReferenceSystemRelease(data));
  }
  utils::appFS.reset();
  return 0;
}
