#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fs/bulkload/spill/fixed_iov_writer.h"
#include "fs/bulkload/spill/key_entry.h"
#include "fs/bulkload/spill/time_range.h"
#include "fs/common/arena.h"
#include "fs/common/string_ref.h"

namespace tovi::fs {

class SchemaFamily;
class SpillKeyEntry;
class SpillMapEntry;
class SpillMapEntry_FamilyEntry;

// Looks up the column families of the table that a spill belongs to.
class TableSchemaBase {
 public:
  // Null for a family that it does not know.
  virtual const SchemaFamily* FindFamily(int familyId) const = 0;

 protected:
  ~TableSchemaBase() = default;
};

struct RowMeta {
  void Init() { hasDeletes_ = false; }
  void SetDeletes() { hasDeletes_ = true; }
  bool HasDeletes() const { return hasDeletes_; }

  bool hasDeletes_ = false;
};

// Collects, in memory, the rows of one spill file: for each row its key and its key entry, which
// says where each of the row's family values lies. Small values go into the key entry itself (the
// inline bytes); the others are appended to their family's data, which the file holds as one run
// per family.
//
// Rows come in strictly ascending key order, each as StartRow, one AddData per family that has a
// value, and FinishRow. Keys and key entries live until the spill ends. Not locked: filled by one
// thread, and then read by one.
class Spill {
 public:
  static constexpr int kMaxFamilies = 256;
  static constexpr size_t kMaxInlineBytes = 160;  // of one row
  // A value of an ordinary family up to this size is inlined if there is room at the row's end.
  static constexpr size_t kMaxAutoInlineValue = 32;

  // One collected row.
  struct IdxEntry {
    StringRef key;
    StringRef data;  // the key entry
    IdxEntry* next;
  };

  // One family of the spill.
  struct FamilyWriter {
    int id = 0;
    // Where its value of the current row waits in the auto-inline buffer, or -1.
    int autoInlineOff = -1;
    uint32_t autoInlineSlot = 0;  // that value's place in the row's descriptor
    uint64_t lastRow = 0;         // the row that gave it a value last; 0 for none
    size_t sz = 0;                // all its value bytes, inline or not
    FixedIOVWriter fiov{8192};    // its run
  };

  // `familyIds` are the table's families, and the schema must know each.
  Spill(std::span<const int> familyIds, const TableSchemaBase* schema, bool spillV2FormatEnabled);
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  ~Spill();

  void StartRow(StringRef key);
  // Adds the row's value of family `id`; an empty value is no value. EINVAL for a family that is
  // not the spill's or that already has a value in the row, E2BIG past kMaxValues values: the value
  // is then left out, and the row may still be finished with the others.
  [[nodiscard]] int AddData(int id, StringRef data);
  // A row without values is dropped.
  void FinishRow(const RowMeta* meta);

  // Reads a stored key entry of format `fmtVersion` into `kd` and, unless `inlineBuf` is null, its
  // inline bytes into `inlineBuf`. False, after an error trace, for damaged input or one that does
  // not fit.
  static bool ParseKeyEntry(int fmtVersion, StringRef value, SpillKeyEntryDesc* kd,
                            std::span<char> inlineBuf);
  static bool ParseKeyEntryV0(StringRef value, SpillKeyEntryDesc* kd, std::span<char> inlineBuf);
  static bool ParseKeyEntryV2(StringRef value, SpillKeyEntryDesc* kd, std::span<char> inlineBuf);

  // The family entry of `famId`, searched from the one after the last found; null if none.
  static const SpillMapEntry_FamilyEntry* FindFamilyEntry(const SpillMapEntry* sme, int famId,
                                                          int* lastUsedIndex);
  // Whether the spill may hold cells in the time ranges that `timeConstraint` asks for, of the
  // families that `constraint` reads. Each family that it may is marked and its range opened up.
  static bool CheckOverlapAndUpdateTimeConstraint(const ReadConstraint* constraint,
                                                  const SpillMapEntry* sme,
                                                  TimeConstraint* timeConstraint);

  const IdxEntry* FirstEntry() const { return firstEntry_; }
  const IdxEntry* LastEntry() const { return lastEntry_; }
  std::span<const FamilyWriter> Families() const { return {families_.get(), size_t(nFamilies_)}; }
  const FamilyWriter* FindWriter(int id) const;
  int NumKeys() const { return nKeys_; }
  int NumKeysWithDelete() const { return nKeysWithDelete_; }
  size_t TotCFSize() const { return totCFSize_; }
  size_t TotKeySize() const { return totKeySize_; }
  int FmtVersion() const { return fmtVersion_; }
  const TableSchemaBase* Schema() const { return schema_; }

 private:
  int FamilyPosition(int id) const;
  void WriteData(SpillKeyEntryDesc::FamilyValue* fv, FamilyWriter* fw, StringRef data);
  void WriteDataInline(SpillKeyEntryDesc::FamilyValue* fv, StringRef data);
  void PlaceWaitingValues();
  StringRef EncodeKeyEntry();
  static void PrepareKeyEntryV0(const SpillKeyEntryDesc* kd, const char* inlineBuf,
                                int inlineBufLen, SpillKeyEntry* v0Kd);

  Arena arena_{ArenaDbg::TagSpill};
  IdxEntry* firstEntry_ = nullptr;
  IdxEntry* lastEntry_ = nullptr;
  int nKeys_ = 0;
  int nKeysWithDelete_ = 0;
  size_t totCFSize_ = 0;
  size_t totKeySize_ = 0;
  std::unique_ptr<FamilyWriter[]> families_;
  int nFamilies_ = 0;
  mutable int familyHint_ = 0;           // the position after the family found last
  std::bitset<kMaxFamilies> inMemMask_;  // by family position

  // The row being built.
  IdxEntry* curEntry_ = nullptr;
  uint64_t curRow_ = 0;
  SpillKeyEntryDesc curEntryData_{};
  char inlineBuffer_[kMaxInlineBytes];
  size_t inlineBufferLen_ = 0;
  // Small values that wait for the row's end to see whether the inline bytes have room.
  char autoInlineBuffer_[kMaxInlineBytes];
  size_t autoInlineBufferLen_ = 0;

  std::unique_ptr<SpillKeyEntry> v0EntryData_;
  const TableSchemaBase* schema_;
  int fmtVersion_;
};

}  // namespace tovi::fs
