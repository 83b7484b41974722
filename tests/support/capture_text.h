// The content of a capture buffer as one text, read as the report reads it, chunk by chunk.
#pragma once

#include <string>

#include "utils/capture/capture_buffer.h"

namespace testing_support {

inline std::string CaptureText(const utils::CaptureBuffer& buf) {
  std::string text;
  text.reserve(buf.size());
  for (size_t i = 0; i < buf.chunk_count(); ++i) text.append(buf.chunk(i));
  return text;
}

}  // namespace testing_support
