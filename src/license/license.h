#pragma once

#include <string>

#include "utils/error.h"
#include "utils/fs.h"

namespace license {

// The product's identity record; only the server ID is used here.
struct IdentityRecord {
  std::string ID;
};

// Decodes the first JSON value of stream into a fresh record. Neither opens nor closes
// the stream. The record is meaningful only when the error is empty.
utils::Result<IdentityRecord> Load(utils::File& stream);

}  // namespace license
