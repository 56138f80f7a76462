#pragma once

#include <new>

#include "fs/common/immortal.h"
#include "fs/common/thread_local_store.h"

namespace tovi::fs {

// One T for each thread, made on first use and destroyed when the thread ends. Unlike a
// thread_local object it is still there while the host's exit handlers run, and they may well
// flush a file.
template <typename T>
class PerThread {
 public:
  static T& Get() {
    T* instance = Find();
    if (instance == nullptr) instance = Store().createLocalStore();
    if (instance == nullptr) throw std::bad_alloc();
    return *instance;
  }

  // Null when the calling thread has none yet.
  static T* Find() { return Store().getLocalStore(); }

 private:
  static ThreadLocalStore<T>& Store() {
    static Immortal<ThreadLocalStore<T>> store;
    return *store;
  }
};

}  // namespace tovi::fs
