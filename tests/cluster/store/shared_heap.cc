#include "tests/cluster/store/shared_heap.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <ctime>
#include <new>

#include "fs/common/check.h"
#include "fs/common/unique_fd.h"
#include "tests/cluster/control/channel.h"

namespace tovi::fs::test::shared {
namespace {

constexpr size_t kHeapBytes = size_t{32} << 30;
constexpr size_t kAlignment = alignof(std::max_align_t);
// Pages are taken in runs of this size, which costs far less than a fault for each. The first run
// is left to faults: most clusters never fill it.
constexpr size_t kGrowthBytes = size_t{1} << 20;

// Sizes are rounded up to one of four steps between two powers of two, and each such size has a
// list of freed pieces. Pieces are never split or joined.
constexpr size_t kStepBits = 2;
constexpr size_t kNumSizes = std::bit_width(kHeapBytes) << kStepBits;

struct SizeClass {
  explicit SizeClass(size_t wanted) {
    const size_t last = std::max(wanted, kAlignment) - 1;
    const size_t shift = std::bit_width(last | kAlignment << kStepBits) - kStepBits - 1;
    bytes = ((last >> shift) + 1) << shift;
    index = (shift << kStepBits) + (last >> shift);
  }

  size_t bytes;
  size_t index;
};

struct FreePiece {
  FreePiece* next;
};

// At the start of the mapping.
struct alignas(kAlignment) Heap {
  char* At(size_t offset) { return reinterpret_cast<char*>(this) + offset; }

  pthread_mutex_t mutex;
  size_t used = sizeof(Heap);
  size_t populated = kGrowthBytes;
  std::array<FreePiece*, kNumSizes> freePieces = {};
};

Heap* heap = nullptr;

void* Grow(size_t bytes) {
  if (bytes > kHeapBytes - heap->used) throw std::bad_alloc();
  void* memory = heap->At(heap->used);
  heap->used += bytes;
  for (; heap->populated < heap->used; heap->populated += kGrowthBytes) {
    madvise(heap->At(heap->populated), kGrowthBytes, MADV_POPULATE_WRITE);
  }
  return memory;
}

}  // namespace

void MapHeap() {
  const UniqueFd file(memfd_create("tovi-testcluster", MFD_CLOEXEC));
  Require(file && ftruncate(file.Get(), kHeapBytes) == 0, "making the store");
  void* memory = mmap(nullptr, kHeapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0);
  Require(memory != MAP_FAILED, "mapping the store");
  // Dumping it would fill every page.
  madvise(memory, kHeapBytes, MADV_DONTDUMP);
  heap = new (memory) Heap;

  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&heap->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// A waiter that is killed just after being woken takes the wake-up with it, so nobody waits for
// long without looking again.
Lock::Lock() {
  int err = pthread_mutex_trylock(&heap->mutex);
  while (err == EBUSY || err == ETIMEDOUT) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    ++deadline.tv_sec;
    err = pthread_mutex_timedlock(&heap->mutex, &deadline);
  }
  // Servers are stopped only while they do not hold the lock.
  const bool lastHolderCrashed = err != 0;
  TOVI_CHECK(!lastHolderCrashed);
}

Lock::~Lock() { pthread_mutex_unlock(&heap->mutex); }

void* Allocate(size_t bytes) {
  if (bytes > kHeapBytes) throw std::bad_alloc();
  const SizeClass size(bytes);
  FreePiece*& first = heap->freePieces.at(size.index);
  return first ? std::exchange(first, first->next) : Grow(size.bytes);
}

void Free(void* memory, size_t bytes) {
  FreePiece*& first = heap->freePieces.at(SizeClass(bytes).index);
  first = new (memory) FreePiece{first};
}

void Bytes::Assign(std::string_view bytes) {
  if (bytes.size() != size_) {
    char* room = bytes.empty() ? nullptr : static_cast<char*>(Allocate(bytes.size()));
    if (data_) Free(data_, size_);
    data_ = room;
    size_ = bytes.size();
  }
  bytes.copy(data_, size_);
}

}  // namespace tovi::fs::test::shared
