// The entry sequence and the hooks' production bindings.
#pragma once

#include <string>

#include "supervisor/hooks.h"

namespace supervisor {

inline constexpr char kConfigPath[] = "/etc/sysconfig/quorvalent/quorvalent-merged.config";
inline constexpr char kDsnPath[] = "/usr/share/quorvalent/sentry";

// Binds every hook of the supervisor (hooks.h) to its production value.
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
