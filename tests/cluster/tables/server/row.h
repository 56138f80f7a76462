#pragma once

#include <cstdint>
#include <string_view>

#include "tests/cluster/store/shared_heap.h"
#include "tests/cluster/tables/server/family_block.h"

namespace tovi::fs {
class RowConstraint;
}

namespace tovi::fs::test::server {

// The cells of one row. A delete removes what is there and leaves no mark, so it does not hide a
// later put of an older version.
class Row {
 public:
  struct Cell {
    bool IsOf(int32_t otherFamily, std::string_view otherColumn) const {
      return family == otherFamily && column == otherColumn;
    }
    // Whether the constraint names its column and has its version in [min, max).
    bool Satisfies(const RowConstraint& constraint) const;

    int32_t family;
    shared::String column;
    int64_t version;
    shared::String value;
  };

  // One without cells.
  static const Row& None();

  // A delete takes every version up to its own; that of one version takes the newest for
  // kServerTime. A column keeps `maxVersions`, or with 0 all.
  void Apply(const Change& change, int32_t maxVersions);

  // The version that a cell put at kServerTime gets: now, in milliseconds, but above any that the
  // column has, so that of two puts the later wins however close they come.
  int64_t NextVersion(int32_t family, std::string_view column) const;
  // Null when the column has no version that satisfies the constraint.
  const Cell* Newest(int32_t family, std::string_view column, const RowConstraint& among) const;

  // By family and column, the newest version first.
  const shared::Vector<Cell>& Cells() const { return cells_; }

 private:
  size_t StartOf(int32_t family, std::string_view column) const;
  void Set(const Change& change, int32_t maxVersions);

  shared::Vector<Cell> cells_;
};

}  // namespace tovi::fs::test::server
