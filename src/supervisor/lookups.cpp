// The server identity and the installed product package, looked up for the report.
#include "supervisor/lookups.h"

#include <exception>

#include "license/license.h"
#include "packages/packages.h"
#include "supervisor/hooks.h"

namespace supervisor {

namespace {
constexpr const char* kIdentityFiles[] = {"/var/quorvalent/license.json",
                                          "/var/quorvalent/license-free.json"};
constexpr const char* kProductPackages[] = {"quorvalent-firewall", "quorvex-antivirus"};
constexpr char kUnknownServer[] = "UNKNOWN";
}  // namespace

std::string serverIdFromIdentityFile() {
  if (!appFS) return kUnknownServer;
  try {
    // The second file is a fallback for a first one that cannot be opened, not for one that
    // opens and turns out to be broken.
    for (const char* path : kIdentityFiles) {
      auto [file, err] = appFS->Open(path);
      if (err || !file) continue;
      auto record = license::Load(*file);
      file->Close();
      if (record.error) return kUnknownServer;
      return std::move(record.value.ID);
    }
  } catch (const std::exception&) {
    // The file, if one was open, has been closed by its owner on the way out.
  }
  return kUnknownServer;
}

std::pair<std::string, std::string> installedProductPackage() {
  try {
    for (const char* name : kProductPackages) {
      auto version = packages::Version(name);
      if (!version.error) return {name, std::move(version.value)};
    }
  } catch (const std::exception&) {
  }
  return {"", ""};
}

}  // namespace supervisor
