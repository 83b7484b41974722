// The hooks' storage; Init binds them.
#include "supervisor/hooks.h"

namespace supervisor {

// Defines the process-wide hooks, which start out empty or null; calling an empty std::function
// throws std::bad_function_call.
std::function<utils::Result<agent::Config>(const std::string&)> readConfig;
std::function<std::string()> getServerId;
std::function<std::pair<std::string, std::string>()> currentPackageAndVersion;
std::function<void(int)> osExit;
// Plain pointers that own nothing: a bound writer must outlive its use.
utils::Writer* stdoutWriter = nullptr;
utils::Writer* stderrWriter = nullptr;
std::shared_ptr<utils::FileSystem> appFS;
std::function<void(SignalChannel&, const std::vector<int>&)> notifyHook;
std::function<void()> testSlowStart;
std::function<void()> testStarted;

}  // namespace supervisor
