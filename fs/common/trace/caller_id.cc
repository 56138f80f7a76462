/*
 * Splits packed 64-bit ids with shifts and narrowing casts, and writes them to the sink.
 */
#include "fs/common/trace/caller_id.h"

#include <cinttypes>

namespace tovi::fs {

void FCPrintID(TextSink& out, uint64_t id) {
  out.Printf("Thread: %" PRId64 " ", static_cast<int64_t>(id));
}

void NFSPrintID(TextSink& out, uint64_t id) {
  out.AppendIp(static_cast<uint32_t>(id >> 32));
  out.Printf("[%#x] ", static_cast<uint32_t>(id));
}

void TOVFSPrintID(TextSink& out, uint64_t id) {
  constexpr uint64_t kPeerTag = 0b01;
  if (id >> 62 != kPeerTag) return;
  out.AppendIp(static_cast<uint32_t>(id));
  // The cast drops the tag: 0x4000080100000000 shifted right by 32 is 0x40000801, which prints as
  // 2049.
  out.Printf(":%u ", static_cast<uint16_t>(id >> 32));
}

}  // namespace tovi::fs
