#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace tovi::fs {

// The oldest and the newest time stamp of some cells, both included.
struct DBTimeRange {
  int64_t mints_ = std::numeric_limits<int64_t>::max();
  int64_t maxts_ = std::numeric_limits<int64_t>::min();
};

// One family that a read asks for.
struct FamilyConstraint {
  int familyId = 0;
};

// What a read asks for; of it the spill readers look only at the families.
struct ReadConstraint {
  std::vector<FamilyConstraint> families;
};

// The time ranges that a read asks for, by family, and which families a spill may hold cells of.
struct TimeConstraint {
  struct Info {
    int familyId = 0;
    DBTimeRange timeRange;
    bool overlaps = false;
  };
  std::vector<Info> families_;
};

}  // namespace tovi::fs
