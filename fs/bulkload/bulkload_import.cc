// The workers of a bulk load: they write spills into files and have the table server import them.

#include <cerrno>

#include "fs/bulkload/bulkloader.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/strerror.h"
#include "fs/common/clock.h"
#include "fs/common/trace/printable.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbimport.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"
#include "fs/table/tabletentry.h"

namespace tovi::fs {

TRACE_SOURCE(BulkLoadClient, FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC);

namespace {

// In milliseconds, so one minute; a call has to take longer than this to be traced as slow.
constexpr int64_t kSlowImportMillis = 60000;

uint64_t ThreadId() { return uint64_t(pthread_self()); }

// Counts one more retry of `spill` that makes no progress; true, after a trace, once there were too
// many.
bool RetriedTooOften(BulkLoadSpill& spill, int status) {
  // The count goes up before the comparison, so a spill gets exactly kMaxRetries tries without
  // progress and the next one gives up. With a limit of 3, calls one to three return false and the
  // fourth returns true.
  if (++spill.retriesWithoutProgress <= BulkLoader::kMaxRetries) return false;
  TRACE(Err, "Giving up on spill %llu.%llu.%llu after %d retries without progress, status %u",
        spill.GetSpillFid(), BulkLoader::kMaxRetries, status);
  return true;
}

}  // namespace

// Each round first writes up to numSpillsToLoad_ queued spills into files, then imports one batch
// of written spills. lock_ guards both lists and the count of active calls, and is released around
// the file writes and the import, so other workers can go on meanwhile.
void BulkLoader::WorkerThread() {
  std::unique_lock lock(lock_);
  for (;;) {
    // Checked at the start of each round: an error saved by one worker ends the others once they
    // finish what they have in hand, and whatever is still queued is left alone.
    if (GetSavedError() != 0) {
      TRACE(Err, "WorkerThread %u, exiting as error is set %u", ThreadId(), GetSavedError());
      return;
    }
    // Before the end is called, a partial batch counts as work only while no import is running.
    // With numSpillsToLoad_ at 4 and two written spills waiting, a worker sleeps while another one
    // imports, but takes the two if nobody does. After the end is called, a single spill in either
    // list is enough.
    auto hasWork = [this] {
      if (isEndCalled_) return !flushPendingList_.empty() || !loadPendingList_.empty();
      return !flushPendingList_.empty() || loadPendingList_.size() >= numSpillsToLoad_ ||
             (numActiveRpcs_ == 0 && !loadPendingList_.empty());
    };
    if (!hasWork()) {
      // A spill that another worker is still writing is in neither list, so this worker may leave
      // before it; the one writing it queues it afterwards and goes on to the import step itself.
      if (isEndCalled_) {
        TRACE(Debug, "WorkerThread %u, exiting as there is no work and end is called", ThreadId());
        return;
      }
      TRACE(Debug, "WorkerThread %u, waiting..., numActiveRpcs %u", ThreadId(), numActiveRpcs_);
      // The wait has no predicate of its own. A wakeup, spurious or not, goes back to the top,
      // where the saved error and both lists are looked at again.
      flushPendingListEmptyCV_.wait(lock);
      continue;
    }

    for (uint32_t i = 0; i < numSpillsToLoad_; ++i) {
      // Sent before the pop but with lock_ held, so a waiter that uses lock_ sees the list only
      // after this worker has taken its spill and let go of the lock.
      flushPendingListFullCV_.notify_one();
      if (flushPendingList_.empty()) break;
      std::unique_ptr<BulkLoadSpill> spill = std::move(flushPendingList_.front());
      flushPendingList_.pop_front();
      TRACE(Debug, "Thread %u, writing spill to spill file %llu.%llu.%llu numload=%lld flush=%lld",
            ThreadId(), spill->GetSpillFid(), int64_t(loadPendingList_.size()),
            int64_t(flushPendingList_.size()));
      // The spill is out of both lists now and belongs to this thread alone, so it can be written
      // without the lock.
      lock.unlock();
      const int err = spill->WriteToFile();
      if (err != 0) {
        TRACE(Err,
              "Failed to write spillfile for table %s, with error %s(%lld) for spillfid "
              "%llu.%llu.%llu",
              TableName(), STRERROR(err), err, spill->GetSpillFid());
        // The lock stays released on this path: the spill is destroyed, which may close its file,
        // and the error is saved without holding it.
        spill.reset();
        UpdateSavedError(err);
        return;
      }
      lock.lock();
      loadPendingList_.push_back(std::move(spill));
    }

    // Waits for a fuller batch while another worker's import is running. With a batch size of 4
    // and three written spills, the round starts over; if no import is running or the end is
    // called, the three go out as they are.
    if (loadPendingList_.size() < numSpillsToLoad_ && !isEndCalled_ && numActiveRpcs_ > 0) {
      continue;
    }
    SpillList batch;
    while (!loadPendingList_.empty() && batch.size() < numSpillsToLoad_) {
      batch.push_back(std::move(loadPendingList_.front()));
      loadPendingList_.pop_front();
    }
    // The lock was released during the writes, so other workers may have taken the written spills,
    // this worker's own included.
    if (batch.empty()) continue;
    // Raised before the lock is released, so that other workers see an import under way and hold
    // back their partial batches. It is lowered only once the lock is held again.
    ++numActiveRpcs_;
    lock.unlock();
    TRACE(Debug, "Thread %u, loading the import segment list, segment count %u", ThreadId(),
          uint32_t(batch.size()));
    ImportSpillsFromList(std::move(batch));
    lock.lock();
    PrintPerfStats();
    --numActiveRpcs_;
  }
}

// Sends the batch tablet by tablet until nothing is left to send or retry. A full load puts
// neighbouring spills of one tablet into a single segment request; an incremental load sends one
// bucket per request. The first error that cannot be retried is saved for the workers, and the
// spills still held here are destroyed on return.
void BulkLoader::ImportSpillsFromList(SpillList batch) {
  Table& table = Table::Of(*table_);
  TableClient& tables = TableClient::Of(*client_);
  SpillList sent;
  SpillList retry;
  auto fail = [&](int err) { UpdateSavedError(err); };

  while (!batch.empty()) {
    ImportSegmentRequest segReq;
    ImportSegmentResponse segResp;
    ImportBucketRequest bucketReq;
    ImportBucketResponse bucketResp;
    uint64_t dataSize = 0;
    // A copy, because the spill it comes from leaves the batch in the loop below while the fid is
    // still needed for the comparison and the call.
    const FidMsg tablet = batch.front()->GetTabletFid();

    segReq.mutable_tablet()->CopyFrom(tablet);
    segReq.mutable_creds()->CopyFrom(creds_);
    segReq.set_schemaversion(table.schema().schemaVersion());
    bucketReq.mutable_tablet()->CopyFrom(tablet);
    bucketReq.mutable_creds()->CopyFrom(creds_);
    bucketReq.set_schemaversion(table.schema().schemaVersion());
    // Only neighbours are grouped. Spills for tablets A, A, B, A make three requests: two spills
    // for A, one for B and one for A.
    while (!batch.empty() && FidEquals(batch.front()->GetTabletFid(), tablet)) {
      std::unique_ptr<BulkLoadSpill> spill = std::move(batch.front());
      batch.pop_front();
      TRACE(Debug,
            "\"Sending import req for spill \"tablet startkey=[%s], endkey=[%s]tablet "
            "%llu.%llu.%llu spillfid %llu.%llu.%llu",
            Printable(spill->FirstKey()), Printable(spill->LastKey()), spill->GetTabletFid(),
            spill->GetSpillFid());
      if (isIncrBulkLoad_) {
        spill->AddBucketImportInfo(&bucketReq);
      } else {
        spill->AddSpillImportInfo(segReq.add_segments());
      }
      // A spill whose writes failed must not be imported.
      const int err = spill->FlushFile();
      // One failed flush drops the whole request, including the spills already added to it.
      if (err != 0) {
        TRACE(Err,
              "Failed to flush spill file for table %s, with error %s(%lld), spillfid, "
              "%llu.%llu.%llu",
              TableName(), STRERROR(err), err, spill->GetSpillFid());
        return fail(err);
      }
      dataSize += spill->Size();
      sent.push_back(std::move(spill));
      // A bucket request describes a single bucket, so sent holds exactly one spill in an
      // incremental load.
      if (isIncrBulkLoad_) break;
    }

    TRACE(Debug, "Sending the import segment/bucket req for table %s, to tablet %llu.%llu.%llu",
          TableName(), tablet);
    const int64_t started = NowMillis();
    int ret = isIncrBulkLoad_ ? tables.SendBucketImportRequest(tablet, bucketReq, &bucketResp)
                              : tables.SendSegmentImportRequest(tablet, segReq, &segResp);
    const int64_t millis = NowMillis() - started;
    numImportRpcs_ += 1;
    totalImportDataSize_ += dataSize;
    totalImportRpcTimeMillis_ += uint64_t(millis);
    numImportSpills_ += sent.size();
    if (millis > kSlowImportMillis) {
      TRACE(Info,
            "Import segment/bucket req took longer time to complete, tablet startkey=[%s], "
            "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu,  took %llu (ms), numelem "
            "in req %u, err %u",
            Printable(sent.front()->FirstKey()), Printable(sent.front()->LastKey()), tablet,
            sent.front()->GetSpillFid(), millis, uint32_t(sent.size()), ret);
    }
    // Brings the result to a positive error number, the form that the comparisons below and the
    // saved error use.
    if (ret < 0) ret = -ret;

    int overall = 0;
    size_t numStatuses = 1;
    if (!isIncrBulkLoad_) {
      // The call's own error takes precedence over the status in the response. ESTALE goes on to
      // HandleStatus from either source, but only one returned by the call itself ends the import
      // after the loop; one found in the response lets the spills be sent again.
      overall = ret != 0 ? ret : segResp.status();
      if (overall != 0 && overall != ESTALE) {
        TRACE(Err,
              "import segment req for table %s, failed error %s(%lld) to tablet %llu.%llu.%llu",
              TableName(), STRERROR(overall), overall, tablet);
        return fail(overall);
      }
      numStatuses = size_t(segResp.segments_size());
      // Every spill sent needs its own answer, whatever the answer for the whole call.
      if (numStatuses != sent.size()) {
        TRACE(Err, "import segment req for table %s got %d statuses for %d spills", TableName(),
              int(numStatuses), int(sent.size()));
        return fail(EPROTO);
      }
    } else if (ret != 0) {
      // These three may be cured by a new look at the tablet, a rewrite or a split, so they go on
      // to HandleStatus even when the call itself returned them.
      if (ret != ESTALE && ret != ERANGE && ret != 77) {
        TRACE(Err,
              "import bucket req for table %s, failed error %s(%lld) to tablet %llu.%llu.%llu "
              "spill %llu.%llu.%llu",
              TableName(), STRERROR(ret), ret, tablet, sent.front()->GetSpillFid());
        return fail(ret);
      }
      // A disagreement is only traced; the call's result is the one that counts.
      if (bucketResp.status() != 0 && bucketResp.status() != ret) {
        TRACE(Err, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu", ret,
              bucketResp.status(), sent.front()->GetSpillFid());
      }
      overall = ret;
    } else {
      overall = bucketResp.status();
    }

    for (size_t i = 0; i < numStatuses; ++i) {
      // Statuses are matched to spills by position: segment i was added for the i-th spill of
      // sent, so one spill has to leave the front for each status.
      std::unique_ptr<BulkLoadSpill> spill = std::move(sent.front());
      sent.pop_front();
      // A nonzero overall status of a full load, which can only be ESTALE here, applies to every
      // spill sent; the single segment statuses are read only when the overall one is 0.
      int status = overall;
      StringRef splitKey;
      if (isIncrBulkLoad_) {
        if (bucketResp.has_splitkey()) splitKey = bucketResp.splitkey();
      } else if (overall == 0) {
        status = segResp.segments(int(i)).status();
        if (segResp.segments(int(i)).has_splitkey()) splitKey = segResp.segments(int(i)).splitkey();
      }
      const int err = HandleStatus(status, std::move(spill), splitKey, &retry);
      if (err != 0) return fail(err);
    }
    // A full load whose tablet has gone stale ends here, once each spill had its look at the
    // tablet; what was put back is not sent.
    if (!isIncrBulkLoad_ && ret == ESTALE) return fail(ESTALE);
    // Taken from the back and put at the front, which keeps the order: retry [a, b] and batch [c]
    // become [a, b, c]. Retried spills thus go first, and the halves of a split stay next to each
    // other.
    while (!retry.empty()) {
      batch.push_front(std::move(retry.back()));
      retry.pop_back();
    }
  }
}

// Takes over the spill. A return of 0 means that it is imported, or that it or its halves are in
// retry; another value ends the whole import. ERANGE and ESTALE lead to a new tablet lookup, and
// 77 also to a rewrite or a split.
int BulkLoader::HandleStatus(int status, std::unique_ptr<BulkLoadSpill> spill, StringRef splitKey,
                             SpillList* retry) {
  if (status == 0) {
    TRACE(Debug,
          "\"Successfully completed import segment/bucket for spill \"tablet startkey=[%s], "
          "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu",
          Printable(spill->FirstKey()), Printable(spill->LastKey()), spill->GetTabletFid(),
          spill->GetSpillFid());
    return 0;
  }
  if (status != ERANGE && status != ESTALE && status != 77) {
    TRACE(Err,
          "\"Import segment/bucket failed,\" startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu "
          "spillfid %llu.%llu.%llu, err %u",
          Printable(spill->FirstKey()), Printable(spill->LastKey()), spill->GetTabletFid(),
          spill->GetSpillFid(), status);
    return status;
  }
  TRACE(Info,
        "\"Retrying the spill \" \"after refreshing tablet,\"tablet startkey=[%s], "
        "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu, status %u",
        Printable(spill->FirstKey()), Printable(spill->LastKey()), spill->GetTabletFid(),
        spill->GetSpillFid(), status);
  // Only a split that leaves both halves with rows is progress.
  const bool splits = status == 77 && !splitKey.empty();
  // A spill about to be split is not counted here; SplitAndRewrite counts it if one half turns out
  // to have no rows, so no attempt is counted twice.
  if (!splits && RetriedTooOften(*spill, status)) return status;
  // After ESTALE the tablet has to be a different one, or the retry is refused. For the other
  // statuses the same tablet is accepted after a new lookup.
  int err = status == ESTALE ? spill->CheckStale() : spill->RefreshTablet();
  if (err != 0) {
    TRACE(Err,
          "Refreshing the tablet failed with %d for spill %llu.%llu.%llu tablet "
          "%llu.%llu.%llu status %d",
          err, spill->GetSpillFid(), spill->GetTabletFid(), status);
    return err;
  }
  // The file already written goes out again as it is, addressed to the tablet just looked up. It
  // was closed before the first send, and FlushFile accepts that.
  if (status != 77) {
    numRetries_ += 1;
    retry->push_back(std::move(spill));
    return 0;
  }
  if (!splits) {
    if ((err = spill->ReWriteToFile()) != 0) return err;
    numRetries_ += 1;
    retry->push_back(std::move(spill));
    return 0;
  }
  return SplitAndRewrite(status, std::move(spill), splitKey, retry);
}

// Replaces the spill by its halves, each written to a file of its own and queued in key order,
// lower before upper. Progress sets the retry count of both back to 0. A one-sided split hands the
// count on: a spill at 3 is raised to 4, and the half with all the rows starts at 4.
int BulkLoader::SplitAndRewrite(int status, std::unique_ptr<BulkLoadSpill> spill,
                                StringRef splitKey, SpillList* retry) {
  TRACE(Info,
        "Retrying the spill after refreshing @ splitKey=[%s] tablet %llu.%llu.%llu spillfid "
        "%llu.%llu.%llu",
        Printable(splitKey), spill->GetTabletFid(), spill->GetSpillFid());
  std::unique_ptr<BulkLoadSpill> lower;
  std::unique_ptr<BulkLoadSpill> upper;
  int err = SplitSpill(splitKey, *spill, &lower, &upper);
  if (err != 0) return err;
  // A split key outside the spill leaves one half without rows, which is not sent, and the other
  // with all of them.
  const bool progress = lower != nullptr && upper != nullptr;
  if (!progress && RetriedTooOften(*spill, status)) return status;
  const int retries = progress ? 0 : spill->retriesWithoutProgress;
  // The count was read above because the source goes away here, which frees its rows before the
  // halves are written.
  spill.reset();
  for (std::unique_ptr<BulkLoadSpill>* half : {&lower, &upper}) {
    if (*half == nullptr) continue;
    (*half)->retriesWithoutProgress = retries;
    if ((err = (*half)->WriteToFile()) != 0) {
      TRACE(Err,
            "Failed to write to fill for spill %llu.%llu.%llu, tablet fid %llu.%llu.%llu error %u",
            (*half)->GetSpillFid(), (*half)->GetTabletFid(), err);
      return err;
    }
    retry->push_back(std::move(*half));
  }
  return 0;
}

// Shares out the rows by key: those below splitKey go to lower, the rest, an equal key included,
// to upper. Rows a, c and m split at c give a, and c with m. A half is created at its first row,
// so one that gets no rows stays null.
int BulkLoader::SplitSpill(StringRef splitKey, const BulkLoadSpill& source,
                           std::unique_ptr<BulkLoadSpill>* lower,
                           std::unique_ptr<BulkLoadSpill>* upper) {
  Table& table = Table::Of(*table_);
  // One buffer serves all rows. AppendRowOf gets pointers to it and to its length, so that it can
  // be exchanged for a larger one.
  size_t bufLen = 4096;
  auto buf = std::make_unique<char[]>(bufLen);
  for (const Spill::IdxEntry* e = source.Rows().FirstEntry(); e != nullptr; e = e->next) {
    std::unique_ptr<BulkLoadSpill>* half = e->key < splitKey ? lower : upper;
    if (*half == nullptr) {
      TabletEntry tablet;
      // Looked up by the half's own first row, as the two halves may belong to different tablets.
      const int err = table.tablets().GetTabletEntry(e->key, &tablet, isIncrBulkLoad_);
      if (err != 0) {
        TRACE(Err, "Failed to get the tablet entry for table %s, err %u", TableName(), err);
        return err;
      }
      *half = std::make_unique<BulkLoadSpill>(*this, *table_, *client_, tablet, e->key);
      (*half)->UpdateTimeRangeInfo(source);
    }
    (*half)->AppendRowOf(source.Rows(), *e, &buf, &bufLen);
  }
  // The mark belongs to the half with the lowest keys, which is upper when no row lies below the
  // split key.
  if (source.IsFirstSpill()) (*lower != nullptr ? *lower : *upper)->SetFirstSpill(true);
  return 0;
}

}  // namespace tovi::fs
