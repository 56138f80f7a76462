#pragma once

#include <pthread.h>

#include <memory>

namespace tovi::fs {

// One T for each thread, made on first use and destroyed when the thread ends. Unlike a
// thread_local object it is still there while the host's exit handlers run, and they may well
// flush a file.
template <typename T>
class PerThread {
 public:
  static T& Get() { return instance_ != nullptr ? *instance_ : Create(); }

  // Null when the calling thread has none yet.
  static T* Find() { return instance_; }

 private:
  [[gnu::noinline]] static T& Create() {
    static pthread_key_t key;
    // A process that has run out of keys merely keeps the objects of its ended threads.
    static const bool hasKey = pthread_key_create(&key, Destroy) == 0;

    instance_ = std::make_unique<T>().release();
    if (hasKey) pthread_setspecific(key, instance_);
    return *instance_;
  }

  static void Destroy(void* instance) {
    instance_ = nullptr;
    std::default_delete<T>()(static_cast<T*>(instance));
  }

  static inline thread_local T* instance_ = nullptr;
};

}  // namespace tovi::fs
