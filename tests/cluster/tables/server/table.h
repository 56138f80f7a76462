#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cluster/server/call.h"
#include "tests/cluster/tables/server/row.h"
#include "tests/cluster/tables/table_types.h"

namespace tovi::fs {
class GetTableSchemaResponse;
class RowConstraint;
}  // namespace tovi::fs

namespace tovi::fs::test::server {

// A FID that can lie in the shared heap.
struct StoredFid {
  explicit StoredFid(const FidMsg& fid) : cid(fid.cid()), cinum(fid.cinum()), uniq(fid.uniq()) {}
  FidMsg Message() const;

  uint32_t cid;
  uint32_t cinum;
  uint32_t uniq;
};

// A FID for a window on its table's rows.
struct Tablet {
  bool Holds(std::string_view key) const { return startKey <= key && !EndsAtOrBelow(key); }
  bool EndsAtOrBelow(std::string_view key) const { return !endKey.empty() && endKey <= key; }

  StoredFid fid;
  shared::String startKey;
  // Empty for the last tablet.
  shared::String endKey;
  uint64_t announcedVersion = 0;
};

// The contents of a table's inode: its schema, its tablets, and all of its rows in one map, so that
// no row moves when tablets change. It leaves it to its callers to decide who may do what.
//
// Lives in the shared heap. What cannot be done throws a Refusal.
class Table : public shared::Object {
 public:
  using Rows = shared::Map<shared::String, Row>;

  // Makes a new inode a table without families, whose one tablet ends at `endKey`.
  static Table& Furnish(Store& store, Inode& inode, std::string_view endKey = {});
  // EINVAL for any other inode.
  static Table& In(const Inode& inode);

  Table(Store& store, Inode& inode) : inode(inode), store_(store) {}

  // The schema.

  GetTableSchemaResponse Schema() const;
  // Under a new version. The cells of families that it lacks are removed.
  void SetSchema(GetTableSchemaResponse schema);
  uint64_t Version() const { return version_; }
  bool IsInBulkLoad() const { return isInBulkLoad_; }
  bool HasFamily(int32_t id) const { return maxVersions_.contains(id); }
  bool HasFamiliesOf(std::span<const Change> changes) const;
  bool HasFamiliesOf(const RowConstraint& constraint) const;

  // Rows.

  const Rows& AllRows() const { return rows_; }
  // Row::None() when there is none.
  const Row& RowAt(std::string_view key) const;
  // The table must have their families.
  void Apply(std::string_view key, std::span<const Change> changes);

  // Tablets, by start key.

  const shared::Map<shared::String, Tablet>& Tablets() const { return tablets_; }
  // ENOENT beyond the last tablet of a table that is still being made.
  Tablet& TabletHolding(std::string_view key);
  // After the last, which must end at `startKey`.
  Tablet& AppendTablet(std::string_view startKey, std::string_view endKey);
  // TableControl explains these.
  bool Split(std::string_view key);
  bool Merge(std::string_view key);
  Tablet& Move(std::string_view key);
  void SplitPartition(std::string_view key) { partitionStarts_.emplace(key, true); }
  std::vector<std::string> PartitionsOf(const Tablet& tablet) const;

  // For tests.

  void AddScript(Procedure procedure, const std::vector<int>& statuses);
  // The statuses for the `count` rows of this call: 0 but for those that a script gives.
  std::vector<int> TakeScript(Procedure procedure, size_t count);
  // One call's or spill's rows are noted between two calls of EndBatch.
  void NoteArrival(const Call& call, const Tablet& tablet, std::string_view key, int status);
  void EndBatch() { ++numBatches_; }
  std::vector<ArrivedRow> Arrivals() const;
  uint64_t RowsAccepted() const { return rowsAccepted_; }

  Inode& inode;
  // None of these is ever given out twice.
  int32_t lastFamilyId = 0;
  uint32_t lastPeerIndex = 0;
  // Serialized TableActivity messages, by container.
  shared::Map<uint32_t, shared::String> activity;
  // TableTuning explains these.
  bool discardRows = false;
  uint64_t generatedRows = 0;
  Row generatedRow;

 private:
  struct Arrival {
    uint64_t batch;
    StoredFid tablet;
    uint32_t uid;
    shared::String key;
    int status;
  };

  // In the data container after `previousCid`.
  StoredFid NewTabletFid(std::string_view startKey, uint32_t previousCid);
  void DropFid(const Tablet& tablet);

  Store& store_;
  shared::String schema_;
  // What the data path needs of the schema.
  uint64_t version_ = 0;
  bool isInBulkLoad_ = false;
  shared::Map<int32_t, int32_t> maxVersions_;

  Rows rows_;
  shared::Map<shared::String, Tablet> tablets_;
  shared::Map<shared::String, bool> partitionStarts_;

  shared::Map<Procedure, shared::Deque<shared::Vector<int>>> scripts_;
  shared::Deque<Arrival> arrivals_;
  uint64_t numBatches_ = 0;
  uint64_t rowsAccepted_ = 0;
};

// The tablet that a request names. ESTALE when it has moved or was merged away, or its table is
// gone; otherwise as Call::InodeFor.
struct Target {
  static Target Of(const Call& call, const FidMsg& fid, Access access);

  // For gets, puts and the like: EOPNOTSUPP during a full bulk load. Tells a client whose schema is
  // old so.
  static Target ForRows(const Call& call, const auto& request, auto& reply, Access access) {
    const Target target = Of(call, request.tablet(), access);
    Insist(request.has_schemaversion(), "the schema version is missing");
    if (target.table.IsInBulkLoad()) throw Refusal(EOPNOTSUPP);
    if (request.schemaversion() < target.table.Version()) reply.set_schemaversionold(true);
    return target;
  }

  Table& table;
  Tablet& tablet;
};

}  // namespace tovi::fs::test::server
