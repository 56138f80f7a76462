#pragma once

#include <pthread.h>

#include <memory>
#include <new>
#include <utility>

namespace tovi::fs {

// The part of ThreadLocalStore that does not depend on what the blocks hold.
class ThreadLocalStoreBase {
 public:
  ThreadLocalStoreBase(const ThreadLocalStoreBase&) = delete;
  ThreadLocalStoreBase& operator=(const ThreadLocalStoreBase&) = delete;

  // Deletes the calling thread's block, if it has one.
  void deleteLocalStore();
  // Deletes the block of whichever thread has it. Null is ignored.
  void deleteLocalStore(const void* block);
  // Deletes the calling thread's blocks in every store.
  static void deleteAllLocalStoreForThread();

 protected:
  using Destructor = void (*)(void* block);

  explicit ThreadLocalStoreBase(Destructor destructor);
  ~ThreadLocalStoreBase();

  void* Get() const;
  // Takes `block` as the calling thread's, unless it returns false.
  [[nodiscard]] bool Adopt(void* block);

 private:
  struct Slot;
  class Registry;

  static void destroyLocalStore(void* slot);
  Slot* OwnSlot() const;

  const Destructor destructor_;
  pthread_key_t key_;
};

// Gives each thread a T of its own, its block. Unlike a thread_local variable, a block exists
// only once asked for, and the store knows those of all threads. A block is destroyed exactly
// once, with no lock held: when it is deleted, when its thread ends, or with the store.
//
// Thread-safe. A thread reaches its own block without a lock.
template <typename T>
class ThreadLocalStore : public ThreadLocalStoreBase {
 public:
  ThreadLocalStore()
      : ThreadLocalStoreBase(
            [](void* block) { std::default_delete<T>()(static_cast<T*>(block)); }) {}

  // Makes the calling thread's block, in place of any that it had. Null when memory is short.
  template <typename... Args>
  T* createLocalStore(Args&&... args) {
    try {
      auto block = std::make_unique<T>(std::forward<Args>(args)...);
      return Adopt(block.get()) ? block.release() : nullptr;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // The calling thread's block, or null.
  T* getLocalStore() const { return static_cast<T*>(Get()); }
};

}  // namespace tovi::fs
