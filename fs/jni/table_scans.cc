// The natives of a range scan. Java holds the scanner as a handle, from GetScanner to ScannerClose,
// and reads each row in place in the scanner's reply buffers.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_handle.h"
#include "fs/jni/table_objects.h"
#include "fs/jni/table_results.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/scanner.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviTableTools.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

// Row slots that each thread keeps, and the most that one call takes.
constexpr size_t kKeptSlots = 4096;
constexpr size_t kMaxSlots = 32768;

Scanner* ScannerOf(jlong handle) { return reinterpret_cast<Scanner*>(handle); }

// A scanner for the scan object, with its first batch fetched, or null.
std::unique_ptr<Scanner> NewScanner(JNIEnv* env, Table& table, jobject scan) {
  ScanFields& fields = scanFields;
  if (!fields.Found(env, scan)) {
    env->ExceptionClear();
    TRACE(Err, "Invalid scan request for table %s. Malformed scan object received.", table.Name());
    return nullptr;
  }
  auto scanner = std::make_unique<Scanner>();
  RowConstraint constraint;
  const LocalRef constraintObject(env, env->GetObjectField(scan, fields.rowConstraint.id()));
  const LocalRef startArray(
      env, static_cast<jbyteArray>(env->GetObjectField(scan, fields.startRow.id())));
  const LocalRef stopArray(env,
                           static_cast<jbyteArray>(env->GetObjectField(scan, fields.stopRow.id())));
  const auto startRow = ReadByteArray(env, startArray.get());
  const auto stopRow = ReadByteArray(env, stopArray.get());
  if (!startRow || !stopRow || !SetRowConstraint(env, constraintObject.get(), &constraint, true)) {
    TRACE(Err, "Invalid scan request for table %s. Malformed scan object received.", table.Name());
    return nullptr;
  }

  const LocalRef filterArray(
      env, static_cast<jbyteArray>(env->GetObjectField(scan, fields.filter.id())));
  if (filterArray) {
    const auto bytes = ReadByteArray(env, filterArray.get());
    FilterMsg filter;
    if (!bytes || (!bytes->empty() &&
                   !filter.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())))) {
      TRACE(Err, "Failed to parse filter object for table %s", table.Name());
      return nullptr;
    }
    if (!bytes->empty()) scanner->SetFilter(filter);
  }

  TRACE(Debug, "GetScanner: table %s, startkeyLen = %lld, stopkeyLen = %lld", table.Name(),
        startRow->size(), stopRow->size());
  if (constraint.has_mintimestamp()) {
    TRACE(Debug, "GetScanner: minTimestamp = %lld", constraint.mintimestamp());
  }
  if (constraint.has_maxtimestamp()) {
    TRACE(Debug, "GetScanner: maxTimestamp = %lld", constraint.maxtimestamp());
  }
  const bool shouldFlush = env->GetBooleanField(scan, fields.shouldFlush.id());
  const int err =
      scanner->Init(table, StringRef(startRow->data(), startRow->size()),
                    StringRef(stopRow->data(), stopRow->size()), constraint, shouldFlush);
  if (err != 0) {
    if (err == -EOPNOTSUPP) {
      TRACE(Err, "Cannot create scanner since the bulkload attribute is set on the table");
    }
    TRACE(Err, "Failed to init scanner for table %s, error = %s(%lld)", table.Name(), STRERROR(err),
          err);
    scanner->Close();
    return nullptr;
  }
  return scanner;
}

// Fills `result` with the row of `slot`: its buffer holds the key, then the families, and every
// offset counts from the key's start.
int FillScanned(JNIEnv* env, const Table& table, jobject result, const ScannedRow& slot,
                ParsedRow& row, size_t position) {
  const uint64_t bytes = uint64_t{slot.keyLength} + slot.rowLength;
  uint64_t familyBytes = 0;
  for (const int length : slot.fLengths) familyBytes += static_cast<uint64_t>(length);
  if (slot.fIds.size() != slot.fLengths.size() || familyBytes != slot.rowLength ||
      bytes > static_cast<uint64_t>(std::numeric_limits<jint>::max())) {
    TRACE(Err, "Decoder failed for table %s, row # %lld", table.Name(), position);
    return -EINVAL;
  }
  row.Clear(slot.data);
  size_t at = slot.keyLength;
  for (size_t f = 0; f < slot.fLengths.size(); ++f) {
    const auto length = static_cast<size_t>(slot.fLengths[f]);
    if (!row.AddFamily(slot.fIds[f], {slot.data + at, length})) {
      TRACE(Err, "Decoder failed for table %s, row # %lld", table.Name(), position);
      return -EINVAL;
    }
    at += length;
  }
  if (!SetResult(env, result, row, {slot.data, static_cast<size_t>(bytes)})) return ENOMEM;
  env->SetIntField(result, resultFields.keyLength.id(), static_cast<jint>(slot.keyLength));
  return 0;
}

// Whether each of the first `count` elements is a result object. A row taken from the scanner
// cannot be given back, so the results are checked before any is.
bool AreResults(JNIEnv* env, const Table& table, jobjectArray results, size_t count) {
  for (size_t p = 0; p < count; ++p) {
    const LocalRef result(env, env->GetObjectArrayElement(results, static_cast<jsize>(p)));
    if (!result) {
      TRACE(Err, "Mismatch in number of rows in a scan request for table %s", table.Name());
      return false;
    }
    if (!resultFields.Found(env, result.get())) {
      env->ExceptionClear();
      return false;
    }
  }
  return true;
}

// Fetches up to `numRows` rows into the first result objects; those after the rows are left as
// they were.
int ScanInto(JNIEnv* env, Table& table, Scanner& scanner, jint numRows, jobjectArray results) {
  const SteadyTime start = SteadyNow();
  // Rows beyond the array would be taken from the scanner and lost.
  const size_t wanted = std::min<size_t>(
      {static_cast<size_t>(numRows), static_cast<size_t>(env->GetArrayLength(results)), kMaxSlots});
  if (wanted == 0) return 0;
  if (!AreResults(env, table, results, wanted)) return -EINVAL;

  thread_local std::vector<ScannedRow> keptSlots(kKeptSlots);
  std::vector<ScannedRow> allocatedSlots;
  if (wanted > kKeptSlots) allocatedSlots.resize(wanted);
  const std::span<ScannedRow> slots(wanted > kKeptSlots ? allocatedSlots.data() : keptSlots.data(),
                                    wanted);
  size_t retRows = 0;
  if (int err = scanner.Next(slots, &retRows)) {
    TRACE(Err, "Scanner failed to get %lld rows error = %lld fid %llu.%llu.%llu", wanted, err,
          table.fid());
    return err;
  }

  ParsedRow row;
  for (size_t p = 0; p < retRows; ++p) {
    // Each row's references go at once, with the result's.
    const LocalFrame frame(env, kSetResultLocals + 1);
    if (!frame) {
      env->ExceptionClear();
      return ENOMEM;
    }
    const jobject result = env->GetObjectArrayElement(results, static_cast<jsize>(p));
    // Only a thread that changes the array meanwhile makes this fail.
    if (!resultFields.Found(env, result)) {
      env->ExceptionClear();
      return -EINVAL;
    }
    if (int err = FillScanned(env, table, result, slots[p], row, p)) return err;
  }
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "Scan() decoding for table %s, numRows %lld, took %lld ms", table.Name(), retRows,
          *millis);
  }
  return 0;
}

// The checks that every native of an open scanner makes first. Returns 0, or the code of the first
// that fails.
int CheckScanner(jlong filePtr, jlong scannerPtr, Table** table) {
  Inode* inode = TableOf(filePtr);
  if (inode == nullptr) return -EINVAL;
  *table = &Table::Of(*inode);
  if ((*table)->puts().check_and_clear_periodic_flush() != 0) return -EIO;
  if (scannerPtr == 0) {
    TRACE(Err, "Invalid Scanner for table %s", (*table)->Name());
    return -EINVAL;
  }
  return 0;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_ToviTableTools_GetScanner(JNIEnv* env, jclass, jlong,
                                                                       jlong filePtr,
                                                                       jobject scanObj) {
  return Barrier<jlong>(0, [&]() -> jlong {
    Inode* inode = TableOf(filePtr);
    if (inode == nullptr) {
      TRACE(Err, "Invalid operation GetScanner on %llu.%llu.%llu", HandleFid(filePtr));
      return 0;
    }
    Table& table = Table::Of(*inode);
    if (table.puts().check_and_clear_periodic_flush() != 0) {
      TRACE(Err,
            "Failing the scanner create operation for table %s because periodic flusher had errors "
            "on %llu.%llu.%llu",
            table.Name(), table.fid());
      return 0;
    }
    if (scanObj == nullptr) {
      TRACE(Err, "Invalid scan request for table %s. Empty scan object received.", table.Name());
      return 0;
    }
    TRACE(Debug, "-- Enter JNI GetScanner -- table %s fid = %llu.%llu.%llu", table.Name(),
          table.fid());
    std::unique_ptr<Scanner> scanner = NewScanner(env, table, scanObj);
    if (scanner == nullptr) return 0;
    TRACE(Debug, "-- Exit JNI GetScanner -- table %s, scanner=%p", table.Name(), scanner.get());
    return reinterpret_cast<jlong>(scanner.release());
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_ScanNext(JNIEnv* env, jclass, jlong,
                                                                    jlong filePtr, jlong scannerPtr,
                                                                    jint numRows,
                                                                    jobjectArray resultsArray) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    Table* table = nullptr;
    if (int err = CheckScanner(filePtr, scannerPtr, &table)) return err;
    if (resultsArray == nullptr || numRows < 0) return -EINVAL;
    TRACE(Debug, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld", table->Name(),
          numRows, scannerPtr);
    const SteadyTime start = SteadyNow();
    const int err = ScanInto(env, *table, *ScannerOf(scannerPtr), numRows, resultsArray);
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "Scan() operation for table %s took %lld ms", table->Name(), *millis);
    }
    TRACE(Debug, "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
          table->Name(), numRows, scannerPtr, err);
    return err;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_ScannerClearOldBuffer(JNIEnv*, jclass,
                                                                                 jlong,
                                                                                 jlong filePtr,
                                                                                 jlong scannerPtr) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    Table* table = nullptr;
    if (int err = CheckScanner(filePtr, scannerPtr, &table)) return err;
    ScannerOf(scannerPtr)->ClearOldBuffer();
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_ScannerClose(JNIEnv*, jclass, jlong,
                                                                        jlong filePtr,
                                                                        jlong scannerPtr) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    Table* table = nullptr;
    if (int err = CheckScanner(filePtr, scannerPtr, &table)) return err;
    const std::unique_ptr<Scanner> scanner(ScannerOf(scannerPtr));
    scanner->Close();
    return 0;
  });
}
