#pragma once

#include "fs/bulkload/spill/time_range.h"
#include "fs/common/string_ref.h"

namespace tovi::fs {

// One row of a bulk load, its cells already encoded family by family in the row and column format.
struct BulkLoadRow {
  static constexpr int kMaxFamilies = 64;

  struct FamilyInfo {
    int id = 0;
    int len = 0;  // of `data`
    StringRef data;
    DBTimeRange timeRange;  // of the family's cells
  };

  StringRef key;
  int nFam = 0;  // the entries of famInfos in use
  FamilyInfo famInfos[kMaxFamilies];
};

}  // namespace tovi::fs
