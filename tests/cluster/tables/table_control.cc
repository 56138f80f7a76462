/*
 * Turns each call into a named command whose arguments travel in a Record, with the table under
 * "path", and turns the answering records back into typed values. It keeps no copy of any table,
 * so each question is put to the cluster anew. Calls that expect a single answer read the first
 * record, and at(0) throws if there is none. Protobuf messages cross as serialized strings within
 * a field.
 */
#include "tests/cluster/tables/table_control.h"

#include <algorithm>

#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbschema.pb.h"

namespace tovi::fs::test {
namespace {

// Reading a record is quadratic in its length.
constexpr size_t kCellsPerCommand = 100;

// Makes one struct from each record, in the order of the answer; an empty answer gives an empty
// vector. The records are taken by value because reading the fields out changes them.
template <typename Struct>
std::vector<Struct> Structs(std::vector<Record> answer) {
  std::vector<Struct> structs;
  for (Record& record : answer) structs.push_back(record.TakeFields<Struct>());
  return structs;
}

Record At(std::string_view table) { return Record().Set("path", table); }
Record At(std::string_view table, std::string_view key) { return At(table).Set("key", key); }

}  // namespace

FidMsg TableControl::Make(std::string_view table, const TableSetup& setup) const {
  const Record entry = Record::Of(setup.entry).Set("path", table);
  const auto fid = cluster_.Command("make-table", entry).at(0).Take<FidMsg>("fid");
  // The table has to exist before these commands can name it. Each family is a command of its own,
  // so a table with several goes through several schema versions.
  for (const FamilySetup& family : setup.families) AddFamily(table, family);
  // Each split cuts whichever tablet holds the key at that moment, so the keys may come in any
  // order. "g" and "p" give three tablets, starting at "", "g" and "p". A key given twice is split
  // once, and the false for the second is ignored.
  for (const std::string& key : setup.splitKeys) Split(table, key);
  if (setup.bulkLoad) Tune(table, {.bulkLoad = true});
  return fid;
}

void TableControl::Tune(std::string_view table, const TableTuning& tuning) const {
  cluster_.Command("tune-table", Record::Of(tuning).Set("path", table));
}

int32_t TableControl::AddFamily(std::string_view table, const FamilySetup& family) const {
  const Record arguments = Record::Of(family).Set("path", table);
  return cluster_.Command("add-family", arguments).at(0).Take<int32_t>("id");
}

void TableControl::RemoveFamily(std::string_view table, std::string_view name) const {
  cluster_.Command("remove-family", At(table).Set("name", name));
}

GetTableSchemaResponse TableControl::SchemaOf(std::string_view table) const {
  GetTableSchemaResponse schema;
  // Take without a type gives the field's text, which holds the message in serialized form.
  schema.ParseFromString(cluster_.Command("schema", At(table)).at(0).Take("schema"));
  return schema;
}

void TableControl::Put(std::string_view table, const std::vector<TableCell>& cells) const {
  // Sends 250 cells as commands of 100, 100 and 50, and no command at all for an empty list. The
  // cells of one row may thus be spread over two commands, which take effect one after the other.
  for (size_t first = 0; first < cells.size(); first += kCellsPerCommand) {
    Record arguments = At(table);
    for (size_t i = first; i < std::min(cells.size(), first + kCellsPerCommand); ++i) {
      const Record cell = Record::Of(cells[i]);
      // All cells of a command share one record, so their field names repeat from cell to cell.
      // Their order has to be kept, as it is what tells where one cell ends and the next begins.
      for (const auto& [name, text] : cell.Fields()) arguments.Set(name, text);
    }
    cluster_.Command("put-cells", arguments);
  }
}

std::vector<TableCell> TableControl::Cells(std::string_view table) const {
  return Structs<TableCell>(cluster_.Command("cells", At(table)));
}

std::vector<std::string> TableControl::Keys(std::string_view table) const {
  std::vector<std::string> keys;
  for (Record& row : cluster_.Command("row-keys", At(table))) keys.push_back(row.Take("key"));
  return keys;
}

std::vector<ArrivedRow> TableControl::Arrivals(std::string_view table) const {
  return Structs<ArrivedRow>(cluster_.Command("row-arrivals", At(table)));
}

uint64_t TableControl::RowsAccepted(std::string_view table) const {
  return cluster_.Command("rows-accepted", At(table)).at(0).Take<uint64_t>("count");
}

std::vector<TabletState> TableControl::TabletsOf(std::string_view table) const {
  return Structs<TabletState>(cluster_.Command("tablets", At(table)));
}

bool TableControl::Split(std::string_view table, std::string_view key) const {
  // A false here is an ordinary result that says nothing was changed, so tests that depend on the
  // split should check it.
  return cluster_.Command("split-tablet", At(table, key)).at(0).Take<bool>("done");
}

bool TableControl::Merge(std::string_view table, std::string_view key) const {
  return cluster_.Command("merge-tablets", At(table, key)).at(0).Take<bool>("done");
}

FidMsg TableControl::Move(std::string_view table, std::string_view key) const {
  // Returns the new FID. The one known before must not be used for the tablet any more, except to
  // test how a stale one is answered.
  return cluster_.Command("move-tablet", At(table, key)).at(0).Take<FidMsg>("fid");
}

void TableControl::SplitPartition(std::string_view table, std::string_view key) const {
  cluster_.Command("split-partition", At(table, key));
}

void TableControl::ScriptRows(std::string_view table, Procedure procedure,
                              const std::vector<int>& statuses) const {
  // The list is matched to rows by position, so a 0 has to hold the place of each row that should
  // succeed before one that fails.
  cluster_.Command("script-rows", At(table).Set("proc", procedure).Set("statuses", statuses));
}

void TableControl::SetActivity(std::string_view table, const TableActivity& activity) const {
  // The message goes over whole, including the cid that says which container reports it.
  cluster_.Command("set-activity", At(table).Set("activity", activity.SerializeAsString()));
}

}  // namespace tovi::fs::test
