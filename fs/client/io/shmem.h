#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "fs/common/immortal.h"

namespace tovi::fs {

// The page pool: a System V segment that a file server on this host attaches, to read and write
// file data in place. Its pages are BlockSize bytes each, and the one freed last goes out first.
//
// A page that a server may still use, because a request naming it went unanswered, is withheld:
// whoever frees it, it never goes back on the free list, so that the server's late read or write
// cannot meet another file's data. The pool is that much smaller for the rest of the process.
//
// Thread-safe once Init has returned. Until then, and without a segment, it is simply empty.
class Shmem {
 public:
  // Requests name a byte of the segment with 31 bits.
  static constexpr int kMaxPages = 262143;
  // The least that a pool is made with: 20 MiB.
  static constexpr int kMinPages = 2560;

  // Makes the segment, of at most kMaxPages and none for 0 or less. Read-ahead may hold
  // `numRAPages` of its pages. Does nothing if there is a segment already. On failure says why on
  // standard error and returns the system's error.
  [[nodiscard]] int Init(int numTotalPages, int numRAPages);

  // Null when there is no free page.
  void* AllocPage();
  void FreePage(void* page);
  // The same for read-ahead; null also when that holds all of its share.
  void* AllocRAPage();
  void FreeRAPage(void* page);

  // Gives every slot a page and returns true, or gives none.
  [[nodiscard]] bool AllocIov(std::span<iovec> iov);
  // Frees the pages up to the first slot without one, and empties their slots.
  void FreeIov(std::span<iovec> iov);

  // Withholds every pool page that one of `pieces` lies in, for good. The pages stay with their
  // owner, who frees them as usual; they are then simply dropped. Addresses outside the pool are
  // passed over. Traces how many pages were withheld.
  void Withhold(std::span<const iovec> pieces);
  // Whether the address lies in a withheld page, where a server may still write: no result that a
  // caller reads later may be put there.
  bool IsWithheld(const void* address);

  bool Contains(const void* address) const { return GetShmOff(address) < GetShmSize(); }
  // Of any address in the pool.
  size_t GetShmOff(const void* address) const {
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base_);
  }
  int GetPageIndex(const void* address) const;

  int GetShmid() const { return shmid_; }
  uint8_t* GetShmBase() const { return base_; }
  size_t GetShmSize() const;
  int TotalPages() const { return numTotalPages_; }
  int NumFreePages();
  // Whether freed yet or not.
  int NumWithheldPages();
  int GetNumRAPages() const { return numRAPages_; }
  int GetNumAvailRAPages();

 private:
  void* AllocUnlocked();
  void FreeUnlocked(void* page);

  int shmid_ = -1;
  uint8_t* base_ = nullptr;
  int numTotalPages_ = 0;
  int numRAPages_ = 0;

  std::mutex mutex_;
  // Kept outside the segment, where no other process can write over it.
  std::vector<void*> avail_;
  int availRAPages_ = 0;
  // By page index.
  std::vector<bool> withheld_;
  // Changed under the mutex; read without it as well, to pass the mutex by while it is 0.
  std::atomic<int> numWithheld_ = 0;
};

// The process's pool.
inline Immortal<Shmem> shmem;

struct ShmemSize {
  int pages = 0;
  int raPages = 0;
};

// The pool's size, which TOVI_CLIENT_SHMEM changes from `defSize` pages, and the share of it that
// TOVI_CLIENT_RASHARE gives to read-ahead.
ShmemSize getEnvShMemVariables(int defSize);

// The group of the file servers according to conf/daemon.conf, or 0.
gid_t GetToviGid();

}  // namespace tovi::fs
