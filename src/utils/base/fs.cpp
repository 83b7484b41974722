// The host's file system: regular files only, opened without blocking.
#include "utils/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "utils/base/fd.h"

namespace utils {
namespace {

class HostFile final : public File {
 public:
  explicit HostFile(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!fd_.valid()) return {0, Error(ErrorKind::kOther, "read: file already closed")};
    // One byte past the bound is asked for, to tell a file of exactly that size from a
    // longer one; it is not handed out.
    auto r = ReadSome(fd_.get(), buf, std::min(n, kMaxFileBytes + 1 - read_));
    read_ += r.value;
    if (read_ > kMaxFileBytes) return {0, TooLarge()};
    return r;
  }
  Error Close() override {
    fd_.reset();
    return {};
  }

 private:
  static Error TooLarge() {
    return Error(ErrorKind::kOther,
                 "read: file larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  UniqueFd fd_;
  size_t read_ = 0;
};

// stat and fstat as the system call itself: the release toolchain's stand-ins for them (glibc
// 2.17 exports none of its own) fail without setting errno, and a missing file must read as
// missing. 0 or -1 with errno set.
int StatAt(int dir, const char* path, struct stat* st, int flags) {
  return static_cast<int>(::syscall(SYS_newfstatat, dir, path, st, flags));
}

// Takes errno by value, so that it is read before the message is built (operands may be
// evaluated in any order, and building the message may change errno).
Error OpenError(std::string_view what, const std::string& path, int err) {
  return Error::FromErrno(std::string(what) + path, err);
}

Error NotRegular(const std::string& path) {
  return Error(ErrorKind::kOther, "open " + path + ": not a regular file");
}

// A directory opens as before and fails at the first read, as a file that opens but cannot
// be read; neither blocks nor goes on without end.
bool Openable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

class HostFs final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    // Anything else (a FIFO, a device, a socket, a link to one) is refused before it is
    // opened, since opening alone may block or have effects; the open itself never blocks,
    // and what it opened is checked again, in case the path changed in between.
    struct stat st;
    if (StatAt(AT_FDCWD, path.c_str(), &st, 0) != 0)
      return {nullptr, OpenError("open ", path, errno)};
    if (!Openable(st)) return {nullptr, NotRegular(path)};
    UniqueFd fd;
    for (;;) {
      fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (fd.valid() || errno != EINTR) break;
    }
    if (!fd.valid()) return {nullptr, OpenError("open ", path, errno)};
    if (StatAt(fd.get(), "", &st, AT_EMPTY_PATH) != 0)
      return {nullptr, OpenError("stat ", path, errno)};
    if (!Openable(st)) return {nullptr, NotRegular(path)};
    if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > kMaxFileBytes) {
      return {nullptr, Error(ErrorKind::kOther, "open " + path + ": larger than " +
                                                    std::to_string(kMaxFileBytes) + " bytes")};
    }
    return {std::make_unique<HostFile>(std::move(fd)), {}};
  }
};

}  // namespace

Result<std::string> FileSystem::ReadFile(const std::string& path) {
  auto [file, err] = Open(path);
  if (err) return {{}, std::move(err)};
  auto r = ReadAll(*file);
  file->Close();
  return r;
}

Result<std::string> ReadAll(File& f) {
  constexpr size_t kChunk = 16384;
  Result<std::string> out;
  std::string& text = out.value;
  for (;;) {
    // Read straight into the result: a buffer on the stack would not fit a small one.
    size_t had = text.size();
    text.resize(had + kChunk);
    auto [n, err] = f.Read(text.data() + had, kChunk);
    text.resize(had + n);
    if (err) {
      out.error = std::move(err);
      return out;
    }
    if (n == 0) return out;
  }
}

std::shared_ptr<FileSystem> HostFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<HostFs>();
  return fs;
}

bool ByteReader::Fill() {
  if (eof_ || error_) return false;
  auto [n, err] = file_.Read(block_.data(), block_.size());
  // Bytes that came with an error are still handed out; the error shows once they are taken.
  if (err) error_ = std::move(err);
  if (n == 0) {
    eof_ = !error_;
    return false;
  }
  bytes_read_ += n;
  pos_ = 0;
  end_ = n;
  return true;
}

}  // namespace utils
