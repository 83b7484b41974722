#include "packages/packages.h"

namespace packages {

utils::Result<std::string> Version(const std::string&) {
  return {{}, utils::Error(utils::ErrorKind::kNotFound, "not implemented")};
}

}  // namespace packages
