// The natives that read rows by key. A call's replies stay in one arena, which Java frees once it
// has read the results that point into it.

#include <cerrno>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "fs/client/fid.h"
#include "fs/client/strerror.h"
#include "fs/common/arena.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_handle.h"
#include "fs/jni/table_objects.h"
#include "fs/jni/table_results.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviTableTools.h"

namespace tovi::fs {
namespace {

// Groups an array of Java get objects into requests by tablet, sends them one at a time, and
// writes the cells that come back into each get's result. GetCall's steps must keep their order:
// Batch checks the whole array and builds a queue of requests, SendAll works it off from the
// front, and SettleArena decides who owns the memory of the replies. Rows that a tablet refuses go
// back to the end of the queue, so it can grow while it is being emptied.
TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

// What the table server takes in one request.
constexpr size_t kMaxRowsPerGet = 100;

// One Get request: rows of one tablet, in the order of the Java array but not always next to one
// another there.
struct BatchedGetOp {
  // The request must have room and the key must lie in its tablet. With 250 gets in a row for one
  // tablet, Batch makes requests of 100, 100 and 50 rows.
  bool Takes(StringRef key) const { return javaRows.size() < kMaxRowsPerGet && tablet.Holds(key); }
  // Both lists grow together, so entry k of each is the same row. The reply is read by that k too,
  // so neither may be changed alone.
  void Add(jsize javaRow, GetRequest::Row row) {
    javaRows.push_back(javaRow);
    *getReq.add_keys() = std::move(row);
  }

  // The get object that each row of the request answers.
  std::vector<jsize> javaRows;
  GetRequest getReq;
  GetResponse getResp;
  TabletEntry tablet;
  // The reply's cells, in the call's arena.
  StringRef data;
};

// One call of GetRPC, which fills the results of an array of get objects.
class GetCall {
 public:
  GetCall(JNIEnv* env, Table& table, jobjectArray gets, bool shouldFlush)
      : env_(env), table_(table), gets_(gets), shouldFlush_(shouldFlush) {}

  [[nodiscard]] int Run();

 private:
  [[nodiscard]] int Batch();
  [[nodiscard]] int ReadGet(jsize index, GetRequest::Row* row);
  [[nodiscard]] int SendAll();
  [[nodiscard]] int Send(BatchedGetOp& op);
  [[nodiscard]] int TakeAnswer(BatchedGetOp& op);
  [[nodiscard]] int Rebatch(BatchedGetOp& answered, int k, BatchedGetOp** split);
  [[nodiscard]] int FillResult(const BatchedGetOp& op, int k);
  // Hands the arena to Java after a success, and frees it after a failure.
  void SettleArena(bool succeeded);

  JNIEnv* const env_;
  Table& table_;
  const jobjectArray gets_;
  const bool shouldFlush_;
  // Null until Batch has accepted the whole array, which is how SettleArena knows that no get
  // object may be touched.
  std::unique_ptr<Arena> arena_;
  // In sending order. Rows that must go again join at the end.
  std::list<BatchedGetOp> ops_;
  ParsedRow row_;
  bool refreshSchema_ = false;
};

// Returning 0 means that the call went through, not that each row was found: TakeAnswer passes
// over some row statuses. An empty array sends nothing and returns 0.
int GetCall::Run() {
  const SteadyTime start = SteadyNow();
  const jsize numRows = env_->GetArrayLength(gets_);
  TRACE(Debug, "-- Enter JNI GetRPC -- table %s, numRows = %lld", table_.Name(), numRows);
  int err = 0;
  if (numRows > 0) {
    err = Batch();
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "Get() batching for table %s took %lld ms", table_.Name(), *millis);
    }
    if (err == 0) err = SendAll();
    // Called after a failure too, so that the first get does not keep an arena address that Java
    // could read through or free.
    SettleArena(err == 0);
  }
  // Put off until the requests are done. Its result is dropped, so a failed refresh does not turn
  // a finished read into an error.
  if (refreshSchema_) (void)table_.schema().UpdateSchema();
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "Get() operation for table %s took %lld ms", table_.Name(), *millis);
  }
  TRACE(Debug, "-- Exit JNI GetRPC -- table %s, error = %lld", table_.Name(), err);
  return err;
}

// Rows of one tablet that follow one another in the array share a request. Every get is read and
// checked first: a call that is refused flushes no puts, and writes into no get object.
int GetCall::Batch() {
  const jsize numRows = env_->GetArrayLength(gets_);
  // Rows wait here, not in ops_, until the last get has been read, so a bad one at the array's end
  // still stops the call before a flush or a tablet lookup.
  std::vector<GetRequest::Row> rows(static_cast<size_t>(numRows));
  for (jsize j = 0; j < numRows; ++j) {
    if (int err = ReadGet(j, &rows[static_cast<size_t>(j)])) return err;
  }
  arena_ = std::make_unique<Arena>();
  TRACE(Debug, "Allocated Arena addr: %p", arena_.get());
  for (jsize j = 0; j < numRows; ++j) {
    GetRequest::Row& row = rows[static_cast<size_t>(j)];
    if (shouldFlush_) table_.puts().FlushRange(row.key());
    // Only the last request is tried, so the array's order decides the grouping. Keys of tablets
    // A, A, B, A give three requests: rows 0 and 1, row 2, and row 3.
    if (ops_.empty() || !ops_.back().Takes(row.key())) {
      BatchedGetOp& op = ops_.emplace_back();
      // A failed lookup leaves a request without rows in the queue, but Run then skips SendAll.
      // Send depends on that, as it reads the first key of the request it is given.
      if (int err = table_.tablets().GetTabletEntry(row.key(), &op.tablet)) return Positive(err);
    }
    ops_.back().Add(j, std::move(row));
  }
  return 0;
}

int GetCall::ReadGet(jsize index, GetRequest::Row* row) {
  const LocalRef get(env_, env_->GetObjectArrayElement(gets_, index));
  if (!get) {
    TRACE(Err,
          "Mismatch in number of rows in a get request received for table %s fid %llu.%llu.%llu",
          table_.Name(), table_.fid());
    return -EINVAL;
  }
  GetFields& fields = getFields;
  if (!fields.Found(env_, get.get())) {
    env_->ExceptionClear();
    return -EINVAL;
  }
  // Its result is filled after the replies, when it is too late to refuse the get.
  const LocalRef result(env_, env_->GetObjectField(get.get(), fields.result.id()));
  if (!result || !resultFields.Found(env_, result.get())) {
    env_->ExceptionClear();
    return -EINVAL;
  }
  const LocalRef constraint(env_, env_->GetObjectField(get.get(), fields.rowConstraint.id()));
  if (!SetRowConstraint(env_, constraint.get(), row->mutable_constraint(), true)) return -EINVAL;

  // A get without a filter sends an empty one.
  FilterMsg* filter = row->mutable_filter();
  const LocalRef filterArray(
      env_, static_cast<jbyteArray>(env_->GetObjectField(get.get(), fields.filter.id())));
  // A null array and an empty one both mean no filter. One that cannot be read or parsed refuses
  // the whole call.
  if (filterArray) {
    const auto bytes = ReadByteArray(env_, filterArray.get());
    if (!bytes) return -EINVAL;
    if (!bytes->empty()) {
      TRACE(Debug, "Using filter");
      if (!filter->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
        TRACE(Err, "Failed to parse filter object");
        return -EINVAL;
      }
    }
  }

  const LocalRef keyArray(
      env_, static_cast<jbyteArray>(env_->GetObjectField(get.get(), fields.key.id())));
  const auto key = ReadByteArray(env_, keyArray.get());
  if (!key) return -EINVAL;
  row->set_key(key->data(), key->size());
  return 0;
}

int GetCall::SendAll() {
  // Also covers the requests that Rebatch adds meanwhile. A finished request can be dropped
  // although its results are in use, because the cells lie in the arena and not in the request.
  while (!ops_.empty()) {
    if (int err = Send(ops_.front())) return err;
    ops_.pop_front();
  }
  return 0;
}

// Repeats the request until it is answered or the failure is final. ESTALE is tried again only if
// a fresh lookup gives another FID; with the same one it is returned as the error.
int GetCall::Send(BatchedGetOp& op) {
  TableClient& client = table_.client();
  for (;;) {
    op.getReq.set_schemaversion(table_.schema().schemaVersion());
    op.getResp.Clear();
    op.data = {};
    const int err =
        client.DBGetRPC(table_, op.tablet.fid_, &op.getReq, &op.getResp, &op.data, arena_.get());
    if (op.getResp.schemaversionold()) refreshSchema_ = true;
    if (err == 0) return TakeAnswer(op);
    if (err == ESTALE) {
      const FidMsg sent = op.tablet.fid_;
      // The first row picks the new tablet for the whole request. Later rows may not belong there;
      // those that come back as ERANGE are sent on by TakeAnswer.
      const std::string& firstKey = op.getReq.keys(0).key();
      if (int lookup = table_.tablets().RefreshTabletEntry(firstKey, &op.tablet)) {
        return Positive(lookup);
      }
      if (!FidEquals(sent, op.tablet.fid_)) {
        TRACE(Debug, "Got ESTALE during Get for table %s, trying again after refreshing tablet-map",
              table_.Name());
        continue;
      }
    }
    if (err == EOPNOTSUPP) {
      TRACE(Err, "Cannot perform get operation since the bulkload attribute is set on the table");
    }
    TRACE(Err, "Error in DBGetRPC for table %s, error: %s(%lld)", table_.Name(), STRERROR(err),
          err);
    return Positive(err);
  }
}

int GetCall::TakeAnswer(BatchedGetOp& op) {
  const int asked = op.getReq.keys_size();
  const int answered = op.getResp.rows_size();
  // The loop below uses k for the reply's rows, the request's keys and javaRows alike, so the
  // counts must agree first.
  if (answered != asked) {
    TRACE(Err,
          "Invalid response size from server for table %s. Requested %lld rows, but received %lld "
          "responses",
          table_.Name(), asked, answered);
    return -EINVAL;
  }
  const SteadyTime start = SteadyNow();
  TRACE(Debug, "Got rows  = %lld", answered);
  // A row that the tablet no longer holds goes again to the one that does; rows after it that go
  // there too join it.
  BatchedGetOp* split = nullptr;
  for (int k = 0; k < answered; ++k) {
    const int status = op.getResp.rows(k).row_status();
    const jsize javaRow = op.javaRows[k];
    switch (status) {
      case 0:
        if (int err = FillResult(op, k)) return err;
        // Ends a run of rows to resend. With statuses ERANGE, ERANGE, 0, ERANGE, the first two can
        // share a new request and the last opens another.
        split = nullptr;
        break;
      // Neither this nor the EINVAL below fails the call. The row's result object is left as it
      // was, and the other rows are still taken.
      case ENOENT:
        split = nullptr;
        break;
      case EINVAL:
        TRACE(Err, "Invalid Get Request for table %s, Row = %lld. Ignoring", table_.Name(),
              javaRow);
        split = nullptr;
        break;
      case ERANGE:
        TRACE(Debug, "Got ERANGE/EFBIG for table %s, row = %lld, status = %lld", table_.Name(),
              javaRow, status);
        if (int err = Rebatch(op, k, &split)) return err;
        break;
      case EFBIG:
        TRACE(Err, "Row too big to fit in single request for table %s. Requested rows %lld",
              table_.Name(), asked);
        return -EFBIG;
      default:
        TRACE(Err,
              "Bad status sent by dbserver for table %s, row = %lld, status = %lld for fid "
              "%llu.%llu.%llu",
              table_.Name(), javaRow, status, op.tablet.fid_);
        return -status;
    }
  }
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "Get() decoding for table %s, numRows %lld, took %lld ms", table_.Name(), answered,
          *millis);
  }
  return 0;
}

// Row k joins `*split` if that has room and its tablet holds the key; otherwise a new request is
// queued and becomes `*split`. The queue is a std::list, so adding to it does not move `answered`,
// which is its front element.
int GetCall::Rebatch(BatchedGetOp& answered, int k, BatchedGetOp** split) {
  const GetRequest::Row& row = answered.getReq.keys(k);
  if (*split == nullptr || !(*split)->Takes(row.key())) {
    BatchedGetOp& fresh = ops_.emplace_back();
    fresh.tablet = answered.tablet;
    if (int err = table_.tablets().RefreshTabletEntry(row.key(), &fresh.tablet)) {
      return Positive(err);
    }
    *split = &fresh;
  }
  (*split)->Add(answered.javaRows[k], row);
  return 0;
}

int GetCall::FillResult(const BatchedGetOp& op, int k) {
  const GetResponse::Row& answer = op.getResp.rows(k);
  const jsize javaRow = op.javaRows[k];
  uint64_t length = 0;
  for (const FamilyValueIndex& family : answer.values()) length += family.length();
  // The offset is tested first, so the subtraction cannot wrap. With 1000 bytes of data and an
  // offset of 900, families of 60 and 40 bytes fit, while 60 and 50 are refused.
  if (answer.offset() > op.data.size() || length > op.data.size() - answer.offset() ||
      length > static_cast<uint64_t>(std::numeric_limits<jint>::max())) {
    TRACE(Err, "Decoder failed for table %s, row = %lld", table_.Name(), javaRow);
    return -EINVAL;
  }

  const char* bytes = op.data.data() + answer.offset();
  row_.Clear(bytes);
  size_t at = 0;
  for (const FamilyValueIndex& family : answer.values()) {
    // Families lie back to back from the row's offset: with lengths 60 and 40, the second starts
    // at byte 60.
    if (!row_.AddFamily(family.id(), {bytes + at, family.length()})) {
      TRACE(Err, "Decoder failed for table %s, row = %lld", table_.Name(), javaRow);
      return -EINVAL;
    }
    at += family.length();
  }

  // The two extra places are for the get and its result, plain local references that go with the
  // frame.
  const LocalFrame frame(env_, kSetResultLocals + 2);
  if (!frame) {
    env_->ExceptionClear();
    return ENOMEM;
  }
  const jobject get = env_->GetObjectArrayElement(gets_, javaRow);
  if (get == nullptr || !getFields.Found(env_, get)) {
    env_->ExceptionClear();
    return -EINVAL;
  }
  const jobject result = env_->GetObjectField(get, getFields.result.id());
  if (result == nullptr) return -EINVAL;
  return SetResult(env_, result, row_, {bytes, at}) ? 0 : ENOMEM;
}

void GetCall::SettleArena(bool succeeded) {
  if (arena_ == nullptr) return;
  const LocalRef first(env_, env_->GetObjectArrayElement(gets_, 0));
  if (!first || !getFields.Found(env_, first.get())) {
    env_->ExceptionClear();
    return;
  }
  // Nothing that a failed call wrote may be read, and its arena is gone.
  Arena* handedOver = succeeded ? arena_.release() : nullptr;
  // The first get carries the address for the whole array; after a failure it is set to 0.
  env_->SetLongField(first.get(), getFields.arenaAddr.id(), reinterpret_cast<jlong>(handedOver));
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_GetRPC(JNIEnv* env, jclass, jlong,
                                                                  jlong filePtr,
                                                                  jobjectArray getArray,
                                                                  jboolean shouldFlush) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    Inode* inode = TableOf(filePtr);
    if (inode == nullptr) {
      TRACE(Debug, "JNI GetRPC, Invalid Inode %llu.%llu.%llu", HandleFid(filePtr));
      return -EINVAL;
    }
    Table& table = Table::Of(*inode);
    if (table.puts().check_and_clear_periodic_flush() != 0) return EIO;
    if (getArray == nullptr) return -EINVAL;
    return GetCall(env, table, getArray, shouldFlush).Run();
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_FreeArena(JNIEnv*, jclass, jlong,
                                                                     jlong filePtr,
                                                                     jlong arenaPtr) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    Inode* inode = TableOf(filePtr);
    const std::string name = inode != nullptr ? Table::Of(*inode).Name() : std::string();
    TRACE(Debug, "-- Enter JNI FreeArena -- table %s", name);
    // The arena is freed only under a valid table handle, so Java has to do it before it closes
    // the table.
    if (inode == nullptr) return -EINVAL;
    TRACE(Debug, "-- Exit JNI FreeArena -- table %s, addr: %p", name, arenaPtr);
    // Takes back the ownership that SettleArena released. An address may be given only once; 0
    // frees nothing.
    std::unique_ptr<Arena>(reinterpret_cast<Arena*>(arenaPtr)).reset();
    return 0;
  });
}
