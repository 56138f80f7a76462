/*
 * Reads one row's values back out of its key entry and the family runs. SetSpillIdxEntry must come
 * first and starts the walk; each GetNext then takes the next value's place from the descriptor
 * and copies its bytes into the caller's buffer.
 */
#include "fs/bulkload/spill/spill_iterator.h"

#include <cstring>

#include "fs/common/check.h"
#include "fs/common/iov_handler.h"

namespace tovi::fs {

void SpillKeyFamilyDataIterator::SetSpillIdxEntry(const Spill* spill,
                                                  const Spill::IdxEntry* idxEntry,
                                                  std::unique_ptr<char[]>* buf, size_t* bufLen) {
  TOVI_CHECK(spill->FmtVersion() == 2);
  spill_ = spill;
  idxEntry_ = idxEntry;
  familyIndex_ = 0;
  buf_ = buf;
  bufLen_ = bufLen;
}

bool SpillKeyFamilyDataIterator::GetNext(uint32_t* id, StringRef* data) {
  // The spill wrote this entry itself, so its bytes need no checking.
  const char* entry = idxEntry_->data.data();
  SpillKeyEntryDesc header;
  header.Load(entry, 4);
  const uint32_t nFam = header.NumFamilies();
  TOVI_CHECK(familyIndex_ <= spill_->Families().size());
  if (familyIndex_ == nFam) return false;

  SpillKeyEntryDesc::FamilyValue v;
  // The size of a descriptor with k values is also the offset of value k: value 2 starts at 4 + 24
  // = 28.
  std::memcpy(&v, entry + SpillKeyEntryDesc::EncodedSize(familyIndex_), sizeof(v));
  *id = v.Id();
  // Doubling spares allocations for slightly larger values later. Data returned earlier points
  // into the buffer that is replaced here.
  if (*bufLen_ < v.length) {
    *bufLen_ = 2 * size_t{v.length};
    *buf_ = std::make_unique<char[]>(*bufLen_);
  }
  if (v.Inlined()) {
    std::memcpy(buf_->get(), entry + SpillKeyEntryDesc::EncodedSize(nFam) + v.offset, v.length);
  } else {
    const Spill::FamilyWriter* fw = spill_->FindWriter(static_cast<int>(v.Id()));
    TOVI_CHECK(fw != nullptr);
    IOVHandler(fw->fiov.Vectors()).CopyOut(buf_->get(), v.length, v.offset);
  }
  ++familyIndex_;
  data->SetData(buf_->get(), v.length);
  return true;
}

}  // namespace tovi::fs
