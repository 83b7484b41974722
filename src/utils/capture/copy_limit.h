// The bound on the copy: how much it may hold before the memory limits around the process,
// read as it grows, leave too little for the report.
#pragma once

#include <cstdint>
#include <string>

namespace utils {

// The copy is kept within the memory the host leaves it: before large chunks the limits
// around the process are read (utils::MemoryLimits: its memory cgroups, the machine's available
// memory), and the chunk is refused, as when memory runs out, when it would leave too little
// for the report to be built and sent. When a reading shows that the copy already holds more
// than that leaves room for, the buffer that asked gives back its last large chunks and takes
// no more: it keeps the beginning of its stream. Tests point the reading at a tree of fake /proc
// and cgroup files under root (empty: the host's own).
void SetCaptureLimitsRoot(std::string root);

// What a reading of the limits allows before a large chunk: the chunk, or none; and how many
// bytes of what the copy already holds it should give back.
struct GrowVerdict {
  bool grow;
  uint64_t give_back;
};
// Asked before each large chunk of any capture buffer of the process; reads the limits when
// they are due.
GrowVerdict CopyMayGrow();

// What the capture buffers of this process hold and have written to, so are charged for:
// each buffer counts what it commits and what it frees.
void CountKept(uint64_t n);
void CountFreed(uint64_t n);

}  // namespace utils
