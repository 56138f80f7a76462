// Flushing: sending buffered puts on request, and waiting for them.

#include <algorithm>

#include "fs/common/trace/trace.h"
#include "fs/table/put_router.h"
#include "fs/table/putbuffer.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC);

}  // namespace

int PutRouter::FlushSpecificPutBuffers(PutBatch* batch, bool shouldBlock) {
  TRACE(Debug, " -- Enter FlushSpecificPutBuffers -- table %s, count = %lld", table_.Name(),
        batch->size());
  Lock lock(mutex_);
  int err = 0;
  if (shouldBlock) {
    err = Complete(lock, *batch);
  } else {
    // Nobody waits here, so a failure of these buffers does not show in the return value, which
    // stays 0.
    HandOver(*batch);
  }
  lock.unlock();
  // Cleared after the unlock, as this may drop the last reference to a buffer and destroy it.
  batch->clear();
  TRACE(Debug, " -- Exit FlushSpecificPutBuffers -- table %s, err %u", table_.Name(), err);
  return err;
}

void PutRouter::DrainPutBuffers() {
  Lock lock(mutex_);
  (void)Complete(lock, AllBuffers());
}

int PutRouter::FlushPutBuffers() {
  {
    Lock lock(mutex_);
    TRACE(Debug, " -- Enter FlushPutBuffers -- table %s, numPutBuffers = %lld", table_.Name(),
          inFlight_.size());
    (void)Complete(lock, AllBuffers());
  }
  // The result of Complete is dropped above, since what counts here is the kept error, which may
  // come from a flush before this one.
  const int err = check_and_clear_periodic_flush();
  TRACE(Debug, " -- Exit FlushPutBuffers -- table %s", table_.Name());
  return err;
}

int PutRouter::FlushPutBuffers(uint64_t streamId) {
  TRACE(Debug, " -- Enter FlushPutBuffers -- table %s, streamId = %lld", table_.Name(), streamId);
  Lock lock(mutex_);
  PutBatch buffers = AllBuffers();
  const size_t considered = buffers.size();
  // A buffer that is chosen goes out whole, with the rows of other streams in it.
  std::erase_if(buffers,
                [streamId](const BufferPtr& buffer) { return !buffer->HoldsStream(streamId); });
  const int err = Complete(lock, buffers);
  TRACE(Debug, " -- Exit FlushPutBuffers -- table %s, streamId = %lld buffersFlushed %lld/%lld",
        table_.Name(), streamId, buffers.size(), considered);
  return err;
}

void PutRouter::FlushRange(StringRef key) {
  TRACE(Debug, " -- Enter FlushRange -- table %s", table_.Name());
  Lock lock(mutex_);
  PutBatch buffers;
  // Several buffers in flight can cover the key, but at most one open buffer does, as open ranges
  // do not overlap.
  for (const BufferPtr& buffer : inFlight_) {
    if (buffer->tablet().Holds(key)) buffers.push_back(buffer);
  }
  if (BufferPtr* open = putbufMap_.Lookup(key)) buffers.push_back(*open);
  (void)Complete(lock, buffers);
  TRACE(Debug, " -- Exit FlushRange -- table %s", table_.Name());
}

void PutRouter::FlushPutBufferWithLocks(DbClntPutBuffer& buffer) {
  TRACE(Debug, " -- Enter FlushPutBufferWithLocks -- table %s, periodicFlush = %lld", table_.Name(),
        true);
  const Lock lock(mutex_);
  // The map and the counters are this table's, so a buffer of another table is left alone.
  if (&buffer.table() == &table_) (void)FlushPutBuffer(buffer, /*periodicFlush=*/true);
  TRACE(Debug, " -- Exit FlushPutBufferWithLocks -- table %s, periodicFlush = %lld", table_.Name(),
        true);
}

PutBatch PutRouter::AllBuffers() {
  PutBatch buffers(inFlight_.begin(), inFlight_.end());
  RangeMap<BufferPtr>::Iterator range(putbufMap_);
  for (range.FindFirst(); range.IsValid(); range.Next()) buffers.push_back(range.Data());
  return buffers;
}

void PutRouter::HandOver(const PutBatch& buffers) {
  // FlushPutBuffer passes over those already flushed. The batch is a list of its own, so taking
  // buffers out of the map disturbs no iterator.
  for (const BufferPtr& buffer : buffers) (void)FlushPutBuffer(*buffer);
}

// An empty batch gives 0 at once. The wait lets go of the lock, which MarkPutBufferClean needs to
// set completed_. All the buffers finish before an error is picked, in batch order: results of 0,
// EIO and ENOSPC give EIO.
int PutRouter::Complete(Lock& lock, const PutBatch& buffers) {
  HandOver(buffers);
  bufferCompleted_.wait(lock, [&buffers] {
    return std::ranges::all_of(buffers, [](const BufferPtr& buffer) { return buffer->completed_; });
  });
  for (const BufferPtr& buffer : buffers) {
    if (buffer->flushError_ != 0) return buffer->flushError_;
  }
  return 0;
}

}  // namespace tovi::fs
