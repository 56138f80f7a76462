/*
 * Encodes and decodes integers byte by byte, so the result does not depend on the machine's byte
 * order; the Put functions encode into a small stack buffer and append that to a string or sink.
 */
#include "fs/bulkload/spill/coding.h"

#include "fs/bulkload/spill/fixed_iov_writer.h"

namespace tovi::fs {

void EncodeFixed16(char* buf, uint16_t value) {
  buf[0] = static_cast<char>(value);
  buf[1] = static_cast<char>(value >> 8);
}

void EncodeFixed32(char* buf, uint32_t value) {
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(value >> (8 * i));
}

uint32_t DecodeFixed32(const char* buf) {
  uint32_t value = 0;
  // The cast to uint8_t keeps a signed char such as 0xFF from spreading its sign into the higher
  // bytes.
  for (int i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(buf[i])} << (8 * i);
  return value;
}

// Seven bits per byte, lowest first, the high bit marking that more follow: 300 becomes AC 02. The
// buffer must have room for kMaxVarint32Bytes.
char* EncodeVarint32(char* dst, uint32_t value) {
  while (value >= 0x80) {
    *dst++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *dst++ = static_cast<char>(value);
  return dst;
}

const char* GetVarint32Ptr(const char* p, const char* limit, uint32_t* value) {
  uint32_t result = 0;
  for (int shift = 0; shift < 7 * kMaxVarint32Bytes && p < limit; shift += 7) {
    const uint32_t byte = static_cast<uint8_t>(*p++);
    result |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return p;
    }
  }
  // Reached on truncated or overlong input, with the output left unwritten.
  return nullptr;
}

void PutFixed32(std::string* dst, uint32_t value) {
  char buf[4];
  EncodeFixed32(buf, value);
  dst->append(buf, sizeof(buf));
}

void PutFixed16(FixedIOVWriter* dst, uint16_t value) {
  char buf[2];
  EncodeFixed16(buf, value);
  dst->CopyIn(buf, sizeof(buf));
}

void PutFixed32(FixedIOVWriter* dst, uint32_t value) {
  char buf[4];
  EncodeFixed32(buf, value);
  dst->CopyIn(buf, sizeof(buf));
}

void PutVarint32(FixedIOVWriter* dst, uint32_t value) {
  char buf[kMaxVarint32Bytes];
  dst->CopyIn(buf, EncodeVarint32(buf, value) - buf);
}

}  // namespace tovi::fs
