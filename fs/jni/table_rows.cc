#include "fs/jni/table_rows.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "fs/bulkload/spill/time_range.h"
#include "fs/client/cache/inode.h"
#include "fs/client/process/settings.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_objects.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/rowfmt/rowcolencoder.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVITABLETOOLS_CC);

// Enough for the arrays of a put and of one of its cells at a time.
constexpr jint kLocalsPerRow = 16;

// The virtual machine of the first Java thread that put a row, for the writer threads.
std::atomic<JavaVM*> javaVm{nullptr};

void RememberVm(JNIEnv* env) {
  if (javaVm.load(std::memory_order_acquire) != nullptr) return;
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) == JNI_OK) javaVm.store(vm, std::memory_order_release);
}

// The calling thread's environment. A library thread is attached as a daemon the first time: it
// never returns to Java, and must not keep the virtual machine from ending.
JNIEnv* AttachedEnv() {
  JavaVM* vm = javaVm.load(std::memory_order_acquire);
  if (vm == nullptr) return nullptr;
  void* env = nullptr;
  if (vm->GetEnv(&env, JNI_VERSION_1_8) == JNI_OK) return static_cast<JNIEnv*>(env);
  JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>("tovi-writer"), nullptr};
  if (vm->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK) {
    TRACE(Err, "Could not attach a writer thread to the Java virtual machine");
    return nullptr;
  }
  return static_cast<JNIEnv*>(env);
}

// A member that Java did not give, or an object of the wrong class: nothing may stay pending.
int Refused(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
  return EINVAL;
}

// The ids of PutFields and of KeyValueFields, copied out once all are known, so that a row takes no
// call to look one up.
struct PutIds {
  jfieldID key, families, cellsPerFamily, rowTotalBytes, numFamilies, numCells, status, type,
      rowTimeStamp, next, tableUuid, keyvals;
};
struct CellIds {
  jfieldID serializedKeyValue, columnOff, valueOff, columnLen, valueLen, value, qualifier,
      firstCell, lastCell, deleteColumn, timestamp;
};

template <typename Ids>
class ResolvedIds {
 public:
  // Null, with nothing pending, when the object is null or not of the role's class.
  template <typename Fields, typename Copy>
  const Ids* Of(JNIEnv* env, jobject object, Fields& fields, Copy copy) {
    if (!fields.Found(env, object)) {
      (void)Refused(env);
      return nullptr;
    }
    if (ready_.load(std::memory_order_acquire)) return &ids_;
    std::call_once(once_, [&] { ids_ = copy(fields); });
    ready_.store(true, std::memory_order_release);
    return &ids_;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  Ids ids_{};
};

ResolvedIds<PutIds> putIds;
ResolvedIds<CellIds> cellIds;

const PutIds* PutIdsOf(JNIEnv* env, jobject put) {
  return putIds.Of(env, put, putFields, [&](PutFields& f) {
    const auto id = [](const CachedField& field) { return field.id(); };
    return PutIds{id(f.key),          id(f.families), id(f.cellsPerFamily), id(f.rowTotalBytes),
                  id(f.numFamilies),  id(f.numCells), id(f.status),         id(f.type),
                  id(f.rowTimeStamp), id(f.next),     id(f.tableUuid),      id(f.keyvals)};
  });
}

const CellIds* CellIdsOf(JNIEnv* env, jobject cell) {
  return cellIds.Of(env, cell, keyValueFields, [&](KeyValueFields& f) {
    const auto id = [](const CachedField& field) { return field.id(); };
    return CellIds{id(f.serializedKeyValue), id(f.columnOff),    id(f.valueOff),  id(f.columnLen),
                   id(f.valueLen),           id(f.value),        id(f.qualifier), id(f.firstCell),
                   id(f.lastCell),           id(f.deleteColumn), id(f.timestamp)};
  });
}

jbyteArray ByteArrayField(JNIEnv* env, jobject object, jfieldID field) {
  return static_cast<jbyteArray>(env->GetObjectField(object, field));
}

jintArray IntArrayField(JNIEnv* env, jobject object, jfieldID field) {
  return static_cast<jintArray>(env->GetObjectField(object, field));
}

// `length` bytes of `array` from `offset`, when they are all there. Read by region, so that
// nothing is pinned or copied back.
bool ReadRegion(JNIEnv* env, jbyteArray array, jint offset, jint length, std::string* out,
                jsize arrayLength) {
  if (offset < 0 || length < 0 || int64_t{offset} + length > arrayLength) return false;
  out->resize(static_cast<size_t>(length));
  env->GetByteArrayRegion(array, offset, length, reinterpret_cast<jbyte*>(out->data()));
  return !env->ExceptionCheck();
}

bool ReadRegion(JNIEnv* env, jbyteArray array, jint offset, jint length, std::string* out) {
  return array != nullptr &&
         ReadRegion(env, array, offset, length, out, env->GetArrayLength(array));
}

bool ReadWhole(JNIEnv* env, jbyteArray array, std::string* out) {
  if (array == nullptr) return false;
  const jsize length = env->GetArrayLength(array);
  return ReadRegion(env, array, 0, length, out, length);
}

// The first `count` elements of an int array that must have them.
bool ReadInts(JNIEnv* env, jintArray array, jint count, std::vector<jint>* out) {
  out->clear();
  if (count == 0) return true;
  if (array == nullptr || env->GetArrayLength(array) < count) return false;
  out->resize(static_cast<size_t>(count));
  env->GetIntArrayRegion(array, 0, count, out->data());
  return !env->ExceptionCheck();
}

int MissingCell(jsize index) {
  TRACE(Err, "Mismatch in number of key values received index = %lld", index);
  return EINVAL;
}

// Cell `index` of `keyvals`, or null when there is none or it is not a cell.
jobject CellAt(JNIEnv* env, jobjectArray keyvals, jsize index) {
  if (keyvals == nullptr || index < 0 || index >= env->GetArrayLength(keyvals)) {
    (void)MissingCell(index);
    return nullptr;
  }
  jobject cell = env->GetObjectArrayElement(keyvals, index);
  if (cell == nullptr) {
    (void)Refused(env);
    (void)MissingCell(index);
    return nullptr;
  }
  if (CellIdsOf(env, cell) == nullptr) {
    env->DeleteLocalRef(cell);
    return nullptr;
  }
  return cell;
}

// The bytes of `serialized`, the cell's serializedKeyValue, that its fields `offset` and `length`
// give.
bool ReadSerialized(JNIEnv* env, jobject cell, jbyteArray serialized, jfieldID offset,
                    jfieldID length, std::string* out) {
  return ReadRegion(env, serialized, env->GetIntField(cell, offset), env->GetIntField(cell, length),
                    out);
}

// The cell's bytes between the Java arrays and the encoder. The encoder keeps nothing, so one
// pair for each thread does.
struct CellBytes {
  std::string column;
  std::string value;
};
thread_local CellBytes cellBytes;

// What a cell's encoding comes to when the encoder refused a step.
constexpr int kEncoderRefused = -1;

int Encoded(bool refused) { return refused ? kEncoderRefused : 0; }

// Which arrays a cell of each kind takes its name and value from.
int EncodeCell(JNIEnv* env, jobject cell, RowColEncoder& encoder, int type, int64_t timestamp,
               bool firstCell, bool lastCell) {
  const CellIds& f = *CellIdsOf(env, cell);
  CellBytes& bytes = cellBytes;
  switch (type) {
    case kDeleteQualifiers: {
      const LocalRef qualifier(env, ByteArrayField(env, cell, f.qualifier));
      if (!ReadWhole(env, qualifier.get(), &bytes.column)) return EINVAL;
      if (bytes.column.empty()) return Encoded(encoder.BuildRowDelete(timestamp) != 0);
      return Encoded(encoder.PutColumn(bytes.column) != 0 ||
                     encoder.PutValue(timestamp, true) != 0 || encoder.PutDelete() != 0);
    }
    case kPutWithCallback: {
      if (firstCell) {
        const LocalRef qualifier(env, ByteArrayField(env, cell, f.qualifier));
        if (!ReadWhole(env, qualifier.get(), &bytes.column)) return EINVAL;
        if (encoder.PutColumn(bytes.column) != 0) return kEncoderRefused;
      }
      const LocalRef value(env, ByteArrayField(env, cell, f.value));
      if (!ReadWhole(env, value.get(), &bytes.value)) return EINVAL;
      return Encoded(encoder.PutValue(timestamp, lastCell) != 0 ||
                     encoder.PutBinary(bytes.value) != 0);
    }
    default:
      break;
  }

  // Any other kind names its column in serializedKeyValue, which must be there even for the kinds
  // that write no cells.
  const LocalRef serialized(env, ByteArrayField(env, cell, f.serializedKeyValue));
  if (!ReadSerialized(env, cell, serialized.get(), f.columnOff, f.columnLen, &bytes.column)) {
    return EINVAL;
  }
  if (type != kPutCells && type != kDeleteColumns) return 0;
  if (type == kDeleteColumns) {
    if (env->GetBooleanField(cell, f.deleteColumn)) {
      return Encoded(encoder.PutColumn(bytes.column) != 0 ||
                     encoder.PutValue(timestamp, true) != 0 || encoder.PutDeleteExact() != 0);
    }
    if (bytes.column.empty()) return Encoded(encoder.BuildRowDelete(timestamp) != 0);
    return Encoded(encoder.PutColumn(bytes.column) != 0 || encoder.PutValue(timestamp, true) != 0 ||
                   encoder.PutDelete() != 0);
  }
  if (!ReadSerialized(env, cell, serialized.get(), f.valueOff, f.valueLen, &bytes.value)) {
    return EINVAL;
  }
  if (firstCell && encoder.PutColumn(bytes.column) != 0) return kEncoderRefused;
  return Encoded(encoder.PutValue(timestamp, lastCell) != 0 || encoder.PutBinary(bytes.value) != 0);
}

int64_t Saturated(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

}  // namespace

int64_t PutLayout::SizeEstimate() const {
  return Saturated(rowTotalBytes, 7 * int64_t{numCells} + numFamilies);
}

int ReadPutLayout(JNIEnv* env, jobject put, PutLayout* layout) {
  const PutIds* f = PutIdsOf(env, put);
  if (f == nullptr) return EINVAL;
  layout->type = static_cast<uint8_t>(env->GetByteField(put, f->type));
  layout->numFamilies = env->GetIntField(put, f->numFamilies);
  layout->numCells = env->GetIntField(put, f->numCells);
  layout->rowTotalBytes = env->GetLongField(put, f->rowTotalBytes);
  if (layout->numFamilies < 0 || layout->numCells < 0 || layout->rowTotalBytes < 0) {
    TRACE(Err, "A put with negative counts: families %lld, cells %lld, bytes %lld",
          layout->numFamilies, layout->numCells, layout->rowTotalBytes);
    return EINVAL;
  }
  return 0;
}

int ReadPutFamilies(JNIEnv* env, jobject put, PutLayout* layout) {
  if (int err = ReadPutLayout(env, put, layout)) return err;
  const PutIds& f = *PutIdsOf(env, put);
  const LocalRef families(env, IntArrayField(env, put, f.families));
  const LocalRef counts(env, IntArrayField(env, put, f.cellsPerFamily));
  if (!ReadInts(env, families.get(), layout->numFamilies, &layout->families) ||
      !ReadInts(env, counts.get(), layout->numFamilies, &layout->cellsPerFamily)) {
    TRACE(Err, "A put whose arrays hold fewer than its %lld families", layout->numFamilies);
    return Refused(env);
  }
  if (std::ranges::any_of(layout->cellsPerFamily, [](jint count) { return count < 0; })) {
    TRACE(Err, "A put with a negative number of cells in a family");
    return EINVAL;
  }
  return 0;
}

int ReadPutKey(JNIEnv* env, jobject put, std::string* key, std::string* tableUuid) {
  const PutIds* f = PutIdsOf(env, put);
  if (f == nullptr) return EINVAL;
  const LocalRef keyArray(env, ByteArrayField(env, put, f->key));
  if (!ReadWhole(env, keyArray.get(), key)) {
    TRACE(Err, "A put without a key");
    return Refused(env);
  }
  if (tableUuid == nullptr) return 0;
  const LocalRef uuid(env, ByteArrayField(env, put, f->tableUuid));
  tableUuid->clear();
  if (uuid && !ReadWhole(env, uuid.get(), tableUuid)) return Refused(env);
  return 0;
}

int JniParseRow(JNIEnv* env, jobject put, int type, RowColEncoder& encoder, FamilySink& families) {
  // A writer thread parses row after row: its arrays keep their room.
  thread_local PutLayout layout;
  if (IsRowDelete(type)) return ReadPutLayout(env, put, &layout);
  if (int err = ReadPutFamilies(env, put, &layout)) return err;
  const LocalRef keyvals(
      env, static_cast<jobjectArray>(env->GetObjectField(put, PutIdsOf(env, put)->keyvals)));
  int64_t position = 0;
  for (int i = 0; i < layout.numFamilies; ++i) {
    const jint count = layout.cellsPerFamily[i];
    if (count == 0) continue;
    DBTimeRange* timeRange = nullptr;
    if (int err = families.Begin(layout.families[i], &timeRange)) return err;
    encoder.Reset();
    for (int64_t end = position + count; position < end; ++position) {
      if (position > std::numeric_limits<jsize>::max()) return MissingCell(-1);
      const auto index = static_cast<jsize>(position);
      if (int err = JniReadKeyValueAt(env, keyvals.get(), index, encoder, type, timeRange)) {
        return err;
      }
    }
    families.End(encoder.BlockBytes());
  }
  if (!encoder.WellFormed()) {
    TRACE(Err, "A put of kind %lld leaves a column without its last value", type);
    return EINVAL;
  }
  return 0;
}

int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvals, jsize index, RowColEncoder& encoder,
                      int type, DBTimeRange* timeRange) {
  const LocalRef cell(env, CellAt(env, keyvals, index));
  if (!cell) return EINVAL;
  const CellIds& f = *CellIdsOf(env, cell.get());
  const SteadyTime start = slowOpsTraceThreshold > 0 ? SteadyNow() : SteadyTime{};

  const int64_t timestamp = env->GetLongField(cell.get(), f.timestamp);
  const bool firstCell = env->GetBooleanField(cell.get(), f.firstCell);
  const bool lastCell = env->GetBooleanField(cell.get(), f.lastCell);
  TRACE(Debug, "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lldtype=%lld", index,
        firstCell, lastCell, timestamp, type);
  if (timeRange != nullptr && timestamp != kRowColDefaultVersion) {
    timeRange->mints_ = std::min(timeRange->mints_, timestamp);
    timeRange->maxts_ = std::max(timeRange->maxts_, timestamp);
  }

  const int err = EncodeCell(env, cell.get(), encoder, type, timestamp, firstCell, lastCell);
  if (err == EINVAL) {
    TRACE(Err, "A cell of kind %lld at index %lld whose bytes are missing or out of range", type,
          index);
  } else if (err != 0) {
    TRACE(Err, "The encoder refused a cell of kind %lld at index %lld", type, index);
  }
  if (slowOpsTraceThreshold > 0) {
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "Encoding took %lld ms", *millis);
    }
  }
  return err == 0 ? 0 : EINVAL;
}

int ReadSerializedCell(JNIEnv* env, jobjectArray keyvals, jsize index, std::string* column,
                       std::string* value) {
  const LocalRef cell(env, CellAt(env, keyvals, index));
  if (!cell) return EINVAL;
  const CellIds& f = *CellIdsOf(env, cell.get());
  const LocalRef serialized(env, ByteArrayField(env, cell.get(), f.serializedKeyValue));
  if (!ReadSerialized(env, cell.get(), serialized.get(), f.columnOff, f.columnLen, column) ||
      !ReadSerialized(env, cell.get(), serialized.get(), f.valueOff, f.valueLen, value)) {
    TRACE(Err, "A cell at index %lld whose bytes are missing or out of range", index);
    return Refused(env);
  }
  return 0;
}

void AppendToString(void* out, const char* bytes, size_t len) {
  static_cast<std::string*>(out)->append(bytes, len);
}

void JniSetNext(JNIEnv* env, jobject put, jobject next) {
  if (const PutIds* f = PutIdsOf(env, put)) env->SetObjectField(put, f->next, next);
}

bool ResolvePutDone(JNIEnv* env) {
  if (putDone.id() != nullptr) return true;
  const LocalRef clazz(env, env->FindClass("com/tovi/fs/jni/ToviPut"));
  if (clazz && putDone.Get(env, clazz.get()) != nullptr) return true;
  (void)Refused(env);
  TRACE(Err, "ToviPut has no method done()");
  return false;
}

void JniCallBack(JNIEnv* env, jobject put, int status) {
  if (put == nullptr) return;
  const PutIds* f = PutIdsOf(env, put);
  if (f == nullptr) return;
  env->SetIntField(put, f->status, status);
  jmethodID done = putDone.id();
  if (done == nullptr) return;
  TRACE(Debug, "JniCallBack start %lld", status);
  env->CallVoidMethod(put, done);
  if (env->ExceptionCheck()) {
    // The writer thread goes on with other tables' rows, and never returns to Java.
    env->ExceptionClear();
    TRACE(Err, "The done() of a put threw, status %lld", status);
  }
  TRACE(Debug, "JniCallBack end %lld done", status);
}

namespace {

// Tells the puts that asked for it what became of their buffer: the first in key order gets the
// status and its done(), and the others hang from it by `next`.
class JavaRowOwner final : public RowOwner {
 public:
  int PrepareThread() override { return AttachedEnv() != nullptr ? 0 : EIO; }

  void Report(Table& table, std::span<const std::unique_ptr<RowInfo>> rows, int result) override {
    JNIEnv* env = AttachedEnv();
    if (env == nullptr) return;
    jobject first = nullptr;
    jobject previous = nullptr;
    int64_t waiting = 0;
    for (const std::unique_ptr<RowInfo>& row : rows) {
      const auto& javaRow = static_cast<const JavaRow&>(*row);
      if (javaRow.type() != kPutWithCallback || javaRow.put() == nullptr) continue;
      if (previous != nullptr) JniSetNext(env, previous, javaRow.put());
      if (first == nullptr) first = javaRow.put();
      previous = javaRow.put();
      ++waiting;
    }
    if (previous == nullptr) return;
    TRACE(Debug, "FlushPut: Table %s, Found %lld async rows issuing callbacks", table.Name(),
          waiting);
    // A put that Java uses again must not lead to the puts of an earlier flush.
    JniSetNext(env, previous, nullptr);
    JniCallBack(env, first, result);
  }
};

// Never destroyed: writer threads may report to it until the process ends.
JavaRowOwner& TheJavaRowOwner() {
  static auto* owner = new JavaRowOwner;
  return *owner;
}

// The families of a put buffer's row, in its header.
using HeaderFamilies = FamilyIndexSink<google::protobuf::RepeatedPtrField<FamilyValueIndex>>;

}  // namespace

std::unique_ptr<JavaRow> JavaRow::Make(JNIEnv* env, jobject put, int type, size_t rowSize,
                                       std::string key, std::string tableUuid) {
  RememberVm(env);
  jobject global = env->NewGlobalRef(put);
  if (global == nullptr) {
    (void)Refused(env);
    return nullptr;
  }
  return std::make_unique<JavaRow>(std::max<size_t>(rowSize, 1), std::move(key),
                                   std::move(tableUuid), type, global);
}

JavaRow::JavaRow(size_t rowSize, std::string key, std::string tableUuid, int type, jobject put)
    : CellRow(TheJavaRowOwner(), rowSize, std::move(key), std::move(tableUuid)),
      type_(type),
      put_(put) {}

JavaRow::~JavaRow() {
  if (put_ == nullptr) return;
  if (JNIEnv* env = AttachedEnv()) Release(env);
}

void JavaRow::Release(JNIEnv* env) {
  if (put_ != nullptr) env->DeleteGlobalRef(std::exchange(put_, nullptr));
}

int JavaRow::EncodeCells(CompressedRow* header, RowColEncoder& encoder) {
  JNIEnv* env = AttachedEnv();
  if (env == nullptr || put_ == nullptr) return EIO;
  // A writer thread never returns to Java, so each row's local references go with a frame.
  if (env->PushLocalFrame(kLocalsPerRow) != 0) {
    (void)Refused(env);
    return ENOMEM;
  }
  header->set_isdelete(IsRowDelete(type_));
  HeaderFamilies families(header->mutable_families());
  const int err = JniParseRow(env, put_, type_, encoder, families);
  if (err == 0 && IsRowDelete(type_)) {
    header->set_timestamp(env->GetLongField(put_, PutIdsOf(env, put_)->rowTimeStamp));
  }
  env->PopLocalFrame(nullptr);
  if (type_ != kPutWithCallback) Release(env);
  return err;
}

}  // namespace tovi::fs
