#pragma once

#include <span>
#include <vector>

#include "fs/bulkload/spill/time_range.h"

namespace tovi::fs {

// The time stamps that a spill's cells carry, by family, which its map entry records so that a
// read can pass over a spill that holds nothing in its range.
//
// Used by one thread at a time.
class FamilyInfoBuilder {
 public:
  struct Info {
    int familyId = 0;
    DBTimeRange timeRange;  // empty until a cell widens it
  };

  // Starts afresh with an empty range for each family.
  void Init(std::span<const int> familyIds) {
    families_.clear();
    for (int id : familyIds) families_.push_back({id, {}});
    hint_ = 0;
  }

  // The entry of `familyId`, or null. Asked for the families of each row in their order, it finds
  // each at the first look.
  Info* Get(int familyId) {
    const size_t n = families_.size();
    for (size_t tried = 0, i = n > 0 ? hint_ % n : 0; tried < n; ++tried, i = (i + 1) % n) {
      if (families_[i].familyId == familyId) {
        hint_ = i + 1;
        return &families_[i];
      }
    }
    return nullptr;
  }

 private:
  std::vector<Info> families_;
  size_t hint_ = 0;  // the index after the entry found last
};

}  // namespace tovi::fs
