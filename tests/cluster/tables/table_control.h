// The tables of a test cluster; tests/cluster/README.md says how the table server behaves.
//
//   TestCluster cluster;
//   TableControl tables(cluster);
//   tables.Make("/t", {.families = {{"a"}, {"b"}}, .splitKeys = {"g", "p"}});
//   tables.ScriptRows("/t", PutProc, {0, EAGAIN, ERANGE});
//   ... a client puts three rows ...
//   EXPECT_EQ(tables.Keys("/t").size(), 3);
//
// Table calls are recorded and struck by faults like all others: cluster.Requests<PutRequest>(...),
// cluster.On(ScanProc).Corrupt(), cluster.On(ImportSegmentProc).Stall(). ClusterTuning::pageSize
// limits the rows of a scan or get reply and the tablets of a listing. Part of tovi_test_cluster.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cluster/cluster_control.h"
#include "tests/cluster/tables/table_types.h"

namespace tovi::fs {
class GetTableSchemaResponse;
class TableActivity;
}  // namespace tovi::fs

namespace tovi::fs::test {

// Seeds, reshapes and inspects tables, whether it made them or a client did. A table is named as
// ClusterControl names any entry, and the same holds for threads and errors.
class TableControl {
 public:
  explicit TableControl(const ClusterControl& cluster) : cluster_(cluster) {}

  // Tablets go round the data containers of the table's volume.
  FidMsg Make(std::string_view table, const TableSetup& setup = {}) const;
  void Tune(std::string_view table, const TableTuning& tuning) const;

  // The schema. Every change makes a new version, so that a client's copy is old.

  // Returns its id. Ids are never used twice.
  int32_t AddFamily(std::string_view table, const FamilySetup& family) const;
  void RemoveFamily(std::string_view table, std::string_view name) const;
  // With everything that a request can ask for.
  GetTableSchemaResponse SchemaOf(std::string_view table) const;

  // Rows.

  void Put(std::string_view table, const std::vector<TableCell>& cells) const;
  // By row, family and column, the newest version first.
  std::vector<TableCell> Cells(std::string_view table) const;
  std::vector<std::string> Keys(std::string_view table) const;
  // Oldest first, while calls are recorded. A call that a fault kept from its effect is missing.
  std::vector<ArrivedRow> Arrivals(std::string_view table) const;
  // How many rows were accepted: also those of discarded puts, but not of spills that were not
  // read.
  uint64_t RowsAccepted(std::string_view table) const;

  // Tablets. No row is lost by any of this.

  std::vector<TabletState> TabletsOf(std::string_view table) const;
  // The keys from `key` on go to a new tablet in the next container, so the old one answers ERANGE
  // for them. Returns false, and does nothing, if a tablet starts at `key` already.
  bool Split(std::string_view table, std::string_view key) const;
  // The tablet that holds `key` takes over the next, whose FID becomes stale. Returns false, and
  // does nothing, for the last tablet.
  bool Merge(std::string_view table, std::string_view key) const;
  // The tablet that holds `key` gets a new FID in the next container; the old one becomes stale.
  FidMsg Move(std::string_view table, std::string_view key) const;
  // Starts a partition at `key`. At first every tablet is one partition.
  void SplitPartition(std::string_view table, std::string_view key) const;

  // Scripted answers.

  // Gives the rows of the table's next PutProc or GetProc call these statuses, by position; or the
  // cells of an IncrementProc call, or the spills of an ImportSegmentProc call. A row with 0, or
  // beyond the list, is served as usual, and any other has no effect. Scripts queue up.
  void ScriptRows(std::string_view table, Procedure procedure,
                  const std::vector<int>& statuses) const;
  // What container `activity.cid()` reports about the table's replicas; at first, nothing. A list
  // of replicas with statistics gives the report of the table's own container.
  void SetActivity(std::string_view table, const TableActivity& activity) const;

 private:
  ClusterControl cluster_;
};

}  // namespace tovi::fs::test
