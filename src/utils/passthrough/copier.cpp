// A pipe drained into a writer on a thread of its own.
#include "utils/passthrough/copier.h"

#include <exception>
#include <new>
#include <string>

namespace utils {

namespace {

// What a read asks for where the output cannot go on by whole pipe buffers: a whole pipe's
// worth, as a pipe holds by default.
constexpr size_t kCopyChunk = 65536;

}  // namespace

Copier::Copier(UniqueFd fd, Writer& w, std::atomic<int>& order)
    : fd_(std::move(fd)), w_(w), order_(order), scratch_(new (std::nothrow) char[kCopyChunk]) {}

Error Copier::Start() {
  if (!scratch_) return Error(ErrorKind::kOther, "copy buffer: out of memory");
  try {
    thread_ = Thread([this] { Run(); });
  } catch (const std::exception& e) {
    return Error(ErrorKind::kOther, std::string("copy thread: ") + e.what());
  }
  return {};
}

void Copier::Join() {
  if (thread_.joinable()) thread_.join();
}

void Copier::Run() {
  Error err = w_.Drain(fd_.get(), {scratch_.get(), kCopyChunk});
  fd_.reset();
  if (err) seq_ = order_.fetch_add(1);
  error_ = std::move(err);
}

}  // namespace utils
