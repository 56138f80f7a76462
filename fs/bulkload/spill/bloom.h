#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/string_ref.h"

namespace tovi::fs {

// A Bloom filter of row keys over a buffer that the caller owns and has zeroed.
class BloomFilter {
 public:
  void Init(char* buf, size_t bufLen, int bitsPerKey);
  void Add(StringRef key);
  static uint64_t BloomHash(StringRef key);

  int NumProbes() const { return k_; }

 private:
  char* buf_ = nullptr;
  size_t bufLen_ = 0;
  int bitsPerKey_ = 0;
  int k_ = 0;
};

}  // namespace tovi::fs
