/*
 * Sums data in wide words for speed and folds the result to 32 bits, with the register width
 * chosen by what the processor supports. A piece is summed as if it began its sequence and then
 * rotated to its true position, so VerifyCRC can combine the pieces of a block by XOR.
 */
#include "fs/common/xor_crc32.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace tovi::fs {
namespace {

// Byte i of a loaded word must land in bits 8i and up, where the tail loop puts it.
static_assert(std::endian::native == std::endian::little);

constexpr size_t kMaxBlockVectors = 2;

using Register128 [[gnu::vector_size(16)]] = uint64_t;
using Register256 [[gnu::vector_size(32)]] = uint64_t;

template <typename Word>
[[gnu::always_inline]] inline void XorInto(Word& sum, const uint8_t* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof(word));
  sum ^= word;
}

// The checksum of a sequence that starts at `bytes`. Four running sums keep the loads from
// waiting for one another.
template <typename Register>
[[gnu::always_inline]] inline uint32_t XorWords(const uint8_t* bytes, size_t len) {
  constexpr size_t kStride = 4 * sizeof(Register);

  Register a{}, b{}, c{}, d{};
  for (; len >= kStride; bytes += kStride, len -= kStride) {
    XorInto(a, bytes);
    XorInto(b, bytes + sizeof(Register));
    XorInto(c, bytes + 2 * sizeof(Register));
    XorInto(d, bytes + 3 * sizeof(Register));
  }
  a ^= b ^ c ^ d;

  uint64_t sum = 0;
  for (size_t lane = 0; lane < sizeof(Register) / sizeof(sum); ++lane) sum ^= a[lane];
  for (; len >= sizeof(sum); bytes += sizeof(sum), len -= sizeof(sum)) XorInto(sum, bytes);
  for (size_t i = 0; i < len; ++i) sum ^= uint64_t{bytes[i]} << (8 * i);
  // Bytes 4 to 7 fold onto 0 to 3, which have the same position modulo 4.
  return static_cast<uint32_t>(sum ^ (sum >> 32));
}

#ifdef __x86_64__
[[gnu::target("avx2")]] uint32_t XorWordsAvx2(const uint8_t* bytes, size_t len) {
  return XorWords<Register256>(bytes, len);
}
#endif

uint32_t XorWordsFastest(const uint8_t* bytes, size_t len) {
#ifdef __x86_64__
  if (__builtin_cpu_supports("avx2")) return XorWordsAvx2(bytes, len);
#endif
  return XorWords<Register128>(bytes, len);
}

}  // namespace

uint32_t XorCrc32::Compute(const void* first, size_t len, uint64_t position) {
  // Starting one position later moves every byte up one lane, and the top lane to the bottom.
  const int shift = 8 * static_cast<int>(position % sizeof(uint32_t));
  // A lone byte 0xAB at position 1 sums to 0x000000AB and becomes 0x0000AB00.
  return std::rotl(XorWordsFastest(static_cast<const uint8_t*>(first), len), shift);
}

int XorCrc32::VerifyCRC(std::span<const iovec> block, uint32_t crc) {
  // Stays 0 for an empty block, which thus matches only a `crc` of 0.
  uint32_t sum = 0;
  size_t position = 0;
  for (const iovec& piece : block.first(std::min(block.size(), kMaxBlockVectors))) {
    sum ^= Compute(piece.iov_base, piece.iov_len, position);
    position += piece.iov_len;
  }
  return sum == crc ? 0 : EBADE;
}

}  // namespace tovi::fs
