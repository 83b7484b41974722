// The file-system handle the components read their files through, and the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/base/error.h"

namespace utils {

// A file opened for reading: read as a byte stream, then closed.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes into buf; a value of 0 with no error is the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Idempotent; the destructor closes too.
  virtual Error Close() = 0;
};

// The replaceable file-system handle each component reads its files through.
// Open reports a missing file with ErrorKind::kNotFound.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // The whole content; on a read error, what was read before it together with the error.
  virtual Result<std::string> ReadFile(const std::string& path);
};

// Reads f to its end. On a read error the value holds what was read before it.
Result<std::string> ReadAll(File& f);

// The most HostFileSystem reads of one file. None of the files read through it (the OS
// release file, the configuration, the DSN, the identity record) is anywhere near as long.
inline constexpr size_t kMaxFileBytes = size_t{8} << 20;

// The host's files. Only regular files (and directories, which then fail to read) open:
// anything else (a FIFO, a device, a socket, a link to one) fails to open with
// ErrorKind::kOther, as does a file larger than kMaxFileBytes. Opening never blocks. Reading
// a file that has grown past kMaxFileBytes since it was opened fails there.
std::shared_ptr<FileSystem> HostFileSystem();

// Hands out a file's bytes one at a time, reading a block whenever it runs dry and never
// before, so a reader that stops early has taken nothing of the file beyond that block.
class ByteReader {
 public:
  ByteReader(File& file, size_t block_size) : file_(file), block_(block_size) {}

  // The next byte without taking it; -1 at the end of the file and, once the bytes that came
  // with it are taken, after a read error.
  int Peek() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(block_[pos_]);
  }
  // Takes the byte Peek showed.
  void Skip() {
    ++pos_;
    ++offset_;
  }

  // Bytes taken so far.
  uint64_t offset() const { return offset_; }
  // Bytes read from the file so far, taken or not.
  uint64_t bytes_read() const { return bytes_read_; }
  // The file's read error, set as soon as a read returns it.
  const Error& error() const { return error_; }

 private:
  bool Fill();

  File& file_;
  std::vector<char> block_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;
  uint64_t bytes_read_ = 0;
  bool eof_ = false;
  Error error_;
};

}  // namespace utils
