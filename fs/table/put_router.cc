// Putting: which buffer takes a row, and when a buffer has to go.

#include "fs/table/put_router.h"

#include <cerrno>
#include <utility>

#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/process/settings.h"
#include "fs/client/strerror.h"
#include "fs/common/check.h"
#include "fs/common/clock.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/putbuffer.h"
#include "fs/table/row_pages.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC);

// A row that the caller has encoded already, and who is told of it.
class EncodedRow final : public RowInfo {
 public:
  // The declared size is the header's payload length, which Describes has matched to the data.
  // There must be a first vector, since the key is read from it.
  EncodedRow(RowOwner& owner, uint64_t streamId, const CompressedRow& crow,
             std::span<const iovec> data, void (*cb)(void*, int), void* cbarg)
      : RowInfo(owner, crow.payloadlength()),
        streamId_(streamId),
        crow_(crow),
        data_(data),
        cb_(cb),
        cbarg_(cbarg) {
    SetKey({data.front().iov_base, crow.compressedkeylength()});
  }

  std::optional<uint64_t> StreamId() const override { return streamId_; }

  int Encode(CompressedRow* header, RowPages& pages) override {
    *header = crow_;
    for (const iovec& piece : data_) pages.Append({piece.iov_base, piece.iov_len});
    return 0;
  }

  void Tell(int result) const {
    if (cb_ != nullptr) cb_(cbarg_, result);
  }

 private:
  const uint64_t streamId_;
  const CompressedRow& crow_;
  const std::span<const iovec> data_;
  void (*const cb_)(void*, int);
  void* const cbarg_;
};

class EncodedRowOwner final : public RowOwner {
 public:
  void Report(Table&, std::span<const std::unique_ptr<RowInfo>> rows, int result) override {
    // The cast holds because only the PutRow for encoded data hands out this owner, always with an
    // EncodedRow, and SearchPutBuffer does not mix rows of different owners in one buffer.
    for (const std::unique_ptr<RowInfo>& row : rows)
      static_cast<const EncodedRow&>(*row).Tell(result);
  }
};

EncodedRowOwner& TheEncodedRowOwner() {
  // One instance, never destroyed. SearchPutBuffer compares owners by address, so encoded rows of
  // different calls can share a buffer only because they all name this object.
  static auto* owner = new EncodedRowOwner;
  return *owner;
}

// Whether the header describes the data as it is: the server would trust it.
bool Describes(const CompressedRow& crow, std::span<const iovec> data) {
  if (data.empty() || crow.compressedkeylength() > data.front().iov_len) return false;
  // Both sums must meet the declared payload length. With a key of 10 bytes and families of 30 and
  // 60, the header must say 100 and the vectors must add up to 100; one byte more or less is
  // refused.
  uint64_t cells = 0;
  for (const FamilyValueIndex& family : crow.families()) cells += family.length();
  return crow.payloadlength() == TotalLength(data) &&
         cells + crow.compressedkeylength() == crow.payloadlength();
}

}  // namespace

PutRouter::~PutRouter() {
  // A table is closed only once its puts are sent, so these are rows of a table that was never
  // closed. The inode and the client may be gone; the periodic flusher drops the buffers.
  RangeMap<BufferPtr>::Iterator range(putbufMap_);
  for (range.FindFirst(); range.IsValid(); range.Next()) {
    DbClntPutBuffer& buffer = *range.Data();
    TRACE(Err, "Dropping %lld rows of a table that was never closed", buffer.rows_.size());
    // The owner is told before the rows are cleared, since Report reads them. The client's list
    // may go on holding the emptied buffer.
    buffer.owner().Report(table_, buffer.rows_, ECANCELED);
    buffer.rows_.clear();
  }
}

int PutRouter::PutRow(std::unique_ptr<RowInfo> row, PutBatch* batch) {
  const size_t size = row->rowSize();
  TRACE(Debug, " -- Enter PutRow -- table: %s, rowSize = %llu", table_.Name(), size);
  if (size == 0) return EINVAL;
  if (size > kMaxRowSize) {
    TRACE(Err, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
          table_.Name(), Printable(row->key()), size, kMaxRowSize);
    return E2BIG;
  }
  std::unique_ptr<RowInfo> rows[] = {std::move(row)};
  const int err = AddRows({.key = rows[0]->key(), .rows = rows, .size = size}, batch, EIO);
  TRACE(Debug, " -- Exit PutRow -- table: %s, rowSize = %llu, err = %lld", table_.Name(), size,
        err);
  return err;
}

int PutRouter::PutRowMut(StringRef key, std::vector<std::unique_ptr<RowInfo>> rows,
                         PutBatch* batch) {
  if (rows.empty()) return EINVAL;
  uint64_t size = 0;
  // One empty part refuses the whole mutation, before a buffer has taken any of it. The limit is
  // for the sum, so two parts that would each pass alone can be too large together.
  for (const std::unique_ptr<RowInfo>& row : rows) {
    if (row->rowSize() == 0) return EINVAL;
    size += row->rowSize();
  }
  TRACE(Debug, " -- Enter PutRowMut -- table: %s, key :%s numElem = %lld, tot=%lld", table_.Name(),
        Printable(key), rows.size(), size);
  if (size > kMaxRowSize) {
    TRACE(Err, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
          table_.Name(), Printable(key), size, kMaxRowSize);
    return E2BIG;
  }
  const int err =
      AddRows({.key = key, .rows = rows, .size = size, .isMutation = true}, batch, ENOMEM);
  if (err == ENOMEM) {
    TRACE(Debug, " -- Error PutRowMut -- table: %s, totalBytes=%lld err=%lld", table_.Name(), size,
          err);
  }
  TRACE(Debug, " -- Exit PutRowMut -- table: %s, totalBytes=%lld err=%lld", table_.Name(), size,
        err);
  return err;
}

int PutRouter::PutRow(uint64_t streamId, const CompressedRow& crow, std::span<const iovec> data,
                      void (*cb)(void*, int), void* cbarg) {
  int err = EINVAL;
  if (Describes(crow, data) && crow.payloadlength() != 0) {
    err =
        PutRow(std::make_unique<EncodedRow>(TheEncodedRowOwner(), streamId, crow, data, cb, cbarg));
  }
  if (err != 0) {
    TRACE(Err, "PutRow failed for table %s, error: %s (%lld)", table_.Name(), STRERROR(err), err);
  }
  return err;
}

// Puts all the rows into one buffer, or none of them. A kept flush error is taken first, which
// clears it: this put fails with EIO whatever the error was, and the next goes through. The lock
// is held from the choice of the buffer to the last AddRow, so that nobody can flush it in
// between.
int PutRouter::AddRows(const Arrival& arrival, PutBatch* batch, int errNoBuffer) {
  const SteadyTime start = SteadyNow();
  // Before a buffer is found, so that none is opened in vain.
  if (check_and_clear_periodic_flush() != 0) return EIO;
  Lock lock(mutex_);
  DbClntPutBuffer* buffer = GetPutBuffer(lock, arrival);
  if (buffer == nullptr) return errNoBuffer;
  if (arrival.isMutation) {
    TRACE(Debug, "PutRowMut: Tab: %s, key: %s found %p", table_.Name(), Printable(arrival.key),
          buffer);
  }

  // The loop leaves null pointers in arrival.rows, so nothing after it may look at the rows. The
  // size is read before the move for the same reason.
  for (std::unique_ptr<RowInfo>& row : arrival.rows) {
    const size_t size = row->rowSize();
    buffer->AddRow(std::move(row), size);
  }
  // The parts of a mutation are small, but they travel as one row.
  if (arrival.size > TARGET_PUTBUFFER_SIZE) buffer->hasLargeRow_ = true;
  // Must grow by the same total as the buffer's bytesUsed(), since FlushPutBuffer later moves that
  // figure from this counter to the other.
  unflushedPutBytes_ += arrival.size;
  // Many rows for one tablet note their buffer once. What link_ points to is a shared pointer, so
  // the batch keeps the buffer alive after its flush.
  if (batch != nullptr && std::ranges::find(*batch, *buffer->link_) == batch->end()) {
    batch->push_back(*buffer->link_);
  }

  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "PutRow for table %s took %lld ms", table_.Name(), *millis);
  }
  return 0;
}

// Gives the open buffer that covers the key if the rows fit, and otherwise opens a new one. The
// lock is held on entry and on return, even when the result is null, but is let go in between, so
// what was seen in the map before may no longer hold.
DbClntPutBuffer* PutRouter::GetPutBuffer(Lock& lock, const Arrival& arrival) {
  TRACE(Debug, " -- Enter GetPutBuffer -- table: %s, key %s", table_.Name(),
        Printable(arrival.key));
  const SteadyTime start = SteadyNow();
  const auto answer = [&](DbClntPutBuffer* buffer) {
    TRACE(Debug, " -- Exit GetPutBuffer -- table: %s, key %s", table_.Name(),
          Printable(arrival.key));
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "GetPutBuffer for table %s took %lld ms", table_.Name(), *millis);
    }
    return buffer;
  };
  bool mustWait = false;
  if (DbClntPutBuffer* buffer = SearchPutBuffer(arrival, &mustWait)) return answer(buffer);
  // The limits are looked at only when a new buffer is needed. Open bytes and bytes in flight are
  // each compared with the threshold, so together they can exceed it.
  CheckMemoryLimits(&mustWait);
  WaitForMemory(lock);

  // The tablet may have to be looked up.
  lock.unlock();
  // Done without the lock: a flush ends in MarkPutBufferClean, which takes the same mutex, so
  // waiting with it held could keep the writers from making room.
  if (mustWait) WaitForWriteQueue();
  BufferPtr created = CreatePutBuffer(arrival);
  lock.lock();
  if (!created) return nullptr;

  // Another thread may have opened one for this range meanwhile.
  bool ignored = false;
  // If a buffer is found, the created one was never opened and goes away without rows. One that
  // does not fit is flushed by this search, and Open then replaces it.
  if (DbClntPutBuffer* buffer = SearchPutBuffer(arrival, &ignored)) {
    TRACE(Debug, "Removing old putbuf for table %s: row %s", table_.Name(), Printable(arrival.key));
    return answer(buffer);
  }
  Open(created);
  return answer(created.get());
}

// Returns null when no range covers the key, and also when the buffer there cannot take the rows;
// that buffer has then been flushed, which frees its range. mustWait is raised but not lowered,
// here as in FlushLargestPutBuffer, so a full queue seen by either is acted on.
DbClntPutBuffer* PutRouter::SearchPutBuffer(const Arrival& arrival, bool* mustWait) {
  TRACE(Debug, " -- Enter SearchPutBuffer -- table: %s key: %s", table_.Name(),
        Printable(arrival.key));
  const SteadyTime start = SteadyNow();
  const auto answer = [&](DbClntPutBuffer* buffer) {
    TRACE(Debug, " -- Exit SearchPutBuffer -- table: %s, key: %s, pbuf = %p, wait=%lld",
          table_.Name(), Printable(arrival.key), buffer, *mustWait);
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "SearchPutBuffer for table %s took %lld ms", table_.Name(), *millis);
    }
    return buffer;
  };
  BufferPtr* found = putbufMap_.Lookup(arrival.key);
  if (found == nullptr) {
    TRACE(Debug, "SearchPutBuffer: Table: %s, key: %s not found", table_.Name(),
          Printable(arrival.key));
    return answer(nullptr);
  }
  TRACE(Debug, "SearchPutBuffer: Table: %s, key: %s found", table_.Name(), Printable(arrival.key));
  DbClntPutBuffer& buffer = **found;
  // One request carries one user's rows, of one kind.
  const bool fits = &buffer.owner() == &arrival.rows.front()->owner() &&
                    AreCallerCredentials(buffer.creds()) && !buffer.shouldFlush(arrival.size);
  if (fits) return answer(&buffer);
  TRACE(Debug, "SearchPutBuffer: Table: %s, key: %s flushed", table_.Name(),
        Printable(arrival.key));
  if (FlushPutBuffer(buffer)) *mustWait = true;
  return answer(nullptr);
}

void PutRouter::CheckMemoryLimits(bool* mustWait) {
  TRACE(Debug, " -- Enter CheckMemoryLimit -- table: %s", table_.Name());
  const SteadyTime start = SteadyNow();
  if (unflushedPutBytes_ > PUT_BUFFER_MEMORY_THRESHOLD) FlushLargestPutBuffer(mustWait);
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "CheckMemoryLimits for table %s took %lld ms", table_.Name(), *millis);
  }
  TRACE(Debug, " -- Exit CheckMemoryLimit -- table: %s", table_.Name());
}

// Sends one buffer, even if the rest is still above the threshold. With open buffers of 10, 40 and
// 25 bytes the one of 40 goes and 35 bytes stay.
void PutRouter::FlushLargestPutBuffer(bool* mustWait) {
  DbClntPutBuffer* largest = nullptr;
  size_t count = 0;
  RangeMap<BufferPtr>::Iterator range(putbufMap_);
  for (range.FindFirst(); range.IsValid(); range.Next(), ++count) {
    DbClntPutBuffer& buffer = *range.Data();
    if (largest == nullptr || buffer.bytesUsed() > largest->bytesUsed()) largest = &buffer;
  }
  TRACE(Debug, "CheckMemoryLimits: table %s, putbufMap_.count %lld", table_.Name(), count);
  if (largest == nullptr) return;
  TRACE(Debug, "CheckMemoryLimits for table %s, Flushing PutBuffer %p size = %lld", table_.Name(),
        largest, largest->bytesUsed());
  if (FlushPutBuffer(*largest)) *mustWait = true;
}

void PutRouter::WaitForMemory(Lock& lock) {
  const auto tooMuch = [this] {
    // Both parts change in MarkPutBufferClean, which then wakes the waiters. With nothing in
    // flight no such wake-up would come, so an empty list ends the wait whatever the count says.
    return flushedPutBytes_ > PUT_BUFFER_MEMORY_THRESHOLD && !inFlight_.empty();
  };
  if (!tooMuch()) return;
  const SteadyTime start = SteadyNow();
  TRACE(Debug, "START flushing table %s, bytes = %llu, limit = %llu, buffers = %lld", table_.Name(),
        flushedPutBytes_, PUT_BUFFER_MEMORY_THRESHOLD.load(), inFlight_.size());
  bufferCompleted_.wait(lock, [&] { return !tooMuch(); });
  TRACE(Debug, "DONE flushing table %s, bytes = %llu, limit = %llu, buffers = %lld", table_.Name(),
        flushedPutBytes_, PUT_BUFFER_MEMORY_THRESHOLD.load(), inFlight_.size());
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err,
          "Waiting for flushedPutBytes to go below PUT_BUFFER_MEMORY_THRESHOLD for table %s took "
          "%lld ms",
          table_.Name(), *millis);
  }
}

void PutRouter::WaitForWriteQueue() {
  const SteadyTime start = SteadyNow();
  TRACE(Debug, "Table %s, Waiting for background threads. Too many pending requests.",
        table_.Name());
  g_WriteQueue->Wait();
  TRACE(Debug, "Table %s, Done waiting for background threads.", table_.Name());
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "Waiting for background threads for table %s took %lld ms", table_.Name(), *millis);
  }
}

PutRouter::BufferPtr PutRouter::CreatePutBuffer(const Arrival& arrival) {
  TRACE(Debug, " -- Enter CreatePutBuffer with key -- table: %s", table_.Name());
  const SteadyTime start = SteadyNow();
  // Taken on the caller's thread and fixed in the buffer, because the flush runs later on a writer
  // thread. SearchPutBuffer checks later callers against them.
  CredentialsMsg creds;
  AddCredentials(&creds);
  TabletEntry tablet;
  if (int err = table_.tablets().GetTabletEntry(arrival.key, &tablet)) {
    TRACE(Err, " CreatePutBuffer: table: %s, %llu.%llu.%llufailed to get tablet entry rc %lld",
          table_.Name(), tablet.fid_, err);
    TRACE(Err, "Failed to create put buffer -- table: %s, key %s", table_.Name(),
          Printable(arrival.key));
    return nullptr;
  }
  auto buffer = std::make_shared<DbClntPutBuffer>(table_, arrival.rows.front()->owner(), tablet,
                                                  creds, NowSeconds());
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "CreatePutBuffer for table %s took %lld ms", table_.Name(), *millis);
  }
  TRACE(Debug, " -- Exit CreatePutBuffer with key -- table: %s buf %p", table_.Name(),
        buffer.get());
  return buffer;
}

void PutRouter::Open(const BufferPtr& buffer) {
  const StringRef start = buffer->tablet().startKey_;
  const StringRef end = buffer->tablet().endKey_;
  TRACE(Debug, "Inserting to putbufMap for table %s: startKey %s, endKey %s", table_.Name(),
        Printable(start), Printable(end));
  // The tablets have changed: what was put into their old ranges goes first.
  FlushRangeBuffers(start, end);
  // Relies on the flush just before: open ranges must not overlap, and a tablet that has changed
  // can cover several old ranges.
  TOVI_CHECK(putbufMap_.Insert(start, end, buffer) == 0);

  OpenBuffers::List node{buffer};
  // link_ must go on naming this node as it changes lists: FlushPutBuffer uses it to move the node
  // to inFlight_, and MarkPutBufferClean erases through it there.
  buffer->link_ = node.begin();
  table_.client().openBuffers().Append(node);
}

void PutRouter::FlushRangeBuffers(StringRef startKey, StringRef endKey) {
  RangeMap<BufferPtr>::Iterator range(putbufMap_);
  bool any = false;
  for (range.Find(startKey); range.IsValid();) {
    // The end is exclusive, and an empty end key means no upper bound. For a range from c to m, a
    // buffer that starts at k is flushed and one that starts at m stays.
    if (!endKey.empty() && range.StartKey().cmp(endKey) >= 0) break;
    DbClntPutBuffer& buffer = *range.Data();
    // Step on before the flush, which removes this range from the map. The buffer itself stays
    // alive, held by its list node.
    range.Next();
    // Tablets that changed under open buffers are rare, and worth a line in the log.
    if (!any) {
      TRACE(Err, " -- Enter FlushRangeBuffers -- Table: %s, startKey: %s", table_.Name(),
            Printable(startKey));
      any = true;
    }
    TRACE(Debug, "FlushRangeBuffers tablet-> startKey: %s", Printable(buffer.tablet().startKey_));
    FlushPutBuffer(buffer);
  }
  if (any) {
    TRACE(Debug, " -- Exit FlushRangeBuffers -- Table: %s, endKey: %s", table_.Name(),
          Printable(endKey));
  }
}

bool PutRouter::FlushPutBuffer(DbClntPutBuffer& buffer, bool periodicFlush) {
  TRACE(Debug, " -- Enter FlushPutBuffer -- table %s for %p", table_.Name(), &buffer);
  // A buffer can be named again after it has gone, for example by a PutBatch when it was flushed
  // for memory meanwhile. Without this test its bytes would be moved twice and it would be queued
  // twice.
  if (buffer.flushed_) return false;
  TRACE(Debug, "Removing from putbufMap for table %s: startKey %s, endKey %s", table_.Name(),
        Printable(buffer.tablet().startKey_), Printable(buffer.tablet().endKey_));
  putbufMap_.Remove(buffer.tablet().startKey_, buffer.tablet().endKey_);
  table_.client().openBuffers().Remove(buffer.link_, inFlight_);
  // The bytes change counters and stay counted until the write completes. With 100 open and 0 in
  // flight, flushing a buffer of 40 leaves 60 and 40.
  unflushedPutBytes_ -= buffer.bytesUsed();
  flushedPutBytes_ += buffer.bytesUsed();

  // These fields must be set before Enq, as a writer thread may start FlushWrite at once, and that
  // moves self_ and keepTable_ out. The queue gets a bare pointer, so self_ is what makes the
  // buffer last until then.
  buffer.flushed_ = true;
  buffer.self_ = *buffer.link_;
  buffer.keepTable_ = buffer.LockTable();
  TRACE(Debug, " -- Enter EnqueueFlush -- table %s, periodicFlush = %lld", table_.Name(),
        periodicFlush);
  const bool mustWait = g_WriteQueue->Enq(&buffer);
  TRACE(Debug, " -- Exit EnqueueFlush -- table %s, periodicFlush = %lld, wait=%lld", table_.Name(),
        periodicFlush, mustWait);
  TRACE(Debug, " -- Exit FlushPutBuffer -- table %s", table_.Name());
  return mustWait;
}

void PutRouter::MarkPutBufferClean(DbClntPutBuffer& buffer, int result) {
  TRACE(Debug, "--- Enter MarkPutBufferClean -- table %s, pbuf = %p", table_.Name(), &buffer);
  const std::lock_guard lock(mutex_);
  // The same figure that FlushPutBuffer added, since a buffer that has left the map takes no more
  // rows.
  flushedPutBytes_ -= buffer.bytesUsed();
  buffer.completed_ = true;
  buffer.flushError_ = result;
  inFlight_.erase(buffer.link_);
  // All are woken because they wait for different things: WaitForMemory for the byte count,
  // Complete for particular buffers.
  bufferCompleted_.notify_all();
  TRACE(Debug, "--- Exit MarkPutBufferClean -- table %s, pbuf = %p", table_.Name(), &buffer);
}

int PutRouter::check_and_clear_periodic_flush() {
  if (periodicFlushError_ == 0) return 0;
  // The exchange decides who reports. Two threads may both have seen the error above, but one gets
  // it and the other gets 0 and carries on.
  const int err = periodicFlushError_.exchange(0);
  if (err != 0) {
    TRACE(Err, "A background flush/put failed for table %s, aborting operation", table_.Name());
  }
  return err;
}

}  // namespace tovi::fs
