#include "fs/common/codec/scratch.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fs/common/check.h"

namespace tovi::fs {
namespace {

pthread_key_t CreateScratchKey() {
  pthread_key_t key;
  const int rc = pthread_key_create(&key, std::free);
  TOVI_CHECK(rc == 0);
  return key;
}

}  // namespace

// A thread key, because a thread_local would be gone before the exit handlers that flush files.
CompressorScratchMem* CreateCompressScratchMem() {
  static const pthread_key_t scratchKey = CreateScratchKey();
  void* scratch = pthread_getspecific(scratchKey);
  if (scratch == nullptr) {
    scratch = std::malloc(sizeof(CompressorScratchMem));
    if (const int rc = pthread_setspecific(scratchKey, scratch)) {
      std::printf("pthread_setspecific failed %d, errno %d. Leaking memory", rc, errno);
    }
  }
  return static_cast<CompressorScratchMem*>(scratch);
}

}  // namespace tovi::fs
