// The supervisor's process-wide hooks: the points through which a run reaches the outside.
// Init (main.h) binds each to the real facility; tests put other bindings in their place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "utils/base/error.h"
#include "utils/base/fs.h"
#include "utils/base/io.h"

namespace supervisor {

class SignalChannel;

// The agent configuration at path.
extern std::function<utils::Result<agent::Config>(const std::string& path)> readConfig;
// The server's identity for the report.
extern std::function<std::string()> getServerId;
// The installed product package's name and version, or two empty texts.
extern std::function<std::pair<std::string, std::string>()> currentPackageAndVersion;
// Ends the process; must not return.
extern std::function<void(int code)> osExit;
// Where the command's output goes on to: the process's own standard output and error.
extern utils::Writer* stdoutWriter;
extern utils::Writer* stderrWriter;
// The files the supervisor reads at its fixed paths.
extern std::shared_ptr<utils::FileSystem> appFS;

// Registers ch to receive the listed signals: while registered they do not have their
// default effect (nor stay ignored) and are delivered into ch instead.
extern std::function<void(SignalChannel& ch, const std::vector<int>& signals)> notifyHook;

// Called after the command has been prepared and before the spawn.
extern std::function<void()> testSlowStart;
// Called after a successful spawn and before the wait.
extern std::function<void()> testStarted;

}  // namespace supervisor
