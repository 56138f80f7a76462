#include "fs/table/scanner.h"

#include <atomic>
#include <cerrno>
#include <random>

#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/process/settings.h"
#include "fs/client/strerror.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"
#include "fs/table/dbclient.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_SCANNER_CC);

// What a fetch offers to take: more once a scan proves long.
constexpr uint32_t kFirstBufferBytes = 64 << 10;
constexpr uint32_t kLaterBufferBytes = 128 << 10;
constexpr size_t kFetchesAtFirstSize = 3;

// Tells the server's read-ahead one scanner from another.
uint64_t NextClientId() {
  static std::atomic<uint32_t> sequence{std::random_device()()};
  return (sequence++ & 0xffff) | ScanaheadClientId;
}

}  // namespace

std::span<char> ScanBuffer::Reserve(size_t size) {
  if (size > size_) {
    if (bytes_) {
      TRACE(Debug,
            "SetupScanIovArg: received %lld bytes from server which is more than %lld bytes "
            "previously allocated; freeing buffer at (%p)",
            size, size_, static_cast<const void*>(bytes_.get()));
    }
    bytes_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
  }
  return {bytes_.get(), size};
}

int Scanner::Init(Table& table, StringRef startKey, StringRef stopKey,
                  const RowConstraint& constraint, bool shouldFlush) {
  TRACE(Debug, " -- Enter Scanner Init -- table %s", table.Name());
  table_ = &table;
  shouldFlush_ = shouldFlush;

  scanReq_.Clear();
  scanReq_.set_startkey(startKey.data(), startKey.size());
  // A stop key that is the start key asks for that one row.
  std::string endKey(stopKey);
  if (!startKey.empty() && stopKey == startKey) endKey.push_back('\0');
  scanReq_.set_endkey(endKey);
  *scanReq_.mutable_constraint() = constraint;
  scanReq_.set_bufsz(kFirstBufferBytes);
  AddCredentials(scanReq_.mutable_creds());
  scanReq_.set_clientid(NextClientId());

  numScans_ = 0;
  scanFinished_ = false;
  deferredError_ = 0;
  batch_ = {};
  oldBatch_ = {};
  rows_.clear();
  rowIterator_ = 0;
  TRACE(Debug, " -- Exit Scanner Init -- table %s", table.Name());
  return FetchData(/*saveBuffer=*/false);
}

int Scanner::Next(std::span<ScannedRow> rows, size_t* retRows) {
  TRACE(Debug, " -- Enter Scanner Next -- table %s, numRows = %lld", table_->Name(), rows.size());
  *retRows = 0;
  if (const int err = std::exchange(deferredError_, 0)) return err;

  size_t copied = TakeRows(rows);
  int err = 0;
  if (!scanFinished_ && (copied < rows.size() || rowIterator_ == rows_.size())) {
    err = FetchData(/*saveBuffer=*/copied > 0);
    // The rows that the caller has are worth more than the error, which waits for the next call.
    if (err != 0 && copied > 0) deferredError_ = std::exchange(err, 0);
    if (err == 0) copied += TakeRows(rows.subspan(copied));
  }
  *retRows = copied;
  TRACE(Debug, " -- Exit Scanner Next -- table %s, Error = %s(%lld), numRows = %lld",
        table_->Name(), STRERROR(err), err, rows.size() - copied);
  return err;
}

void Scanner::Close() {
  batch_ = {};
  oldBatch_ = {};
  rows_.clear();
  rowIterator_ = 0;
  scanFinished_ = true;
}

size_t Scanner::TakeRows(std::span<ScannedRow> rows) {
  size_t taken = 0;
  for (; taken < rows.size() && rowIterator_ < rows_.size(); ++taken) {
    rows[taken] = rows_[rowIterator_++];
  }
  return taken;
}

int Scanner::FetchData(bool saveBuffer) {
  TRACE(Debug, " -- Enter Scanner FetchData -- table %s", table_->Name());
  const SteadyTime start = SteadyNow();
  PrepareFetch(saveBuffer);
  bool schemaChanged = false;
  std::optional<int> result;
  while (!(result = FetchOnce(&schemaChanged))) {
  }
  if (schemaChanged) (void)table_->schema().UpdateSchema();
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "Scanner FetchData for table %s took %lld ms", table_->Name(), *millis);
  }
  TRACE(Debug, " -- Exit Scanner FetchData -- table %s, err %lld", table_->Name(), *result);
  return *result;
}

void Scanner::PrepareFetch(bool saveBuffer) {
  rows_.clear();
  rowIterator_ = 0;
  if (saveBuffer) oldBatch_ = std::exchange(batch_, {});
  if (++numScans_ > kFetchesAtFirstSize && scanReq_.bufsz() != kLaterBufferBytes) {
    TRACE(Debug, "Increase bufferSize in FetchData -- table %s scanner = %lld", table_->Name(),
          scanReq_.clientid());
    scanReq_.set_bufsz(kLaterBufferBytes);
  }
  if (filter_.has_id() || filter_.has_serializedstate()) *scanReq_.mutable_filter() = filter_;
}

std::optional<int> Scanner::FetchOnce(bool* schemaChanged) {
  if (shouldFlush_) {
    TRACE(Debug, "Scanner FetchData: Flush before fetch for table %s", table_->Name());
    // An error of the puts is theirs to report.
    table_->puts().DrainPutBuffers();
  }
  if (int err = table_->tablets().GetTabletEntry(scanReq_.startkey(), &tablet_)) {
    return FailUnexpectedly(err);
  }
  scanReq_.set_schemaversion(table_->schema().schemaVersion());
  StringRef data;
  const int err = table_->client().DBScanRPC(*table_, tablet_.fid_, &scanReq_, &scanResp_,
                                             &batch_.buffer, &data);
  if (scanResp_.schemaversionold()) *schemaChanged = true;
  return err == 0 ? OnReply(data) : OnFailure(err);
}

std::optional<int> Scanner::OnReply(StringRef data) {
  if (scanResp_.has_filter()) {
    filter_.MergeFrom(scanResp_.filter());
    *scanReq_.mutable_filter() = filter_;
  }
  TRACE(Debug, "Scanner FetchData: Scan of table %s received %lld rows", table_->Name(),
        scanResp_.rows_size());
  if (scanResp_.has_nextkey()) {
    scanReq_.set_startkey(scanResp_.nextkey());
  } else {
    TRACE(Debug, "Scanner FetchData: Finished scanning for table %s", table_->Name());
    scanFinished_ = true;
  }
  if (scanResp_.rows_size() == 0 && !scanFinished_) {
    TRACE(Debug,
          "Scanner FetchData: No data returned from current tablet during scan for table %s, "
          "moving to next one.",
          table_->Name());
    return std::nullopt;
  }
  BuildBatch(data);
  return 0;
}

std::optional<int> Scanner::OnFailure(int err) {
  switch (err) {
    case ERANGE:
      table_->tablets().InvalidateTabletEntry(tablet_);
      TRACE(Debug, "Scanner FetchData: ERANGE during scan for table %s, trying again",
            table_->Name());
      return std::nullopt;
    case ESTALE: {
      const FidMsg stale = tablet_.fid_;
      if (table_->tablets().RefreshTabletEntry(scanReq_.startkey(), &tablet_) == 0 &&
          !FidEquals(stale, tablet_.fid_)) {
        TRACE(Debug,
              "Scanner FetchData: Got ESTALE during scan for table %s, trying again after "
              "refreshing tablet-map",
              table_->Name());
        return std::nullopt;
      }
      return FailUnexpectedly(err);
    }
    case EINVAL:
      TRACE(Err, "Invalid Scan Request for table %s. Terminating Scan on tablet %llu.%llu.%llu",
            table_->Name(), tablet_.fid_);
      scanFinished_ = true;
      return -EINVAL;
    case EOPNOTSUPP:
      TRACE(Err, "Scanner initialization failed since bulkload attribute is set on the table");
      scanFinished_ = true;
      return -EOPNOTSUPP;
    case EFBIG:
      return -EFBIG;
    default:
      return FailUnexpectedly(err);
  }
}

int Scanner::FailUnexpectedly(int err) {
  TRACE(Err,
        "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid "
        "%llu.%llu.%llu",
        table_->Name(), STRERROR(err), err, tablet_.fid_);
  scanFinished_ = true;
  return -EINVAL;
}

void Scanner::BuildBatch(StringRef data) {
  // The family arrays of earlier replies go, so that a long scan stays in the same memory.
  size_t numFamilies = 0;
  for (const ScanRow& row : scanResp_.rows()) numFamilies += row.values_size();
  batch_.fIds.clear();
  batch_.fLengths.clear();
  batch_.fIds.reserve(numFamilies);
  batch_.fLengths.reserve(numFamilies);

  size_t offset = 0;
  for (const ScanRow& row : scanResp_.rows()) {
    const size_t first = batch_.fIds.size();
    size_t rowLength = 0;
    for (const FamilyValueIndex& family : row.values()) {
      batch_.fIds.push_back(family.id());
      batch_.fLengths.push_back(static_cast<int>(family.length()));
      rowLength += family.length();
    }
    const size_t count = batch_.fIds.size() - first;
    rows_.push_back({.data = data.data() + offset,
                     .keyLength = row.keylength(),
                     .rowLength = rowLength,
                     .fIds = std::span<const int>(batch_.fIds).subspan(first, count),
                     .fLengths = std::span<const int>(batch_.fLengths).subspan(first, count)});
    offset += row.keylength() + rowLength;
  }
}

}  // namespace tovi::fs
