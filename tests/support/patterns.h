// The byte patterns and hashes the test programs write and the tests expect.
#pragma once

// The byte streams the test programs write and the tests expect: child_helper's "bulk"
// pattern, its hexadecimal arguments, the "fill" repetition, and the FNV-1a hash
// start_in_state reports of what it captured. One definition for the writer and every reader,
// so that a test and the program it checks cannot drift apart.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace testing_support {

// The byte at offset i of child_helper's "bulk" stream: no period shorter than 251 * 256
// bytes, so a piece that is lost, doubled or moved shows.
inline unsigned char BulkByte(uint64_t i) {
  return static_cast<unsigned char>((i * 131 + i / 251) & 0xff);
}

// n bytes of the "bulk" stream from offset `from` on.
inline std::string Bulk(size_t n, uint64_t from = 0) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(BulkByte(from + i));
  return out;
}

// bytes in lowercase hexadecimal, as child_helper's "outhex" and "fill" steps take them.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// The bytes a hexadecimal text names, two digits each; a lone last digit is ignored.
inline std::string Unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string bytes;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    bytes += static_cast<char>(digit(hex[k]) << 4 | digit(hex[k + 1]));
  }
  return bytes;
}

// n bytes of unit over and over, as child_helper's "fill N HEX" writes with HEX = Hex(unit).
inline std::string Fill(size_t n, std::string_view unit) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) out.append(unit.substr(0, n - out.size()));
  return out;
}

// The FNV-1a 64 hash start_in_state reports of a captured stream.
class Fnv1a {
 public:
  void Add(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 1099511628211ull;
  }
  void Add(std::string_view bytes) {
    for (unsigned char c : bytes) Add(c);
  }
  uint64_t value() const { return hash_; }
  // As start_in_state writes it: 16 lowercase hexadecimal digits.
  std::string text() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    return text;
  }

 private:
  uint64_t hash_ = 14695981039346656037ull;
};

// The hash of the first n bytes of the "bulk" stream, without holding them.
inline std::string BulkHash(uint64_t n) {
  Fnv1a h;
  for (uint64_t i = 0; i < n; ++i) h.Add(BulkByte(i));
  return h.text();
}

// The hash of n bytes of unit over and over.
inline std::string FillHash(uint64_t n, std::string_view unit) {
  Fnv1a h;
  for (uint64_t i = 0; i < n; ++i) h.Add(static_cast<unsigned char>(unit[i % unit.size()]));
  return h.text();
}

}  // namespace testing_support
