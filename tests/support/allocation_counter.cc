#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "fs/common/check.h"

namespace {

// Off until the first counter is made, so that other programs pay nothing for being linked here.
std::atomic<bool> counting;
std::atomic<uint64_t> byAllThreads;
thread_local uint64_t byThisThread;

void CountOne() {
  if (!counting.load(std::memory_order_relaxed)) return;
  byAllThreads.fetch_add(1, std::memory_order_relaxed);
  ++byThisThread;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizers must keep the heap, and offer hooks into it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

static const bool hooked =
    __sanitizer_install_malloc_and_free_hooks([](const volatile void*, size_t) { CountOne(); },
                                              [](const volatile void*) {}) != 0;

#else

// A program's own definitions take the place of the C library's for every library that it loads.
#pragma GCC visibility push(default)
extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) noexcept {
  CountOne();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  CountOne();
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) noexcept {
  CountOne();
  return __libc_realloc(old, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  CountOne();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  void* memory = aligned_alloc(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *result = memory;
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop

static constexpr bool hooked = true;

#endif

namespace tovi::fs::test {

AllocationCounter::AllocationCounter(Scope scope) : scope_(scope) {
  TOVI_CHECK(hooked);
  counting = true;
  start_ = Count();
}

uint64_t AllocationCounter::Count() const {
  return (scope_ == Scope::kAllThreads ? byAllThreads.load() : byThisThread) - start_;
}

}  // namespace tovi::fs::test
