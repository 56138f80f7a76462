#include "fs/client/io/write_behind.h"

#include <algorithm>
#include <utility>

#include "fs/client/cache/inode.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_WRITEBUF_CC);

void WriteBehind::Reset() {
  const std::lock_guard lock(mutex_);
  inFlight_.shrink_to_fit();
  wbufErr_ = 0;
  lastCleaned_ = 0;
}

int WriteBehind::AddClusterToBuffer(const WritePiece& piece) {
  if (const int err = Error()) return err;
  TRACE(Debug, "*>WBUF Enter AddClusterToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu",
        inode_.Name(), piece.extent.fileOffset, piece.filelet);

  std::unique_lock filling(fillMutex_);
  bool queueIsFull = false;
  if (wbuf_ && wbuf_->FlushRequired(piece)) queueIsFull = EnqueueFlush();
  const bool mustFlush = Fill(piece);
  TRACE(Debug, "*>WBUF File %s, offsetInPrimary %lld fid %llu.%llu.%llu, mustFlush%lld",
        inode_.Name(), piece.extent.fileOffset, piece.filelet, mustFlush);
  if (mustFlush) queueIsFull |= EnqueueFlush();
  filling.unlock();

  Throttle(queueIsFull);
  TRACE(Debug, "*>WBUF Exit AddClusterToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu",
        inode_.Name(), piece.extent.fileOffset, piece.filelet);
  return Error();
}

// Adds the piece to the open buffer, or opens one with it. Returns whether that is to be sent now.
bool WriteBehind::Fill(const WritePiece& piece) {
  if (wbuf_) return wbuf_->AddCluster(piece);

  TovClntWriteBuffer::Ptr buffer = TovClntWriteBuffer::Allocate(inode_, piece);
  const bool mustFlush = buffer->AddCluster(piece);
  wbuf_ = std::move(buffer);
  ++wbufCount_;
  return mustFlush;
}

// Leaves the open buffer to the writer threads. Returns whether their queue is full.
bool WriteBehind::EnqueueFlush() {
  TovClntWriteBuffer* buffer = HandOver();
  return buffer != nullptr && g_WriteQueue->Enq(buffer);
}

// Puts the open buffer in flight. Returns it for the caller to send, or null if it is held back:
// the last of the buffers ahead of it then queues it.
TovClntWriteBuffer* WriteBehind::HandOver() {
  TRACE(Debug, "Enter EnqueueFlush %s", inode_.Name());
  InFlight entry{wbuf_.get(), wbuf_->StartPos(), wbuf_->EndPos(), ++numHandedOver_};

  const std::lock_guard lock(mutex_);
  for (const InFlight& earlier : inFlight_) {
    if (!entry.Overlaps(earlier)) continue;
    TRACE(Debug, "wb[%lu, %lu] waiting for wb[%lu, %lu] \n", entry.start, entry.end - 1,
          earlier.start, earlier.end - 1);
    ++entry.numAhead;
  }
  inFlight_.push_back(entry);
  wbuf_.release()->Seal();
  return entry.numAhead == 0 ? entry.buffer : nullptr;
}

void WriteBehind::Throttle(bool queueIsFull) {
  const auto mayGoOn = [this] { return wbufCount_ <= NumWBufToWaitBehind || Error() != 0; };
  if (!mayGoOn()) {
    TRACE(Debug, "Enter throttle for bufs");
    std::unique_lock lock(mutex_);
    bufferCleaned_.wait(lock, mayGoOn);
    TRACE(Debug, "Exit throttle for bufs");
  }
  if (queueIsFull && Error() == 0) {
    TRACE(Debug, "Enter throttle for bgQueue");
    g_WriteQueue->Wait();
    TRACE(Debug, "Exit throttle for bgQueue");
  }
}

int WriteBehind::FlushBuffers(uint64_t flushToPos, bool wait) {
  const uint64_t lastStart = flushToPos == 0 ? UINT64_MAX : flushToPos;

  std::unique_lock filling(fillMutex_);
  TovClntWriteBuffer* buffer = wbuf_ && wbuf_->StartPos() <= lastStart ? HandOver() : nullptr;
  const uint64_t lastNumber = numHandedOver_;
  filling.unlock();

  if (!wait) {
    if (buffer != nullptr) g_WriteQueue->Enq(buffer);
    return 0;
  }
  if (buffer != nullptr) {
    // This thread would only wait for another to do it.
    buffer->FlushWrite();
    TRACE(Debug, "Exit EnqueueFlush %s, ret = %lld", inode_.Name(), Error());
  }
  AwaitBuffers(lastNumber, lastStart);
  return Error();
}

// Buffers handed over after `lastNumber` do not count, or a busy writer could hold a flush up for
// ever.
void WriteBehind::AwaitBuffers(uint64_t lastNumber, uint64_t lastStart) {
  const auto isAwaited = [&](const InFlight& entry) {
    return entry.number <= lastNumber && entry.start <= lastStart;
  };
  std::unique_lock lock(mutex_);
  bufferCleaned_.wait(lock, [&] { return std::ranges::none_of(inFlight_, isAwaited); });
}

void WriteBehind::MarkBufferClean(const TovClntWriteBuffer* buffer, int err) {
  const std::lock_guard lock(mutex_);
  if (Error() == 0) wbufErr_ = err;

  const auto found = std::ranges::find(inFlight_, buffer, &InFlight::buffer);
  const InFlight cleaned = *found;
  for (auto later = inFlight_.erase(found); later != inFlight_.end(); ++later) {
    if (later->Overlaps(cleaned) && --later->numAhead == 0) g_WriteQueue->Enq(later->buffer);
  }

  lastCleaned_ = NowSeconds();
  --wbufCount_;
  bufferCleaned_.notify_all();
}

}  // namespace tovi::fs
