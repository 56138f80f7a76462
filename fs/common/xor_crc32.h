#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovi::fs {

// The checksum that travels with every block of data. Despite the name it is no CRC, but the XOR
// of the sequence's little-endian 32-bit words. A byte counts only by its position modulo 4, so
// the checksum of a sequence is the XOR of its pieces' checksums, each taken at its own position.
//
// Thread-safe.
class XorCrc32 {
 public:
  // The checksum of the `len` bytes at `first`, which stand at `position` in their sequence.
  static uint32_t Compute(const void* first, size_t len, uint64_t position = 0);

  // The checksum of the `len` bytes at `buf + off`, with positions counted from `buf`.
  static uint32_t ComputeUnalign(const void* buf, size_t off, size_t len) {
    return Compute(static_cast<const uint8_t*>(buf) + off, len, off);
  }

  // Checks one block: 0, or EBADE. A block never spans more than two vectors, and any further
  // ones are not looked at.
  [[nodiscard]] static int VerifyCRC(std::span<const iovec> block, uint32_t crc);
};

}  // namespace tovi::fs
