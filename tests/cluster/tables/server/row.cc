/*
 * Holds a row's cells in one sorted vector and applies changes to it. The order is family, column,
 * then version from newest to oldest, and all lookups rely on it: StartOf finds a column by binary
 * search, and the other methods walk on from there. Apply hands a Set to the method of that name,
 * and carries out the deletes by erasing the cells that Removes picks.
 */
#include "tests/cluster/tables/server/row.h"

#include <algorithm>

#include "fs/common/clock.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/table_types.h"

namespace tovi::fs::test::server {
namespace {

// Only DeleteVersion needs an exact match. The others reach back in time: DeleteColumn at version
// 5 removes 3 and 5 but leaves 7.
bool Removes(const Change& change, const Row::Cell& cell) {
  switch (change.kind) {
    case Change::DeleteVersion:
      return cell.IsOf(change.family, change.column) && cell.version == change.version;
    case Change::DeleteColumn:
      return cell.IsOf(change.family, change.column) && cell.version <= change.version;
    case Change::DeleteFamily:
      return cell.family == change.family && cell.version <= change.version;
    case Change::DeleteRow:
      return cell.version <= change.version;
    default:
      return false;
  }
}

}  // namespace

// The lower bound is included and the upper is not: from 3 to 5 admits versions 3 and 4.
bool Row::Cell::Satisfies(const RowConstraint& constraint) const {
  if (constraint.has_mintimestamp() && version < constraint.mintimestamp()) return false;
  if (constraint.has_maxtimestamp() && version >= constraint.maxtimestamp()) return false;
  // Naming no family means all families, and naming no column of one all its columns.
  const auto names = [this](const Qualifier& wanted) {
    const auto& columns = wanted.qualifiers();
    return wanted.family() == family &&
           (columns.empty() ||
            std::count(columns.begin(), columns.end(), std::string_view(column)));
  };
  return constraint.qualifiers().empty() || std::ranges::any_of(constraint.qualifiers(), names);
}

const Row& Row::None() {
  static const Row none;
  return none;
}

void Row::Apply(const Change& change, int32_t maxVersions) {
  if (change.kind == Change::Set) return Set(change, maxVersions);

  Change exact = change;
  // Here kServerTime means the newest version of the column. If the column has no cells, the
  // version stays as it is and matches nothing.
  if (change.kind == Change::DeleteVersion && change.version == kServerTime) {
    if (const Cell* newest = Newest(change.family, change.column, {})) {
      exact.version = newest->version;
    }
  }
  std::erase_if(cells_, [&](const Cell& cell) { return Removes(exact, cell); });
}

void Row::Set(const Change& change, int32_t maxVersions) {
  const auto isInColumn = [&](size_t i) {
    return i < cells_.size() && cells_[i].IsOf(change.family, change.column);
  };
  const int64_t version =
      change.version == kServerTime ? NextVersion(change.family, change.column) : change.version;

  const size_t start = StartOf(change.family, change.column);
  // Passes the newer versions: among 9, 7 and 4, version 5 stops at 4 and goes in before it.
  size_t at = start;
  while (isInColumn(at) && cells_[at].version > version) ++at;
  if (isInColumn(at) && cells_[at].version == version) {
    // The same version again replaces the value, so a column never holds a version twice.
    cells_[at].value = change.value;
  } else {
    cells_.insert(cells_.begin() + at, {change.family, shared::String(change.column), version,
                                        shared::String(change.value)});
  }

  // The first cell beyond those to keep. Each erase moves the next one into this place, so the
  // index stays put. With a start of 4 and a limit of 3, cells 4 to 6 remain. A limit of 0 keeps
  // all versions.
  const size_t surplus = start + maxVersions;
  while (maxVersions > 0 && isInColumn(surplus)) cells_.erase(cells_.begin() + surplus);
}

// Stays above the newest version even if the clock lags: with 1000 stored and a clock at 990, the
// result is 1001.
int64_t Row::NextVersion(int32_t family, std::string_view column) const {
  const size_t start = StartOf(family, column);
  const bool hasAny = start < cells_.size() && cells_[start].IsOf(family, column);
  // kServerTime itself is never stored.
  const int64_t above = hasAny ? std::min(cells_[start].version + 1, kServerTime - 1) : 0;
  return std::max<int64_t>(NowMillis(), above);
}

const Row::Cell* Row::Newest(int32_t family, std::string_view column,
                             const RowConstraint& among) const {
  // Versions run from the newest down, so the first match is the answer.
  for (size_t i = StartOf(family, column); i < cells_.size(); ++i) {
    if (!cells_[i].IsOf(family, column)) break;
    if (cells_[i].Satisfies(among)) return &cells_[i];
  }
  return nullptr;
}

// For a column without cells this is where its first would go, possibly the end, so callers must
// check what they find there.
size_t Row::StartOf(int32_t family, std::string_view column) const {
  const auto place = [](const Cell& cell) {
    return std::pair(cell.family, std::string_view(cell.column));
  };
  return std::ranges::lower_bound(cells_, std::pair(family, column), {}, place) - cells_.begin();
}

}  // namespace tovi::fs::test::server
