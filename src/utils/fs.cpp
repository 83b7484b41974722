/*
 * Serves the host's files through the File and FileSystem interfaces, on descriptors from
 * OpenForReading. ReadFile opens a file, drains it with ReadAll and closes it, using only the
 * virtual Open, so a replacement file system need not supply its own.
 */
#include "utils/fs.h"

#include "utils/fd.h"

namespace utils {
namespace {

class HostFile final : public File {
 public:
  explicit HostFile(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Close leaves fd_ invalid, and a later Read ends here.
    if (!fd_.valid()) return {0, Error(ErrorKind::kOther, "read: file already closed")};
    return ReadSome(fd_.get(), buf, n);
  }
  Error Close() override {
    fd_.reset();
    return {};
  }

 private:
  UniqueFd fd_;
};

class HostFs final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    auto [fd, err] = OpenForReading(path.c_str());
    if (err) return {nullptr, std::move(err)};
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
  Result<std::string> out;
  char buf[16384];
  for (;;) {
    auto [n, err] = f.Read(buf, sizeof buf);
    if (err) {
      out.error = std::move(err);
      return out;
    }
    // A short read is not the end; only 0 bytes is.
    if (n == 0) return out;
    out.value.append(buf, n);
  }
}

std::shared_ptr<FileSystem> HostFileSystem() {
  // Built once, at the first call, and shared by the callers.
  static const std::shared_ptr<FileSystem> fs = std::make_shared<HostFs>();
  return fs;
}

}  // namespace utils
