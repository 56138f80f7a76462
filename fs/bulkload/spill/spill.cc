/*
 * Turns a sorted stream of rows into a linked list of encoded key entries and one run of bytes per
 * family. StartRow resets the row's state, AddData puts each value inline, into its family's run
 * or into a waiting buffer, and FinishRow settles the waiting values, encodes the descriptor and
 * links the row. They share one current descriptor and its two buffers, so rows cannot interleave.
 * The static functions go the other way: they decode and check stored key entries, and match a
 * spill's map entry against the families and time ranges of a read.
 */
#include "fs/bulkload/spill/spill.h"

#include <cerrno>
#include <cstring>

#include "fs/common/check.h"
#include "fs/common/iov_handler.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbspill.pb.h"

namespace tovi::fs {

TRACE_SOURCE(DB, FS_SERVER_DB_SPILL_CC);

using FamilyValue = SpillKeyEntryDesc::FamilyValue;

Spill::Spill(std::span<const int> familyIds, const TableSchemaBase* schema,
             bool spillV2FormatEnabled)
    : v0EntryData_(std::make_unique<SpillKeyEntry>()),
      schema_(schema),
      fmtVersion_(spillV2FormatEnabled ? 2 : 0) {
  TOVI_CHECK(familyIds.size() <= kMaxFamilies);
  nFamilies_ = static_cast<int>(familyIds.size());
  families_ = std::make_unique<FamilyWriter[]>(familyIds.size());
  for (int i = 0; i < nFamilies_; ++i) {
    families_[i].id = familyIds[i];
    const SchemaFamily* family = schema->FindFamily(familyIds[i]);
    // The mask goes by position in familyIds, since an id itself may lie beyond the bitset.
    if (family != nullptr && family->has_inmemory() && family->inmemory()) inMemMask_.set(i);
  }
}

Spill::~Spill() = default;

void Spill::StartRow(StringRef key) {
  // A dropped row leaves its entry to the next.
  if (curEntry_ == nullptr) curEntry_ = arena_.NewArray<IdxEntry>(1).data();
  curEntry_->key.CopyMem(key, &arena_);
  // A row left unfinished must not leave values waiting.
  if (autoInlineBufferLen_ > 0) {
    for (int i = 0; i < nFamilies_; ++i) families_[i].autoInlineOff = -1;
  }
  // Rows count from 1, so a family's initial lastRow of 0 matches no row, and AddData can spot a
  // repeated family without a reset at each row.
  ++curRow_;
  curEntryData_.SetHeader(0, 0);
  inlineBufferLen_ = 0;
  autoInlineBufferLen_ = 0;
}

int Spill::FamilyPosition(int id) const {
  // Searches in a ring from the position after the last hit, so values that come in family order
  // are found at the first look. With 3 families and a hint of 2 it tries 2, 0, 1.
  for (int n = 0, i = familyHint_; n < nFamilies_; ++n, i = (i + 1) % nFamilies_) {
    if (families_[i].id == id) {
      familyHint_ = (i + 1) % nFamilies_;
      return i;
    }
  }
  return -1;
}

// Moves the shared hint although it is const, so two threads must not call it at once.
const Spill::FamilyWriter* Spill::FindWriter(int id) const {
  const int i = FamilyPosition(id);
  return i < 0 ? nullptr : &families_[i];
}

int Spill::AddData(int id, StringRef data) {
  if (data.empty()) return 0;
  const int i = FamilyPosition(id);
  // This refusal and the one below come before any change to the row or the totals, which is why
  // the row can go on without the value.
  if (i < 0 || families_[i].lastRow == curRow_) {
    TRACE(Err, "Refusing a value of family %d: %s", id, i < 0 ? "not in the spill" : "repeated");
    return EINVAL;
  }
  const uint32_t c = curEntryData_.NumFamilies();
  if (c == SpillKeyEntryDesc::kMaxValues) {
    TRACE(Err, "Refusing a value of family %d: a row holds at most %d", id, c);
    return E2BIG;
  }

  FamilyWriter* fw = &families_[i];
  fw->lastRow = curRow_;
  fw->sz += data.size();
  totCFSize_ += data.size();
  // The inline length stays 0 until FinishRow, because the waiting values may still add to it.
  curEntryData_.SetHeader(c + 1, 0);
  FamilyValue* fv = &curEntryData_.Value(c);
  fv->Set(id, false, 0, static_cast<uint32_t>(data.size()));

  if (inMemMask_.test(i)) {
    // Only the inline bytes already taken count here, not those that wait, so in-memory families
    // have the first claim on the room.
    if (inlineBufferLen_ + data.size() <= kMaxInlineBytes) {
      WriteDataInline(fv, data);
    } else {
      WriteData(fv, fw, data);
    }
  } else if (data.size() <= kMaxAutoInlineValue &&
             autoInlineBufferLen_ + inlineBufferLen_ + data.size() <= kMaxInlineBytes) {
    // An in-memory family's value may still come later in the row, so this one is copied aside,
    // and its slot is kept so that PlaceWaitingValues can complete the descriptor.
    std::memcpy(autoInlineBuffer_ + autoInlineBufferLen_, data.data(), data.size());
    fw->autoInlineOff = static_cast<int>(autoInlineBufferLen_);
    fw->autoInlineSlot = c;
    autoInlineBufferLen_ += data.size();
  } else {
    WriteData(fv, fw, data);
  }
  return 0;
}

void Spill::WriteDataInline(FamilyValue* fv, StringRef data) {
  fv->SetInlined(static_cast<uint32_t>(inlineBufferLen_));
  std::memcpy(inlineBuffer_ + inlineBufferLen_, data.data(), data.size());
  inlineBufferLen_ += data.size();
}

void Spill::WriteData(FamilyValue* fv, FamilyWriter* fw, StringRef data) {
  // Taken before the copy, which moves the offset on. It counts from the start of the family's
  // run, not of the file.
  fv->offset = static_cast<uint32_t>(fw->fiov.CurrentOffset());
  fv->length = static_cast<uint32_t>(data.size());
  fw->fiov.CopyIn(data.data(), data.size());
}

void Spill::FinishRow(const RowMeta* meta) {
  const uint32_t nFam = curEntryData_.NumFamilies();
  if (nFam == 0) return;

  totKeySize_ += curEntry_->key.size();
  if (autoInlineBufferLen_ > 0) PlaceWaitingValues();
  curEntryData_.SetHeader(nFam, static_cast<uint32_t>(inlineBufferLen_));
  curEntry_->data = EncodeKeyEntry();
  curEntry_->next = nullptr;

  (lastEntry_ != nullptr ? lastEntry_->next : firstEntry_) = curEntry_;
  lastEntry_ = curEntry_;
  ++nKeys_;
  if (meta->HasDeletes()) ++nKeysWithDelete_;
  // The list now holds this entry, so the next StartRow must allocate another.
  curEntry_ = nullptr;
}

// Waiting values take the inline offsets after the in-memory families' values, in family order.
void Spill::PlaceWaitingValues() {
  for (int i = 0; i < nFamilies_; ++i) {
    FamilyWriter* fw = &families_[i];
    if (fw->autoInlineOff < 0) continue;
    FamilyValue* fv = &curEntryData_.Value(fw->autoInlineSlot);
    const StringRef bytes(autoInlineBuffer_ + fw->autoInlineOff, fv->length);
    // Checked again because in-memory values may have arrived since this one began to wait. With
    // 150 inline bytes taken, a waiting value of 32 would make 182 and goes to its run, while a
    // later one of 10 still fits, at exactly 160.
    if (inlineBufferLen_ + bytes.size() <= kMaxInlineBytes) {
      WriteDataInline(fv, bytes);
    } else {
      WriteData(fv, fw, bytes);
    }
    fw->autoInlineOff = -1;
  }
}

// Format 0 stores a serialized message, format 2 the descriptor's own bytes with the inline bytes
// behind them: two values with 30 inline bytes take 4 + 24 + 30 = 58 bytes. Either form is written
// into the arena, since the row's buffers are reused by the next row.
StringRef Spill::EncodeKeyEntry() {
  if (fmtVersion_ == 0) {
    PrepareKeyEntryV0(&curEntryData_, inlineBuffer_, static_cast<int>(inlineBufferLen_),
                      v0EntryData_.get());
    // Also caches the sizes that the serialization below relies on, so the message must not change
    // in between.
    const size_t size = v0EntryData_->ByteSizeLong();
    char* bytes = arena_.Allocate(size);
    v0EntryData_->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes));
    return {bytes, size};
  }
  const size_t descSize = SpillKeyEntryDesc::EncodedSize(curEntryData_.NumFamilies());
  char* bytes = arena_.Allocate(descSize + inlineBufferLen_);
  std::memcpy(bytes, curEntryData_.Data(), descSize);
  std::memcpy(bytes + descSize, inlineBuffer_, inlineBufferLen_);
  return {bytes, descSize + inlineBufferLen_};
}

void Spill::PrepareKeyEntryV0(const SpillKeyEntryDesc* kd, const char* inlineBuf, int inlineBufLen,
                              SpillKeyEntry* v0Kd) {
  // The same message serves every row, and without this the values of earlier rows would pile up
  // in it.
  v0Kd->Clear();
  for (uint32_t i = 0; i < kd->NumFamilies(); ++i) {
    const FamilyValue& v = kd->Value(i);
    SpillKeyEntry_FamilyValue* value = v0Kd->add_values();
    value->set_id(static_cast<int32_t>(v.Id()));
    value->set_offset(v.offset);
    value->set_length(v.length);
    value->set_inlined(v.Inlined());
  }
  if (kd->InlineBufLen() > 0) v0Kd->set_inlinevalue(inlineBuf, inlineBufLen);
}

namespace {

// Every inlined value lies within the inline bytes.
bool InlinedValuesFit(const SpillKeyEntryDesc& kd) {
  for (uint32_t i = 0; i < kd.NumFamilies(); ++i) {
    const FamilyValue& v = kd.Value(i);
    // Subtracts instead of adding, because offset + length can wrap in 32 bits: 4294967295 + 2
    // gives 1, which would seem to fit. The first test keeps the subtraction from going below
    // zero.
    if (v.Inlined() && (v.offset > kd.InlineBufLen() || v.length > kd.InlineBufLen() - v.offset)) {
      TRACE(Err, "Invalid Key entry: value %d of %u bytes at %u passes %u inline bytes", i,
            v.length, v.offset, kd.InlineBufLen());
      return false;
    }
  }
  return true;
}

// Takes 64-bit numbers so that they are judged before being narrowed to the header's 10-bit
// fields. With a null inlineBuf no bytes will be copied, and just the field's limit of 1023
// applies.
bool FitsRoom(uint64_t nFam, uint64_t inlineBufLen, std::span<char> inlineBuf) {
  if (nFam > SpillKeyEntryDesc::kMaxValues) {
    TRACE(Err, "Invalid Key entry of %llu values, room for %d", nFam,
          SpillKeyEntryDesc::kMaxValues);
    return false;
  }
  if (inlineBufLen > SpillKeyEntryDesc::kMaxFieldValue ||
      (inlineBuf.data() != nullptr && inlineBufLen > inlineBuf.size())) {
    TRACE(Err, "Invalid Key entry of %llu inline bytes, room for %llu", inlineBufLen,
          inlineBuf.data() != nullptr ? inlineBuf.size() : SpillKeyEntryDesc::kMaxFieldValue);
    return false;
  }
  return true;
}

}  // namespace

bool Spill::ParseKeyEntry(int fmtVersion, StringRef value, SpillKeyEntryDesc* kd,
                          std::span<char> inlineBuf) {
  switch (fmtVersion) {
    case 0:
      return ParseKeyEntryV0(value, kd, inlineBuf);
    case 1:
    case 2:
      return ParseKeyEntryV2(value, kd, inlineBuf);
  }
  TRACE(Err, "Invalid fmtversion %d", fmtVersion);
  return false;
}

// Reads in two steps: the 4-byte header gives the exact size that the entry must have, and then
// the descriptor is loaded. A header can claim up to 1023 values where the descriptor has room for
// 64, so the second Load has to wait for FitsRoom.
bool Spill::ParseKeyEntryV2(StringRef value, SpillKeyEntryDesc* kd, std::span<char> inlineBuf) {
  constexpr size_t kMinSize = 16;  // the header and one value
  if (value.size() < kMinSize) {
    TRACE(Err, "Invalid Key entry of sz %d", value.size());
    return false;
  }
  SpillKeyEntryDesc parsed;
  parsed.Load(value.data(), 4);
  const size_t descSize = SpillKeyEntryDesc::EncodedSize(parsed.NumFamilies());
  const size_t expected = descSize + parsed.InlineBufLen();
  if (value.size() != expected) {
    TRACE(Err, "Invalid Key entry sz %d found, expectedSz %d", value.size(), expected);
    return false;
  }
  if (!FitsRoom(parsed.NumFamilies(), parsed.InlineBufLen(), inlineBuf)) return false;
  parsed.Load(value.data(), descSize);
  if (!InlinedValuesFit(parsed)) return false;

  // The caller's descriptor and buffer are touched only after the last check, so a failure leaves
  // both as they were.
  kd->Load(parsed.Data(), descSize);
  if (inlineBuf.data() != nullptr) {
    std::memcpy(inlineBuf.data(), value.data() + descSize, parsed.InlineBufLen());
  }
  return true;
}

bool Spill::ParseKeyEntryV0(StringRef value, SpillKeyEntryDesc* kd, std::span<char> inlineBuf) {
  SpillKeyEntry entry;
  if (!entry.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    TRACE(Err, "Invalid key entry");
    return false;
  }
  const size_t inlineLen = entry.has_inlinevalue() ? entry.inlinevalue().size() : 0;
  if (!FitsRoom(entry.values_size(), inlineLen, inlineBuf)) return false;

  SpillKeyEntryDesc parsed;
  // FitsRoom must have passed by now: the header keeps 10 bits of each number, so 1024 values
  // would be recorded as 0, and the loop below would run past the descriptor's 64 places.
  parsed.SetHeader(entry.values_size(), static_cast<uint32_t>(inlineLen));
  for (int i = 0; i < entry.values_size(); ++i) {
    const SpillKeyEntry_FamilyValue& v = entry.values(i);
    parsed.Value(i).Set(v.id(), v.inlined(), v.offset(), v.length());
  }
  if (!InlinedValuesFit(parsed)) return false;

  kd->Load(parsed.Data(), SpillKeyEntryDesc::EncodedSize(parsed.NumFamilies()));
  if (inlineBuf.data() != nullptr)
    std::memcpy(inlineBuf.data(), entry.inlinevalue().data(), inlineLen);
  return true;
}

const SpillMapEntry_FamilyEntry* Spill::FindFamilyEntry(const SpillMapEntry* sme, int famId,
                                                        int* lastUsedIndex) {
  const int n = sme->families_size();
  if (n == 0) return nullptr;
  // The index is left one past the last hit and may equal n, or exceed it when it comes from a
  // longer map entry; the modulo brings it back into range. A negative index starts at 0, and a
  // miss leaves the index unchanged.
  int i = *lastUsedIndex >= 0 ? *lastUsedIndex % n : 0;
  for (int tried = 0; tried < n; ++tried, i = (i + 1) % n) {
    if (sme->families(i).id() == famId) {
      *lastUsedIndex = i + 1;
      return &sme->families(i);
    }
  }
  return nullptr;
}

bool Spill::CheckOverlapAndUpdateTimeConstraint(const ReadConstraint* constraint,
                                                const SpillMapEntry* sme,
                                                TimeConstraint* timeConstraint) {
  bool overlaps = false;
  int smePos = 0;
  size_t readPos = 0;
  const size_t nRead = constraint->families.size();
  // A family counts only if both the map entry and the read's constraint name it; otherwise its
  // range and mark stay as they are. Both lookups resume after their last hit, which keeps them
  // short when the lists share an order.
  for (TimeConstraint::Info& info : timeConstraint->families_) {
    const SpillMapEntry_FamilyEntry* family = FindFamilyEntry(sme, info.familyId, &smePos);
    if (family == nullptr) continue;

    bool read = false;
    for (size_t tried = 0, i = nRead > 0 ? readPos % nRead : 0; tried < nRead;
         ++tried, i = (i + 1) % nRead) {
      if (constraint->families[i].familyId == info.familyId) {
        readPos = i + 1;
        read = true;
        break;
      }
    }
    if (!read) continue;

    // Both ends belong to a range: 10 to 20 meets 20 to 30, but not 21 to 30. A family without a
    // recorded range can't be ruled out and counts as overlapping.
    if (family->has_timerange() && (info.timeRange.maxts_ < family->timerange().mints() ||
                                    info.timeRange.mints_ > family->timerange().maxts())) {
      continue;
    }
    // Opens the range upwards only; its lower end stays. The change lasts, so a later call with
    // the same constraint tests against the wider range.
    info.timeRange.maxts_ = std::numeric_limits<int64_t>::max();
    info.overlaps = true;
    overlaps = true;
  }
  return overlaps;
}

}  // namespace tovi::fs
