// The agent configuration record, its defaults and the reader of the YAML file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/base/error.h"
#include "utils/base/fs.h"

namespace agent {

struct IncidentLoggingConfig {
  int64_t NumDays;
  int64_t Limit;
  bool operator==(const IncidentLoggingConfig&) const = default;
};

struct MalwareScanningConfig {
  bool EnableScanInotify;
  bool OptimizeRealtimeScan;
  bool operator==(const MalwareScanningConfig&) const = default;
};

struct ErrorReportingConfig {
  bool Enable;
  bool operator==(const ErrorReportingConfig&) const = default;
};

// The agent configuration record.
struct Config {
  IncidentLoggingConfig IncidentLogging;
  MalwareScanningConfig MalwareScanning;
  ErrorReportingConfig ErrorReporting;
  bool operator==(const Config&) const = default;
};

inline constexpr Config defaultConfig{{100, 100000}, {false, false}, {true}};

// The component's file-system handle; Init binds it to the host's files.
extern std::shared_ptr<utils::FileSystem> appFs;

// Binds appFs. Called once at start-up, before anything reads a configuration.
void Init();

// Reads the first YAML document of the agent configuration at path into a fresh copy of
// defaultConfig. A missing file, or one without a document (empty, blank, comments only),
// gives the defaults and no error. Type errors (a value or section of the wrong kind) leave
// the offending member as it was, and the record comes back as decoded together with one
// error naming each of them with its line. Every other failure (open or read error, malformed
// YAML, bytes outside YAML's printable UTF-8/UTF-16, input too large or too deeply nested,
// alias cycles or runaway alias expansion) gives the defaults and an error.
utils::Result<Config> ReadConfig(const std::string& path);

}  // namespace agent
