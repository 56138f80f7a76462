// The layout of a frame, the unit of all traffic between two runtimes:
//
//   prefix | ticket | header | body | data
//
// The prefix has one of two forms for the life of a connection. No byte says which; both ends know
// from their configuration. Its byte orders are mixed, and are part of the protocol.
//
//   plain  secure  size
//     0      0      4    bytes after this field, big-endian; 0 in a wake-up frame
//            4      1    bit 0: header and body are encrypted
//            5      3    ticket length, little-endian; the third byte is not read
//     4      8      2    header length, big-endian
//     6     10      3    body length, little-endian
//     9     13      1    XOR of the header's bytes; 0 when encrypted
//    10     14      1    XOR of the body's bytes; 0 when encrypted
//
// Lengths are those of the regions as sent. The data is neither checked nor encrypted here.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovi::fs {

inline constexpr size_t kPlainPrefixLen = 11;
inline constexpr size_t kSecurePrefixLen = 15;
inline constexpr size_t kTotalLenFieldLen = 4;

inline constexpr uint32_t kMinTotalLen = 12;
inline constexpr uint32_t MaxTotalLen = 0x82010007;
inline constexpr size_t kMinHeaderLen = 10;
inline constexpr size_t kMaxHeaderLen = 150;
inline constexpr size_t kMaxTicketLen = 0xFFFF;
// The most that the body's length field holds, and the longest message.
inline constexpr size_t MaxMsgLenExtended = 0xFFFFFF;
inline constexpr size_t kMaxMessageLen = MaxMsgLenExtended - 1;
inline constexpr size_t TooManyIOV = 1 << 20;

inline constexpr uint32_t kRpcVersion = 1;

constexpr size_t PrefixLen(bool secure) { return secure ? kSecurePrefixLen : kPlainPrefixLen; }

struct FramePrefix {
  // The length of `bytes` tells the form.
  static FramePrefix Decode(std::span<const uint8_t> bytes);
  void Encode(std::span<uint8_t> bytes) const;

  uint32_t totalLen = 0;
  bool encrypted = false;
  uint32_t ticketLen = 0;
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
};

// The header's program_proc field.
constexpr uint32_t ProgramProc(uint16_t programId, uint16_t procedureId) {
  return uint32_t{programId} << 16 | procedureId;
}
constexpr uint16_t ProgramOf(uint32_t programProc) { return programProc >> 16; }
constexpr uint16_t ProcedureOf(uint32_t programProc) { return programProc & 0xFFFF; }

// False for the one call that comes too often to be worth a trace line.
bool IsTraced(uint16_t programId, uint16_t procedureId);

uint8_t ComputeXor(std::span<const uint8_t> region);

uint32_t ReadBigEndian(std::span<const uint8_t> field);

}  // namespace tovi::fs
