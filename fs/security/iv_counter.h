#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fs/security/encryption.h"

namespace tovi::fs {

using Iv = std::array<uint8_t, kIvBytes>;

// Hands out IVs that never repeat: the leading bytes count up, most significant first, from a
// random start, and the rest stay as they began.
class IvCounter {
 public:
  explicit IvCounter(const Iv& start = {}) : next_(start) {}

  Iv Next() {
    const Iv iv = next_;
    for (size_t i = kCountingBytes; i-- > 0;) {
      if (++next_[i] != 0) break;
    }
    return iv;
  }

 private:
  static constexpr size_t kCountingBytes = 13;

  Iv next_;
};

// The next IV of the calling thread's counter. A forked child starts a new counter.
Iv GetAndUpdateIV();

}  // namespace tovi::fs
