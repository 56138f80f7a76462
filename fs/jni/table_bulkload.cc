// The natives of ToviTableTools that bulk-load rows into a table: a loader for an open table, rows
// appended to it in ascending key order, and the end of the load. Java holds the loader as its
// address from GetBulkLoader until BulkLoaderClose.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "fs/bulkload/bulkload_row.h"
#include "fs/bulkload/bulkloader.h"
#include "fs/client/cache/inode.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_handle.h"
#include "fs/jni/table_rows.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviTableTools.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVITABLETOOLS_CC);

// The largest row that the system takes.
constexpr int64_t kMaxBulkRowSize = std::numeric_limits<int32_t>::max();
// The row buffer of an append call starts at this size, and is made as large as a larger row's
// estimate up to kMaxReservedBytes. Past that it grows only as the encoding needs, since an
// estimate may be far above what the cells take.
constexpr size_t kRowBufferBytes = 65536;
constexpr size_t kMaxReservedBytes = 64 << 20;

BulkLoader* LoaderOf(jlong handle) { return reinterpret_cast<BulkLoader*>(handle); }

// The families of a bulk-load row, each with the time range of its cells.
class BulkFamilies final : public FamilySink {
 public:
  explicit BulkFamilies(BulkLoadRow* row) : row_(row) { row_->nFam = 0; }

  int Begin(int id, DBTimeRange** timeRange) override {
    if (row_->nFam == BulkLoadRow::kMaxFamilies) {
      TRACE(Err, "A bulk-load row with cells in more than %lld families", row_->nFam);
      return EINVAL;
    }
    BulkLoadRow::FamilyInfo& family = row_->famInfos[row_->nFam++];
    family = BulkLoadRow::FamilyInfo();
    family.id = id;
    *timeRange = &family.timeRange;
    return 0;
  }

  void End(size_t bytes) override { row_->famInfos[row_->nFam - 1].len = static_cast<int>(bytes); }

 private:
  BulkLoadRow* const row_;
};

// Encodes one put into `buffer`, its key first and then its families, and describes it in `row`.
int EncodeBulkRow(JNIEnv* env, Table& table, jobject put, std::string* buffer, BulkLoadRow* row) {
  PutLayout layout;
  if (ReadPutLayout(env, put, &layout) != 0) return EINVAL;
  TRACE(Debug, "BulkLoaderAppend: table %s, numCells = %lld", table.Name(), layout.numCells);
  const int64_t estimate = layout.SizeEstimate();
  if (estimate > kMaxBulkRowSize) {
    TRACE(Err, "BulkLoaderAppend failed for table %s, error: rowSize %d > max supported %d",
          table.Name(), estimate, kMaxBulkRowSize);
    return E2BIG;
  }
  if (ReadPutKey(env, put, buffer) != 0) return EINVAL;
  const size_t keyLength = buffer->size();
  // The encoding may also take more than the estimate: the buffer grows as it must.
  buffer->reserve(std::min(static_cast<size_t>(estimate), kMaxReservedBytes));
  TRACE(Debug, "BulkLoaderAppend: keySize = %d rowTotalBytes %d estEncodedSize %d", keyLength,
        layout.rowTotalBytes, estimate);

  RowColEncoder encoder;
  encoder.Init(&AppendToString, buffer);
  BulkFamilies families(row);
  if (int err = JniParseRow(env, put, layout.type, encoder, families)) return err;
  if (static_cast<int64_t>(buffer->size()) > kMaxBulkRowSize) {
    TRACE(Err, "BulkLoaderAppend failed for table %s, error: rowSize %d > max supported %d",
          table.Name(), buffer->size(), kMaxBulkRowSize);
    return E2BIG;
  }

  // The buffer may have moved as it grew, so the pieces are pointed at once it is whole.
  row->key = StringRef(buffer->data(), keyLength);
  size_t offset = keyLength;
  for (int i = 0; i < row->nFam; ++i) {
    BulkLoadRow::FamilyInfo& family = row->famInfos[i];
    family.data = StringRef(buffer->data() + offset, static_cast<size_t>(family.len));
    offset += static_cast<size_t>(family.len);
  }
  return 0;
}

// Encodes the puts of the array one after another into `buffer` and `row`, and appends each to
// `loader`, if one is given. Stops at the first error.
int AppendRows(JNIEnv* env, Table& table, jobjectArray putArray, jsize numRows, std::string* buffer,
               BulkLoadRow* row, BulkLoader* loader) {
  for (jsize i = 0; i < numRows; ++i) {
    const LocalRef put(env, env->GetObjectArrayElement(putArray, i));
    if (!put) {
      TRACE(Err,
            "BulkLoaderAppend failed for table %s, error: Mismatch in number of rows in a put "
            "request received fid %llu.%llu.%llu",
            table.Name(), table.fid());
      return EINVAL;
    }
    if (int err = EncodeBulkRow(env, table, put.get(), buffer, row)) return err;
    if (loader != nullptr) {
      if (int err = loader->AppendRow(*row)) return err;
    }
  }
  return 0;
}

jlong GetBulkLoader(jlong filePtr) {
  Inode* inode = TableOf(filePtr);
  if (inode == nullptr) {
    TRACE(Err, "Invalid operation GetBulkLoader on %llu.%llu.%llu", HandleFid(filePtr));
    return 0;
  }
  Table& table = Table::Of(*inode);
  TRACE(Debug, "-- Enter JNI GetBulkLoader -- table %s fid = %llu.%llu.%llu", table.Name(),
        table.fid());
  std::unique_ptr<BulkLoader> loader;
  try {
    loader = std::make_unique<BulkLoader>();
  } catch (const std::bad_alloc&) {
    TRACE(Err, "Failed to allocate a bulkLoader for table %s", table.Name());
    return 0;
  }
  if (int err = loader->Init(inode->client(), *inode)) {
    TRACE(Err, "Failed to init bulkloader for table %s, error = %s(%lld) fid %llu.%llu.%llu",
          table.Name(), STRERROR(err), err, table.fid());
    loader->ReleaseMem();
    return 0;
  }
  TRACE(Debug, "-- Exit JNI GetBulkLoader -- table %s, bulkLoader=%p", table.Name(), loader.get());
  return reinterpret_cast<jlong>(loader.release());
}

int BulkLoaderAppend(JNIEnv* env, jlong filePtr, jlong bulkLoaderPtr, jobjectArray putArray) {
  Inode* inode = TableOf(filePtr);
  if (inode == nullptr) {
    TRACE(Debug, "JNI BulkLoaderAppend, Invalid inode%llu.%llu.%llu", HandleFid(filePtr));
    return EINVAL;
  }
  Table& table = Table::Of(*inode);
  BulkLoader* loader = LoaderOf(bulkLoaderPtr);
  if (loader == nullptr) {
    TRACE(Debug, "JNI BulkLoaderAppend, Invalid bulkLoaderId for table %s", table.Name());
    return EINVAL;
  }
  const jsize numRows = putArray != nullptr ? env->GetArrayLength(putArray) : 0;
  TRACE(Debug, " -- Enter BulkLoaderAppend -- table %s bulkLoader=%p", table.Name(), loader);
  if (numRows == 0) {
    TRACE(Debug, " -- Exit JNI BulkLoaderAppend -- table %s, error = %lld", table.Name(), EINVAL);
    return EINVAL;
  }

  // Every row is encoded once to check it, before any reaches the loader, which cannot give rows
  // back: a call that is refused has appended nothing, and the caller may make it again. The rows
  // are then encoded anew, one at a time, since the loader copies what it keeps.
  std::string buffer;
  buffer.reserve(kRowBufferBytes);
  BulkLoadRow row;
  int err = AppendRows(env, table, putArray, numRows, &buffer, &row, nullptr);
  if (err == 0) err = AppendRows(env, table, putArray, numRows, &buffer, &row, loader);
  TRACE(Debug, " -- Exit BulkLoaderAppend -- table %s bulkLoader %p", table.Name(), loader);
  return err;
}

int BulkLoaderClose(jlong filePtr, jlong bulkLoaderPtr) {
  Inode* inode = TableOf(filePtr);
  if (inode == nullptr || bulkLoaderPtr == 0) return -EINVAL;
  Table& table = Table::Of(*inode);
  const std::unique_ptr<BulkLoader> loader(LoaderOf(bulkLoaderPtr));
  TRACE(Debug, "-- Enter JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
        table.Name(), table.fid(), loader.get());
  const int err = loader->FinishBulkLoad();
  loader->ReleaseMem();
  TRACE(Debug, "-- Exit JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
        table.Name(), table.fid(), loader.get());
  return err;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_ToviTableTools_GetBulkLoader(JNIEnv*, jclass, jlong,
                                                                          jlong filePtr) {
  return Barrier<jlong>(0, [&] { return GetBulkLoader(filePtr); });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_BulkLoaderAppend(JNIEnv* env, jclass,
                                                                            jlong, jlong filePtr,
                                                                            jlong bulkLoaderPtr,
                                                                            jobjectArray putArray) {
  return Barrier<jint>(ENOMEM,
                       [&] { return BulkLoaderAppend(env, filePtr, bulkLoaderPtr, putArray); });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_BulkLoaderClose(JNIEnv*, jclass, jlong,
                                                                           jlong filePtr,
                                                                           jlong bulkLoaderPtr) {
  return Barrier<jint>(-ENOMEM, [&] { return BulkLoaderClose(filePtr, bulkLoaderPtr); });
}
