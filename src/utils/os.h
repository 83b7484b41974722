#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "utils/fs.h"

namespace utils {

using OsReleaseTable = std::unordered_map<std::string, std::string>;

// The host's OS release facts, loaded once by Init and only read afterwards.
extern OsReleaseTable OsRelease;

// The utils component's file-system handle.
extern std::shared_ptr<FileSystem> appFS;

// Start-up of the component, in this order: bind appFS to the host's files, compile the
// system-release pattern, load OsRelease. May print one line on standard output.
void Init();

OsReleaseTable readOsRelease();

}  // namespace utils
