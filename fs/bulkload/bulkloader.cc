/*
 * Cuts an ascending stream of rows into spills and passes them through a bounded list to worker
 * threads. Init reads the table's attributes, sizes the list and starts the workers. AppendRow
 * fills currentSpill_ and, once that is over its size or the key falls outside it, hands it to
 * AppendToFlushPendingList, which blocks while the list is full. The first error stays in svderr_,
 * wakes the waiters and turns later rows into no-ops; FinishBulkLoad reads it after joining the
 * workers. lock_ is not recursive, so it must be released before UpdateSavedError or
 * AppendToFlushPendingList is called.
 */
#include "fs/bulkload/bulkloader.h"

#include <algorithm>
#include <bitset>
#include <cerrno>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/common/clock.h"
#include "fs/common/trace/gtrace.h"
#include "fs/common/trace/printable.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"
#include "fs/table/tabletentry.h"

namespace tovi::fs {

TRACE_SOURCE(BulkLoadClient, FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC);

namespace {

// Compared with BulkLoadSpill::Size(), which adds up key and family bytes held in memory, not
// bytes written to a file.
constexpr uint32_t kFullFlushSize = 2u << 20;
constexpr uint32_t kFullSpillsPerImport = 16;
constexpr uint32_t kFullPendingSpills = 64;
constexpr uint32_t kIncrFlushSize = 32u << 20;
constexpr int kImportTimeoutSeconds = 300;

}  // namespace

// The workers run on members of this object, so they are joined before anything is freed.
BulkLoader::~BulkLoader() {
  StopWorkers();
  ReleaseMem();
}

std::string BulkLoader::TableName() const {
  return table_ != nullptr ? Table::Of(*table_).Name() : std::string();
}

// isInited_ is set before the steps that can fail, so a loader whose Init failed cannot be
// initialized again.
int BulkLoader::Init(TovClient& client, Inode& table) {
  {
    std::lock_guard guard(lock_);
    if (isInited_) return EINVAL;
    RpcBinding::timeoutSeconds_ = kImportTimeoutSeconds;
    isInited_ = true;
  }
  perfStatsEnabled_ = (BulkLoadSettings::BLflags & 1) != 0;
  TRACE(Info, "Initializing the bulkloader client");
  table_ = &table;
  client_ = &client;
  Table& t = Table::Of(table);

  GetTableSchemaResponse response;
  if (TableClient::Of(client).GetTableAttr(t.fid(), false, &response) != 0) {
    TRACE(Err, "Get Table Attr failed for Bulk Load setup.%llu.%llu.%llu", t.fid());
    return EINVAL;
  }
  // A response without attributes counts as an incremental load.
  isIncrBulkLoad_ = !(response.has_attr() && response.attr().bulkload());
  TRACE(Debug, "Incremental BulkLoad is %s", isIncrBulkLoad_ ? "enabled" : "disabled");

  const uint32_t queueBytes = BulkLoadSettings::BLQueueSizeMB;
  // Divides by 64 MiB: the default of 128 MiB gives 2 units, and anything below 64 MiB gives 0,
  // which the incremental branch replaces by a list of one and the configured thread count.
  const uint32_t units = queueBytes >> 26;
  if (isIncrBulkLoad_) {
    flushSize_ = kIncrFlushSize;
    numSpillsToLoad_ = 1;
    MaxFlushPendingListSize_ = std::max(units, 1u);
    numWorkerThreads_ =
        units > 0 ? units : BulkLoadSettings::NumWorkerThreadsForIncrementalBulkLoad.load();
  } else {
    flushSize_ = kFullFlushSize;
    numSpillsToLoad_ = kFullSpillsPerImport;
    MaxFlushPendingListSize_ = kFullPendingSpills;
    numWorkerThreads_ = queueBytes == 0
                            ? BulkLoadSettings::NumWorkerThreadsForFullBulkLoad.load()
                            : BulkLoadSettings::NumWorkerThreadsForIncrementalBulkLoad.load();
  }
  // The upper bound is the length of workerTid_: the largest 32-bit queue size would give 63
  // units, which becomes 32. The lower bound leaves at least one worker to start.
  numWorkerThreads_ = std::clamp(numWorkerThreads_, 1u, kMaxWorkerThreads);
  TRACE(Info,
        "Bulkload parameter value to be used: SpillSz=%d PendListSz=%d numSpillperRPC=%d "
        "numThrd=%d\n",
        flushSize_, MaxFlushPendingListSize_, numSpillsToLoad_, numWorkerThreads_);

  AddCredentials(&creds_);
  schemaFamilyIds_.clear();
  for (uint32_t id : t.schema().GetSchemaFamilyIds()) schemaFamilyIds_.push_back(int(id));
  // The spill map entry, and so every spill, holds so many families at most.
  if (schemaFamilyIds_.size() > kMaxSpillFamilies) {
    TRACE(Err, "Table %s has %d column families, more than a bulk load takes", t.Name(),
          int(schemaFamilyIds_.size()));
    return EINVAL;
  }
  isEndCalled_ = false;
  ResetPerfStats();

  // Started last, so that the settings above are in place before a worker can read them.
  for (uint32_t i = 0; i < numWorkerThreads_; ++i) {
    const int err = StartWorker(workerTid_[i], [this] { WorkerThread(); });
    if (err != 0) {
      TRACE(Err, "Failed to create bulkloader importsegment thread with error %d", err);
      // The caller frees the loader next: the workers started must be gone by then.
      UpdateSavedError(err);
      StopWorkers();
      return err;
    }
  }
  return 0;
}

int BulkLoader::StartWorker(Thread& worker, std::function<void()> body) {
  return worker.Start("bulkload", std::move(body));
}

void BulkLoader::StopWorkers() {
  {
    std::lock_guard guard(lock_);
    isEndCalled_ = true;
    flushPendingListEmptyCV_.notify_all();
  }
  // Joined without lock_, since a worker that needs the lock to finish would otherwise never end.
  for (Thread& worker : workerTid_) worker.Join();
}

int BulkLoader::CheckRow(const BulkLoadRow& row) const {
  if (row.nFam < 0 || row.nFam > BulkLoadRow::kMaxFamilies) return EINVAL;
  // Indexed by the family's position in schemaFamilyIds_, not by its id; Init's limit on the
  // number of families keeps the position in range. With ids 3 and 7, a row naming 7 twice finds
  // bit 1 already set and is refused.
  std::bitset<kMaxSpillFamilies> seen;
  for (int i = 0; i < row.nFam; ++i) {
    const BulkLoadRow::FamilyInfo& family = row.famInfos[i];
    auto it = std::find(schemaFamilyIds_.begin(), schemaFamilyIds_.end(), family.id);
    if (it == schemaFamilyIds_.end() || family.len < 0 || size_t(family.len) > family.data.size()) {
      return EINVAL;
    }
    const size_t pos = size_t(it - schemaFamilyIds_.begin());
    if (seen.test(pos)) return EINVAL;
    seen.set(pos);
  }
  return 0;
}

int BulkLoader::AppendRow(const BulkLoadRow& row) {
  if (GetSavedError() != 0) return 0;
  std::unique_ptr<BulkLoadSpill> detached;
  {
    std::unique_lock lock(lock_);
    // The flag tells an empty previous key from none at all, so a first row with an empty key
    // passes. An equal key is refused like a smaller one.
    if (hasPrevRowKey_ && !(StringRef(prevRowKey_) < row.key)) {
      TRACE(Err, "received out-of-order rows for table %s", TableName());
      lock.unlock();
      UpdateSavedError(EINVAL);
      return EINVAL;
    }
    if (CheckRow(row) != 0) {
      TRACE(Err, "Row with unknown or repeated column families for table %s, key %s", TableName(),
            Printable(row.key));
      lock.unlock();
      UpdateSavedError(EINVAL);
      return EINVAL;
    }
    prevRowKey_.assign(row.key.data(), row.key.size());
    hasPrevRowKey_ = true;

    // The size is tested before the row goes in, so a spill can exceed flushSize_ by its last row:
    // at exactly 2 MiB it still takes one more, and the next row starts a new spill.
    if (currentSpill_ != nullptr &&
        (currentSpill_->Size() > flushSize_ || !currentSpill_->IsKeyInSpill(row.key))) {
      detached = std::move(currentSpill_);
    }
    if (currentSpill_ == nullptr) {
      Table& table = Table::Of(*table_);
      TabletEntry tablet;
      int err = table.tablets().GetTabletEntry(row.key, &tablet, isIncrBulkLoad_);
      // The cache asks the server again for an entry that an earlier get left without partitions,
      // so an empty list is the server's own.
      if (err == 0 && isIncrBulkLoad_ && tablet.partitionStartKeys_.empty()) {
        TRACE(Err, "Invalid setup of destination table %s for incremental bulk load.", TableName());
        err = EINVAL;
      }
      if (err != 0) {
        lock.unlock();
        UpdateSavedError(err);
        return err;
      }
      currentSpill_ = std::make_unique<BulkLoadSpill>(*this, *table_, *client_, tablet, row.key);
    }
    currentSpill_->AppendRow(row);
  }
  // Queued only now because the call takes lock_ itself and may wait for room. If the tablet
  // lookup above failed, the detached spill was freed on return, the load having failed already.
  if (detached != nullptr) AppendToFlushPendingList(std::move(detached));
  return 0;
}

void BulkLoader::AppendToFlushPendingList(std::unique_ptr<BulkLoadSpill> spill) {
  std::unique_lock lock(lock_);
  // A spill whose rows were all dropped has nothing to import.
  if (spill->NumKeys() == 0) return;
  // Bounds the memory of waiting spills: 64 of about 2 MiB in a full load, or 2 of about 32 MiB in
  // an incremental one with default settings. The loop rechecks after each wakeup, and a saved
  // error ends the wait even if the list is still full.
  while (flushPendingList_.size() >= MaxFlushPendingListSize_ && GetSavedError() == 0) {
    TRACE(Debug, "WorkerThread %u waiting because flushpending list is full",
          uint64_t(pthread_self()));
    flushPendingListFullCV_.wait(lock);
  }
  if (GetSavedError() != 0) {
    TRACE(Err, "Freeing the bulkload spill %llu.%llu.%llu as the error is already set to %u.",
          spill->GetSpillFid(), GetSavedError());
    return;
  }
  // Marked here, past the early returns, so that an empty or discarded spill does not use up the
  // mark.
  if (!firstSpillQueued_) {
    spill->SetFirstSpill(true);
    firstSpillQueued_ = true;
  }
  flushPendingList_.push_back(std::move(spill));
  flushPendingListEmptyCV_.notify_one();
}

int BulkLoader::FinishBulkLoad() {
  TRACE(Info, "Finish bulkload is called ...");
  if (currentSpill_ != nullptr) {
    TRACE(Info,
          "\"Finish bulkload flushing current spill\"tablet startkey=[%s], endkey=[%s]tablet "
          "%llu.%llu.%llu spillfid %llu.%llu.%llu, status %u",
          Printable(currentSpill_->FirstKey()), Printable(currentSpill_->LastKey()),
          currentSpill_->GetTabletFid(), currentSpill_->GetSpillFid(), 0);
    AppendToFlushPendingList(std::move(currentSpill_));
  }
  // Must follow the queuing of the last spill and precede the reading of the error, or a failure
  // in a worker still running could be missed.
  StopWorkers();
  const int err = GetSavedError();
  if (err == EOPNOTSUPP) {
    TRACE(Err,
          "Bulkload operation for table %s failed with error %u. This is most likely because "
          "table is not put in the bulkload mode. Retry the operation after putting the table in "
          "bulkload mode",
          TableName(), err);
  }
  ReleaseMem();
  if (err != 0) {
    TRACE(Err, "finish bulk load for table_ %s failed with error %u", TableName(), err);
  } else {
    TRACE(Debug, "Successfully completed the bulk load for table %s", TableName());
  }
  DumpTrace();
  return err;
}

void BulkLoader::ReleaseMem() {
  std::lock_guard guard(lock_);
  flushPendingList_.clear();
  loadPendingList_.clear();
  currentSpill_.reset();
  prevRowKey_.clear();
  // clear() alone may keep the key's buffer allocated.
  prevRowKey_.shrink_to_fit();
}

void BulkLoader::UpdateSavedError(int err) {
  // svderr_ is atomic, yet the lock is needed: without it, a thread that had just tested the error
  // and was about to wait could miss the notification.
  std::lock_guard guard(lock_);
  if (err == 0 || svderr_ != 0) return;
  svderr_.store(err, std::memory_order_release);
  flushPendingListEmptyCV_.notify_all();
  flushPendingListFullCV_.notify_all();
}

void BulkLoader::ResetPerfStats() {
  numCreates_ = 0;
  numImportRpcs_ = 0;
  numImportSpills_ = 0;
  totalCreateTimeMillis_ = 0;
  totalImportRpcTimeMillis_ = 0;
  totalImportDataSize_ = 0;
  numRetries_ = 0;
  lastPrintTimeMillis_ = uint64_t(NowMillis());
}

void BulkLoader::PrintPerfStats() {
  const uint64_t now = uint64_t(NowMillis());
  // Returning here leaves the counters running, so the next line printed covers the whole time
  // since the last reset.
  if (!perfStatsEnabled_ || now - lastPrintTimeMillis_ <= 1000) return;
  // Copied so that the zero test and the division below use the same count while other threads add
  // to it.
  const uint64_t creates = numCreates_;
  const uint64_t rpcs = numImportRpcs_;
  TRACE(Info,
        "numreates %llu, avgctime %llu(ms), numimportrpc %llu, avgimporttime %llu(ms), numspills "
        "%llu, numretriess %llu, totaldatasize %llu",
        creates, creates > 0 ? totalCreateTimeMillis_ / creates : 0, rpcs,
        rpcs > 0 ? totalImportRpcTimeMillis_ / rpcs : 0, numImportSpills_.load(),
        numRetries_.load(), totalImportDataSize_.load());
  ResetPerfStats();
}

}  // namespace tovi::fs
