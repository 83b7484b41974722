// The production lookups behind the getServerId and currentPackageAndVersion hooks.
#pragma once

#include <string>
#include <utility>

namespace supervisor {

// The server ID from the first identity record that opens; "UNKNOWN" when none opens or the
// one that opens cannot be decoded.
std::string serverIdFromIdentityFile();
// The first product package the package managers report installed, and its version; two
// empty texts when none is.
std::pair<std::string, std::string> installedProductPackage();

}  // namespace supervisor
