// The natives of ToviTableTools that write rows: buffered puts and deletes, whole row mutations,
// conditional puts, and the flush of everything buffered.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/client/cache/inode.h"
#include "fs/client/fid.h"
#include "fs/client/strerror.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"
#include "fs/common/xor_crc32.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_handle.h"
#include "fs/jni/table_objects.h"
#include "fs/jni/table_rows.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/put_router.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"
#include "fs/table/tabletentry.h"
#include "java/com_tovi_fs_jni_ToviTableTools.h"

namespace tovi::fs {
namespace {

// Moves rows from Java put objects into the table client's buffers, and sends conditional puts
// straight to their tablet. PutOrDelete hands the array to PutRows or PutRowMutation, which turn
// each put that has data into a JavaRow and pass it to the put router; if a flush is asked for,
// the buffers that took rows are noted in a PutBatch and flushed at the end. CheckAndPutOrDelete
// bypasses the buffers: it encodes the cells into a request and resends it as the tablet moves.
// Each operation asks check_and_clear_periodic_flush before it reads or sends rows, and gives up
// if the answer is not 0.
TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVITABLETOOLS_CC);

// A call of PutOrDeleteRPC.
struct PutCall {
  JNIEnv* env;
  Table& table;
  jobjectArray putArray;
  // Above 0 in both row functions, because PutOrDelete returns early for an empty array.
  // PutRowMutation relies on this when it reads element 0.
  jsize numRows;
  // Where the table client notes the buffers that took rows, when they are to be sent.
  PutBatch* batch;
};

// A put that Java did not fill in.
int NoRow(const PutCall& call) {
  TRACE(Err,
        "PutOrDelete failed for table %s, error: Mismatch in number of rows in a put request "
        "received",
        call.table.Name());
  return EINVAL;
}

// The rows of one mutation, larger than the table client takes.
int TooLargeMutation(const PutCall& call, std::string_view key, uint64_t size, jsize i) {
  // The size traced is the sum of the parts up to and including part i, not the size of part i
  // alone.
  TRACE(Err, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld, iter=%lld",
        call.table.Name(), Printable(key), size, PutRouter::kMaxRowSize, i);
  return E2BIG;
}

// A separate row that the table client would refuse, as it says so, refused before any row of the
// call is buffered.
int TooLargeRow(const PutCall& call, std::string_view key, uint64_t size, jsize i) {
  TRACE(Err, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
        call.table.Name(), Printable(key), size, PutRouter::kMaxRowSize);
  TRACE(Err, "PutRow failed for table %s, error: %s (%lld), row# %lld fid %llu.%llu.%llu",
        call.table.Name(), STRERROR(E2BIG), E2BIG, i, call.table.fid());
  return E2BIG;
}

// A row of the call, with its place in the array.
struct ReadRow {
  // Differs from the position in the vector once an empty put has been skipped. If puts 0 and 2
  // have data and put 1 has none, the vector holds two rows with indexes 0 and 2, and a failure of
  // the second is traced as row 2.
  jsize index;
  std::unique_ptr<JavaRow> row;
};

// Reads and checks every put of the call, before any is buffered: a call that is refused leaves
// nothing behind, so that the caller may mend the put and make the same call again.
int ReadRows(const PutCall& call, std::vector<ReadRow>* rows) {
  JNIEnv* env = call.env;
  for (jsize i = 0; i < call.numRows; ++i) {
    // Held for one turn only. JNI local references otherwise last until the native returns, and a
    // long array would pile them up.
    const LocalRef put(env, env->GetObjectArrayElement(call.putArray, i));
    PutLayout layout;
    if (!put) return NoRow(call);
    if (ReadPutLayout(env, put.get(), &layout) != 0) return EINVAL;
    TRACE(Debug, " PutOrDeleteRPC numCells = %lld, iter=%lld, typ=%lld", layout.numCells, i,
          layout.type);
    // Unlike a null element, which refuses the whole call, a put without data is passed over and
    // the call can still succeed.
    if (layout.IsEmpty()) {
      TRACE(Debug, "PutOrDeleteRPC: Ignoring put request with no data for table %s, row# %lld",
            call.table.Name(), i);
      continue;
    }
    std::string key;
    std::string tableUuid;
    if (ReadPutKey(env, put.get(), &key, &tableUuid) != 0) return EINVAL;
    // The estimate is signed. A negative one would become a huge number here instead of passing as
    // a small row.
    const auto size = static_cast<uint64_t>(layout.SizeEstimate());
    if (size > PutRouter::kMaxRowSize) return TooLargeRow(call, key, size, i);
    // The method is called later on a writer thread, when the call can no longer be refused, so it
    // is looked up while nothing has been buffered yet.
    if (layout.type == kPutWithCallback && !ResolvePutDone(env)) return EINVAL;

    std::unique_ptr<JavaRow> row =
        JavaRow::Make(env, put.get(), layout.type, size, std::move(key), std::move(tableUuid));
    if (row == nullptr) return ENOMEM;
    rows->push_back({i, std::move(row)});
  }
  return 0;
}

// The rows one by one, each into the buffer of its own tablet.
int PutRows(const PutCall& call) {
  std::vector<ReadRow> rows;
  if (int err = ReadRows(call, &rows)) return err;
  for (ReadRow& read : rows) {
    // Stops at the first failure without taking anything back. If the second of three rows fails,
    // the first stays in its buffer and the third is freed with the vector, unsent.
    if (int err = call.table.puts().PutRow(std::move(read.row), call.batch)) {
      TRACE(Err, "PutRow failed for table %s, error: %s (%lld), row# %lld fid %llu.%llu.%llu",
            call.table.Name(), STRERROR(err), err, read.index, call.table.fid());
      return err;
    }
  }
  return 0;
}

// The parts of one mutation of one row, which go into one buffer together, or not at all.
int PutRowMutation(const PutCall& call) {
  JNIEnv* env = call.env;
  const auto noRow = [&](jsize i) {
    TRACE(Err,
          "PutRowMut failed for table %s, error: Mismatch in number of rows in a put request "
          "received fid %llu.%llu.%llu",
          call.table.Name(), call.table.fid());
    TRACE(Err,
          "PutRowMut loop failed for table %s, error: %s (%lld), row# %lldfor fid %llu.%llu.%llu",
          call.table.Name(), STRERROR(EINVAL), EINVAL, i, call.table.fid());
    return EINVAL;
  };

  // The first part's key stands for the mutation; a refused row is released with the vector.
  std::string mutationKey;
  {
    // In a scope of its own, so that this reference is gone before the loop fetches the same
    // element again. The key is needed even if this part turns out to be empty and is skipped
    // below.
    const LocalRef first(env, env->GetObjectArrayElement(call.putArray, 0));
    if (!first) return noRow(0);
    if (ReadPutKey(env, first.get(), &mutationKey) != 0) return EINVAL;
  }
  std::vector<std::unique_ptr<RowInfo>> rows;
  uint64_t total = 0;
  for (jsize i = 0; i < call.numRows; ++i) {
    const LocalRef put(env, env->GetObjectArrayElement(call.putArray, i));
    PutLayout layout;
    if (!put) return noRow(i);
    if (ReadPutLayout(env, put.get(), &layout) != 0) return EINVAL;
    TRACE(Debug, " RowMut numCells = %lld, iter=%lld, typ=%lld, nf=%lld, rs=%lld", layout.numCells,
          i, layout.type, layout.numFamilies, layout.rowTotalBytes);
    if (layout.IsEmpty()) {
      TRACE(Debug, "PutRowMut: Ignoring put request with no data for table %s, row# %lld",
            call.table.Name(), i);
      continue;
    }
    const auto size = static_cast<uint64_t>(layout.SizeEstimate());
    total += size;
    // Both tests are needed. The total is within the limit before each addition, so a sum that
    // wrapped round could only come from an oversized part, which the first test catches. A total
    // exactly at the limit is accepted.
    if (size > PutRouter::kMaxRowSize || total > PutRouter::kMaxRowSize) {
      return TooLargeMutation(call, mutationKey, total, i);
    }
    // Each part keeps its own key and identity.
    std::string key;
    std::string tableUuid;
    if (ReadPutKey(env, put.get(), &key, &tableUuid) != 0) return EINVAL;
    if (layout.type == kPutWithCallback && !ResolvePutDone(env)) return EINVAL;
    std::unique_ptr<JavaRow> row =
        JavaRow::Make(env, put.get(), layout.type, size, std::move(key), std::move(tableUuid));
    if (row == nullptr) return ENOMEM;
    rows.push_back(std::move(row));
  }
  // All parts were empty, which counts as success with nothing buffered.
  if (rows.empty()) return 0;

  const int err = call.table.puts().PutRowMut(mutationKey, std::move(rows), call.batch);
  if (err != 0) {
    // The mutation fails as a whole, so the row number traced is the number of puts in the array
    // and not the place of a failing part.
    TRACE(Err, "PutRowMut failed for table %s, error: %s (%lld), row# %lld fid %llu.%llu.%llu",
          call.table.Name(), STRERROR(err), err, call.numRows, call.table.fid());
  }
  return err;
}

// Returns 0 or the earliest error. If the third row fails to be buffered, the first two are still
// flushed when a flush was asked for, but a failure of that flush does not replace the error of
// the third row.
int PutOrDelete(JNIEnv* env, jlong filePtr, jobjectArray putArray, bool shouldBlock,
                bool shouldFlush, bool isRowMut) {
  Inode* inode = TableOf(filePtr);
  if (inode == nullptr) {
    TRACE(Debug, "JNI PutOrDeleteRPC, Invalid inode%llu.%llu.%llu", HandleFid(filePtr));
    return EINVAL;
  }
  Table& table = Table::Of(*inode);
  // Comes before the array is looked at, so that this error is returned even to a call with a null
  // or empty array.
  if (table.puts().check_and_clear_periodic_flush() != 0) return EIO;
  if (putArray == nullptr) return EINVAL;

  const SteadyTime start = SteadyNow();
  const jsize numRows = env->GetArrayLength(putArray);
  TRACE(Debug,
        " -- Enter JNI PutOrDeleteRPC -- table %s, numRows = %lld, block=%lld, flush=%lld, "
        "rowMut=%lld",
        table.Name(), numRows, shouldBlock, shouldFlush, isRowMut);
  // Nothing is flushed here even if shouldFlush is set, since the flush below covers only buffers
  // filled by this same call.
  if (numRows == 0) {
    TRACE(Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", table.Name(), 0);
    return 0;
  }

  PutBatch batch;
  // With a null batch the rows stay buffered when the call returns, and a later flush such as
  // FlushPuts has to send them.
  const PutCall call{env, table, putArray, numRows, shouldFlush ? &batch : nullptr};
  int err = isRowMut ? PutRowMutation(call) : PutRows(call);
  TRACE(Debug, " -- Done PutOrDeleteRPC -- table %s, error=%lld, suc=%lld", table.Name(), err,
        err == 0);

  // The rows that were buffered before a failure go as well.
  if (shouldFlush && !batch.empty()) {
    TRACE(Debug, "PutOrDeleteRPC: Flushing %lld", batch.size());
    // This is the one place where shouldBlock has an effect; without shouldFlush it changes
    // nothing.
    const int flushErr = Positive(table.puts().FlushSpecificPutBuffers(&batch, shouldBlock));
    if (err == 0) err = flushErr;
  }
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "PutOrDelete() operation for table %s took %lld ms", table.Name(), *millis);
  }
  // Asked again whatever the result so far, but it turns into EIO only if the call had otherwise
  // succeeded.
  if (table.puts().check_and_clear_periodic_flush() != 0 && err == 0) err = EIO;
  TRACE(Debug, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", table.Name(), err);
  return err;
}

// The conditional put's cells, and their checksum with the key. Whole-row deletes carry none.
int EncodeConditionalPut(JNIEnv* env, Table& table, jobject putObj, const std::string& key,
                         CheckAndPutRequest* request) {
  PutLayout layout;
  if (ReadPutLayout(env, putObj, &layout) != 0) return EINVAL;
  // Nothing is encoded for a whole-row delete, so the checksum covers the key alone and the
  // request has no put data.
  if (IsRowDelete(layout.type)) {
    request->set_putcrc(XorCrc32::Compute(key.data(), key.size()));
    request->set_putisdelete(true);
    return 0;
  }
  // The payload goes without the key that the estimate counts. It grows as it must, so an estimate
  // far above what the cells take reserves no more than a megabyte.
  const int64_t estimate =
      std::min(layout.SizeEstimate(), std::numeric_limits<int64_t>::max() - 32);
  // With an estimate of 1000 and a key of 10 bytes this is 1022. Capping the estimate at 32 below
  // the maximum keeps the addition from overflowing. An estimate of 20 with a key of 100 bytes
  // gives -48, which the clamp below raises to 32.
  const int64_t payloadLength = estimate - static_cast<int64_t>(key.size()) + 32;
  std::string payload;
  payload.reserve(static_cast<size_t>(std::clamp<int64_t>(payloadLength, 32, 1 << 20)));
  TRACE(Debug,
        "CheckAndPutOrDeleteRPC: table %s, numFamilies: %lld, payLoadLength = %llu, tempbuf.off = "
        "%llu, tempbuf.length = %llu",
        table.Name(), layout.numFamilies, estimate, 0, payloadLength);
  RowColEncoder encoder;
  // The encoder appends to payload as the row is parsed, while the family index goes directly into
  // the request. Payload must therefore stay in place until JniParseRow is done.
  encoder.Init(&AppendToString, &payload);
  FamilyIndexSink families(request->mutable_putfamilies());
  if (JniParseRow(env, putObj, layout.type, encoder, families) != 0) return EINVAL;
  // Has to be computed before the payload is moved into the request. The payload's part takes the
  // key's length as its third argument, so a change to the key changes both halves.
  request->set_putcrc(XorCrc32::Compute(key.data(), key.size()) ^
                      XorCrc32::Compute(payload.data(), payload.size(), key.size()));
  request->set_putdata(std::move(payload));
  request->set_putisdelete(false);
  return 0;
}

// Sends the request to the tablet of `key`, and follows the tablet as it moves.
int SendConditionalPut(Table& table, const std::string& key, CheckAndPutRequest* request,
                       CheckAndPutResponse* response) {
  TabletEntry tablet;
  if (int err = table.tablets().GetTabletEntry(key, &tablet)) return err;
  bool schemaVersionOld = false;
  int err = 0;
  // Goes round again only after ERANGE, or after ESTALE when the tablet's fid has changed, and in
  // both cases only if the refresh succeeded. Success and all other errors leave the loop.
  for (;;) {
    // Set on each turn, so that a retry carries the version the table has at that time.
    request->set_schemaversion(table.schema().schemaVersion());
    // The caller looks at executedput even after an error, so nothing may be left over from an
    // earlier try.
    response->Clear();
    err = table.client().DBCheckAndPutRPC(table, tablet.fid_, request, response);
    // Remembered outside the response, because the next turn clears it.
    if (response->schemaversionold()) schemaVersionOld = true;
    if (err == 0) break;
    if (err == ERANGE) {
      TRACE(Debug, "Table %s, ERANGE in checkAndPutOrDelete operation. Retrying with new tablet.",
            table.Name());
      if ((err = table.tablets().RefreshTabletEntry(key, &tablet)) != 0) break;
      continue;
    }
    if (err == ESTALE) {
      // Copied first, because the refresh overwrites tablet.
      const FidMsg sentTo = tablet.fid_;
      if ((err = table.tablets().RefreshTabletEntry(key, &tablet)) != 0) break;
      // The refresh led back to the same tablet, so another try would meet the same answer. The
      // successful refresh has set err to 0, which is why ESTALE is put back before leaving. Had
      // the fid changed, the request would go to the new tablet.
      if (FidEquals(sentTo, tablet.fid_)) {
        TRACE(Err, "Error in checkAndPutOrDelete operation for table %s, error %s(%lld)",
              table.Name(), STRERROR(ESTALE), ESTALE);
        err = ESTALE;
        break;
      }
      TRACE(Debug, "Table %s, ESTALE in checkAndPutOrDelete operation. Retrying with new tablet.",
            table.Name());
      continue;
    }
    if (err == EOPNOTSUPP) {
      TRACE(Err,
            "Cannot perform checkAndPutOrDelete since the bulkload attributeis set on the table");
    }
    TRACE(Err,
          "Error in checkAndPutOrDelete operation for table %s, error %s(%lld) putExecuted=%lld",
          table.Name(), STRERROR(err), err, response->executedput());
    break;
  }
  // Done once after the loop, for failed requests too. Its result is dropped so that it cannot
  // hide the outcome of the put.
  if (schemaVersionOld) (void)table.schema().UpdateSchema();
  return err;
}

// Refusals before SendConditionalPut are returned as negative errno values, while errors from it
// are made positive. A return of 0 does not say that the put was executed; only the put's status
// does.
int CheckAndPutOrDelete(JNIEnv* env, jlong filePtr, jbyteArray jkey, bool useCf, jint familyid,
                        jbyteArray jcolumn, jbyteArray jvalue, jobject putObj, bool shouldFlush) {
  Inode* inode = TableOf(filePtr);
  if (inode == nullptr) {
    TRACE(Err, "Invalid operation CheckAndPutOrDeleteRPC on %llu.%llu.%llu", HandleFid(filePtr));
    return -EINVAL;
  }
  Table& table = Table::Of(*inode);
  const auto invalid = [&] {
    TRACE(Err, "Invalid CheckAndPutOrDelete request for table %s", table.Name());
    return -EINVAL;
  };
  if (putObj == nullptr || jkey == nullptr) return invalid();
  if (table.puts().check_and_clear_periodic_flush() != 0) return -EIO;
  TRACE(Debug, "-- Enter JNI CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
        table.Name(), table.fid());

  CheckAndPutRequest request;
  const std::optional<std::vector<uint8_t>> keyBytes = ReadByteArray(env, jkey);
  if (!keyBytes) return invalid();
  const std::string key(keyBytes->begin(), keyBytes->end());
  request.set_key(key);
  if (useCf) request.set_family(familyid);
  // A null column or value leaves its field unset, whereas an empty array still sets it, to zero
  // bytes. The server can thus be sent a condition with or without them.
  if (jcolumn != nullptr) {
    const std::optional<std::vector<uint8_t>> column = ReadByteArray(env, jcolumn);
    if (!column) return invalid();
    request.set_qualifier(column->data(), column->size());
  }
  if (jvalue != nullptr) {
    const std::optional<std::vector<uint8_t>> value = ReadByteArray(env, jvalue);
    if (!value) return invalid();
    request.set_value(value->data(), value->size());
  }
  if (EncodeConditionalPut(env, table, putObj, key, &request) != 0) return invalid();

  // The request does not pass through the buffers, so rows still held there for this key are
  // flushed first. Flushed after the send, they would be missing when the condition is checked.
  if (shouldFlush) table.puts().FlushRange(key);
  CheckAndPutResponse response;
  const int err = Positive(SendConditionalPut(table, key, &request, &response));
  // Looked at whatever err is. If the put was not executed, status keeps the value that Java gave
  // it.
  if (response.has_executedput() && response.executedput()) {
    env->SetIntField(putObj, putFields.status.id(), 1);
  }
  TRACE(Debug, "-- Exit JNI CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld",
        table.Name(), table.fid(), err);
  return err;
}

// Covers all put buffers of the table, not just those of one call. Errors are passed on as they
// come, without being turned into EIO.
int FlushPuts(jlong filePtr) {
  Inode* inode = TableOf(filePtr);
  if (inode == nullptr) {
    TRACE(Debug, "JNI FlushPuts, Invalid inode%llu.%llu.%llu", HandleFid(filePtr));
    return EINVAL;
  }
  Table& table = Table::Of(*inode);
  if (int err = table.puts().check_and_clear_periodic_flush()) return err;
  TRACE(Debug, " -- Enter JNI FlushPuts -- table %s", table.Name());
  const int err = table.puts().FlushPutBuffers();
  TRACE(Debug, " -- Exit JNI FlushPuts -- table %s", table.Name());
  return err;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_PutOrDeleteRPC(
    JNIEnv* env, jclass, jlong, jlong filePtr, jobjectArray putArray, jboolean shouldBlock,
    jboolean shouldFlush, jboolean isRowMut) {
  return Barrier<jint>(ENOMEM, [&] {
    return PutOrDelete(env, filePtr, putArray, shouldBlock, shouldFlush, isRowMut);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_CheckAndPutOrDeleteRPC(
    JNIEnv* env, jclass, jlong, jlong filePtr, jbyteArray jkey, jboolean useCf, jint familyid,
    jbyteArray jcolumn, jbyteArray jvalue, jobject putObj, jboolean shouldFlush) {
  // ENOMEM is negated here to match the other refusals of this native; the two natives that buffer
  // and flush use it as a positive number.
  return Barrier<jint>(-ENOMEM, [&] {
    return CheckAndPutOrDelete(env, filePtr, jkey, useCf, familyid, jcolumn, jvalue, putObj,
                               shouldFlush);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_FlushPuts(JNIEnv*, jclass, jlong,
                                                                     jlong filePtr) {
  return Barrier<jint>(ENOMEM, [&] { return FlushPuts(filePtr); });
}
