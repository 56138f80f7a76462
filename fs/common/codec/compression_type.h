#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tovi::fs {

// The numbers that name a compression method, in files' attributes and on the wire.
struct CompressionType {
  enum : uint8_t {
    OLD_LZF = 0,  // LZF as older writers numbered it
    LZF = 1,
    LZ4 = 2,
    ZLIB = 3,
    MaxVal = ZLIB,  // the highest number that names a codec
    OFF = 31,
  };

  // Comparisons that take the two numbers of LZF as one.
  static constexpr bool Equal(uint8_t a, uint8_t b) { return Current(a) == Current(b); }
  static constexpr bool LessThanEqual(uint8_t a, uint8_t b) { return Current(a) <= Current(b); }
  static constexpr bool GreaterThanEqual(uint8_t a, uint8_t b) { return Current(a) >= Current(b); }
  static constexpr bool GreaterThan(uint8_t a, uint8_t b) { return Current(a) > Current(b); }

 private:
  static constexpr uint8_t Current(uint8_t type) { return type == OLD_LZF ? uint8_t{LZF} : type; }
};

inline constexpr uint8_t DefaultCompressionType = CompressionType::LZF;

// Data is compressed in blocks of at most this many bytes.
inline constexpr size_t CompressChunkSize = 8192;

// What users call each type. The last entry stands for every number without a codec.
inline constexpr std::array<const char*, CompressionType::MaxVal + 2> CompressionNames = {
    "default", "lzf", "lz4", "zlib", "unknown"};

constexpr const char* CompressionName(uint32_t compressionType) {
  return CompressionNames[std::min<size_t>(compressionType, CompressionNames.size() - 1)];
}

}  // namespace tovi::fs
