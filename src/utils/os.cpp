#include "utils/os.h"

namespace utils {

OsReleaseTable OsRelease;
std::shared_ptr<FileSystem> appFS;

void Init() {
  appFS = HostFileSystem();
  OsRelease = readOsRelease();
}

OsReleaseTable readOsRelease() { return {}; }

}  // namespace utils
