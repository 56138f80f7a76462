/*
 * Takes blocks from the heap when a request does not fit the current one, and keeps the per-tag
 * counts in step with them.
 */
#include "fs/common/arena.h"

#include <algorithm>

namespace tovi::fs {

Arena::Arena(ArenaDbg::Id tag) : tag_(tag) {
  TOVI_CHECK(tag < ArenaDbg::TagMax);
  if (counted_) ++ArenaDbg::AllocCnt[tag_];
}

Arena::~Arena() {
  if (!counted_) return;
  --ArenaDbg::AllocCnt[tag_];
  ArenaDbg::AllocByteCnt[tag_] -= blocksMemSz_;
}

char* Arena::AllocateFallback(size_t bytes) {
  // A request of 1025 bytes gets a block to itself; one of 1024 starts a new shared block with
  // 3072 bytes left.
  if (bytes > kMaxSharedRequest) return AllocateNewBlock(bytes);

  char* block = AllocateNewBlock(kDefaultBlockSz);
  allocPtr_ = block + bytes;
  allocBytesLeft_ = kDefaultBlockSz - bytes;
  return block;
}

char* Arena::AllocateNewBlock(size_t blockSz) {
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSz));
  blocksMemSz_ += blockSz;
  if (counted_) ArenaDbg::AllocByteCnt[tag_] += blockSz;
  return blocks_.back().get();
}

void* Arena::do_allocate(size_t bytes, size_t alignment) {
  TOVI_CHECK(alignment <= alignof(std::max_align_t));
  // A memory resource may be asked for 0 bytes, which AllocateAt refuses.
  return AllocateAt(alignment, std::max<size_t>(bytes, 1));
}

}  // namespace tovi::fs
