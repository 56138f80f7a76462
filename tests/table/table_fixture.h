// Tables for tests: a client fixture with the cluster's tables, and rows with cells of their own.

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/client/cache/inode_ref.h"
#include "fs/table/dbclient.h"
#include "fs/table/row_info.h"
#include "fs/table/table.h"
#include "tests/cluster/tables/table_control.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {

// Keeps what each buffer's report said of each key.
class Recorder final : public RowOwner {
 public:
  void Report(Table& table, std::span<const std::unique_ptr<RowInfo>> rows, int result) override;

  // The result given for each key, in the order of the reports.
  std::vector<std::pair<std::string, int>> Reports() const;
  size_t NumReports() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> reports_;
  size_t numReports_ = 0;
};

struct TestCell {
  std::string column = "c";
  std::string value = "v";
  int64_t version = 1;
};

// One family's cells, each column once, in the order given.
class TestRow final : public CellRow {
 public:
  TestRow(RowOwner& owner, std::string key, std::vector<TestCell> cells = {{}}, int32_t family = 1);

 private:
  int EncodeCells(CompressedRow* header, RowColEncoder& encoder) override;

  const std::vector<TestCell> cells_;
  const int32_t family_;
};

// The columns of one family block, with their newest values. Returns the decoder's error.
[[nodiscard]] int DecodeColumns(StringRef block, std::map<std::string, std::string>* columns);

std::unique_ptr<RowInfo> MakeRow(RowOwner& owner, std::string key, std::string value = "v");

class TableFixture : public ClientFixture {
 protected:
  // Opens the table, or fails the test.
  InodeRef Open(std::string_view path);
  TableControl tables() const { return TableControl(cluster()); }
  TableClient& tableClient() const { return TableClient::Of(client()); }

  // The keys of the rows that the server holds, with their values in family 1.
  std::map<std::string, std::string> Stored(std::string_view table) const;

  Recorder recorder_;
};

}  // namespace tovi::fs::test
