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

// The host's files.
std::shared_ptr<FileSystem> HostFileSystem();

}  // namespace utils
