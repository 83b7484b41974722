// The identity record reader: the server ID from a JSON record.
#pragma once

#include <string>

#include "utils/base/error.h"
#include "utils/base/fs.h"

namespace license {

// The product's identity record; only the server ID is used here.
struct IdentityRecord {
  std::string ID;
};

// Decodes the first JSON value of stream into a fresh record. Neither opens nor closes
// the stream, and reads no further than the end of that value, so whatever follows it,
// well-formed or not, has no effect. The record is meaningful only when the error is empty.
//
// The value must be an object (its member "id", matched exactly or ignoring ASCII case,
// fills ID) or null (an empty record). Errors: ErrorKind::kEndOfInput when the stream holds
// nothing but white space; otherwise kOther with a message beginning "unexpected end of
// input", "syntax error" or "type error"; or the stream's own read error, unchanged.
utils::Result<IdentityRecord> Load(utils::File& stream);

}  // namespace license
