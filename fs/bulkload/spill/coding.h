// The integer codings of the key index: little-endian fixed widths and base-128 varints.

#pragma once

#include <cstdint>
#include <string>

namespace tovi::fs {

class FixedIOVWriter;

// The most bytes that a varint32 takes.
constexpr int kMaxVarint32Bytes = 5;

void EncodeFixed16(char* buf, uint16_t value);
void EncodeFixed32(char* buf, uint32_t value);
uint32_t DecodeFixed32(const char* buf);
// Returns the position after the varint.
char* EncodeVarint32(char* dst, uint32_t value);

// Decodes the varint at `p` into `value` and returns the position after it, or null when the bytes
// before `limit` end too early or hold more than five.
const char* GetVarint32Ptr(const char* p, const char* limit, uint32_t* value);

void PutFixed32(std::string* dst, uint32_t value);
void PutFixed16(FixedIOVWriter* dst, uint16_t value);
void PutFixed32(FixedIOVWriter* dst, uint32_t value);
void PutVarint32(FixedIOVWriter* dst, uint32_t value);

}  // namespace tovi::fs
