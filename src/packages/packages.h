#pragma once

#include <string>

#include "utils/error.h"

namespace packages {

// The installed version of a package as rpm, else dpkg-query, reports it.
utils::Result<std::string> Version(const std::string& packageName);

}  // namespace packages
