/*
 * Keeps one file's attributes in step with what servers report and with writes that are still
 * buffered. SetAttrs and MergePostWriteAttrs take in the servers' answers and RaiseSize the local
 * writes. InodeTab calls Assign to give the object to another file, and FlushAll or DrainAll
 * before it gives up a reference. The attributes are guarded by mutex_, but flushing is started
 * without it.
 */
#include "fs/client/cache/inode.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "fs/client/cache/inode_tab.h"
#include "fs/client/io/file_layout.h"
#include "fs/client/io/write_behind.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Inode, FS_CLIENT_FILECLIENT_CC_INODE_CC);

constexpr size_t kMaxNameLength = 254;
// How old attributes may be and still pass for a file's present ones.
constexpr int64_t kFreshSeconds = 2;

uint64_t CountChunks(uint64_t first, uint64_t last, uint64_t chunkSize, bool usePrimaryFid) {
  if (chunkSize == 0) return 1;
  // With 1 MiB chunks, bytes 0 to 99999 all lie in chunk 0 but cross the ClusterSize boundary at
  // 64 KiB, so the count is 0 - 0 + 1 + 1 = 2. When chunkSize equals ClusterSize, the division
  // already counts that boundary.
  const bool splitsChunkZero =
      usePrimaryFid && chunkSize > ClusterSize && first < ClusterSize && last >= ClusterSize;
  return last / chunkSize - first / chunkSize + 1 + (splitsChunkZero ? 1 : 0);
}

}  // namespace

Inode::Inode(TovClient& client)
    : client_(client), writeBehind_(std::make_unique<WriteBehind>(*this)) {}

Inode::~Inode() = default;

// Takes no lock of its own: the table calls this under its lock, for an inode without references.
// With lastTouched_ at 0, the attributes do not pass as fresh until an update with `touch`.
void Inode::Assign(const FidMsg& fid) {
  extension_ = nullptr;
  extensionOwner_.reset();
  writeBehind_->Reset();
  primaryFid_ = fid;
  fattr_ = {};
  lastTouched_ = 0;
}

TovClntFileAttr Inode::Attr() const {
  const std::lock_guard lock(mutex_);
  return fattr_;
}

void Inode::SetName(std::string_view name) {
  const std::lock_guard lock(mutex_);
  fattr_.name = name.substr(0, kMaxNameLength);
}

void Inode::SetAttrs(const InodeUpdate& update) {
  if (update.attrMsg == nullptr && update.fattr == nullptr) return;
  const int64_t now = NowSeconds();

  const std::lock_guard lock(mutex_);
  const uint64_t formerSize = fattr_.fileSize;
  if (update.attrMsg != nullptr) {
    GetAttrFromMsg(*update.attrMsg, &fattr_);
  } else {
    std::string formerName = std::move(fattr_.name);
    fattr_ = *update.fattr;
    if (fattr_.name.empty()) fattr_.name = std::move(formerName);
  }
  // The server knows nothing of buffered writes, and its answer may be older than the latest sent.
  if (!update.truncated && writeBehind_->BusySince(now - kFreshSeconds)) {
    // If buffered writes have raised the size to 100 and the server answers 60, it stays 100. A
    // truncation skips this, so that it can shorten the file.
    fattr_.fileSize = std::max(fattr_.fileSize, formerSize);
  }
  if (update.touch) lastTouched_ = now;
}

bool Inode::Usable() const {
  const std::lock_guard lock(mutex_);
  // Attributes touched at second 100 pass through second 102. The count belongs to the table's
  // lock, which the caller must hold.
  return ref_ > 0 || lastTouched_ + kFreshSeconds >= NowSeconds();
}

void Inode::RaiseSize(uint64_t end) {
  const std::lock_guard lock(mutex_);
  fattr_.fileSize = std::max(fattr_.fileSize, end);
}

void Inode::MergePostWriteAttrs(AttrMsg attr) {
  attr.clear_size();
  attr.clear_nblocks();
  attr.clear_type();

  const std::lock_guard lock(mutex_);
  // Replies to concurrent writes can arrive out of order, and an older one must not turn the time
  // back.
  if (attr.has_mtime() && ToMillis(attr.mtime()) < fattr_.mtime) attr.clear_mtime();
  GetAttrFromMsg(attr, &fattr_);
  lastTouched_ = NowSeconds();
}

uint64_t Inode::NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const {
  const uint64_t size = std::max<uint64_t>(fileSize(), 1);
  uint64_t numChunks = 0;
  if (start < size) {
    // In a file of 100 bytes, start 90 and len 50 clamp to 10 bytes, so last is 99. As start <
    // size, the upper bound is at least 1, which std::clamp needs, and the sum cannot overflow.
    const uint64_t last = start + std::clamp<uint64_t>(len, 1, size - start) - 1;
    numChunks = CountChunks(start, last, chunkSize(), usePrimaryFid);
  }
  TRACE(Debug, "NumChunks: File %s, start off = %llu len = %llu, numChunks = %lld", Name(), start,
        len, numChunks);
  return numChunks;
}

int Inode::FlushBuffers(uint64_t flushToPos, bool wait) {
  return writeBehind_->FlushBuffers(flushToPos, wait);
}

int Inode::WriteError() const { return writeBehind_->Error(); }

int Inode::FlushAll() {
  const int writeError = FlushBuffers(0, /*wait=*/true);
  InodeExtension* extension = extension_;
  // The puts are flushed even if the writes have failed.
  const int putResult = extension != nullptr ? extension->FlushPutBuffers() : 0;
  return writeError != 0 ? writeError : putResult;
}

void Inode::DrainAll() {
  std::ignore = FlushBuffers(0, /*wait=*/true);
  if (InodeExtension* extension = extension_) extension->DrainPutBuffers();
}

InodeExtension& Inode::Install(std::shared_ptr<InodeExtension> extension) {
  const std::lock_guard lock(mutex_);
  // Two threads can both find no extension and each make one. The first to get here wins, the
  // other's is destroyed, and both receive the same object.
  if (!extensionOwner_) {
    extensionOwner_ = std::move(extension);
    extension_ = extensionOwner_.get();
  }
  return *extensionOwner_;
}

void Inode::ResetTable() {
  if (InodeExtension* extension = extension_) extension->ResetTable();
}

}  // namespace tovi::fs
