/*
 * Converts the frame prefix between its bytes and FramePrefix, and supplies the byte-order and
 * checksum helpers for it. Decode and Encode share one set of offsets and pick the form by the
 * span's length; they check no ranges, which is left to the caller.
 */
#include "fs/rpc/frame.h"

#include "fs/common/xor_crc32.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {
namespace {

constexpr size_t kFlagOffset = 4;
constexpr size_t kTicketLenOffset = 5;
// Both forms end alike: header length, body length and the two checks.
constexpr size_t kTailLen = 7;
constexpr size_t kMsgLenOffset = 2;
constexpr size_t kHdrXorOffset = 5;
constexpr size_t kMsgXorOffset = 6;

constexpr uint16_t kUntracedDudaProcedure = 33;

// Starts at the last byte, the most significant: 34 12 gives 0x1234.
uint32_t ReadLittleEndian(std::span<const uint8_t> field) {
  uint32_t value = 0;
  for (size_t i = field.size(); i-- > 0;) value = value << 8 | field[i];
  return value;
}

// Fills from the end; high bytes that do not fit the field are dropped.
void WriteBigEndian(uint32_t value, std::span<uint8_t> field) {
  for (size_t i = field.size(); i-- > 0; value >>= 8) field[i] = static_cast<uint8_t>(value);
}

void WriteLittleEndian(uint32_t value, std::span<uint8_t> field) {
  for (size_t i = 0; i < field.size(); ++i, value >>= 8) field[i] = static_cast<uint8_t>(value);
}

}  // namespace

uint32_t ReadBigEndian(std::span<const uint8_t> field) {
  uint32_t value = 0;
  for (const uint8_t byte : field) value = value << 8 | byte;
  return value;
}

FramePrefix FramePrefix::Decode(std::span<const uint8_t> bytes) {
  const bool secure = bytes.size() == kSecurePrefixLen;
  // Counting from the end lets the same offsets serve both forms: the tail starts at 11 - 7 = 4 or
  // at 15 - 7 = 8.
  const std::span<const uint8_t> tail = bytes.last(kTailLen);
  return {
      .totalLen = ReadBigEndian(bytes.first(kTotalLenFieldLen)),
      .encrypted = secure && (bytes[kFlagOffset] & 1) != 0,
      .ticketLen = secure ? ReadLittleEndian(bytes.subspan(kTicketLenOffset, 2)) : 0,
      .hdrLen = ReadBigEndian(tail.first(2)),
      .msgLen = ReadLittleEndian(tail.subspan(kMsgLenOffset, 3)),
      .hdrXor = tail[kHdrXorOffset],
      .msgXor = tail[kMsgXorOffset],
  };
}

void FramePrefix::Encode(std::span<uint8_t> bytes) const {
  WriteBigEndian(totalLen, bytes.first(kTotalLenFieldLen));
  if (bytes.size() == kSecurePrefixLen) {
    bytes[kFlagOffset] = encrypted;
    // Three bytes are written though Decode reads two, so a ticket length above 0xFFFF would not
    // survive the round trip.
    WriteLittleEndian(ticketLen, bytes.subspan(kTicketLenOffset, 3));
  }
  const std::span<uint8_t> tail = bytes.last(kTailLen);
  WriteBigEndian(hdrLen, tail.first(2));
  WriteLittleEndian(msgLen, tail.subspan(kMsgLenOffset, 3));
  tail[kHdrXorOffset] = hdrXor;
  tail[kMsgXorOffset] = msgXor;
}

bool IsTraced(uint16_t programId, uint16_t procedureId) {
  return programId != DudaProgramId || procedureId != kUntracedDudaProcedure;
}

uint8_t ComputeXor(std::span<const uint8_t> region) {
  const uint32_t lanes = XorCrc32::Compute(region.data(), region.size());
  // Folds the four bytes of the result into one: 0x01020304 gives 1 ^ 2 ^ 3 ^ 4 = 4.
  return static_cast<uint8_t>(lanes ^ lanes >> 8 ^ lanes >> 16 ^ lanes >> 24);
}

}  // namespace tovi::fs
