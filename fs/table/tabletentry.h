#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fs/common/string_ref.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

// One tablet, as it was when it was looked up. Every user has a copy of its own.
struct TabletEntry {
  bool Holds(StringRef key) const { return key.InRange(startKey_, endKey_); }

  FidMsg fid_;
  // The keys [start, end). The first tablet has an empty start, and the last an empty end.
  std::string startKey_;
  std::string endKey_;

  // Ascending. Empty unless a lookup for an incremental bulk load has fetched them.
  std::vector<std::string> partitionStartKeys_;
  // The bulk loader's note of the partition that it used last.
  size_t hintIdx_ = 0;
};

}  // namespace tovi::fs
