// Pipe buffers moved and linked between pipes whole (see PassThrough for why).
#pragma once

#include <cstddef>

#include "utils/base/error.h"

namespace utils {

// Moves up to max bytes from the pipe from into the pipe to (splice(2)), whole pipe buffers at
// a time. Waits for input as a blocking read would; 0 means end of input. Retried on EINTR.
Result<size_t> SplicePipe(int from, int to, size_t max);

// Links up to max bytes from the front of the pipe from into the pipe to without taking them
// (tee(2)). Waits for room as a blocking write would, whatever O_NONBLOCK says; retried on
// EINTR. Waits for input too: call it when from holds bytes.
Result<size_t> TeePipe(int from, int to, size_t max);

// Whether err from SplicePipe or TeePipe says the call cannot be used here at all (an old
// kernel, a system call filter, a descriptor that is not a pipe), rather than that it failed.
bool SpliceRefused(const Error& err);

}  // namespace utils
