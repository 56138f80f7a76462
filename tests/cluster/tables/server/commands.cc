// The control commands behind TableControl.

#include <algorithm>

#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/services/services.h"
#include "tests/cluster/tables/server/table_services.h"

namespace tovi::fs::test::server {
namespace {

using Answer = Registry::Answer;

// With its key and its encoding, a generated row then takes about 100 bytes.
constexpr uint32_t kDefaultGeneratedValueBytes = 73;

Table& TableNamed(Cluster& cluster, Record& arguments) {
  return Table::In(cluster.store.Resolve(arguments.Take("path")));
}

// The seeded entry comes first, since Furnish turns it into the table whose fid is the answer.
Answer MakeTable(Cluster& cluster, Record& arguments) {
  return FidAnswer(Table::Furnish(cluster.store, SeedEntry(cluster, arguments, FTKvstore)).inode);
}

// Settings that the arguments lack keep their present values.
Answer Tune(Cluster& cluster, Record& arguments) {
  Table& table = TableNamed(cluster, arguments);
  const auto tuning = arguments.TakeFields<TableTuning>();
  if (tuning.bulkLoad) {
    // The edit is made on a local copy, and the table sees it only through SetSchema.
    GetTableSchemaResponse schema = table.Schema();
    schema.mutable_attr()->set_bulkload(*tuning.bulkLoad);
    table.SetSchema(std::move(schema));
  }
  table.discardRows = tuning.discardRows.value_or(table.discardRows);
  table.generatedRows = tuning.generatedRows.value_or(table.generatedRows);
  // The row is written when a size is given or when it has no cells yet. So a first tuning without
  // a size gives it 73 bytes, and a later one without a size leaves its value alone.
  if (tuning.generatedValueBytes || table.generatedRow.Cells().empty()) {
    const std::string value(tuning.generatedValueBytes.value_or(kDefaultGeneratedValueBytes), 'v');
    // Version and column are the same each time, so a new size replaces the one cell instead of
    // adding another.
    table.generatedRow.Apply({.family = 1, .column = "c", .version = 1, .value = value}, 1);
  }
  return {};
}

Answer SeedFamily(Cluster& cluster, Record& arguments) {
  Table& table = TableNamed(cluster, arguments);
  const auto setup = arguments.TakeFields<FamilySetup>();
  ColumnFamilyAttr attributes;
  SchemaFamily& family = *attributes.mutable_schfamily();
  family.set_name(setup.name);
  if (setup.maxVersions) family.set_maxversions(*setup.maxVersions);
  if (setup.inMemory) family.set_inmemory(true);
  if (setup.codec) {
    // The codec arrives as a plain number, so it must be checked against the enum before the cast.
    if (!FileCompressionType_IsValid(*setup.codec)) throw Refusal(EINVAL);
    family.set_compression(static_cast<FileCompressionType>(*setup.codec));
  }
  return {Record().Set("id", AddFamily(table, std::move(attributes)))};
}

Answer DropFamily(Cluster& cluster, Record& arguments) {
  Table& table = TableNamed(cluster, arguments);
  RemoveFamily(table, arguments.Take("name"));
  return {};
}

// The version is also given by itself, so that it can be read without parsing the serialized
// message.
Answer Schema(Cluster& cluster, Record& arguments) {
  const GetTableSchemaResponse schema = DescribeSchema(TableNamed(cluster, arguments));
  return {Record().Set("version", schema.version()).Set("schema", schema.SerializeAsString())};
}

// The fields of TableCell, as often as there are cells.
Answer PutCells(Cluster& cluster, Record& arguments) {
  Table& table = TableNamed(cluster, arguments);
  const auto isRow = [](const Record::Field& field) { return field.first == "row"; };
  // Each pass takes one cell's fields out of the arguments, which is what ends the loop. Cells are
  // applied as they are read, so those ahead of an unknown family are already in the table when
  // the refusal is thrown.
  while (std::ranges::any_of(arguments.Fields(), isRow)) {
    const auto cell = arguments.TakeFields<TableCell>();
    if (!table.HasFamily(cell.family)) throw Refusal(EINVAL, "no such family");
    // The change only holds views into `cell`, which therefore has to live until Apply returns.
    const Change change{Change::Set, cell.family, cell.column, cell.version, cell.value};
    table.Apply(cell.row, {&change, 1});
  }
  return {};
}

// One line for each cell. Within a row they follow the row's own order: by family, then column,
// then from the newest version to the oldest.
Answer Cells(Cluster& cluster, Record& arguments) {
  std::vector<TableCell> cells;
  for (const auto& [key, row] : TableNamed(cluster, arguments).AllRows()) {
    for (const Row::Cell& cell : row.Cells()) {
      cells.push_back({std::string(key), cell.family, std::string(cell.column), cell.version,
                       std::string(cell.value)});
    }
  }
  return LinesOf(std::move(cells));
}

Answer Keys(Cluster& cluster, Record& arguments) {
  Answer answer;
  for (const auto& [key, row] : TableNamed(cluster, arguments).AllRows()) {
    answer.push_back(Record().Set("key", key));
  }
  return answer;
}

Answer Arrivals(Cluster& cluster, Record& arguments) {
  return LinesOf(TableNamed(cluster, arguments).Arrivals());
}

Answer RowsAccepted(Cluster& cluster, Record& arguments) {
  return {Record().Set("count", TableNamed(cluster, arguments).RowsAccepted())};
}

// A tablet's start key is the key of the map and not a field of the tablet, so the two are joined
// here.
Answer Tablets(Cluster& cluster, Record& arguments) {
  std::vector<TabletState> tablets;
  for (const auto& [startKey, tablet] : TableNamed(cluster, arguments).Tablets()) {
    tablets.push_back({tablet.fid.Message(), std::string(startKey), std::string(tablet.endKey),
                       tablet.announcedVersion});
  }
  return LinesOf(std::move(tablets));
}

Answer SplitTablet(Cluster& cluster, Record& arguments) {
  return {Record().Set("done", TableNamed(cluster, arguments).Split(arguments.Take("key")))};
}

Answer MergeTablets(Cluster& cluster, Record& arguments) {
  return {Record().Set("done", TableNamed(cluster, arguments).Merge(arguments.Take("key")))};
}

Answer MoveTablet(Cluster& cluster, Record& arguments) {
  const Tablet& tablet = TableNamed(cluster, arguments).Move(arguments.Take("key"));
  return {Record().Set("fid", tablet.fid.Message())};
}

Answer SplitPartition(Cluster& cluster, Record& arguments) {
  TableNamed(cluster, arguments).SplitPartition(arguments.Take("key"));
  return {};
}

// Only these four procedures can be scripted; for another one the refusal comes before the
// statuses are read.
Answer ScriptRows(Cluster& cluster, Record& arguments) {
  Table& table = TableNamed(cluster, arguments);
  const auto procedure = arguments.Take<Procedure>("proc");
  if (procedure != PutProc && procedure != GetProc && procedure != IncrementProc &&
      procedure != ImportSegmentProc) {
    throw Refusal(EINVAL, "that procedure has no list of statuses");
  }
  // For an import, each segment uses up one status: 0 lets the segment be imported, and any other
  // number is answered in place of the import.
  table.AddScript(procedure, arguments.Take<std::vector<int>>("statuses"));
  return {};
}

// The message is parsed only to check it and to learn its cid. What is kept is the bytes as they
// came, which ActivityOf parses again for each reply.
Answer SetActivity(Cluster& cluster, Record& arguments) {
  Table& table = TableNamed(cluster, arguments);
  const std::string bytes = arguments.Take("activity");
  TableActivity activity;
  if (!activity.ParseFromString(bytes) || !activity.has_cid()) throw Refusal(EINVAL);
  // A second activity for the same cid replaces the first.
  table.activity[activity.cid()] = std::string_view(bytes);
  return {};
}

}  // namespace

// The handlers are local to this file, so a command can be reached only through its line here.
void RegisterTableCommands(Registry& registry) {
  registry.Obey("make-table", MakeTable);
  registry.Obey("tune-table", Tune);
  registry.Obey("add-family", SeedFamily);
  registry.Obey("remove-family", DropFamily);
  registry.Obey("schema", Schema);
  registry.Obey("put-cells", PutCells);
  registry.Obey("cells", Cells);
  registry.Obey("row-keys", Keys);
  registry.Obey("row-arrivals", Arrivals);
  registry.Obey("rows-accepted", RowsAccepted);
  registry.Obey("tablets", Tablets);
  registry.Obey("split-tablet", SplitTablet);
  registry.Obey("merge-tablets", MergeTablets);
  registry.Obey("move-tablet", MoveTablet);
  registry.Obey("split-partition", SplitPartition);
  registry.Obey("script-rows", ScriptRows);
  registry.Obey("set-activity", SetActivity);
}

}  // namespace tovi::fs::test::server
