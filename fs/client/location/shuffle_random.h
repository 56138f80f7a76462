#pragma once

#include <cstdint>

#include "fs/common/clock.h"

namespace tovi::fs {

// Numbers for one shuffle of a list of servers: those of lrand48, seeded with the current second,
// but without touching the host's generator.
class ShuffleRandom {
 public:
  // In [0, bound).
  uint32_t Below(uint32_t bound) {
    state_ = (state_ * kMultiplier + kIncrement) & kStateMask;
    return (state_ >> kDiscardedBits) % bound;
  }

 private:
  static constexpr uint64_t kMultiplier = 0x5DEECE66D;
  static constexpr uint64_t kIncrement = 0xB;
  static constexpr uint64_t kStateMask = (uint64_t{1} << 48) - 1;
  static constexpr uint64_t kSeedSuffix = 0x330E;
  static constexpr int kDiscardedBits = 17;

  uint64_t state_ = static_cast<uint64_t>(NowSeconds()) << 16 | kSeedSuffix;
};

}  // namespace tovi::fs
