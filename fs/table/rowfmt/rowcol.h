// The row and column format: how the cells of one column family of one row travel in puts, gets,
// scans and spills. Integers are little-endian.
//
//   block   = row delete | map token, column...
//   column  = 16-bit name length, name, value...
//   value   = type byte, 64-bit version, payload
//
// A row delete is a lone kRowColDeleteAll value. Nothing marks the end of a block but the end of
// its bytes.

#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace tovi::fs {

static_assert(std::endian::native == std::endian::little, "integers are copied as they are");

// Bits 0 to 6 of a type byte.
enum RowColValType : uint8_t {
  // Deletes the column's versions, or the row's family if it is the whole block. No payload.
  kRowColDeleteAll = 1,
  // Opens the columns. Has neither version nor payload.
  kRowColMap = 4,
  // The value lies in a file: its cid, cinum and uniq, of 32 bits each.
  kRowColExternalFile = 8,
  // A length of that many bits, then the bytes.
  kRowColBinary8 = 16,
  kRowColBinary16 = 17,
  kRowColBinary32 = 18,
  // Deletes just this version. No payload.
  kRowColDeleteExact = 20,
};

// Bit 7 of a type byte: a column name or the end follows, not another value of this column.
inline constexpr uint8_t kRowColLastValueFlag = 128;

// The version of a cell that has no time stamp of its own.
inline constexpr int64_t kRowColDefaultVersion = std::numeric_limits<int64_t>::max();

// The payload of kRowColExternalFile.
struct RowColExtFile {
  uint32_t cid;
  uint32_t cinum;
  uint32_t uniq;
};

}  // namespace tovi::fs
