/*
 * Formats the row keys and turns a scanner's batches into one callback for each row, so that the
 * workers' scans and the final check of the table read keys and values in the same way.
 */
#include "tests/soak/rows.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fs/proto/dbserver.pb.h"
#include "fs/table/scanner.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {
namespace {

// The value of column "c" in one family's block, if the block holds it and decodes.
std::optional<std::string> ColumnC(StringRef block) {
  std::map<std::string, std::string> columns;
  // A block that does not decode ends up like one without the column: as no value, which both
  // checks of a scan count as a failure.
  if (DecodeColumns(block, &columns) != 0) return std::nullopt;
  const auto column = columns.find("c");
  if (column == columns.end()) return std::nullopt;
  return column->second;
}

}  // namespace

std::string RowKey(char prefix, int worker, int number) {
  char key[32];
  std::snprintf(key, sizeof(key), "%cw%02d-%08d", prefix, worker, number);
  return key;
}

int ScanRange(Table& table, const std::string& start, const std::string& stop,
              const std::function<void(const std::string& key, const std::string* value)>& row) {
  Scanner scanner;
  int err = scanner.Init(table, start, stop, {}, /*shouldFlush=*/false);
  std::vector<ScannedRow> rows(32);
  size_t got = 0;
  while (err == 0 && (err = scanner.Next(rows, &got)) == 0 && got > 0) {
    for (size_t i = 0; i < got; ++i) {
      // The callback runs before the batch's buffer is cleared and `value` ends with this turn, so
      // a callback must copy what it keeps.
      const ScannedRow& scanned = rows[i];
      std::optional<std::string> value;
      if (!scanned.fIds.empty() && scanned.fIds[0] == 1) {
        value = ColumnC(StringRef(scanned.data + scanned.keyLength, scanned.fLengths[0]));
      }
      row(std::string(scanned.Key()), value ? &*value : nullptr);
    }
    scanner.ClearOldBuffer();
  }
  return err;
}

}  // namespace tovi::fs::test
