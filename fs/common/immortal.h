#pragma once

#include <new>
#include <utility>

namespace tovi::fs {

// Holds a process-wide object that is never destroyed, because the library's threads go on using
// it while the host runs its exit handlers.
//
//   static Immortal<Registry> registry;
//   registry->Add(name);
template <typename T>
class Immortal {
 public:
  template <typename... Args>
  explicit Immortal(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& operator*() { return *operator->(); }
  T* operator->() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tovi::fs
