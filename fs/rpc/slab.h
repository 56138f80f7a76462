#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/common/check.h"

namespace tovi::fs {

// What a pool says about itself. Each is listed under the queue of the thread that made it.
//
// Used by that thread only, and never destroyed.
class BaseSlab {
 public:
  // The most memory that a pool keeps for reuse.
  static constexpr size_t DefaultMaxFreeSize = 1 << 20;

  BaseSlab(const BaseSlab&) = delete;
  BaseSlab& operator=(const BaseSlab&) = delete;

  // The pools of the caller's queue, newest first.
  static BaseSlab* First();
  BaseSlab* Next() const { return next_; }

  const char* Name() const { return objName_; }
  size_t ActiveCount() const { return activeCount_; }
  virtual size_t AvailCount() const = 0;

  // Frees what is kept for reuse.
  virtual void Shrink() = 0;

 protected:
  explicit BaseSlab(const char* objName);
  ~BaseSlab() = default;

  size_t activeCount_ = 0;

 private:
  const char* const objName_;
  BaseSlab* const next_;
};

// A pool of work areas. An object comes back as its last user left it.
template <typename Obj>
class Slab final : public BaseSlab {
 public:
  static constexpr size_t kMaxFreeCount = DefaultMaxFreeSize / sizeof(Obj);

  explicit Slab(const char* objName) : BaseSlab(objName) { avail_.reserve(kMaxFreeCount); }

  Obj* Alloc() {
    if (avail_.empty()) avail_.push_back(std::make_unique<Obj>());
    Obj* obj = avail_.back().release();
    avail_.pop_back();
    ++activeCount_;
    return obj;
  }

  void Free(Obj* obj) {
    TOVI_CHECK(activeCount_ > 0);
    --activeCount_;
    std::unique_ptr<Obj> owned(obj);
    if (avail_.size() < kMaxFreeCount) avail_.push_back(std::move(owned));
  }

  size_t AvailCount() const override { return avail_.size(); }
  void Shrink() override { avail_.clear(); }

 private:
  std::vector<std::unique_ptr<Obj>> avail_;
};

}  // namespace tovi::fs
