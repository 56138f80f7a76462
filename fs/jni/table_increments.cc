// The natives that change cells of one row in place: counters that are added to, and values that
// are appended to. Each sends one request to the row's tablet, and follows the row when its tablet
// moves.

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fid.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_handle.h"
#include "fs/jni/table_objects.h"
#include "fs/jni/table_results.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviTableTools.h"

namespace tovi::fs {
namespace {

// Adds to counters, or appends bytes to values, in the cells of one row, and can hand the new
// values back in the Java object that asked. Increment and Append each check that object and build
// the request from it before they flush or send anything. SendToRow then carries either kind: the
// server call is passed to it as a callback, and the wording of the traces as a set of functions.
// A schema version that the server calls old is only noted on the way, and refreshed once the
// outcome is settled.
TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

// How one kind of call traces its retries and failures, in its own words.
struct RowCallTraces {
  // For ERANGE: the row is looked up again and the call repeated.
  void (*movedRow)(const Table& table);
  void (*staleTablet)(const Table& table);
  // ESTALE, and the lookup found the same tablet again.
  void (*sameTablet)(const Table& table, const FidMsg& tablet);
  // Comes in addition to `failed`, which is called right after it.
  void (*bulkLoad)();
  // `tablet` is the one that was asked, and `err` keeps the sign that the call returned it with.
  void (*failed)(const Table& table, int err, const FidMsg& tablet);
};

// Sends `request` to the tablet of `key` until it is answered by one that holds the row. `send`
// makes one call to the tablet that it is given. Returns 0 or a positive code.
template <typename Request, typename Response, typename Send>
int SendToRow(Table& table, const std::string& key, Request* request, Response* response,
              bool* refreshSchema, const RowCallTraces& traces, Send send) {
  // In both callers `key` refers into `request`, so nothing here may replace the request's key
  // while the loop runs.
  TabletEntry tablet;
  if (int err = table.tablets().GetTabletEntry(key, &tablet)) return Positive(err);
  for (;;) {
    // Read anew for each try, so a schema version that has changed meanwhile goes out with the
    // next one.
    request->set_schemaversion(table.schema().schemaVersion());
    response->Clear();
    const int err = send(tablet.fid_);
    // Looked at before the error, so that the flag counts on a failed try as well.
    if (response->schemaversionold()) *refreshSchema = true;
    if (err == 0) return 0;
    // Copied before the lookup below overwrites `tablet`. It is needed for the comparison, and to
    // name in the traces the tablet that was really asked.
    const FidMsg sent = tablet.fid_;
    if (err == ERANGE || err == ESTALE) {
      if (int lookup = table.tablets().RefreshTabletEntry(key, &tablet)) return Positive(lookup);
    }
    // After ERANGE the call is repeated wherever the lookup points. After ESTALE only a different
    // FID earns another try, and the same one ends the call.
    if (err == ERANGE) {
      traces.movedRow(table);
      continue;
    }
    if (err == ESTALE) {
      if (FidEquals(sent, tablet.fid_)) {
        traces.sameTablet(table, sent);
        return ESTALE;
      }
      traces.staleTablet(table);
      continue;
    }
    if (err == EOPNOTSUPP) traces.bulkLoad();
    traces.failed(table, err, sent);
    return Positive(err);
  }
}

// Returns 0 only when each cell was answered with status 0 and the new values are stored in
// `increment`. A failure found after the server's reply does not show that the counters are
// unchanged, so a caller cannot simply repeat the call.
int Increment(JNIEnv* env, Table& table, jobject increment, bool shouldFlush) {
  IncrementFields& fields = incrementFields;
  if (!fields.Found(env, increment)) {
    env->ExceptionClear();
    return -EINVAL;
  }
  IncrementRequest request;
  const LocalRef constraint(env, env->GetObjectField(increment, fields.rowConstraint.id()));
  if (!SetRowConstraint(env, constraint.get(), request.mutable_constraint(), false)) return -EINVAL;
  const LocalRef deltasArray(
      env, static_cast<jlongArray>(env->GetObjectField(increment, fields.deltas.id())));
  const auto deltas = ReadLongArray(env, deltasArray.get());
  const LocalRef keyArray(env,
                          static_cast<jbyteArray>(env->GetObjectField(increment, fields.key.id())));
  const auto key = ReadByteArray(env, keyArray.get());
  if (!deltas || deltas->empty() || !key) {
    TRACE(Err, "Empty increment object received for table %s", table.Name());
    return -EINVAL;
  }
  // The amounts keep the order of the Java array. The new values are stored in the order of the
  // reply's cells, one for each amount.
  for (const jlong delta : *deltas) request.add_amount(delta);
  request.set_key(key->data(), key->size());

  if (shouldFlush) table.puts().FlushRange(request.key());
  TRACE(Debug, "IncrementRPC: table %s, keySize = %lld, numColumns = %lld", table.Name(),
        key->size(), deltas->size());
  IncrementResponse response;
  bool refreshSchema = false;
  // The lambdas capture nothing, which lets them be plain function pointers in a constexpr object
  // that both outlives the call and is shared by later ones. The initializers must stay in the
  // order of the struct's fields.
  static constexpr RowCallTraces kTraces{
      .movedRow =
          [](const Table& table) {
            TRACE(Debug, "Table %s, ERANGE in increment operation. Retrying with new tablet.",
                  table.Name());
          },
      .staleTablet =
          [](const Table& table) {
            TRACE(Debug, "Table %s, ESTALE in increment operation. Retrying with new tablet.",
                  table.Name());
          },
      .sameTablet =
          [](const Table& table, const FidMsg& tablet) {
            TRACE(Err,
                  "Error in increment operation for table %s, error: %s(%lld) for fid "
                  "%llu.%llu.%llu",
                  table.Name(), STRERROR(ESTALE), ESTALE, tablet);
          },
      .bulkLoad =
          [] {
            TRACE(Err,
                  "Cannot perform IncrementRPC since the bulkload attribute is set on the table");
          },
      .failed =
          [](const Table& table, int err, const FidMsg&) {
            TRACE(Err, "Error in increment operation for table %s, error: %s(%lld)", table.Name(),
                  STRERROR(err), err);
          },
  };
  int err = SendToRow(table, request.key(), &request, &response, &refreshSchema, kTraces,
                      [&](const FidMsg& tablet) {
                        return table.client().DBIncrementRPC(table, tablet, &request, &response);
                      });
  if (err == 0) {
    // Checked before the copy, because new values and deltas are matched by position alone.
    if (response.cells_size() != static_cast<int>(deltas->size())) {
      TRACE(Err, "Invalid response for increment requested (%lld), returned  (%lld)",
            deltas->size(), response.cells_size());
      err = -EINVAL;
    } else {
      std::vector<jlong> newValues;
      newValues.reserve(deltas->size());
      for (const IncrementResponse::Cell& cell : response.cells()) {
        // A failed cell does not stop the loop, so the array still gets a value for each delta.
        // The last failure wins: statuses 0, 5 and 13 store three values and return 13.
        if (cell.status() != 0) {
          TRACE(Err, "Error in increment operation for table %s, error: %s(%lld)", table.Name(),
                STRERROR(cell.status()), cell.status());
          err = cell.status();
        }
        newValues.push_back(cell.newvalue());
      }
      const LocalRef values(env, env->NewLongArray(static_cast<jsize>(newValues.size())));
      if (values) {
        env->SetLongArrayRegion(values.get(), 0, static_cast<jsize>(newValues.size()),
                                newValues.data());
        env->SetObjectField(increment, fields.newValues.id(), values.get());
        env->SetLongField(increment, fields.timestamp.id(), response.timestamp());
      } else {
        // A null array means that Java ran out of memory and threw. The exception is cleared, and
        // ENOMEM takes the place of an earlier cell's status.
        env->ExceptionClear();
        err = ENOMEM;
      }
    }
  }
  // The result is dropped, so a refresh that fails does not hide the outcome of the increment.
  if (refreshSchema) (void)table.schema().UpdateSchema();
  return err;
}

// Adds cell `index` of `cells`, a column name and the bytes to append to it, to `qualifier` and to
// the request's values. Returns 0, or EINVAL when the cell is missing or its offsets and lengths
// leave its bytes.
int JniReadKeyValueAt(JNIEnv* env, jobjectArray cells, jsize index, Qualifier* qualifier,
                      AppendRequest* request) {
  // The index is compared first because JNI throws for one past the end. That case and a null
  // element are both refused as a missing cell.
  const LocalRef cell(
      env, index < env->GetArrayLength(cells) ? env->GetObjectArrayElement(cells, index) : nullptr);
  if (!cell) {
    TRACE(Err, "Mismatch in number of key values received index = %lld", index);
    return EINVAL;
  }
  KeyValueFields& fields = keyValueFields;
  if (!fields.Found(env, cell.get())) {
    env->ExceptionClear();
    return EINVAL;
  }
  const LocalRef serialized(env, static_cast<jbyteArray>(env->GetObjectField(
                                     cell.get(), fields.serializedKeyValue.id())));
  if (!serialized) return EINVAL;
  const auto field = [&](CachedField& id) { return env->GetIntField(cell.get(), id.id()); };
  const jint columnOff = field(fields.columnOff);
  const jint valueOff = field(fields.valueOff);
  const jint columnLen = field(fields.columnLen);
  const jint valueLen = field(fields.valueLen);
  const jsize length = env->GetArrayLength(serialized.get());
  // Compares without adding, so large numbers from Java cannot overflow. In 100 bytes, offset 90
  // with count 10 fits and with count 20 does not; offset 100 with count 0 is an empty piece and
  // fits.
  const auto within = [length](jint offset, jint count) {
    return offset >= 0 && count >= 0 && offset <= length && count <= length - offset;
  };
  if (!within(columnOff, columnLen) || !within(valueOff, valueLen)) {
    TRACE(Err, "Key value %lld lies outside its bytes", index);
    return EINVAL;
  }
  // A column and its value are added together, and only after the checks above, so value n of the
  // request belongs to the n-th column counted across its families.
  std::string* column = qualifier->add_qualifiers();
  column->resize(static_cast<size_t>(columnLen));
  env->GetByteArrayRegion(serialized.get(), columnOff, columnLen,
                          reinterpret_cast<jbyte*>(column->data()));
  std::string* value = request->add_values();
  value->resize(static_cast<size_t>(valueLen));
  env->GetByteArrayRegion(serialized.get(), valueOff, valueLen,
                          reinterpret_cast<jbyte*>(value->data()));
  return 0;
}

// Fills the request's columns and values from the put's families and cells.
int ReadAppendCells(JNIEnv* env, jobject put, AppendRequest* request, jobjectArray* cells) {
  // The caller must have found putFields for this object already; here the field IDs are only
  // used.
  PutFields& fields = putFields;
  const jint numFamilies = env->GetIntField(put, fields.numFamilies.id());
  const LocalRef familiesArray(
      env, static_cast<jintArray>(env->GetObjectField(put, fields.families.id())));
  const LocalRef perFamilyArray(
      env, static_cast<jintArray>(env->GetObjectField(put, fields.cellsPerFamily.id())));
  *cells = static_cast<jobjectArray>(env->GetObjectField(put, fields.keyvals.id()));
  const auto families = ReadIntArray(env, familiesArray.get());
  const auto perFamily = ReadIntArray(env, perFamilyArray.get());
  const auto used = static_cast<size_t>(numFamilies);
  // The arrays may be longer than the put's number of families; entries past it are ignored.
  if (numFamilies < 0 || !families || !perFamily || families->size() < used ||
      perFamily->size() < used || *cells == nullptr) {
    return -EINVAL;
  }
  RowConstraint* constraint = request->mutable_constraint();
  // Runs on through the families, because their cells share one array. With counts 2, 0 and 3, the
  // first family takes cells 0 and 1, the second is left out of the request, and the third takes
  // cells 2 to 4.
  jsize position = 0;
  for (size_t i = 0; i < used; ++i) {
    const jint count = (*perFamily)[i];
    if (count < 0) return -EINVAL;
    if (count == 0) continue;
    Qualifier* qualifier = constraint->add_qualifiers();
    qualifier->set_family((*families)[i]);
    for (jint c = 0; c < count; ++c, ++position) {
      if (int err = JniReadKeyValueAt(env, *cells, position, qualifier, request)) return err;
    }
  }
  return 0;
}

// Writes the new values back into the cells that they were appended to: all of them, or none
// when a value has no cell to go to, which is checked before anything is written.
int WriteAppended(JNIEnv* env, jobject put, jobjectArray cells, const AppendResponse& response) {
  // Value i belongs to cell i, because ReadAppendCells took the cells in that order and Append has
  // compared the two counts.
  const jsize numCells = env->GetArrayLength(cells);
  const auto cellAt = [&](int i) {
    return LocalRef(env, i < numCells ? env->GetObjectArrayElement(cells, i) : nullptr);
  };
  for (int i = 0; i < response.newvalues_size(); ++i) {
    const LocalRef cell = cellAt(i);
    if (!keyValueFields.Found(env, cell.get())) return -EINVAL;
  }
  // Set only after the cells have been checked, so a reply refused by that check leaves the put as
  // it was.
  env->SetLongField(put, putFields.rowTimeStamp.id(), response.timestamp());
  for (int i = 0; i < response.newvalues_size(); ++i) {
    const std::string& bytes = response.newvalues(i);
    const LocalRef cell = cellAt(i);
    // Only a thread that changes the array meanwhile makes this fail.
    if (!keyValueFields.Found(env, cell.get())) return -EINVAL;
    LocalRef value(
        env, NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    // Running out of memory here leaves the new values in the cells before this one.
    if (!value) {
      env->ExceptionClear();
      return ENOMEM;
    }
    env->SetObjectField(cell.get(), keyValueFields.value.id(), value.get());
  }
  return 0;
}

// Returns 0 once the server has accepted the append and, if `needResult` is set, the new values
// are in the put's cells. Without it the put is not written to, its timestamp included.
int Append(JNIEnv* env, Table& table, jobject put, bool needResult, bool shouldFlush) {
  PutFields& fields = putFields;
  if (!fields.Found(env, put)) {
    env->ExceptionClear();
    return -EINVAL;
  }
  const LocalRef keyArray(env, static_cast<jbyteArray>(env->GetObjectField(put, fields.key.id())));
  const auto key = ReadByteArray(env, keyArray.get());
  // An append is a put of plain cells.
  if (!key || env->GetByteField(put, fields.type.id()) != 0) {
    TRACE(Err, "Invalid Append request for table %s", table.Name());
    return -EINVAL;
  }
  AppendRequest request;
  jobjectArray cellsRef = nullptr;
  const int cellsErr = ReadAppendCells(env, put, &request, &cellsRef);
  // Wrapped before the error is looked at, since ReadAppendCells can set the reference and then
  // fail.
  const LocalRef cells(env, cellsRef);
  if (cellsErr != 0) return cellsErr;
  request.set_needresults(needResult);
  request.set_key(key->data(), key->size());

  if (shouldFlush) table.puts().FlushRange(request.key());
  AppendResponse response;
  bool refreshSchema = false;
  static constexpr RowCallTraces kTraces{
      .movedRow =
          [](const Table&) {
            TRACE(Debug, "ERANGE in append operation. Retrying with new tablet.");
          },
      .staleTablet =
          [](const Table& table) {
            TRACE(Debug, "Table %s, ESTALE in append operation. Retrying with new tablet.",
                  table.Name());
          },
      .sameTablet =
          [](const Table& table, const FidMsg& tablet) {
            TRACE(Err, "Error in append operation table %s, fid = %llu.%llu.%llu, error  = %lld",
                  table.Name(), tablet, ESTALE);
          },
      .bulkLoad =
          [] {
            TRACE(Err, "Cannot perform append since the bulkload attribute is set on the table");
          },
      .failed =
          [](const Table& table, int err, const FidMsg& tablet) {
            TRACE(Err, "Error in append operation on table %s, fid = %llu.%llu.%llu, error  = %lld",
                  table.Name(), tablet, err);
          },
  };
  int err = SendToRow(table, request.key(), &request, &response, &refreshSchema, kTraces,
                      [&](const FidMsg& tablet) {
                        return table.client().DBAppendRPC(table, tablet, &request, &response);
                      });
  // An error from here on comes after the server has accepted the append, so repeating the call
  // could append the bytes twice.
  if (err == 0 && needResult) {
    if (response.newvalues_size() == request.values_size()) {
      err = WriteAppended(env, put, cells.get(), response);
    } else {
      TRACE(Err, "Invalid response for append requested (%lld), returned  (%lld)",
            request.values_size(), response.newvalues_size());
      err = -EINVAL;
    }
  }
  if (refreshSchema) (void)table.schema().UpdateSchema();
  return err;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_IncrementRPC(JNIEnv* env, jclass, jlong,
                                                                        jlong filePtr,
                                                                        jobject incrObj,
                                                                        jboolean shouldFlush) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    Inode* inode = TableOf(filePtr);
    if (inode == nullptr) {
      TRACE(Err, "Invalid operation IncrementRPC on %llu.%llu.%llu", HandleFid(filePtr));
      return -EINVAL;
    }
    Table& table = Table::Of(*inode);
    if (incrObj == nullptr) {
      TRACE(Err, "Empty increment object received for table %s", table.Name());
      return -EINVAL;
    }
    // Asked once the handle and the object are known to be there, but before the object is read: a
    // nonzero answer ends the call with nothing sent.
    if (table.puts().check_and_clear_periodic_flush() != 0) return -EIO;
    TRACE(Debug, "-- Enter JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu", table.Name(),
          table.fid());
    const int err = Increment(env, table, incrObj, shouldFlush);
    TRACE(Debug, "-- Exit JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu", table.Name(),
          table.fid());
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_AppendRPC(JNIEnv* env, jclass, jlong,
                                                                     jlong filePtr, jobject putObj,
                                                                     jboolean needResult,
                                                                     jboolean shouldFlush) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    Inode* inode = TableOf(filePtr);
    if (inode == nullptr) {
      TRACE(Err, "Invalid operation AppendRPC on %llu.%llu.%llu", HandleFid(filePtr));
      return -EINVAL;
    }
    Table& table = Table::Of(*inode);
    if (putObj == nullptr) {
      TRACE(Err, "Invalid Append request for table %s", table.Name());
      return -EINVAL;
    }
    // Stands before Append for the same reason as in IncrementRPC: the call must end before it
    // builds or sends a request.
    if (table.puts().check_and_clear_periodic_flush() != 0) return -EIO;
    TRACE(Debug, "-- Enter JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", table.Name(),
          table.fid());
    const int err = Append(env, table, putObj, needResult, shouldFlush);
    TRACE(Debug, "-- Exit JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", table.Name(),
          table.fid());
    return err;
  });
}
