// Sending a put buffer, on a writer thread: one request for each tablet that its rows fall into,
// with the rows that the server asks for again sent again.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include <google/protobuf/arena.h>

#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/io/file_layout.h"
#include "fs/client/strerror.h"
#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/putbuffer.h"
#include "fs/table/refusal.h"
#include "fs/table/row_pages.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

// Sorts a buffer's rows by key, encodes them into pages and sends them until all are written or an
// error ends the flush. FlushPut drives this: PrepareRows builds one request for everything, and
// PutFlush works through a queue of ops, whose head is sent and then removed, kept for another try
// or split into new ops, as the server's answer demands. Row indexes and page offsets stay fixed
// once PrepareRows is done, so an op is just a range over shared data. At the end the owner gets
// the result and the buffer is emptied.
TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC);

using std::chrono::microseconds;

constexpr microseconds kFirstBackoff{100000};
constexpr microseconds kLongestBackoff{1000000};

// One request: the rows [startRow, endRow) of the buffer, whose bytes are [startOffset, endOffset)
// of its pages.
struct BatchedPutOp {
  // Both ranges cover the same rows: header i of putReq belongs to row startRow + i, and Split
  // relies on the headers' payload lengths to find each row's bytes.
  size_t startRow = 0;
  size_t endRow = 0;
  size_t startOffset = 0;
  size_t endOffset = 0;
  TabletEntry tablet;
  // On the flush's arena.
  PutRequest* putReq = nullptr;
};

// What the server said of the rows of one request.
struct RowCounts {
  // After a full count the three add up to the number of rows, since any other status ends the
  // flush first.
  size_t success = 0;
  size_t retry = 0;
  size_t erange = 0;
};

// Why the server refused, for the traces.
std::string ErrorString(Table& table, int err, const PutResponse& response) {
  return DescribeRefusal(table, err, response.has_accessresp() ? &response.accessresp() : nullptr);
}

// The state of one buffer's flush.
class PutFlush {
 public:
  PutFlush(Table& table, const TabletEntry& tablet, const CredentialsMsg& creds,
           std::span<std::unique_ptr<RowInfo>> rows, const RowPages& pages,
           google::protobuf::Arena& arena)
      : table_(table), tablet_(tablet), creds_(creds), rows_(rows), pages_(pages), arena_(arena) {}

  // Sends every row until it is written, or until something fails.
  int Run(PutRequest* prepared) {
    // The first op takes the whole buffer to one tablet, even if some rows belong elsewhere. If
    // the last two of five rows come back with ERANGE and the others with 0, Split makes an op of
    // rows [3, 5) for the tablet that holds row 3.
    auto& first = ops_.emplace_back();
    first.endRow = rows_.size();
    first.endOffset = pages_.size();
    first.tablet = tablet_;
    // Kept aside because the requests that Split makes start without it; SendHead sets it on each.
    isReplOp_ = prepared->isreplop();
    first.putReq = prepared;
    // A 0 from SendHead may also mean that the same op is to go again, so only an empty queue ends
    // the loop.
    while (!ops_.empty()) {
      if (int err = SendHead()) return err;
    }
    return 0;
  }

  bool schemaVersionOld() const { return schemaVersionOld_; }

 private:
  // Sends the first op once, and decides what comes of it.
  int SendHead() {
    BatchedPutOp& op = ops_.front();
    TRACE(Debug, "FlushPut: Sending putrequest op = %p, tablet %llu.%llu.%llu, rows = %lld", &op,
          op.tablet.fid_, op.endRow - op.startRow);
    PutRequest& request = *op.putReq;
    *request.mutable_creds() = creds_;
    request.set_isreplop(isReplOp_);
    // Read anew for each send, so that a repeated request carries the version the table has by
    // then.
    request.set_schemaversion(table_.schema().schemaVersion());

    PutResponse response;
    const int err = table_.client().DBPutRPC(table_, op.tablet.fid_, &request, &response,
                                             pages_.Map(op.startOffset, op.endOffset));
    // Noted before the error checks, so that a refusal can report an old schema too, and never
    // reset by later replies.
    if (response.schemaversionold()) schemaVersionOld_ = true;
    if (err == ESTALE) return Reroute(op);
    if (err != 0) {
      if (err == EOPNOTSUPP) {
        TRACE(Err, "Cannot perform put operation since the bulkload attribute is set on the table");
      }
      TRACE(Err,
            "Error in PutRPC for table %s, error = %s, tablet %llu.%llu.%llu, periodicFlush = %lld",
            table_.Name(), ErrorString(table_, err, response), op.tablet.fid_, true);
      return err;
    }
    return OnRowStatuses(op, response);
  }

  // The tablet was stale: send to the one that holds the first row now.
  int Reroute(BatchedPutOp& op) {
    // A copy, because the refresh overwrites op.tablet and the two are compared afterwards.
    const FidMsg old = op.tablet.fid_;
    if (int err = table_.tablets().RefreshTabletEntry(rows_[op.startRow]->key(), &op.tablet)) {
      return err;
    }
    // The same tablet again would only bring the same answer, so the flush fails here instead of
    // going round forever.
    if (FidEquals(old, op.tablet.fid_)) {
      TRACE(Err,
            "Error in PutRPC for table %s, error = %s, tablet %llu.%llu.%llu, periodicFlush = %lld",
            table_.Name(), "Stale File handle(116)", old, true);
      return ESTALE;
    }
    TRACE(Debug,
          "FlushPut: Table %s, old tablet %llu.%llu.%llu, Retrying op again with updated "
          "tablet%llu.%llu.%llu",
          table_.Name(), old, op.tablet.fid_);
    return 0;
  }

  int OnRowStatuses(BatchedPutOp& op, const PutResponse& response) {
    const size_t numRows = op.endRow - op.startRow;
    // Has to come before the loop, which reads one status for each row and would otherwise run
    // past the end of a short list.
    if (static_cast<size_t>(response.row_status_size()) != numRows) {
      TRACE(Err,
            "Invalid put response for table %s, tablet %llu.%llu.%llu, rows  = %lld, acks = %lld",
            table_.Name(), op.tablet.fid_, numRows, response.row_status_size());
      return -EINVAL;
    }

    RowCounts counts;
    for (size_t i = 0; i < numRows; ++i) {
      const int status = response.row_status(static_cast<int>(i));
      if (status == 0) {
        ++counts.success;
      } else if (status == EAGAIN) {
        ++counts.retry;
      } else if (status == ERANGE) {
        ++counts.erange;
      } else {
        // One such row ends the whole flush, even if others were written; the owner then gets the
        // error for all rows of the buffer.
        return FailRow(op, op.startRow + i, status, response);
      }
    }

    if (counts.success == numRows) {
      TRACE(Debug, "FlushPut: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld", table_.Name(),
            op.tablet.fid_, numRows);
      backoff_ = kFirstBackoff;
      ops_.pop_front();
      return 0;
    }
    if (counts.retry == numRows) {
      TRACE(Debug, "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off %lld",
            table_.Name(), op.tablet.fid_, backoff_.count());
      SleepFor(backoff_);
      // The waits grow by 100 ms: 100, 200, 300 and so on, up to 1000 ms from the tenth on. The op
      // stays first, so those behind it wait as well.
      backoff_ = std::min(backoff_ + kFirstBackoff, kLongestBackoff);
      return 0;
    }
    if (counts.erange == numRows) {
      TRACE(Debug,
            "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated tablet",
            table_.Name(), op.tablet.fid_);
      // The op stays first and goes to the tablet that now holds its first row. Later rows that
      // lie outside that tablet can be split off by the next answer.
      return table_.tablets().RefreshTabletEntry(rows_[op.startRow]->key(), &op.tablet);
    }
    TRACE(Debug,
          "FlushPut: table %s, tablet %llu.%llu.%llu, ERANGE /+ EAGAIN [success = %lld, retry = "
          "%lld, erange = %lld ] rows = %lld, rstatus = %lld",
          table_.Name(), op.tablet.fid_, counts.success, counts.retry, counts.erange, numRows,
          response.row_status(static_cast<int>(numRows - 1)));
    // Split still reads the op and its request, so the op is removed only afterwards; pop_front
    // leaves the reference op dangling.
    if (int err = Split(op, response)) return err;
    backoff_ = kFirstBackoff;
    ops_.pop_front();
    return 0;
  }

  // Reduces a row's status to the flush's error: EACCES stays, and everything else becomes EINVAL.
  int FailRow(const BatchedPutOp& op, size_t row, int status, const PutResponse& response) {
    int err = EINVAL;
    if (status == EACCES) {
      TRACE(Err, "Put Request failed for table %s, error = %s, tablet %llu.%llu.%llu, Row # ",
            table_.Name(), ErrorString(table_, status, response), op.tablet.fid_);
      err = EACCES;
    } else if (status == EINVAL) {
      TRACE(Err, "Invalid Put request for table %s,  tablet %llu.%llu.%llu, Row = %lld.",
            table_.Name(), op.tablet.fid_, row);
    } else {
      TRACE(Err, "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row #%lld",
            table_.Name(), op.tablet.fid_, status, row);
    }
    TRACE(Err, "FlushPut: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld",
          table_.Name(), op.tablet.fid_, err);
    return err;
  }

  // Each run of rows that are to go again becomes an op of its own, at the end of the list.
  int Split(const BatchedPutOp& op, const PutResponse& response) {
    // Take rows [10, 15) of 100 bytes each from offset 1000, with statuses 0, EAGAIN, ERANGE, 0,
    // EAGAIN. The new ops are rows [11, 13) with bytes [1100, 1300), and row 14 with bytes [1400,
    // 1500).
    size_t offset = op.startOffset;
    BatchedPutOp* run = nullptr;
    for (size_t i = 0; i < op.endRow - op.startRow; ++i) {
      const size_t row = op.startRow + i;
      const CompressedRow& header = op.putReq->compressedrows(static_cast<int>(i));
      const int status = response.row_status(static_cast<int>(i));
      if (status == 0) {
        EndRun(run);
        run = nullptr;
      } else {
        if (run == nullptr) {
          // Adding at the end of a deque leaves references to its elements valid, which op, the
          // head of this same queue, depends on. A vector could move it away.
          run = &ops_.emplace_back();
          run->putReq = google::protobuf::Arena::CreateMessage<PutRequest>(&arena_);
          run->startRow = row;
          run->startOffset = offset;
          run->tablet = op.tablet;
          // Only the first row of a run decides whether the tablet is looked up anew. A run that
          // starts with EAGAIN keeps the old one, and an ERANGE further on is dealt with after the
          // next answer.
          if (status == ERANGE) {
            if (int err = table_.tablets().RefreshTabletEntry(rows_[row]->key(), &run->tablet)) {
              return err;
            }
          }
          TRACE(Debug,
                "splitop start for table %s, tablet %llu.%llu.%llu, op=%p, startrow = %lld, "
                "startoff = %lld, rstatus = %lld",
                table_.Name(), run->tablet.fid_, run, row, offset, status);
        }
        *run->putReq->add_compressedrows() = header;
        run->endRow = row + 1;
        run->endOffset = offset + header.payloadlength();
      }
      // Written rows count too, since their bytes remain in the pages between the runs.
      offset += header.payloadlength();
    }
    EndRun(run);
    return 0;
  }

  // Only traces: Split keeps the end of a run up to date at each row, so nothing is left to
  // complete.
  void EndRun(const BatchedPutOp* run) const {
    if (run == nullptr) return;
    TRACE(Debug,
          "FlushPut: Table %s, tablet %llu.%llu.%llu, splitop end: op=%p, endrow = %lld, endoff = "
          "%lld",
          table_.Name(), run->tablet.fid_, run, run->endRow, run->endOffset);
  }

  // The references are to the buffer's members and FlushPut's locals, which must outlive this
  // object.
  Table& table_;
  const TabletEntry& tablet_;
  const CredentialsMsg& creds_;
  std::span<std::unique_ptr<RowInfo>> rows_;
  const RowPages& pages_;
  google::protobuf::Arena& arena_;
  // The first is sent next.
  std::deque<BatchedPutOp> ops_;
  bool isReplOp_ = false;
  bool schemaVersionOld_ = false;
  microseconds backoff_ = kFirstBackoff;
};

bool KeyOrder(const std::unique_ptr<RowInfo>& a, const std::unique_ptr<RowInfo>& b) {
  return a->key() < b->key();
}

}  // namespace

int DbClntPutBuffer::PrepareRows(PutRequest* request, RowPages& pages) {
  TRACE(Debug,
        " -- Enter PreparePutRequest -- table %s, nsiov_ = %lld, currentIov_ = %lld, pageSize = "
        "%lld, totalRows_ = %lld",
        table_.Name(), pages.NumPages(), 0, BlockSize, rows_.size());
  // Rows of one key keep the order of their arrival.
  std::ranges::stable_sort(rows_, KeyOrder);
  for (const std::unique_ptr<RowInfo>& row : rows_) {
    const size_t start = pages.size();
    TRACE(Debug, "PreparePutRequest: Table %s, nsiov_ = %lld, currentIov_ = %lld", table_.Name(),
          pages.NumPages(), start / BlockSize);
    CompressedRow* header = request->add_compressedrows();
    // One row with a stream id marks the whole request.
    if (row->StreamId()) request->set_isreplop(true);
    if (int err = row->Encode(header, pages)) return err;
    // A checksum that Encode has set is kept; otherwise it is taken over just this row's bytes.
    if (header->crc() == 0) header->set_crc(pages.Checksum(start, pages.size()));
  }
  if (!request->has_isreplop()) request->set_isreplop(false);
  TRACE(Debug, " -- Exit PreparePutRequest -- table %s, nsiov_ = %lld", table_.Name(),
        pages.NumPages());
  return 0;
}

int DbClntPutBuffer::FlushPut() {
  TRACE(Debug,
        " -- Enter FlushPut -- table %s, pbufptr = %p, nsiov_ = %lld, pageSize = %lld, "
        "periodicFlush = %lld",
        table_.Name(), this, (bytesUsed_ + BlockSize - 1) / BlockSize, BlockSize, true);
  const SteadyTime start = SteadyNow();
  // Lookups on the way are made as the user whose rows these are.
  const ScopedIdentity identity(creds_);

  // The rows' headers are many small messages, which go all at once.
  google::protobuf::Arena arena;
  // The arena owns the request and frees it, along with those that Split adds.
  PutRequest& request = *google::protobuf::Arena::CreateMessage<PutRequest>(&arena);
  RowPages pages;
  TRACE(Debug, "FlushPut: table %s, nsiov_ = %lld", table_.Name(),
        (bytesUsed_ + BlockSize - 1) / BlockSize);
  int result = owner_.PrepareThread();
  if (result == 0) result = PrepareRows(&request, pages);
  if (result != 0) TRACE(Err, "Failed to prepare put request for table %s", table_.Name());

  // After a failure that nobody has been told of yet, the table's later puts are not sent.
  bool recordFailure = true;
  if (result == 0) {
    // An earlier failure becomes this buffer's result, but is not recorded a second time.
    if (const int earlier = table_.puts().PendingFlushError()) {
      TRACE(Err, "A background flush/put failed for table %s, aborting operation", table_.Name());
      result = earlier;
      recordFailure = false;
    }
  }

  PutFlush flush(table_, tablet_, creds_, rows_, pages, arena);
  // Without rows, Run would still send one empty request.
  if (result == 0 && !rows_.empty()) {
    TRACE(Debug,
          "FlushPut: Sending PutRPC: pbufptr=%p, bytescopied = %lld, currentiov = %lld, "
          "currentoff = %lld, rows = %lld",
          this, pages.size(), pages.NumPages() - 1, pages.size() % BlockSize, rows_.size());
    result = flush.Run(&request);
  }

  // Has to be worked out before the rows are cleared. A failed flush of such rows is reported to
  // their owner but not marked on the table.
  const bool encoded = !rows_.empty() && rows_.front()->StreamId().has_value();
  if (result != 0 && recordFailure && !encoded) {
    TRACE(Err, "Marking Flush-failed for table %s", table_.Name());
    table_.puts().set_periodic_flush_failed(result);
  }
  // The flush keeps the table client's own sign, as its waiters see it; the rows' owners hand the
  // result to Java and to C callbacks, which are promised a positive errno value.
  owner_.Report(table_, rows_, Positive(result));
  rows_.clear();
  // Done after the report, so the owner does not wait for it; a failure here leaves the flush's
  // result as it is.
  if (flush.schemaVersionOld()) (void)table_.schema().UpdateSchema();

  TRACE(Debug, " -- Exit FlushPut -- table %s, pbufptr = %p, periodicFlush = %lld, err = %lld",
        table_.Name(), this, true, result);
  if (const std::optional<int64_t> millis = SlowMillis(start); millis && result == 0) {
    TRACE(Err, "FlushPut for table %s took %lld ms", table_.Name(), *millis);
  }
  return result;
}

}  // namespace tovi::fs
