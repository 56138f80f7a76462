// Ordinary pages, for data that does not go through the page pool (see shmem.h), and the owner of
// pages of either kind. A freed page is kept for its next user, never returned to the heap.
//
// Thread-safe.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <vector>

#include "fs/client/io/file_layout.h"

namespace tovi::fs {

void* AllocOnePage();
void FreeOnePage(void* page);

// Gives every slot a page of BlockSize bytes.
void AllocRegIov(std::span<iovec> iov);
// Frees the page of each slot that has one, and empties the slot.
void FreeRegIov(std::span<iovec> iov);

// Some pages of one kind, which go back where they came from at the end of its scope.
//
// Used by one thread at a time.
class Pages {
 public:
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { Keep(0); }

  // Each replaces the pages held with enough to hold `bytes`, and cuts the length of the last to
  // match. The pool gives all that is asked for, or nothing.
  void TakeOrdinary(size_t bytes);
  [[nodiscard]] bool TakeFromPool(size_t bytes);

  // Gives back the pages that the first `bytes` do not need, and cuts the length of the last.
  void Keep(size_t bytes);

  bool FromPool() const { return fromPool_; }
  std::span<const iovec> Iov() const { return iov_; }
  uint8_t* Page(size_t index) const { return static_cast<uint8_t*>(iov_[index].iov_base); }

 private:
  std::vector<iovec> iov_;
  bool fromPool_ = false;
};

}  // namespace tovi::fs
