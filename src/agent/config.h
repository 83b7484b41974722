#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.h"
#include "utils/fs.h"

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

// Reads the YAML agent configuration at path. A missing file gives the defaults and no
// error; any other failure gives an error together with the record as far as it was read.
utils::Result<Config> ReadConfig(const std::string& path);

}  // namespace agent
