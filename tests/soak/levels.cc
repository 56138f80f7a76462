#include "tests/soak/levels.h"

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tovi::fs::test {
namespace {

constexpr int kMoreDescriptors = 8;
constexpr int kMoreThreads = 4;
constexpr uint64_t kMoreMemory = 64u << 20;
constexpr uint64_t kMoreHeap = 16u << 20;

// A sanitizer holds freed blocks back for a while, and keeps shadows of what it gave out, so under
// one only descriptors and threads are compared.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryCounts = false;
#else
constexpr bool kMemoryCounts = true;
#endif

int Entries(const char* dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

Levels Levels::Now() {
  // Pages that the allocator holds free would otherwise count, and they depend on the order in
  // which the threads' blocks were freed.
  (void)malloc_trim(0);
  Levels levels{.descriptors = Entries("/proc/self/fd"), .threads = Entries("/proc/self/task")};
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) levels.memory = std::stoull(line.substr(8)) << 10;
  }
  const struct mallinfo2 heap = mallinfo2();
  levels.heap = heap.uordblks + heap.hblkhd;
  return levels;
}

std::string Levels::Text() const {
  return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
         std::to_string(memory >> 20) + " MiB resident, " + std::to_string(heap >> 20) +
         " MiB of it allocated";
}

std::string Rise(const Levels& before, const Levels& after) {
  // The growth allowed for memory scales a little with what was there, as pools round up.
  const uint64_t memoryLimit = before.memory + before.memory / 4 + kMoreMemory;
  const bool memoryRose =
      kMemoryCounts && (after.memory > memoryLimit || after.heap > before.heap + kMoreHeap);
  if (after.descriptors > before.descriptors + kMoreDescriptors ||
      after.threads > before.threads + kMoreThreads || memoryRose) {
    return "the process grew from " + before.Text() + " to " + after.Text();
  }
  return {};
}

}  // namespace tovi::fs::test
