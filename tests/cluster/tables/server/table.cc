/*
 * Keeps all rows of a table in one sorted map and lays tablets over it as windows of keys, so that
 * splits, merges and moves change windows and FIDs but no rows. A tablet's inode holds a link with
 * the table's FID and the tablet's start key, and Target::Of follows it from a request's FID to
 * both. SetSchema stores the schema serialized and copies out what row calls need. Furnish must
 * run before anything else, as it makes the first tablet, on which the lookups rely.
 */
#include "tests/cluster/tables/server/table.h"

#include <algorithm>

#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/control/record.h"

namespace tovi::fs::test::server {
namespace {

// The contents of a tablet's inode. It names its table by FID, as it may outlive it.
struct TabletLink : shared::Object {
  TabletLink(const FidMsg& table, std::string_view startKey) : table(table), startKey(startKey) {}

  const StoredFid table;
  // Identifies the tablet within its table. Splits, merges and moves leave the start key of a
  // surviving tablet alone, so the link stays right when the end key changes.
  const shared::String startKey;
};

}  // namespace

FidMsg StoredFid::Message() const {
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(cinum);
  fid.set_uniq(uniq);
  return fid;
}

Table& Table::Furnish(Store& store, Inode& inode, std::string_view endKey) {
  inode.subtype = FSTKvTable;
  inode.keyType = VarKey;
  inode.contents = std::make_unique<Table>(store, inode);
  Table& table = In(inode);
  // The first tablet starts at the empty key, which sorts before all others. TabletHolding depends
  // on that when it steps back from upper_bound.
  table.AppendTablet({}, endKey);

  GetTableSchemaResponse schema;
  schema.set_uuid("table-" + ToText(inode.Fid()));
  table.SetSchema(std::move(schema));
  return table;
}

Table& Table::In(const Inode& inode) {
  auto* table = dynamic_cast<Table*>(inode.contents.get());
  if (!table) throw Refusal(EINVAL);
  return *table;
}

// Parses a fresh copy each time, so a caller's changes to it have no effect until they go through
// SetSchema.
GetTableSchemaResponse Table::Schema() const {
  GetTableSchemaResponse schema;
  schema.ParseFromArray(schema_.data(), schema_.size());
  return schema;
}

// Overwrites whatever version the message carries with the next one; the call in Furnish makes
// that 1.
void Table::SetSchema(GetTableSchemaResponse schema) {
  schema.set_version(++version_);
  schema_ = std::string_view(schema.SerializeAsString());
  isInBulkLoad_ = schema.attr().bulkload();

  // The old map is kept aside to find the families that are gone. With 1 and 2 before and only 2
  // in the new schema, HasFamily(1) is false and the cells of 1 are deleted from every row.
  const auto before = std::exchange(maxVersions_, {});
  for (const ColumnFamilyAttr& family : schema.cfattrlist()) {
    maxVersions_[family.schfamily().id()] = family.schfamily().maxversions();
  }
  for (const auto& [id, maxVersions] : before) {
    if (HasFamily(id)) continue;
    for (auto& [key, row] : rows_) row.Apply({Change::DeleteFamily, id, {}, kServerTime}, 0);
    // No row without cells may stay in the map, or it would still count in row statistics and when
    // a tablet's middle row is sought.
    std::erase_if(rows_, [](const auto& entry) { return entry.second.Cells().empty(); });
  }
}

bool Table::HasFamiliesOf(std::span<const Change> changes) const {
  // Deleting a whole row names no family, so there is none to check.
  return std::ranges::all_of(changes, [this](const Change& change) {
    return change.kind == Change::DeleteRow || HasFamily(change.family);
  });
}

bool Table::HasFamiliesOf(const RowConstraint& constraint) const {
  return std::ranges::all_of(constraint.qualifiers(),
                             [this](const Qualifier& named) { return HasFamily(named.family()); });
}

const Row& Table::RowAt(std::string_view key) const {
  const auto found = rows_.find(key);
  return found == rows_.end() ? Row::None() : found->second;
}

void Table::Apply(std::string_view key, std::span<const Change> changes) {
  // Finds the row or makes an empty one. The end is only a hint: it makes loading in ascending key
  // order cheap, and other keys still land in their place.
  const auto row = rows_.try_emplace(rows_.end(), shared::String(key));
  for (const Change& change : changes) {
    // Only a Set needs the family's version limit. The lookup throws for an unknown family, so
    // HasFamiliesOf has to be asked first.
    row->second.Apply(change, change.kind == Change::Set ? maxVersions_.at(change.family) : 0);
  }
  // Removes a row whose last cell was deleted, and also the one just made when a delete names a
  // key that had no row.
  if (row->second.Cells().empty()) rows_.erase(row);
}

// The candidate is the last tablet that starts at or below the key. With starts "", "g" and "p",
// the key "h" has its upper bound at "p" and so belongs to "g"; "g" itself does too.
Tablet& Table::TabletHolding(std::string_view key) {
  Tablet& tablet = std::prev(tablets_.upper_bound(key))->second;
  if (!tablet.Holds(key)) throw Refusal(ENOENT);
  return tablet;
}

Tablet& Table::AppendTablet(std::string_view startKey, std::string_view endKey) {
  const uint32_t previousCid = tablets_.empty() ? 0 : tablets_.rbegin()->second.fid.cid;
  const Tablet tablet{NewTabletFid(startKey, previousCid), shared::String(startKey),
                      shared::String(endKey)};
  return tablets_.emplace(startKey, tablet).first->second;
}

// The lower part keeps its FID. Splitting "g" to "p" at "k" leaves "g" to "k" under the old FID
// and puts "k" to "p" under a new one. The new tablet must copy the old end key before it is
// overwritten.
bool Table::Split(std::string_view key) {
  Tablet& lower = TabletHolding(key);
  if (lower.startKey == key) return false;
  tablets_.emplace(key,
                   Tablet{NewTabletFid(key, lower.fid.cid), shared::String(key), lower.endKey});
  lower.endKey = key;
  return true;
}

bool Table::Merge(std::string_view key) {
  Tablet& lower = TabletHolding(key);
  const auto upper = tablets_.upper_bound(key);
  if (upper == tablets_.end()) return false;
  lower.endKey = upper->second.endKey;
  DropFid(upper->second);
  tablets_.erase(upper);
  return true;
}

Tablet& Table::Move(std::string_view key) {
  Tablet& tablet = TabletHolding(key);
  DropFid(tablet);
  // The tablet is changed in place under the same start key, so references to it stay valid. Its
  // old container number is still there to pick the next from.
  tablet.fid = NewTabletFid(tablet.startKey, tablet.fid.cid);
  return tablet;
}

std::vector<std::string> Table::PartitionsOf(const Tablet& tablet) const {
  std::vector<std::string> startKeys = {std::string(tablet.startKey)};
  // The tablet's own start always opens a partition, so the search begins strictly after it and a
  // mark at the same key is not listed twice. With marks at "c", "g", "k" and "r", the tablet "g"
  // to "p" yields "g" and "k".
  for (auto next = partitionStarts_.upper_bound(tablet.startKey);
       next != partitionStarts_.end() && tablet.Holds(next->first); ++next) {
    startKeys.emplace_back(next->first);
  }
  return startKeys;
}

StoredFid Table::NewTabletFid(std::string_view startKey, uint32_t previousCid) {
  const auto& containers = inode.OwnVolume().dataContainers;
  // Relies on the containers being sorted by cid. With 3, 5 and 9, a previous cid of 5 gives 9,
  // and 9 wraps round to 3. A volume without data containers uses the table's own.
  const auto next = std::ranges::upper_bound(containers, previousCid, {}, &Container::cid);
  Container* container = next != containers.end() ? *next
                         : containers.empty()     ? inode.container
                                                  : containers.front();
  Inode& tablet = store_.NewInode(*container, FTKvstore, {}, &inode);
  tablet.subtype = FSTKvTablet;
  tablet.contents = std::make_unique<TabletLink>(inode.Fid(), startKey);
  return StoredFid(tablet.Fid());
}

void Table::DropFid(const Tablet& tablet) {
  store_.Destroy(store_.InodeWithFid(tablet.fid.Message()));
}

void Table::AddScript(Procedure procedure, const std::vector<int>& statuses) {
  scripts_[procedure].emplace_back(statuses.begin(), statuses.end());
}

std::vector<int> Table::TakeScript(Procedure procedure, size_t count) {
  std::vector<int> statuses;
  if (const auto queue = scripts_.find(procedure); queue != scripts_.end()) {
    statuses.assign(queue->second.front().begin(), queue->second.front().end());
    queue->second.pop_front();
    // A queue in the map is never empty, so taking its front above needs no check.
    if (queue->second.empty()) scripts_.erase(queue);
  }
  // Fits the script to the call: {0, EAGAIN} becomes {0, EAGAIN, 0} for three rows and {0} for
  // one. Statuses cut off here are not saved for the next call.
  statuses.resize(count);
  return statuses;
}

void Table::NoteArrival(const Call& call, const Tablet& tablet, std::string_view key, int status) {
  // Counted even when arrivals are not recorded.
  if (status == 0) ++rowsAccepted_;
  if (!call.cluster.tuning.record) return;
  arrivals_.push_back({numBatches_, tablet.fid, call.creds.uid(), shared::String(key), status});
}

std::vector<ArrivedRow> Table::Arrivals() const {
  std::vector<ArrivedRow> rows;
  for (const Arrival& row : arrivals_) {
    rows.push_back({row.batch, row.tablet.Message(), row.uid, std::string(row.key), row.status});
  }
  return rows;
}

Target Target::Of(const Call& call, const FidMsg& fid, Access access) {
  const auto* link = dynamic_cast<TabletLink*>(call.InodeFor(fid, access).contents.get());
  if (!link) throw Refusal(EINVAL);
  // Looks the table up by FID rather than through a stored pointer, as the tablet's inode may
  // outlive it.
  Table& table = Table::In(call.store.InodeWithFid(link->table.Message()));
  return {table, table.TabletHolding(link->startKey)};
}

}  // namespace tovi::fs::test::server
