// The entry sequence, the process-wide hooks and their production bindings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/config.h"
#include "utils/base/error.h"
#include "utils/base/fs.h"
#include "utils/base/io.h"

namespace supervisor {

inline constexpr char kConfigPath[] = "/etc/sysconfig/quorvalent/quorvalent-merged.config";
inline constexpr char kDsnPath[] = "/usr/share/quorvalent/sentry";

// Process-wide hooks through which the run reaches the outside; Init binds them to the
// real facilities, tests put other bindings in their place.
extern std::function<utils::Result<agent::Config>(const std::string& path)> readConfig;
extern std::function<std::string()> getServerId;
extern std::function<std::pair<std::string, std::string>()> currentPackageAndVersion;
extern std::function<void(int code)> osExit;  // must not return
extern utils::Writer* stdout;
extern utils::Writer* stderr;
extern std::shared_ptr<utils::FileSystem> appFS;

// Binds every hook of the supervisor to its production value.
void Init();

// The DSN the client gets: empty when reporting is off, else the build's override, else
// what the DSN file gave.
std::string ResolveDsn(bool reporting_enabled, const std::string& override_dsn,
                       const std::string& file_dsn);

// The DSN file's whole content, untrimmed; the built-in default when it cannot be opened.
std::string ReadDsnFile();

// "YYYY/MM/DD HH:MM:SS config is empty\n" in local time.
std::string FatalConfigLine();

// The entry sequence. Returns only if osExit does.
void Main(int argc, char** argv);

}  // namespace supervisor
