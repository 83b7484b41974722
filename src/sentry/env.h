// The environment as the library reads it; not part of its interface.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace sentry {

// An unset variable and an empty one mean the same: not configured.
inline std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace sentry
