#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/bulkload/spill/spill.h"

namespace tovi::fs {

// Walks the family values of one collected row of a format-2 spill, copying each into the caller's
// buffer, which it replaces by a larger one when a value does not fit. Used to split a spill.
class SpillKeyFamilyDataIterator {
 public:
  void SetSpillIdxEntry(const Spill* spill, const Spill::IdxEntry* idxEntry,
                        std::unique_ptr<char[]>* buf, size_t* bufLen);
  // The next value, in the order the row added them; false after the last. `data` points into the
  // caller's buffer.
  bool GetNext(uint32_t* id, StringRef* data);

 private:
  const Spill* spill_ = nullptr;
  const Spill::IdxEntry* idxEntry_ = nullptr;
  uint32_t familyIndex_ = 0;
  std::unique_ptr<char[]>* buf_ = nullptr;
  size_t* bufLen_ = nullptr;
};

}  // namespace tovi::fs
