// The installed version of a product package, as the package managers report it.
#pragma once

#include <string>

#include "utils/base/error.h"

namespace packages {

// The installed version of a package as rpm, else dpkg-query, reports it, through
// utils::CollectOutput: rpm's output when it succeeds, else dpkg-query's output or error.
// Success means only that the query exited with status 0; the text, possibly empty or of
// several lines, is returned whole.
utils::Result<std::string> Version(const std::string& packageName);

}  // namespace packages
