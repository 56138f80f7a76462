/*
 * Cuts a byte buffer into numbers and runs from front to back. The reads all go through Bytes,
 * which checks the length before it moves the front of the view, so each starts where the last
 * ended. Runs come back as views into the caller's buffer, which must outlive them.
 */
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tests/cluster/store/refusal.h"

namespace tovi::fs::test::server {

// Fixed copies bytes straight into a number, which is right only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

// Takes little-endian numbers and runs of bytes from the front of a view. Throws a Violation when
// there are too few.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : rest_(bytes) {}

  bool AtEnd() const { return rest_.empty(); }
  size_t Left() const { return rest_.size(); }

  std::string_view Bytes(size_t count) {
    Insist(count <= rest_.size(), "a length reaches beyond the bytes that are there");
    const std::string_view bytes = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return bytes;
  }

  template <std::integral Number>
  Number Fixed() {
    Number number;
    std::memcpy(&number, Bytes(sizeof number).data(), sizeof number);
    return number;
  }

  // Seven bits a byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
  uint32_t Varint() {
    constexpr int kGroupBits = 7;
    constexpr uint8_t kMore = 1 << kGroupBits;
    uint32_t number = 0;
    for (int shift = 0; shift < 32; shift += kGroupBits) {
      const auto byte = Fixed<uint8_t>();
      number |= static_cast<uint32_t>(byte & (kMore - 1)) << shift;
      if (!(byte & kMore)) return number;
    }
    throw Violation(EINVAL, "a varint is too long");
  }

 private:
  std::string_view rest_;
};

// Skips `offset` bytes first, so the two lengths are checked one by one and their sum cannot
// overflow.
inline std::string_view Slice(std::string_view bytes, size_t offset, size_t count) {
  ByteReader reader(bytes);
  reader.Bytes(offset);
  return reader.Bytes(count);
}

}  // namespace tovi::fs::test::server
