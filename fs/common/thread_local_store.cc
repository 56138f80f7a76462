#include "fs/common/thread_local_store.h"

#include <atomic>
#include <list>
#include <mutex>

#include "fs/common/check.h"
#include "fs/common/immortal.h"

namespace tovi::fs {

// One thread's place in one store. The thread key names the slot and not the block, because only
// its own thread can clear a key, while any thread can empty a slot.
struct ThreadLocalStoreBase::Slot {
  explicit Slot(const ThreadLocalStoreBase* owner) : store(owner), destructor(owner->destructor_) {}
  ~Slot() { Replace(nullptr); }

  void Replace(void* newBlock) {
    if (void* old = block.exchange(newBlock)) destructor(old);
  }
  bool IsCallers() const { return pthread_equal(thread, pthread_self()) != 0; }

  const ThreadLocalStoreBase* const store;  // may be gone once the slot has left the registry
  const Destructor destructor;
  const pthread_t thread = pthread_self();
  std::atomic<void*> block = nullptr;
};

// Owns the slots of all stores and threads.
class ThreadLocalStoreBase::Registry {
 public:
  static Registry& Instance() {
    static Immortal<Registry> registry;
    return *registry;
  }

  // Gives the calling thread a slot in `store`; null if the key cannot be bound.
  Slot* Add(const ThreadLocalStoreBase* store) {
    const std::lock_guard lock(mutex_);
    Slot* slot = &slots_.emplace_back(store);
    if (pthread_setspecific(store->key_, slot) == 0) return slot;
    slots_.pop_back();
    return nullptr;
  }

  // Asks `doomed` about each slot under the lock, and destroys the chosen ones after it.
  template <typename Predicate>
  void DestroyIf(Predicate doomed) {
    std::list<Slot> taken;
    const std::lock_guard lock(mutex_);
    MoveIf(doomed, taken);
  }

  // Deletes the store's key and takes its slots in one step, so that no thread meets one without
  // the other.
  void Retire(const ThreadLocalStoreBase* store) {
    std::list<Slot> taken;
    const std::lock_guard lock(mutex_);
    pthread_key_delete(store->key_);
    MoveIf([store](const Slot& slot) { return slot.store == store; }, taken);
  }

  // Takes `block` out of its slot in `store`. False if it is in none.
  bool Disown(const ThreadLocalStoreBase* store, void* block) {
    const std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      void* expected = block;
      if (slot.store == store && slot.block.compare_exchange_strong(expected, nullptr)) return true;
    }
    return false;
  }

 private:
  template <typename Predicate>
  void MoveIf(Predicate chosen, std::list<Slot>& to) {
    for (auto next = slots_.begin(); next != slots_.end();) {
      const auto slot = next++;
      if (chosen(*slot)) to.splice(to.end(), slots_, slot);
    }
  }

  std::mutex mutex_;
  std::list<Slot> slots_;
};

ThreadLocalStoreBase::ThreadLocalStoreBase(Destructor destructor) : destructor_(destructor) {
  const int rc = pthread_key_create(&key_, destroyLocalStore);
  TOVI_CHECK(rc == 0);
}

ThreadLocalStoreBase::~ThreadLocalStoreBase() { Registry::Instance().Retire(this); }

ThreadLocalStoreBase::Slot* ThreadLocalStoreBase::OwnSlot() const {
  return static_cast<Slot*>(pthread_getspecific(key_));
}

void* ThreadLocalStoreBase::Get() const {
  const Slot* slot = OwnSlot();
  return slot != nullptr ? slot->block.load() : nullptr;
}

bool ThreadLocalStoreBase::Adopt(void* block) {
  Slot* slot = OwnSlot();
  if (slot == nullptr) slot = Registry::Instance().Add(this);
  if (slot == nullptr) return false;
  slot->Replace(block);
  return true;
}

void ThreadLocalStoreBase::deleteLocalStore() {
  if (Slot* slot = OwnSlot()) slot->Replace(nullptr);
}

void ThreadLocalStoreBase::deleteLocalStore(const void* block) {
  void* doomed = const_cast<void*>(block);
  if (doomed != nullptr && Registry::Instance().Disown(this, doomed)) destructor_(doomed);
}

void ThreadLocalStoreBase::deleteAllLocalStoreForThread() {
  Registry::Instance().DestroyIf([](const Slot& slot) {
    if (slot.IsCallers()) pthread_setspecific(slot.store->key_, nullptr);
    return slot.IsCallers();
  });
}

void ThreadLocalStoreBase::destroyLocalStore(void* slot) {
  // The store may just have been destroyed, and the address given to another thread's slot.
  Registry::Instance().DestroyIf(
      [slot](const Slot& candidate) { return &candidate == slot && candidate.IsCallers(); });
}

}  // namespace tovi::fs
