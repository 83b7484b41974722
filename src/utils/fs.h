#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "utils/error.h"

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

}  // namespace utils
