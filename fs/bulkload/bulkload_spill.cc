/*
 * Holds rows bound for one tablet in memory, writes them to a spill file and describes that file
 * for an import request. Rows arrive through AppendRow, or through AppendRowOf when another spill
 * is split; WriteToFile then asks the spill writer for regions, joins adjoining ones into runs and
 * passes each run to the client as a buffered write. FlushFile closes the file and reports late
 * write errors, so it has to succeed before the import is sent. The rows outlive the write, which
 * lets a retry write or split them again, while RefreshTablet and CheckStale point the spill at
 * its current tablet. Nothing here takes a lock: a spill belongs to one thread at a time.
 */
#include "fs/bulkload/bulkload_spill.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "fs/bulkload/bulkload_row.h"
#include "fs/bulkload/bulkloader.h"
#include "fs/bulkload/spill/spill_iterator.h"
#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/strerror.h"
#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/common/trace/printable.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbimport.pb.h"
#include "fs/table/table.h"
#include "fs/table/tabletentry.h"

namespace tovi::fs {

TRACE_SOURCE(BulkLoadClient, FS_CLIENT_FILECLIENT_CC_BULKLOADER_CC);

namespace {

// The unit in which WriteRun counts the logical blocks of a file.
constexpr uint64_t kBlockSize = 8192;

// Both work for any `to` above zero, not just powers of two. With 8192, RoundUp turns 8193 into
// 16384 and leaves 8192 as it is.
uint64_t RoundDown(uint64_t n, uint64_t to) { return n / to * to; }
uint64_t RoundUp(uint64_t n, uint64_t to) { return RoundDown(n + to - 1, to); }

// The smallest partition start key above `key`, else the tablet's end; empty keys never bound.
std::string BucketBound(const TabletEntry& tablet, StringRef key) {
  const auto& starts = tablet.partitionStartKeys_;
  // The first match ends the search, so this relies on start keys in ascending order. With starts
  // g and p, key c is bounded by g, key g by p, as the comparison is strict, and key t by the
  // tablet's end key.
  for (const std::string& start : starts) {
    if (!start.empty() && key < StringRef(start)) return start;
  }
  return tablet.endKey_;
}

}  // namespace

// The key bound is fixed here and a later refresh of the tablet does not move it. An incremental
// load stops at the next partition start, a full load at the tablet's end. isIncr_ has to be
// declared before maxAllowedKey_ in the class, because the latter's initializer reads it.
BulkLoadSpill::BulkLoadSpill(BulkLoader& loader, Inode& table, TovClient& client,
                             const TabletEntry& tablet, StringRef firstKey)
    : loader_(loader),
      table_(table),
      client_(client),
      isIncr_(loader.IsIncrBulkLoad()),
      spill_(std::make_unique<Spill>(loader.SchemaFamilyIds(), this, true)),
      tabletFid_(tablet.fid_),
      maxAllowedKey_(isIncr_ ? BucketBound(tablet, firstKey) : tablet.endKey_) {
  familyInfoBuilder_.Init(loader.SchemaFamilyIds());
  TRACE(Debug, "maxKey=[%s] @ key=[%s] for tablet %llu.%llu.%llu during spill init.",
        Printable(maxAllowedKey_), Printable(firstKey), tabletFid_);
}

BulkLoadSpill::~BulkLoadSpill() {
  // Reached with an open file when the spill is dropped between its write and FlushFile, as after
  // an error; the result of the close no longer matters then.
  if (spillInode_ != nullptr) (void)client_.Close(std::move(spillInode_));
}

StringRef BulkLoadSpill::FirstKey() const {
  return spill_->FirstEntry() != nullptr ? spill_->FirstEntry()->key : StringRef();
}

StringRef BulkLoadSpill::LastKey() const {
  return spill_->LastEntry() != nullptr ? spill_->LastEntry()->key : StringRef();
}

bool BulkLoadSpill::IsKeyInSpill(StringRef key) const {
  // The bound itself is outside the spill, and an empty bound means no limit. Only the upper end
  // is tested, so the caller must not offer keys from before the spill's range.
  return maxAllowedKey_.empty() || key < StringRef(maxAllowedKey_);
}

void BulkLoadSpill::AppendRow(const BulkLoadRow& row) {
  spill_->StartRow(row.key);
  for (int i = 0; i < row.nFam; ++i) {
    const BulkLoadRow::FamilyInfo& family = row.famInfos[i];
    // The loader has checked the families, so no value is refused.
    (void)spill_->AddData(family.id, StringRef(family.data.data(), size_t(family.len)));
    FamilyInfoBuilder::Info* info = familyInfoBuilder_.Get(family.id);
    // A family without an entry in the builder keeps its data in the spill but gets no time range.
    if (info == nullptr) continue;
    // Widens the range to cover the new cells: 10 to 20 joined with 5 to 12 becomes 5 to 20.
    info->timeRange.mints_ = std::min(info->timeRange.mints_, family.timeRange.mints_);
    info->timeRange.maxts_ = std::max(info->timeRange.maxts_, family.timeRange.maxts_);
  }
  RowMeta meta;
  spill_->FinishRow(&meta);
}

// Copies one row, family by family, from another spill. Time ranges are not carried over, so the
// caller has to merge them with UpdateTimeRangeInfo, as SplitSpill does. The buffer belongs to the
// caller and is reused from row to row.
void BulkLoadSpill::AppendRowOf(const Spill& other, const Spill::IdxEntry& entry,
                                std::unique_ptr<char[]>* buf, size_t* bufLen) {
  SpillKeyFamilyDataIterator values;
  values.SetSpillIdxEntry(&other, &entry, buf, bufLen);
  spill_->StartRow(entry.key);
  uint32_t id;
  StringRef data;
  while (values.GetNext(&id, &data)) (void)spill_->AddData(int(id), data);
  RowMeta meta;
  spill_->FinishRow(&meta);
}

// Merges the other spill's ranges for whole families. After a split both halves therefore carry
// the range of the full source, which may be wider than their own cells but never too narrow.
void BulkLoadSpill::UpdateTimeRangeInfo(const BulkLoadSpill& other) {
  for (int id : loader_.SchemaFamilyIds()) {
    FamilyInfoBuilder::Info* mine = familyInfoBuilder_.Get(id);
    // The cast is needed only because Get is not const; the other spill's entry is just read.
    FamilyInfoBuilder::Info* theirs =
        const_cast<FamilyInfoBuilder&>(other.familyInfoBuilder_).Get(id);
    if (mine == nullptr || theirs == nullptr) continue;
    mine->timeRange.mints_ = std::min(mine->timeRange.mints_, theirs->timeRange.mints_);
    mine->timeRange.maxts_ = std::max(mine->timeRange.maxts_, theirs->timeRange.maxts_);
  }
}

// The result points to the member schemaFamily_, so the next call overwrites it. Any lookup error
// gives null, not only a missing family.
const SchemaFamily* BulkLoadSpill::FindFamily(int familyId) const {
  Table& table = Table::Of(table_);
  const int err = table.schema().GetSchemaFamily(uint32_t(familyId), &schemaFamily_);
  if (err != 0) {
    TRACE(Err,
          "GetSchemaFamily failed to get entry for table %s, error %lld for familyid %lld fid "
          "%llu.%llu.%llu",
          table.Name(), err, familyId, table.fid());
    return nullptr;
  }
  return &schemaFamily_;
}

// Writes all rows to a newly created file. It can be called again after a retry or a refresh: each
// call gets a new fid and starts its counters afresh. Errors of the background writes may show
// only in FlushFile.
int BulkLoadSpill::WriteToFile() {
  // A family deleted since the load began cannot take the values meant for it.
  for (const Spill::FamilyWriter& family : spill_->Families()) {
    if (family.sz > 0 && FindFamily(family.id) == nullptr) return ENOENT;
  }
  // A file left open by an earlier attempt is about to be replaced, so the result of closing it is
  // ignored.
  if (spillInode_ != nullptr) (void)client_.Close(std::move(spillInode_));
  bool createNew = false;
  spillWriter_.Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &familyInfoBuilder_, false,
                    false, isIncr_, &createNew);

  const int64_t started = NowMillis();
  const FidMsg& tableFid = Table::Of(table_).fid();
  // The file is created under the cid of the tablet's fid, which is why HandleStatus refreshes the
  // tablet before it has a spill rewritten.
  int err = client_.CreateDanglingWithTimeout(tabletFid_.cid(), &tableFid,
                                              isIncr_ ? FSTRegSortedBucket : FSTRegSpill,
                                              loader_.Credentials(), &spillFid_);
  if (err != 0) {
    TRACE(Err,
          "Failed to create dangling spill with error %s(%lld) for tablet fid %llu.%llu.%llu, "
          "incr=%lld",
          STRERROR(err), err, tabletFid_, int64_t(isIncr_));
    return err;
  }
  loader_.CountCreate(uint64_t(NowMillis() - started));
  // The writer was initialized before the file had a fid, so it has to be told now, ahead of the
  // first region.
  spillWriter_.UpdateSpillFid(&spillFid_);
  spillInode_ = client_.OpenFidWithParams(spillFid_, {}, 0, 0);
  if (spillInode_ == nullptr) {
    TRACE(Err,
          "Failed to open dangling spill with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid "
          "%llu.%llu.%llu",
          STRERROR(ENOMEM), ENOMEM, spillFid_, tabletFid_);
    return ENOMEM;
  }

  // Clears what an earlier attempt may have left behind, so that its bytes and blocks do not end
  // up in the new file's totals.
  totalNumLogicalBlocks_ = 0;
  runOpen_ = false;
  run_.ReleaseMem();
  blocksSinceFlush_ = 0;
  for (;;) {
    SpillWriteRegion region;
    err = spillWriter_.GetNextWriteRegion(&region);
    // The file stays open on this and the later error returns; the destructor or the next
    // WriteToFile closes it.
    if (err != 0) return err;
    TRACE(Debug, "Spill state %s len=%lld off=%lld flush=%lld vw=%lld sr=%lld",
          spillWriter_.GetState(), region.len, region.offset, int64_t(region.needFlush),
          run_.CurrentOffset(), runStart_);
    if (region.len > 0) {
      // A region extends the run only if it starts exactly where the run ends and is compressed
      // the same way. A run from 0 with 8192 bytes takes in a region at 8192, while one at 16384
      // starts a new run. markCompressFailed is not compared: the run keeps the value of its first
      // region.
      const bool continues = runOpen_ && region.offset == runStart_ + run_.CurrentOffset() &&
                             region.canCompress == runCanCompress_ &&
                             region.compressorType == runCompressor_;
      if (!continues) {
        // The old run has to go out before the fields below change, since WriteRun takes its
        // offset and compression from them.
        if (run_.CurrentOffset() > 0 && (err = WriteRun(region.offset)) != 0) return err;
        runOpen_ = true;
        runStart_ = region.offset;
        runCanCompress_ = region.canCompress;
        runCompressFailed_ = region.markCompressFailed;
        runCompressor_ = region.compressorType;
      }
      uint32_t left = region.len;
      for (uint32_t i = 0; left > 0 && i < region.numIov; ++i) {
        // Never takes more than the region's length, even if its vectors hold more: a length of
        // 100 over two vectors of 64 takes 64 and then 36 bytes.
        const size_t n = std::min<size_t>(left, region.iovs[i].iov_len);
        run_.CopyIn(region.iovs[i].iov_base, n);
        left -= uint32_t(n);
      }
    }
    if (region.needFlush) {
      // WriteRun is what adds a run's blocks to blocksSinceFlush_, so the pending run must be
      // written before that count is handed to the writer.
      if (run_.CurrentOffset() > 0 && (err = WriteRun(std::nullopt)) != 0) return err;
      TRACE(Debug, "Writing to FID %llu.%llu.%llu updating numLogicalBlocks %u", spillFid_,
            blocksSinceFlush_);
      spillWriter_.AddSpillUsageNumBlocks(0, blocksSinceFlush_);
      totalNumLogicalBlocks_ += blocksSinceFlush_;
      blocksSinceFlush_ = 0;
    }
    // Comes after the needFlush step, so a last region that asks for both has its blocks counted
    // before the return.
    if (region.writeDone) {
      if (run_.CurrentOffset() > 0 && (err = WriteRun(std::nullopt)) != 0) return err;
      (void)client_.FlushBuffersNoWait(*spillInode_);
      TRACE(Debug,
            "Successfully completed write to spillfile with spillfid %llu.%llu.%llu tabletfid "
            "%llu.%llu.%llu numLogicalBlocks %lu",
            spillFid_, tabletFid_, totalNumLogicalBlocks_);
      // Only the writer's memory is released. The rows in spill_ stay for a possible rewrite or
      // split.
      spillWriter_.FreeMem();
      return 0;
    }
  }
}

// Writes the gathered bytes at runStart_, counts their blocks and empties the run; callers make
// sure that it is not empty. nextRegion, the offset of the region that cut the run short, affects
// only the traces.
int BulkLoadSpill::WriteRun(std::optional<uint64_t> nextRegion) {
  TOVI_CHECK(runStart_ % SpillWriter::kRunAlignment == 0);
  const uint64_t len = run_.CurrentOffset();
  const int written =
      client_.WriteBuffered(*spillInode_, runStart_, run_.Vectors(),
                            WriteCompression{.canCompress = runCanCompress_,
                                             .compressorType = runCompressor_,
                                             .markCompressFailed = runCompressFailed_});
  // Counts every block that the run touches, partly filled ones included: 10000 bytes from offset
  // 0 round up to 16384, which makes 2 blocks.
  blocksSinceFlush_ += uint32_t(
      (RoundUp(runStart_ + len, kBlockSize) - RoundDown(runStart_, kBlockSize)) / kBlockSize);
  if (nextRegion) {
    TRACE(Debug,
          "Writing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, numLogicalBlocks %u %d",
          spillFid_, runStart_, len, run_.NVecsUsed(), blocksSinceFlush_, *nextRegion);
  } else {
    TRACE(Debug, "Flushing to FID %llu.%llu.%llu offset %u, len %u, numiov %u, numLogicalBlocks %u",
          spillFid_, runStart_, len, run_.NVecsUsed(), blocksSinceFlush_);
  }
  // The run stays open at its start with no bytes: only a region at that offset continues it.
  run_.ReleaseMem();
  // A negative result is an error number with its sign reversed; it is returned as a positive one,
  // like the other errors of WriteToFile.
  if (written >= 0) return 0;
  if (nextRegion) {
    TRACE(Err,
          "Failed to write to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid "
          "%llu.%llu.%llu",
          STRERROR(-written), -written, spillFid_, tabletFid_);
  } else {
    TRACE(Err,
          "Failed to flush to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu tabletfid "
          "%llu.%llu.%llu",
          STRERROR(-written), -written, spillFid_, tabletFid_);
  }
  return -written;
}

int BulkLoadSpill::FlushFile() {
  // No open file means that it was closed before. A spill sent again without a rewrite comes
  // through here a second time and succeeds.
  if (spillInode_ == nullptr) return 0;
  const int ret = client_.Close(std::move(spillInode_));
  // Keeps the destructor and a later WriteToFile from closing the file twice, even if the close
  // failed.
  spillInode_ = nullptr;
  if (ret != 0) {
    const int err = Positive(ret);
    TRACE(Err,
          "Failed to flush/close spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
          "tabletfid %llu.%llu.%llu",
          STRERROR(err), err, spillFid_, tabletFid_);
    return err;
  }
  return 0;
}

void BulkLoadSpill::AddSpillImportInfo(ImportSegment* segment) const {
  // The request carries only the map entry itself, so an entry with an extension could not be
  // described in full.
  TOVI_CHECK(spillWriter_.GetSpillMapEntryExtn() == nullptr);
  *segment->mutable_smentry() = spillWriter_.GetSpillMapEntry();
  segment->mutable_smentry()->set_smesize(spillWriter_.GetSpillHeaderSmeSize());
  segment->set_startkey(std::string(FirstKey()));
  // The end key is the last row's own key and thus inclusive, unlike maxAllowedKey_, which lies
  // beyond the spill.
  segment->set_endkey(std::string(LastKey()));
  segment->set_numlogicalblocks(totalNumLogicalBlocks_);
  if (isFirstSpill_) segment->set_isfirstsegment(true);
}

// A bucket is named by the fid of its file, where a segment carries its spill map entry. FlushFile
// still has to succeed before the request is sent.
void BulkLoadSpill::AddBucketImportInfo(ImportBucketRequest* request) const {
  TOVI_CHECK(spillWriter_.GetSpillMapEntryExtn() == nullptr);
  *request->mutable_bucketfid() = spillFid_;
  request->set_startkey(std::string(FirstKey()));
  request->set_endkey(std::string(LastKey()));
  request->set_numlogicalblocks(totalNumLogicalBlocks_);
}

int BulkLoadSpill::LookUp(TabletEntry* tablet) const {
  return Table::Of(table_).tablets().GetTabletEntry(FirstKey(), tablet, isIncr_);
}

// If the lookup already gives another tablet, that one is taken as it is. If it gives the same
// one, the entry is invalidated and looked up once more, and the answer is accepted even if
// nothing changed. On an error tabletFid_ keeps its old value.
int BulkLoadSpill::RefreshTablet() {
  TabletEntry tablet;
  int err = LookUp(&tablet);
  if (err != 0) {
    TRACE(Err, "Got err %lld for spillfid = %llu.%llu.%llu table %s", err, spillFid_,
          loader_.TableName());
    return err;
  }
  if (FidEquals(tablet.fid_, tabletFid_)) {
    Table::Of(table_).tablets().InvalidateTabletEntry(tablet);
    err = LookUp(&tablet);
    if (err != 0) {
      TRACE(Err,
            "Failed refresh tablet for spillfile with error %s(%lld) for spillfid %llu.%llu.%llu",
            STRERROR(err), err, spillFid_);
      return err;
    }
  }
  tabletFid_ = tablet.fid_;
  TRACE(Debug,
        "Refreshed the tablet for spillfile for spillfid %llu.%llu.%llu, tabletfid %llu.%llu.%llu",
        spillFid_, tabletFid_);
  return 0;
}

// Stricter than RefreshTablet: the entry is invalidated whichever tablet it names, and a second
// lookup that still gives the spill's current tablet returns ESTALE, which HandleStatus passes on
// as the end of the import. tabletFid_ changes only on success.
int BulkLoadSpill::CheckStale() {
  TabletEntry tablet;
  int err = LookUp(&tablet);
  if (err == 0) {
    Table::Of(table_).tablets().InvalidateTabletEntry(tablet);
    err = LookUp(&tablet);
  }
  if (err != 0) {
    TRACE(Err, "Got err %lld for spillfid = %llu.%llu.%llu %s", err, spillFid_,
          loader_.TableName());
    return err;
  }
  if (FidEquals(tablet.fid_, tabletFid_)) return ESTALE;
  tabletFid_ = tablet.fid_;
  return 0;
}

}  // namespace tovi::fs
