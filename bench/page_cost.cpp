// Prints what fresh memory costs on this machine, so that a reader of the capture figures
// knows which kind of machine they come from:
//   page_cost [CHUNKS]
// For each kind of page it maps CHUNKS 2 MiB-aligned chunks of 2 MiB (64 by default) and
// times making each one ready for use, up to and including a first write to every page:
//   small, faulted   4 KiB pages (MADV_NOHUGEPAGE), one fault per page, as a program that
//                    simply writes into fresh memory pays it
//   small, in bulk   4 KiB pages filled by the kernel in one call (MADV_POPULATE_WRITE), as
//                    the capture's small-page chunks are, then written to
//   huge             MADV_HUGEPAGE, one fault per chunk, as the capture's huge-page chunks
// and prints microseconds per 4 KiB (median and 90th percentile), separately for the first
// 16 chunks and the rest: memory a process has just freed comes back cheaply, the rest may
// not. The kinds run one after another; each unmaps its chunks before the next begins.
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kChunk = 2 << 20;
constexpr size_t kPage = 4096;

double NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

char* MapAligned() {
  void* p = mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (base + kChunk - 1) & ~(uintptr_t{kChunk} - 1);
  if (aligned > base) munmap(p, aligned - base);
  uintptr_t end = base + 2 * kChunk;
  if (end > aligned + kChunk)
    munmap(reinterpret_cast<void*>(aligned + kChunk), end - aligned - kChunk);
  return reinterpret_cast<char*>(aligned);
}

long AnonHugeKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("AnonHugePages:", 0) == 0) return std::atol(line.c_str() + 14);
  }
  return -1;
}

std::string Summary(std::vector<double> us_per_page) {
  if (us_per_page.empty()) return "-";
  std::sort(us_per_page.begin(), us_per_page.end());
  char text[64];
  std::snprintf(text, sizeof text, "%6.2f / %6.2f", us_per_page[us_per_page.size() / 2],
                us_per_page[us_per_page.size() * 9 / 10]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 64;
  if (chunks < 17) chunks = 17;
  std::FILE* thp = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  char setting[128] = "unknown";
  if (thp != nullptr) {
    if (std::fgets(setting, sizeof setting, thp) == nullptr)
      std::snprintf(setting, sizeof setting, "unknown\n");
    std::fclose(thp);
  }
  std::printf("  transparent huge pages: %s", setting);
  std::printf("  us per 4 KiB, median / p90      first 16 chunks    the other %d    huge pages\n",
              chunks - 16);
  const char* kinds[] = {"small, faulted", "small, in bulk", "huge"};
  double cheapest = 0;
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<double> first, rest;
    std::vector<char*> mapped;
    long huge_before = AnonHugeKiB();
    bool bulk_failed = false;
    for (int i = 0; i < chunks; ++i) {
      double start = NowUs();
      char* c = MapAligned();
      if (c == nullptr) break;
      if (kind == 0 || kind == 1) madvise(c, kChunk, MADV_NOHUGEPAGE);
      if (kind == 2) madvise(c, kChunk, MADV_HUGEPAGE);
      if (kind == 1) {
#ifdef MADV_POPULATE_WRITE
        if (madvise(c, kChunk, MADV_POPULATE_WRITE) != 0) bulk_failed = true;
#else
        bulk_failed = true;
#endif
      }
      // The first write to each page: all there is for the other kinds; after a fill in
      // bulk, some virtual machines still charge a fault per page here.
      volatile char* v = c;
      for (size_t off = 0; off < kChunk; off += kPage) v[off] = 1;
      double us = (NowUs() - start) / (kChunk / kPage);
      (i < 16 ? first : rest).push_back(us);
      mapped.push_back(c);
    }
    long huge_after = AnonHugeKiB();
    std::printf("  %-30s %-18s %-18s %ld of %zu MiB%s\n", kinds[kind], Summary(first).c_str(),
                Summary(rest).c_str(), (huge_after - huge_before) / 1024,
                mapped.size() * kChunk >> 20,
                bulk_failed ? " (no MADV_POPULATE_WRITE: faulted instead)" : "");
    for (char* c : mapped) munmap(c, kChunk);
    std::vector<double> all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    if (!all.empty()) {
      std::sort(all.begin(), all.end());
      double median = all[all.size() / 2];
      if (kind == 0 || median < cheapest) cheapest = median;
    }
  }
  // Whatever kind a capture takes, it touches every page of what it keeps once; run.sh sets
  // this against the relay's time.
  std::printf("  cheapest kind, median of all chunks: %.2f us per 4 KiB\n", cheapest);
  return 0;
}
