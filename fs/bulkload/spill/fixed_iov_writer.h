#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tovi::fs {

// An append-only byte sink of equal-sized chunks, which is later written out as its iovecs: bytes
// once appended never move, and nothing is gathered into one buffer.
//
// Owns its chunks, until ReleaseMem or its end. Used by one thread at a time.
class FixedIOVWriter {
 public:
  static constexpr int kNumInlineVecs = 32;

  explicit FixedIOVWriter(size_t allocSz = 8192) { Init(allocSz); }
  FixedIOVWriter(const FixedIOVWriter&) = delete;
  FixedIOVWriter& operator=(const FixedIOVWriter&) = delete;
  ~FixedIOVWriter() { ReleaseMem(); }

  // Starts empty, with chunks of `allocSz` bytes. Anything held must have been released.
  void Init(size_t allocSz);
  void CopyIn(const void* src, size_t len);

  // The bytes appended so far. Every chunk but the last is full.
  uint64_t CurrentOffset() const {
    return curIdx_ < 0 ? 0 : uint64_t(curIdx_) * allocSz_ + curVec_->iov_len;
  }
  const iovec* vecs() const { return vecs_; }
  int NVecsUsed() const { return curIdx_ + 1; }
  std::span<const iovec> Vectors() const { return {vecs_, size_t(NVecsUsed())}; }

  // Frees every chunk and becomes empty.
  void ReleaseMem();

 private:
  void OpenChunk();

  size_t allocSz_ = 0;
  iovec inlineVecs_[kNumInlineVecs];
  // inlineVecs_ until there are more chunks than that.
  iovec* vecs_ = inlineVecs_;
  std::unique_ptr<iovec[]> grownVecs_;
  int maxNVecs_ = kNumInlineVecs;
  int curIdx_ = -1;
  iovec* curVec_ = nullptr;
};

}  // namespace tovi::fs
