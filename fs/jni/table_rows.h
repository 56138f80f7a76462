// Java puts as rows of the table client: how a ToviPut and its ToviKeyValue cells are read,
// checked and encoded in the row and column format, and who tells Java what became of the rows
// that went through the put buffers.
//
// Java fills these objects in as it likes, so every count, offset and length is checked against
// the arrays that it describes before a byte is read: a put that does not add up is EINVAL, with
// no exception left pending.
//
// The readers and encoders work on the calling thread's JNIEnv and keep no state between calls.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jni.h>

#include "fs/table/row_info.h"

namespace tovi::fs {

class FidMsg;
class RowColEncoder;
struct DBTimeRange;

// ToviPut.type. A kind with kDeleteBit is a delete, which may come without cells.
inline constexpr int kPutCells = 0;
// Put cells, with done() called once the flush that carried them has finished.
inline constexpr int kPutWithCallback = 1;
inline constexpr int kDeleteBit = 0x10;
// Both delete the whole row at rowTimeStamp.
inline constexpr int kDeleteRow = 17;
inline constexpr int kDeleteRowToo = 18;
// Delete the columns named in serializedKeyValue, or with deleteColumn exact versions.
inline constexpr int kDeleteColumns = 20;
// Delete the columns named in qualifier.
inline constexpr int kDeleteQualifiers = 24;

inline bool IsDelete(int type) { return (type & kDeleteBit) != 0; }
inline bool IsRowDelete(int type) { return type == kDeleteRow || type == kDeleteRowToo; }

// The counts of a put, read once.
struct PutLayout {
  int type = kPutCells;
  int numFamilies = 0;
  int numCells = 0;
  int64_t rowTotalBytes = 0;
  // With ReadPutFamilies: the first numFamilies ids and their counts of cells.
  std::vector<jint> families;
  std::vector<jint> cellsPerFamily;

  // What the row is taken to need: rowTotalBytes + 7 for each cell + 1 for each family. It sizes
  // buffers and bounds rows, but the encoding may come out longer.
  int64_t SizeEstimate() const;
  // Nothing to write: a put, not a delete, without cells.
  bool IsEmpty() const { return numCells == 0 && !IsDelete(type); }
};

// Reads the counts. EINVAL for a null put, for one whose class lacks a member of ToviPut, and for
// negative counts.
[[nodiscard]] int ReadPutLayout(JNIEnv* env, jobject put, PutLayout* layout);
// Reads the families as well. EINVAL also when the arrays are missing or shorter than
// numFamilies, or a count is negative.
[[nodiscard]] int ReadPutFamilies(JNIEnv* env, jobject put, PutLayout* layout);

// The key of a put, copied, and with `tableUuid` its table identity, empty when it is null. EINVAL
// for a null key.
[[nodiscard]] int ReadPutKey(JNIEnv* env, jobject put, std::string* key,
                             std::string* tableUuid = nullptr);

// Told of each family as its cells are encoded.
class FamilySink {
 public:
  // Comes before the family's cells. `timeRange` may be pointed at a range to widen by the cells'
  // time stamps. An error stops the encoding.
  [[nodiscard]] virtual int Begin(int id, DBTimeRange** timeRange) = 0;
  // Comes after them, with the bytes that the encoder wrote for the family.
  virtual void End(size_t bytes) = 0;

 protected:
  ~FamilySink() = default;
};

// Describes each family in a list of FamilyValueIndex, such as CompressedRow.families.
template <typename List>
class FamilyIndexSink final : public FamilySink {
 public:
  explicit FamilyIndexSink(List* list) : list_(list) {}

  int Begin(int id, DBTimeRange**) override {
    family_ = list_->Add();
    family_->set_id(id);
    return 0;
  }
  void End(size_t bytes) override { family_->set_length(static_cast<uint32_t>(bytes)); }

 private:
  List* const list_;
  decltype(list_->Add()) family_ = nullptr;
};

// Encodes the cells of `put`, of kind `type`, into `encoder`, family by family, skipping families
// without cells; a whole-row delete has none. Returns 0, or EINVAL for a put that does not add up,
// a missing cell, or a cell that the encoder refuses.
[[nodiscard]] int JniParseRow(JNIEnv* env, jobject put, int type, RowColEncoder& encoder,
                              FamilySink& families);

// Encodes cell `index` of `keyvals` for a row of kind `type`, and widens `timeRange`, if given, by
// its time stamp. Returns 0, or EINVAL when there is no such cell, its arrays are missing or too
// short for its offsets and lengths, or the encoder refuses it.
[[nodiscard]] int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvals, jsize index,
                                    RowColEncoder& encoder, int type, DBTimeRange* timeRange);

// The column name and the value of cell `index` of `keyvals` as serializedKeyValue holds them
// (kind 0), checked as above.
[[nodiscard]] int ReadSerializedCell(JNIEnv* env, jobjectArray keyvals, jsize index,
                                     std::string* column, std::string* value);

// Sets the put's `next`, to chain it to the following put of the same flush.
void JniSetNext(JNIEnv* env, jobject put, jobject next);
// Sets the put's `status` and calls its done(). An exception that done() throws is traced and
// cleared: it must not stay pending on a writer thread. A null put is left alone.
void JniCallBack(JNIEnv* env, jobject put, int status);

// For RowColEncoder::Init: appends the bytes to the std::string `out`, which grows as it must.
void AppendToString(void* out, const char* bytes, size_t len);

// Looks up done() on ToviPut itself, for the writer threads, which cannot find the class. Needs a
// thread that Java called; false, with nothing pending, when the method is not there.
[[nodiscard]] bool ResolvePutDone(JNIEnv* env);

// A put on its way through the put buffers. It holds a global reference to the put object until
// its cells have been encoded, or, for kPutWithCallback, until its owner has called done().
//
// Made on the Java thread that puts it; encoded, reported and mostly destroyed on writer threads,
// which its owner attaches to the virtual machine as daemons.
class JavaRow final : public CellRow {
 public:
  // Null when the virtual machine cannot give a global reference to `put`. `rowSize` is what the
  // row declares to the put buffers, at least 1.
  static std::unique_ptr<JavaRow> Make(JNIEnv* env, jobject put, int type, size_t rowSize,
                                       std::string key, std::string tableUuid);
  // Takes over the global reference `put`.
  JavaRow(size_t rowSize, std::string key, std::string tableUuid, int type, jobject put);
  ~JavaRow() override;

  int type() const { return type_; }
  // Null once the cells are encoded, unless done() is still to come.
  jobject put() const { return put_; }

 private:
  int EncodeCells(CompressedRow* header, RowColEncoder& encoder) override;
  void Release(JNIEnv* env);

  const int type_;
  jobject put_;
};

}  // namespace tovi::fs
