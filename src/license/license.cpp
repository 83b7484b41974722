#include "license/license.h"

namespace license {

utils::Result<IdentityRecord> Load(utils::File&) {
  return {{}, utils::Error(utils::ErrorKind::kOther, "not implemented")};
}

}  // namespace license
