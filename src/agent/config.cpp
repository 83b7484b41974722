#include "agent/config.h"

namespace agent {

std::shared_ptr<utils::FileSystem> appFs;

void Init() { appFs = utils::HostFileSystem(); }

utils::Result<Config> ReadConfig(const std::string&) { return {defaultConfig, {}}; }

}  // namespace agent
