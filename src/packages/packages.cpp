// Queries rpm, then dpkg-query, for a package's version.
#include "packages/packages.h"

#include "utils/process/program_output.h"

namespace packages {

utils::Result<std::string> Version(const std::string& packageName) {
  auto rpm =
      utils::CollectOutput("rpm", {"-q", "--queryformat=%{VERSION}-%{RELEASE}", packageName});
  if (!rpm.error) return rpm;
  // rpm's failure says nothing once dpkg-query has been asked: a host has one or the other.
  return utils::CollectOutput("dpkg-query", {"--showformat=${Version}", "--show", packageName});
}

}  // namespace packages
