/*
 * Supplies 8192-byte heap pages from one free list, and lets `Pages` own either these or pages of
 * the shared pool. Allocation first takes what the list has, under its lock, and gets the rest
 * from the heap with the lock released; freeing pushes the pages back on the list. The list hands
 * pages out uncleared, so a reader must not count on their contents.
 */
#include "fs/client/io/pages.h"

#include <sanitizer/asan_interface.h>

#include <mutex>
#include <new>
#include <utility>

#include "fs/client/io/shmem.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// The free pages, linked through their first bytes.
class FreeList {
 public:
  // Gives pages to as many of the first slots as it can, and returns the others.
  std::span<iovec> Take(std::span<iovec> slots) {
    const std::lock_guard lock(mutex_);
    for (; !slots.empty() && head_ != nullptr; slots = slots.subspan(1)) {
      ASAN_UNPOISON_MEMORY_REGION(head_, BlockSize);
      slots.front().iov_base = std::exchange(head_, head_->next);
    }
    return slots;
  }

  void Put(std::span<iovec> slots) {
    const std::lock_guard lock(mutex_);
    for (iovec& slot : slots) {
      if (slot.iov_base == nullptr) continue;
      head_ = new (std::exchange(slot.iov_base, nullptr)) Link{head_};
      // The leak checker must be able to follow the link.
      ASAN_POISON_MEMORY_REGION(head_ + 1, BlockSize - sizeof(Link));
    }
  }

 private:
  struct Link {
    Link* next;
  };

  std::mutex mutex_;
  Link* head_ = nullptr;
};

FreeList& FreePages() {
  static Immortal<FreeList> list;
  return *list;
}

void Allocate(std::span<iovec> slots) {
  // Whatever a slot held is overwritten, not freed, so it must own no page. If operator new
  // throws, the slots still null are skipped when the others are freed.
  for (iovec& slot : slots) slot = {nullptr, BlockSize};
  for (iovec& slot : FreePages().Take(slots)) slot.iov_base = ::operator new(BlockSize);
}

}  // namespace

void* AllocOnePage() {
  iovec slot;
  Allocate({&slot, 1});
  TRACE(Debug, "Allocated page");
  return slot.iov_base;
}

void FreeOnePage(void* page) {
  iovec slot{page, BlockSize};
  FreePages().Put({&slot, 1});
  TRACE(Debug, "Freed page");
}

void AllocRegIov(std::span<iovec> iov) {
  Allocate(iov);
  TRACE(Debug, "Allocated iov");
}

void FreeRegIov(std::span<iovec> iov) {
  FreePages().Put(iov);
  TRACE(Debug, "Freed iov");
}

void Pages::TakeOrdinary(size_t bytes) {
  // The old pages go back while `fromPool_` still tells their kind; set first, it would send pool
  // pages to the heap's list.
  Keep(0);
  fromPool_ = false;
  if (bytes == 0) return;
  iov_.resize(NumBlocks(0, bytes));
  AllocRegIov(iov_);
  Keep(bytes);
}

bool Pages::TakeFromPool(size_t bytes) {
  Keep(0);
  iov_.resize(NumBlocks(0, bytes));
  fromPool_ = shmem->AllocIov(iov_);
  if (!fromPool_) iov_.clear();
  Keep(bytes);
  return fromPool_;
}

void Pages::Keep(size_t bytes) {
  const size_t numKept = NumBlocks(0, bytes);
  // This is also the way out after the pool gave nothing: no page is left whose length could be
  // cut.
  if (numKept > iov_.size()) return;

  if (const std::span<iovec> spare = std::span(iov_).subspan(numKept); !spare.empty()) {
    fromPool_ ? shmem->FreeIov(spare) : FreeRegIov(spare);
    iov_.resize(numKept);
  }
  // For 10000 bytes two pages stay, and the last is cut to 10000 - 8192 = 1808.
  if (numKept > 0) iov_.back().iov_len = bytes - (numKept - 1) * BlockSize;
}

}  // namespace tovi::fs
