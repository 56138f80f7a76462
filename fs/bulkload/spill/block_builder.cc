/*
 * Writes prefix-compressed key blocks straight into a FixedIOVWriter. InitBlockBuilder notes where
 * the block starts in the sink, Add appends entries and records restart offsets relative to that
 * start, and Finish appends those offsets and fills the BlockHandle. Each block must be finished
 * before the builder is destroyed.
 */
#include "fs/bulkload/spill/block_builder.h"

#include <algorithm>
#include <cerrno>

#include "fs/bulkload/spill/coding.h"
#include "fs/bulkload/spill/comparator.h"
#include "fs/bulkload/spill/fixed_iov_writer.h"
#include "fs/common/check.h"

namespace tovi::fs {

void BlockHandle::EncodeTo(std::string* dst) const {
  // A finished block has at least 8 bytes of trailer, so a zero size means a handle that was never
  // filled.
  TOVI_CHECK(size_ > 0);
  PutFixed32(dst, offset_);
  PutFixed32(dst, size_);
}

int BlockHandle::DecodeFrom(StringRef src) {
  if (src.size() < kEncodedLength) return EINVAL;
  offset_ = DecodeFixed32(src.data());
  size_ = DecodeFixed32(src.data() + 4);
  return 0;
}

LDBBlockBuilder::~LDBBlockBuilder() { TOVI_CHECK(finished_); }

void LDBBlockBuilder::InitBlockBuilder(FixedIOVWriter* fiov) {
  // Holds after Finish, which frees the grown array.
  TOVI_CHECK(!sbrkRestarts_);
  fiov_ = fiov;
  finished_ = false;
  last_key_.clear();
  curStartOff_ = fiov->CurrentOffset();
  restarts_[0] = 0;
  nRestarts_ = 1;
  restartMult_ = 1;
  counter_ = 0;
  numEntries_ = 0;
}

void LDBBlockBuilder::Add(StringRef key, StringRef value) {
  TOVI_CHECK(!finished_);
  TOVI_CHECK(counter_ <= kRestartInterval);
  TOVI_CHECK((fiov_->CurrentOffset() == 0) || Compare(key, last_key_) > 0);

  size_t shared = 0;
  // After "apple", the key "apply" stores shared 4 and the suffix "y". Every fifth entry skips
  // this and keeps shared at 0, so entries 0, 5, 10 and so on carry whole keys.
  if (counter_ < kRestartInterval) {
    const size_t common = std::min(last_key_.size(), key.size());
    while (shared < common && last_key_[shared] == key[shared]) ++shared;
  } else {
    AddRestart(static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_));
    counter_ = 0;
  }

  PutVarint32(fiov_, static_cast<uint32_t>(shared));
  PutVarint32(fiov_, static_cast<uint32_t>(key.size() - shared));
  PutVarint32(fiov_, static_cast<uint32_t>(value.size()));
  fiov_->CopyIn(key.data() + shared, key.size() - shared);
  fiov_->CopyIn(value.data(), value.size());

  last_key_.resize(shared);
  last_key_.append(key.substr(shared));
  ++counter_;
  ++numEntries_;
}

void LDBBlockBuilder::AddRestart(uint32_t offset) {
  // Entry 80, counted from 0, needs the 17th offset and moves the list from the inline 16 to a
  // heap array of 32.
  if (nRestarts_ == restartMult_ * kLowRestarts) {
    auto grown = std::make_unique<uint32_t[]>((restartMult_ + 1) * kLowRestarts);
    std::copy_n(Restarts(), nRestarts_, grown.get());
    sbrkRestarts_ = std::move(grown);
    ++restartMult_;
  }
  Restarts()[nRestarts_++] = offset;
}

void LDBBlockBuilder::Finish(BlockHandle* handle) {
  finished_ = true;
  TOVI_CHECK(nRestarts_ > 0);
  const uint32_t* restarts = Restarts();
  for (uint32_t i = 0; i < nRestarts_; ++i) PutFixed32(fiov_, restarts[i]);
  PutFixed32(fiov_, nRestarts_);
  if (handle != nullptr) {
    TOVI_CHECK(fiov_->CurrentOffset() >= curStartOff_);
    handle->offset_ = static_cast<uint32_t>(curStartOff_);
    // Taken after the trailer is written, so the size includes it; a block without entries comes
    // to 8 bytes.
    handle->size_ = static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_);
  }
  sbrkRestarts_.reset();
}

uint32_t LDBBlockBuilder::CurrentSizeEstimate() const {
  TOVI_CHECK(fiov_->CurrentOffset() >= curStartOff_);
  // Valid only before Finish, after which the trailer would count twice. With 100 bytes of entries
  // and 2 restarts it gives 112.
  return static_cast<uint32_t>(fiov_->CurrentOffset() - curStartOff_) + 4 * nRestarts_ + 4;
}

bool LDBBlockBuilder::IsEmpty() const { return fiov_->CurrentOffset() == curStartOff_; }

}  // namespace tovi::fs
