// An in-memory file-system handle that logs what is opened.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/base/fs.h"

namespace testing_support {

// An in-memory file system. Besides plain files it can hold entries that behave like a
// directory (opens, fails to read), like a file the process may not open, and like a file
// whose read fails after some bytes. It logs every open and close.
class MemFs final : public utils::FileSystem {
 public:
  enum class Kind { kFile, kDirectory, kDenied, kReadFails };
  struct Entry {
    Kind kind = Kind::kFile;
    std::string content;  // for kReadFails: what is read before the failure
  };

  void AddFile(const std::string& path, std::string content) {
    entries_[path] = {Kind::kFile, std::move(content)};
  }
  void AddDirectory(const std::string& path) { entries_[path] = {Kind::kDirectory, {}}; }
  void AddDenied(const std::string& path) { entries_[path] = {Kind::kDenied, {}}; }
  void AddReadFailure(const std::string& path, std::string before) {
    entries_[path] = {Kind::kReadFails, std::move(before)};
  }

  utils::Result<std::unique_ptr<utils::File>> Open(const std::string& path) override {
    opened_.push_back(path);
    auto it = entries_.find(path);
    if (it == entries_.end()) return {nullptr, utils::Error::FromErrno("open " + path, ENOENT)};
    if (it->second.kind == Kind::kDenied) {
      return {nullptr, utils::Error::FromErrno("open " + path, EACCES)};
    }
    ++open_count_;
    return {std::make_unique<MemFile>(it->second, *this), {}};
  }

  const std::vector<std::string>& opened() const { return opened_; }
  // Files opened and not yet closed.
  int open_count() const { return open_count_; }

 private:
  class MemFile final : public utils::File {
   public:
    MemFile(const Entry& e, MemFs& fs) : entry_(e), fs_(fs) {}
    ~MemFile() override { Close(); }
    utils::Result<size_t> Read(char* buf, size_t n) override {
      if (closed_) return {0, utils::Error(utils::ErrorKind::kOther, "read: file closed")};
      if (entry_.kind == Kind::kDirectory) return {0, utils::Error::FromErrno("read", EISDIR)};
      size_t left = entry_.content.size() - pos_;
      if (left == 0 && entry_.kind == Kind::kReadFails) {
        return {0, utils::Error::FromErrno("read", EIO)};
      }
      size_t k = std::min(n, left);
      entry_.content.copy(buf, k, pos_);
      pos_ += k;
      return {k, {}};
    }
    utils::Error Close() override {
      if (!closed_) {
        closed_ = true;
        --fs_.open_count_;
      }
      return {};
    }

   private:
    const Entry& entry_;
    MemFs& fs_;
    size_t pos_ = 0;
    bool closed_ = false;
  };

  std::map<std::string, Entry> entries_;
  std::vector<std::string> opened_;
  int open_count_ = 0;
};

// Hands out at most `chunk` bytes per read, so lines straddle reads at every offset.
class ShortReadFs final : public utils::FileSystem {
 public:
  ShortReadFs(std::shared_ptr<MemFs> fs, size_t chunk) : fs_(std::move(fs)), chunk_(chunk) {}
  utils::Result<std::unique_ptr<utils::File>> Open(const std::string& path) override {
    auto [file, err] = fs_->Open(path);
    if (err) return {nullptr, std::move(err)};
    return {std::make_unique<ShortReadFile>(std::move(file), chunk_), {}};
  }

 private:
  class ShortReadFile final : public utils::File {
   public:
    ShortReadFile(std::unique_ptr<utils::File> f, size_t chunk) : f_(std::move(f)), chunk_(chunk) {}
    utils::Result<size_t> Read(char* buf, size_t n) override {
      return f_->Read(buf, n < chunk_ ? n : chunk_);
    }
    utils::Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<utils::File> f_;
    size_t chunk_;
  };

  std::shared_ptr<MemFs> fs_;
  size_t chunk_;
};

}  // namespace testing_support
