#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <type_traits>
#include <vector>

#include "fs/common/check.h"

namespace tovi::fs {

// Accounts for arenas by what they are used for. Thread-safe.
struct ArenaDbg {
  enum Id {
    TagMisc,
    TagPut,
    TagLogWriter,
    TagMemIndex,
    TagBucketRec,
    TagSpill,
    TagPrefetchScanner,
    TagColSet,
    TagMax,
  };
  static constexpr std::array<const char*, TagMax + 1> Names = {
      "TagMisc",      "TagPut",   "TagLogWriter",       "TagMemIndex",
      "TagBucketRec", "TagSpill", "TagPrefetchScanner", "TagColSet",
      "TagMax"};

  // Only arenas made while this is set are counted. The library never sets it.
  static inline std::atomic<bool> MemDebugEnabled;
  // By tag: the live arenas, and the bytes in their blocks.
  static inline std::array<std::atomic<uint64_t>, TagMax> AllocCnt;
  static inline std::array<std::atomic<uint64_t>, TagMax> AllocByteCnt;
};

// Memory for many small records that all die together: nothing is freed, and no destructor is
// run, until the arena is destroyed. The std::pmr containers can live in one.
//
// Used by one thread at a time. Throws std::bad_alloc when the heap does.
class Arena final : public std::pmr::memory_resource {
 public:
  static constexpr size_t kDefaultBlockSz = 4096;
  // A larger request that does not fit gets a block of its own, and leaves the current one be.
  static constexpr size_t kMaxSharedRequest = kDefaultBlockSz / 4;
  static constexpr size_t kAlignment = 8;

  explicit Arena(ArenaDbg::Id tag = ArenaDbg::TagMisc);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override;

  // Uninitialised memory at any address, and at a multiple of kAlignment. `bytes` must not be 0.
  char* Allocate(size_t bytes) { return AllocateAt(1, bytes); }
  char* AllocateAligned(size_t bytes) { return AllocateAt(kAlignment, bytes); }

  // `count` value-initialised objects; 0 is allowed.
  template <typename T>
  std::span<T> NewArray(size_t count) {
    static_assert(std::is_trivially_destructible_v<T>, "an arena runs no destructors");
    if (count == 0) return {};
    T* first = std::pmr::polymorphic_allocator<T>(this).allocate(count);
    std::uninitialized_value_construct_n(first, count);
    return {first, count};
  }

  // The bytes taken from the heap.
  size_t BlocksMemSz() const { return blocksMemSz_; }

 private:
  // `alignment` is a power of two, at most that of the heap.
  char* AllocateAt(size_t alignment, size_t bytes) {
    TOVI_CHECK(bytes > 0);
    const size_t slop = -reinterpret_cast<uintptr_t>(allocPtr_) & (alignment - 1);
    if (bytes > allocBytesLeft_ || slop > allocBytesLeft_ - bytes) return AllocateFallback(bytes);
    char* result = allocPtr_ + slop;
    allocPtr_ = result + bytes;
    allocBytesLeft_ -= slop + bytes;
    return result;
  }
  char* AllocateFallback(size_t bytes);
  char* AllocateNewBlock(size_t blockSz);

  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  const ArenaDbg::Id tag_;
  const bool counted_ = ArenaDbg::MemDebugEnabled;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blocksMemSz_ = 0;
  // What is left of the current block.
  char* allocPtr_ = nullptr;
  size_t allocBytesLeft_ = 0;
};

// Where something that takes an optional arena gets its memory.
inline std::pmr::memory_resource* ArenaOrHeap(Arena* arena) {
  return arena != nullptr ? arena : std::pmr::new_delete_resource();
}

}  // namespace tovi::fs
