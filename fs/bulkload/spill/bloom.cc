/*
 * Sets bits for row keys in a caller's buffer, deriving all probe positions of a key from two
 * hashes, the second taken over the bytes of the first.
 */
#include "fs/bulkload/spill/bloom.h"

#include <algorithm>
#include <cstring>

namespace tovi::fs {
namespace {

constexpr uint64_t kSeed = 0xdeadf00d;

// MurmurHash64A, reading its 8-byte blocks little-endian.
uint64_t MurmurHash64A(const void* key, int len, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995;
  constexpr int r = 47;
  const auto* data = static_cast<const uint8_t*>(key);
  uint64_t h = seed ^ (uint64_t(len) * m);

  const int nblocks = len / 8;
  for (int i = 0; i < nblocks; ++i, data += 8) {
    uint64_t k = 0;
    for (int b = 0; b < 8; ++b) k |= uint64_t{data[b]} << (8 * b);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  // With 11 bytes, one block is consumed and data points at the last 3.
  const int rest = len & 7;
  for (int b = rest - 1; b >= 0; --b) h ^= uint64_t{data[b]} << (8 * b);
  if (rest != 0) h *= m;

  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace

void BloomFilter::Init(char* buf, size_t bufLen, int bitsPerKey) {
  buf_ = buf;
  bufLen_ = bufLen;
  bitsPerKey_ = bitsPerKey;
  // 0.69 approximates ln 2, the factor for the best number of probes: 10 bits per key give 6, 1
  // gives 1 and 50 is capped at 30.
  k_ = std::clamp(static_cast<int>(bitsPerKey * 0.69), 1, 30);
}

uint64_t BloomFilter::BloomHash(StringRef key) {
  return MurmurHash64A(key.data(), static_cast<int>(key.size()), kSeed);
}

void BloomFilter::Add(StringRef key) {
  const uint64_t h1 = BloomHash(key);
  uint8_t h1Bytes[8];
  for (int b = 0; b < 8; ++b) h1Bytes[b] = static_cast<uint8_t>(h1 >> (8 * b));
  const uint64_t h2 = MurmurHash64A(h1Bytes, sizeof(h1Bytes), kSeed);
  const uint64_t bits = uint64_t{bufLen_} * 8;
  for (int i = 0; i < k_; ++i) {
    // Needs a non-empty buffer, as the modulus would otherwise be zero. Bit 19 is bit 3 of byte 2.
    const uint64_t b = (h1 + uint64_t(i) * h2) % bits;
    buf_[b / 8] = static_cast<char>(buf_[b / 8] | (1 << (b % 8)));
  }
}

}  // namespace tovi::fs
