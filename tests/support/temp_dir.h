// Temporary directories and the small files and scripts tests put in them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "supervisor-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes a file at a path relative to the directory, making its parents; returns its path.
  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  std::string MakeDir(const std::string& rel) {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }

 private:
  std::string path_;
};

// A small shell script at rel inside dir that prints its own relative path; returns its path.
inline std::string AddScript(TempDir& dir, const std::string& rel, mode_t mode) {
  return dir.Write(rel, "#!/bin/sh\necho " + rel + "\n", mode);
}

}  // namespace testing_support
