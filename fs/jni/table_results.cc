/*
 * Decodes a row's family blocks into parallel arrays of offsets and copies those into a Java
 * result, and in the other direction reads a Java row constraint into its protobuf message. The
 * decoder drives three callbacks that append to one ParsedRow, which AddFamily checks once the
 * block is done. A row goes through Clear, then AddFamily for each family, then SetResult; Clear
 * must come first, since the offsets count from the base it sets.
 */
#include "fs/jni/table_results.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "fs/client/cache/inode.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_objects.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/rowfmt/rowcoldecoder.h"
#include "fs/table/slow_ops.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

uint32_t OffsetIn(const ParsedRow& row, const char* at) {
  return static_cast<uint32_t>(at - row.baseAddr);
}

// A column starts only once the one before it has had its last value.
void ParseColumn(void* arg, StringRef name) {
  auto& row = *static_cast<ParsedRow*>(arg);
  // `versions` gains its entry only with a column's last value, so a shorter `versions` means the
  // earlier column is still open. A callback returns nothing, so the flag holds the fault until
  // AddFamily looks at it.
  if (row.versions.size() != row.coff.size()) row.malformed = true;
  row.coff.push_back(OffsetIn(row, name.data()));
  row.clen.push_back(static_cast<uint32_t>(name.size()));
  row.currentVersions = 0;
}

// Each value belongs to an open column and brings its bytes before the next one starts.
void ParseVal(void* arg, int64_t version, bool isLast) {
  auto& row = *static_cast<ParsedRow*>(arg);
  // Equal sizes mean that no column is open; fewer `valoff` than `ts` means the previous value
  // never got its bytes.
  if (row.versions.size() == row.coff.size() || row.valoff.size() != row.ts.size()) {
    row.malformed = true;
  }
  row.ts.push_back(version);
  ++row.currentVersions;
  // A column of three values counts 1, 2, 3, and the third, marked last, pushes 3 and so closes
  // the column.
  if (isLast) row.versions.push_back(row.currentVersions);
}

void ParseBin(void* arg, StringRef bytes) {
  auto& row = *static_cast<ParsedRow*>(arg);
  // ParseVal has just pushed the timestamp, so `valoff` must be exactly one behind: 2 against 3 is
  // right, while a second binary for the same value finds 3 against 3.
  if (row.valoff.size() + 1 != row.ts.size()) row.malformed = true;
  row.valoff.push_back(OffsetIn(row, bytes.data()));
  row.vallen.push_back(static_cast<uint32_t>(bytes.size()));
}

// Deletes, exact deletes and external files have no place in a row that is read.
constexpr RowColDecoder::TokenCallbacks kRowCallbacks{
    .StartColumn = ParseColumn,
    .StartValue = ParseVal,
    .GetBinary = ParseBin,
};

// Each array is made and set in turn, so that Java is called no further once one cannot be made.
// Their local references are left to the caller's frame.

// `length` entries, the first of them `values`'s.
bool SetIntArrayField(JNIEnv* env, jobject object, CachedField& field, size_t length,
                      std::span<const jint> values) {
  // `values` must not outnumber `length`, or the region copy throws. The column arrays keep to
  // this because a column closes only on a value, so there are never more columns than cells.
  jintArray array = env->NewIntArray(static_cast<jsize>(length));
  if (array == nullptr) return false;
  if (!values.empty()) {
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  }
  env->SetObjectField(object, field.id(), array);
  return true;
}

bool SetLongArrayField(JNIEnv* env, jobject object, CachedField& field,
                       std::span<const int64_t> values) {
  jlongArray array = env->NewLongArray(static_cast<jsize>(values.size()));
  if (array == nullptr) return false;
  if (!values.empty()) {
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  }
  env->SetObjectField(object, field.id(), array);
  return true;
}

// Java only reads through the buffer.
bool SetBufferField(JNIEnv* env, jobject object, CachedField& field, StringRef bytes) {
  // The buffer neither copies nor owns the bytes: they must outlive any use Java makes of it.
  jobject buffer =
      env->NewDirectByteBuffer(const_cast<char*>(bytes.data()), static_cast<jlong>(bytes.size()));
  if (buffer == nullptr) return false;
  env->SetObjectField(object, field.id(), buffer);
  return true;
}

// Views the vector without copying, as both types are 32 bits wide; the span is good only while
// the vector is unchanged.
std::span<const jint> AsJints(const std::vector<uint32_t>& values) {
  return {reinterpret_cast<const jint*>(values.data()), values.size()};
}

}  // namespace

// Clearing keeps each vector's capacity, so a ParsedRow used for row after row need not allocate
// afresh.
void ParsedRow::Clear(const char* base) {
  baseAddr = base;
  coff.clear();
  clen.clear();
  valoff.clear();
  vallen.clear();
  ts.clear();
  versions.clear();
  currentVersions = 0;
  malformed = false;
  familyIds.clear();
  columnsPerFamily.clear();
}

bool ParsedRow::AddFamily(int id, StringRef block) {
  // The column arrays run on across families, so a family's share is the difference: 2 columns
  // before and 5 after make 3.
  const size_t columnsBefore = Columns();
  RowColDecoder decoder;
  decoder.Init(&kRowCallbacks);
  // The size checks catch a block that ends early, with a column still open or a value without
  // bytes, where no later token comes to expose it.
  if (decoder.Decode(block, this) != 0 || malformed || versions.size() != coff.size() ||
      valoff.size() != ts.size()) {
    return false;
  }
  familyIds.push_back(id);
  columnsPerFamily.push_back(static_cast<jint>(Columns() - columnsBefore));
  return true;
}

bool SetResult(JNIEnv* env, jobject result, const ParsedRow& row, StringRef bytes) {
  const size_t cells = row.Cells();
  const size_t columns = row.Columns();
  TRACE(Debug, "SetResult: Got row with #cells %lld, #columns %lld", cells, columns);
  // Scans call this for every row: the clock is read only when slow calls are traced.
  const bool timed = slowOpsTraceThreshold > 0;
  const SteadyTime start = timed ? SteadyNow() : SteadyTime();

  // Java sizes the column arrays by the cells too; the entries past the columns stay 0.
  ResultFields& fields = resultFields;
  const size_t families = row.familyIds.size();
  // With two columns of 3 and 1 values there are 4 cells, and `versions` reaches Java as 3, 1, 0,
  // 0. Each of the nine calls leaves one local reference, so another field here means raising
  // kSetResultLocals. A failure part way leaves the earlier fields already set.
  const bool set =
      SetIntArrayField(env, result, fields.columnOffsets, cells, AsJints(row.coff)) &&
      SetIntArrayField(env, result, fields.columnLengths, cells, AsJints(row.clen)) &&
      SetIntArrayField(env, result, fields.versions, cells, row.versions) &&
      SetIntArrayField(env, result, fields.valueOffsets, cells, AsJints(row.valoff)) &&
      SetIntArrayField(env, result, fields.valueLengths, cells, AsJints(row.vallen)) &&
      SetLongArrayField(env, result, fields.timestamps, row.ts) &&
      SetIntArrayField(env, result, fields.cfIds, families, row.familyIds) &&
      SetIntArrayField(env, result, fields.cellsPerFamily, families, row.columnsPerFamily) &&
      SetBufferField(env, result, fields.bbuf, bytes);
  if (!set) {
    env->ExceptionClear();
    return false;
  }
  env->SetIntField(result, fields.bufSize.id(), static_cast<jint>(bytes.size()));
  if (timed) {
    if (const std::optional<int64_t> millis = SlowMillis(start)) {
      TRACE(Err, "SetResult with #cells = %lld, #columns = %lld, took %lld ms", cells, columns,
            *millis);
    }
  }
  return true;
}

bool SetRowConstraint(JNIEnv* env, jobject object, RowConstraint* constraint, bool setMaxVersions) {
  RowConstraintFields& fields = rowConstraintFields;
  if (object == nullptr) return false;
  if (!fields.Found(env, object)) {
    env->ExceptionClear();
    return false;
  }
  if (setMaxVersions) {
    constraint->set_maxversions(env->GetIntField(object, fields.maxVersions.id()));
  }
  const jlong minStamp = env->GetLongField(object, fields.minStamp.id());
  const jlong maxStamp = env->GetLongField(object, fields.maxStamp.id());
  // Zero and the largest int64 bound nothing on their side, so the message field stays unset for
  // them.
  if (minStamp != 0) constraint->set_mintimestamp(minStamp);
  if (maxStamp != std::numeric_limits<int64_t>::max()) constraint->set_maxtimestamp(maxStamp);

  const jint numColumns = env->GetIntField(object, fields.numColumns.id());
  const jint numFamilies = env->GetIntField(object, fields.numFamilies.id());
  if (numFamilies < 0 || numColumns < 0) return false;
  // Without families the arrays are not looked at, so they may be null.
  if (numFamilies == 0) return numColumns == 0;

  const LocalRef familiesArray(
      env, static_cast<jintArray>(env->GetObjectField(object, fields.families.id())));
  const LocalRef perFamilyArray(
      env, static_cast<jintArray>(env->GetObjectField(object, fields.columnsPerFamily.id())));
  const LocalRef columns(
      env, static_cast<jobjectArray>(env->GetObjectField(object, fields.columns.id())));
  const auto families = ReadIntArray(env, familiesArray.get());
  const auto perFamily = ReadIntArray(env, perFamilyArray.get());
  const auto used = static_cast<size_t>(numFamilies);
  // The family arrays may be longer than the count, and only their first `used` entries are read;
  // `columns` must match its count exactly.
  if (!families || !perFamily || families->size() < used || perFamily->size() < used) return false;
  if (numColumns > 0 && (!columns || env->GetArrayLength(columns.get()) != numColumns)) {
    return false;
  }

  jint position = 0;
  for (size_t i = 0; i < used; ++i) {
    const jint count = (*perFamily)[i];
    // Subtracting keeps the check from overflowing, as `position` never passes `numColumns`. With
    // 5 columns and counts 2 and 4, the second family finds 4 > 3 and is refused.
    if (count < 0 || count > numColumns - position) return false;
    // A family with a count of 0 still gets its entry, with no column names.
    Qualifier* qualifier = constraint->add_qualifiers();
    qualifier->set_family((*families)[i]);
    for (jint c = 0; c < count; ++c, ++position) {
      // `position` runs on across families, since `columns` is one flat list in family order. A
      // failure here leaves `constraint` partly filled.
      const auto bytes = ReadByteArrayElement(env, columns.get(), position);
      if (!bytes) return false;
      qualifier->add_qualifiers(bytes->data(), bytes->size());
    }
  }
  return true;
}

}  // namespace tovi::fs
