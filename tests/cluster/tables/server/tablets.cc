// The table server's procedures that make tables, and find and reshape their tablets.

#include <algorithm>
#include <climits>
#include <ranges>

#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "tests/cluster/services/services.h"
#include "tests/cluster/tables/server/table_services.h"

namespace tovi::fs::test::server {
namespace {

// A table that will be split gets its entry when all its tablets are there.
Inode& NewTableInode(const Call& call, const TableCreateRequest& request) {
  // The two forms exclude each other: a table with a directory entry must not bring an end key,
  // and one without an entry must not bring a name.
  if (!request.skipdirconnect()) {
    Insist(!request.has_endkeyforinitialtablet(), "a table with one tablet has an end key");
    Inode& dir = DirectoryToChange(call, request.parent(), request.name());
    return AddEntry(call, dir, request.name(), FTKvstore, request.sattr());
  }
  Insist(!request.has_name(), "a table without an entry has a name");
  const Inode& dir = call.InodeFor(request.parent(), Access::Update);
  if (dir.type != FTDirectory) throw Refusal(ENOTDIR);
  // The parent gets no entry here, but it still supplies the container and its permissions decide
  // whether the table may be made.
  call.Permit(dir, kMayWrite | kMaySearch);
  return call.store.NewInode(*dir.container, FTKvstore, request.sattr(), &dir);
}

void CreateTable(const Call& call, const TableCreateRequest& request, TableCreateResponse& reply) {
  Insist(request.sattr().has_mode() && request.sattr().has_uid(), "a table lacks mode or owner");
  const std::string& endKey = request.endkeyforinitialtablet();
  // An empty end key would mean that the tablet is the last one, so a split key that is present
  // must not be empty.
  Insist(!request.has_endkeyforinitialtablet() || !endKey.empty(), "a split key is empty");
  Table& table = Table::Furnish(call.store, NewTableInode(call, request), endKey);

  // Starts from the schema that Furnish made, so that the uuid survives. Setting it again makes
  // the new table's version 2.
  GetTableSchemaResponse schema = table.Schema();
  *schema.mutable_attr() = request.tattr();
  *schema.mutable_tableaces() = request.tableaces();
  table.SetSchema(std::move(schema));
  *reply.mutable_child() = table.inode.Fid();
  *reply.mutable_tablet() = table.TabletHolding({}).fid.Message();
}

// Builds a split table from left to right. After a first tablet that ends at "g", calls for "g" to
// "p" and then for "p" without an end key complete it. Nothing can follow the last of these, as
// its empty end key matches no permitted start key.
void CraftTablet(const Call& call, const TabletCraftRequest& request, TabletCraftResponse& reply) {
  Table& table = Table::In(call.InodeFor(request.table(), Access::Update));
  const std::string_view startKey = request.startkey();
  const std::string_view endKey = request.endkey();
  Insist(!startKey.empty() && (!request.has_endkey() || startKey < endKey),
         "a new tablet's range is empty");

  const Tablet* last = &table.Tablets().rbegin()->second;
  // A repeated request gets the same FID again instead of a second tablet. Only the newest tablet
  // is compared, so a repeat of an earlier one fails the checks below.
  const bool isSentAgain = last->startKey == startKey && last->endKey == endKey;
  if (!isSentAgain) {
    Insist(last->endKey == startKey, "a new tablet does not start where the last one ends");
    Insist(last->fid.cid == request.prevcid(), "prevCid is not the last tablet's container");
    last = &table.AppendTablet(startKey, endKey);
  }
  *reply.mutable_tablet() = last->fid.Message();
}

void LookUp(const Call& call, const TabletLookupRequest& request, TabletLookupResponse& reply) {
  Table& table = Table::In(call.InodeFor(request.table(), Access::Read));
  const auto& tablets = table.Tablets();
  // Asking for 0 tablets counts as asking for 1, and the upper bound keeps the number within an
  // int.
  const int count = call.cluster.tuning.PageSize(std::clamp<size_t>(request.numfids(), 1, INT_MAX));
  // TabletHolding gives a tablet but no position in the map, so its start key is looked up again
  // to walk on from there. It also refuses a key beyond the end of an unfinished table.
  for (auto next = tablets.find(table.TabletHolding(request.key()).startKey);
       next != tablets.end() && reply.desc_size() < count; ++next) {
    const Tablet& tablet = next->second;
    TabletDesc& desc = *reply.add_desc();
    *desc.mutable_fid() = tablet.fid.Message();
    desc.set_startkey(std::string(tablet.startKey));
    desc.set_endkey(std::string(tablet.endKey));
  }
  reply.set_version(table.Version());
  // Counts the whole table and not just this page, so a client can tell that there is more.
  reply.set_numtotaltablets(tablets.size());
}

void ListPartitions(const Call& call, const GetPartitionSplitsRequest& request,
                    GetPartitionSplitsResponse& reply) {
  const auto [table, tablet] = Target::Of(call, request.tablet(), Access::Read);
  // The first key is the tablet's own start, so the reply has at least one even if no partition
  // was ever split.
  for (std::string& key : table.PartitionsOf(tablet)) reply.add_startkeys(std::move(key));
}

// A view into the table's map, not a copy: it holds the rows from the start key up to but not
// including the end key. The empty end key needs its own case, because lower_bound would take it
// for the lowest key and return the beginning.
auto RowsOf(const Table& table, const Tablet& tablet) {
  const Table::Rows& rows = table.AllRows();
  return std::ranges::subrange(
      rows.lower_bound(tablet.startKey),
      tablet.endKey.empty() ? rows.end() : rows.lower_bound(tablet.endKey));
}

void Stat(const Call& call, const TabletStatRequest& request, TabletStatResponse& reply) {
  const auto [table, tablet] = Target::Of(call, request.tablet(), Access::Read);
  int64_t numRows = 0;
  int64_t bytes = 0;
  for (const auto& [key, row] : RowsOf(table, tablet)) {
    ++numRows;
    // A key counts once for its row, however many cells there are, while each cell adds its column
    // and value.
    bytes += key.size();
    for (const Row::Cell& cell : row.Cells()) bytes += cell.column.size() + cell.value.size();
  }
  SpaceUsage& usage = *reply.mutable_usage();
  usage.set_numrows(numRows);
  // Rounds up, so a single byte takes a whole block and an empty tablet takes none.
  usage.set_numlogicalblocks((bytes + kBlockBytes - 1) / kBlockBytes);
  usage.set_numphysicalblocks(usage.numlogicalblocks());
}

// At its middle row.
void SplitTablet(const Call& call, const TabletSplitRequest& request, TabletSplitResponse& reply) {
  const auto [table, tablet] = Target::Of(call, request.tablet(), Access::Update);
  const auto rows = RowsOf(table, tablet);
  // With five rows this is 2: two stay, and the third starts the new tablet. With one row or none
  // it is 0, and there is nothing to divide.
  const auto half = std::ranges::distance(rows) / 2;
  if (half == 0) {
    reply.set_regiontoosmall(true);
    throw Refusal(EINVAL);
  }
  // The result needs no check. The chosen row comes after at least one other in the tablet, so its
  // key is above the start key and Split cannot find a tablet starting there.
  table.Split(std::next(rows.begin(), half)->first);
}

void MergeTablet(const Call& call, const TabletMergeRequest& request, TabletMergeResponse&) {
  const auto [table, tablet] = Target::Of(call, request.tablet(), Access::Update);
  // The named tablet keeps its FID and takes in the one after it. The table's last tablet has none
  // after it, which is the refused case.
  if (!table.Merge(tablet.startKey)) throw Refusal(EINVAL);
}

// Rows are always as compact as they can be.
void Compact(const Call& call, const TabletCompactRequest& request, TabletCompactResponse&) {
  Insist(request.has_type(), "a compaction has no type, or an unknown one");
  // Called only for its checks: the FID must still lead to a tablet that the caller may update.
  Target::Of(call, request.tablet(), Access::Update);
}

void RefreshSchema(const Call& call, const SchemaRefreshRequest& request, SchemaRefreshResponse&) {
  // Noted on this tablet alone; the table's own version does not change. A move keeps the value,
  // while a tablet split off starts again at 0.
  Target::Of(call, request.tablet(), Access::Update).tablet.announcedVersion = request.vn();
}

}  // namespace

void RegisterTablets(Registry& registry) {
  registry.Serve(TableCreateProc, CreateTable);
  registry.Serve(TabletCraftProc, CraftTablet);
  registry.Serve(TabletLookupProc, LookUp);
  registry.Serve(GetPartitionSplitsProc, ListPartitions);
  registry.Serve(TabletStatProc, Stat);
  registry.Serve(TabletSplitProc, SplitTablet);
  registry.Serve(TabletMergeProc, MergeTablet);
  registry.Serve(TabletCompactProc, Compact);
  registry.Serve(SchemaRefreshProc, RefreshSchema);
}

}  // namespace tovi::fs::test::server
