#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

namespace tovi::fs {

// One piece of a spill file to be written: where, what, and what the writer must do about it. The
// producer owns the data and keeps it until the spill is written.
struct SpillWriteRegion {
  void Init(uint64_t offset, uint32_t len, uint32_t padLen, std::span<const iovec> iovs,
            bool canCompress, bool markCompressFailed, bool needFlush, bool writeDone,
            uint8_t compressorType);
  // A region without data, which carries only the two flags.
  void InitZeroLen(bool needFlush, bool writeDone);

  uint64_t offset = 0;
  uint32_t len = 0;
  // Bytes after the data up to where the next region starts, which are left unwritten.
  uint32_t padLen = 0;
  const iovec* iovs = nullptr;
  uint32_t numIov = 0;
  bool canCompress : 1 = false;  // with compressorType
  // For data that must not be compressed; the file write takes it as its flag of that name.
  bool markCompressFailed : 1 = false;
  // Everything gathered so far is written out before the next region is taken.
  bool needFlush : 1 = false;
  bool writeDone : 1 = false;  // the spill's last region
  uint8_t compressorType = 0;
};

inline void SpillWriteRegion::Init(uint64_t offset, uint32_t len, uint32_t padLen,
                                   std::span<const iovec> iovs, bool canCompress,
                                   bool markCompressFailed, bool needFlush, bool writeDone,
                                   uint8_t compressorType) {
  this->offset = offset;
  this->len = len;
  this->padLen = padLen;
  this->iovs = iovs.data();
  this->numIov = static_cast<uint32_t>(iovs.size());
  this->canCompress = canCompress;
  this->markCompressFailed = markCompressFailed;
  this->needFlush = needFlush;
  this->writeDone = writeDone;
  this->compressorType = compressorType;
}

inline void SpillWriteRegion::InitZeroLen(bool needFlush, bool writeDone) {
  len = 0;
  this->needFlush = needFlush;
  this->writeDone = writeDone;
}

}  // namespace tovi::fs
