// The OS release table, read from the host's release file at start-up.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "utils/base/fs.h"

namespace re2 {
class RE2;
}

namespace utils {

using OsReleaseTable = std::unordered_map<std::string, std::string>;

// The utils component's file-system handle.
extern std::shared_ptr<FileSystem> appFS;

// "^\s*(\S+).*release\s*(\d+)", matched byte-wise against the whole of /etc/system-release:
// the first word of the first non-blank line and the number after its last "release".
// Null until compileOsSystemReleaseRe has run.
extern std::unique_ptr<const re2::RE2> osSystemReleaseRe;

// Compiles osSystemReleaseRe. Init calls it; code that calls readOsRelease without Init
// calls it first, or no system-release text will match.
void compileOsSystemReleaseRe();

// Start-up of the component, in this order: bind appFS to the host's files, compile the
// system-release pattern, read the release table. The supervisor keeps nothing of the table
// (its report carries the kernel's own facts), but the start-up of every program that links
// this reads it and says so when neither file can be read: one line on standard output.
void Init();

// Reads /etc/os-release through appFS, else derives ID and VERSION_ID from
// /etc/system-release. Never fails: problems leave the table empty or partly filled. When
// neither file can be read it writes one line on standard output.
OsReleaseTable readOsRelease();

}  // namespace utils
