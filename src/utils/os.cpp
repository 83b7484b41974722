// Reads the OS release file line by line into the table, by the release pattern.
#include "utils/os.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "utils/base/fd.h"
#include "utils/base/text.h"

namespace utils {

std::shared_ptr<FileSystem> appFS;
std::unique_ptr<const re2::RE2> osSystemReleaseRe;

namespace {

constexpr const char* kOsReleasePath = "/etc/os-release";
constexpr const char* kSystemReleasePath = "/etc/system-release";

// The longest line of os-release we accept, not counting its line feed. The line buffer
// holds one byte more, so a full buffer without a line feed means the line is too long.
constexpr size_t kMaxLineLength = 65535;
constexpr size_t kLineBufferSize = kMaxLineLength + 1;

// Unicode's White_Space property: the ASCII controls \t \n \v \f \r, the space, NEL,
// no-break space and the separators of categories Zs, Zl and Zp. Spelled out rather than
// taken from utf8proc's categories so that a newer Unicode table cannot change the set.
bool IsUnicodeSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes the UTF-8 sequence that makes up all of s. Returns -1 unless s is exactly one
// valid sequence.
int32_t DecodeWhole(std::string_view s) {
  Utf8Char c = DecodeUtf8(s);
  return c.length > 0 && c.length == s.size() ? static_cast<int32_t>(c.code_point) : -1;
}

// Strips white space from both ends. The text is taken as UTF-8; a byte that is not part
// of a valid sequence is not white space and ends the stripping on its side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Utf8Char c = DecodeUtf8(s);
    if (c.length == 0 || !IsUnicodeSpace(static_cast<int32_t>(c.code_point))) break;
    s.remove_prefix(c.length);
  }
  while (!s.empty()) {
    // The last character is the one valid sequence that ends the text, if any; at most
    // one suffix length can decode exactly, since each would need its own lead byte.
    size_t len = 0;
    for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
      if (IsUnicodeSpace(DecodeWhole(s.substr(s.size() - k)))) {
        len = k;
        break;
      }
    }
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

void AddLine(OsReleaseTable& table, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = TrimSpace(line);
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = line.substr(0, eq);
  std::string_view value = line.substr(eq + 1);
  size_t first = value.find_first_not_of('"');
  if (first == std::string_view::npos) {
    value = {};
  } else {
    value = value.substr(first, value.find_last_not_of('"') - first + 1);
  }
  table.insert_or_assign(std::string(key), std::string(value));
}

// Streams f line by line through a buffer of one maximal line, so a huge file costs no
// more memory than a small one. Stops quietly at a read error or an over-long line; the
// unfinished line in front of a read error is dropped, since it may have been cut short.
void ReadLines(File& f, OsReleaseTable& table) {
  std::vector<char> buf(kLineBufferSize);
  size_t start = 0;  // first byte not yet handed out
  size_t end = 0;    // one past the last byte read
  for (;;) {
    while (const void* nl = std::memchr(buf.data() + start, '\n', end - start)) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      AddLine(table, std::string_view(buf.data() + start, pos - start));
      start = pos + 1;
    }
    if (end - start > kMaxLineLength) return;
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto [n, err] = f.Read(buf.data() + end, buf.size() - end);
    if (err) return;
    if (n == 0) {
      if (end > 0) AddLine(table, std::string_view(buf.data(), end));
      return;
    }
    end += n;
  }
}

}  // namespace

void compileOsSystemReleaseRe() {
  // Latin-1 makes every byte one character, so the text needs no valid UTF-8 and \s, \S,
  // \d and "." see bytes. RE2 matches leftmost-first like a backtracking matcher, but in
  // linear time and without recursion, whatever the file holds.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  osSystemReleaseRe = std::make_unique<const RE2>(R"(^\s*(\S+).*release\s*(\d+))", options);
}

void Init() {
  appFS = HostFileSystem();
  compileOsSystemReleaseRe();
  readOsRelease();
}

OsReleaseTable readOsRelease() {
  OsReleaseTable table;
  auto [file, open_err] = appFS->Open(kOsReleasePath);
  if (!open_err) {
    ReadLines(*file, table);
    file->Close();
    return table;
  }

  auto [content, read_err] = appFS->ReadFile(kSystemReleasePath);
  if (read_err) {
    std::string line = std::string("no release info found in any of [") + kOsReleasePath + ", " +
                       kSystemReleasePath + "]\n";
    WriteAll(STDOUT_FILENO, line);  // nothing better to do if even this line cannot go out
    return table;
  }
  re2::StringPiece groups[3];
  if (osSystemReleaseRe && osSystemReleaseRe->ok() &&
      osSystemReleaseRe->Match(content, 0, content.size(), RE2::UNANCHORED, groups, 3)) {
    table["ID"] = LowerUtf8(std::string_view(groups[1].data(), groups[1].size()));
    table["VERSION_ID"] = std::string(groups[2].data(), groups[2].size());
  }
  return table;
}

}  // namespace utils
