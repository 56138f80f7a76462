/*
 * Appends bytes to the last chunk and opens another only when that one is full or none is held, so
 * a value may straddle two. With chunks of 8192 bytes, offset 10000 is byte 1808 of chunk 1.
 */
#include "fs/bulkload/spill/fixed_iov_writer.h"

#include <algorithm>
#include <cstring>

#include "fs/common/check.h"

namespace tovi::fs {

void FixedIOVWriter::Init(size_t allocSz) {
  TOVI_CHECK(curIdx_ < 0 && allocSz > 0);
  allocSz_ = allocSz;
}

void FixedIOVWriter::CopyIn(const void* src, size_t len) {
  const char* from = static_cast<const char*>(src);
  while (len > 0) {
    if (curVec_ == nullptr || curVec_->iov_len == allocSz_) OpenChunk();
    const size_t n = std::min(len, allocSz_ - curVec_->iov_len);
    std::memcpy(static_cast<char*>(curVec_->iov_base) + curVec_->iov_len, from, n);
    curVec_->iov_len += n;
    from += n;
    len -= n;
  }
}

void FixedIOVWriter::OpenChunk() {
  if (++curIdx_ == maxNVecs_) {
    // Doubles the iovec array, first from 32 to 64. The copy must precede the move, as vecs_ may
    // point into the array that the move frees.
    auto grown = std::make_unique<iovec[]>(2 * size_t(maxNVecs_));
    std::copy_n(vecs_, maxNVecs_, grown.get());
    grownVecs_ = std::move(grown);
    vecs_ = grownVecs_.get();
    maxNVecs_ *= 2;
  }
  curVec_ = &vecs_[curIdx_];
  curVec_->iov_base = std::allocator<char>().allocate(allocSz_);
  curVec_->iov_len = 0;
}

void FixedIOVWriter::ReleaseMem() {
  for (int i = 0; i <= curIdx_; ++i) {
    std::allocator<char>().deallocate(static_cast<char*>(vecs_[i].iov_base), allocSz_);
  }
  grownVecs_.reset();
  vecs_ = inlineVecs_;
  maxNVecs_ = kNumInlineVecs;
  curIdx_ = -1;
  curVec_ = nullptr;
}

}  // namespace tovi::fs
