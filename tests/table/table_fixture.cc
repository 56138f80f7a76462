/*
 * Supplies the rows and checks that the table tests share. A TestRow encodes its cells when the
 * client asks for them, the Recorder that owns it notes the result reported for its key, and
 * DecodeColumns turns a stored block back into a map. TableFixture opens tables through the
 * client, but reads stored rows straight from the cluster, past the client.
 */
#include "tests/table/table_fixture.h"

#include "fs/proto/dbserver.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/rowfmt/rowcoldecoder.h"
#include "fs/table/rowfmt/rowcolencoder.h"

namespace tovi::fs::test {

void Recorder::Report(Table&, std::span<const std::unique_ptr<RowInfo>> rows, int result) {
  // The lock keeps the count and the list in step if reports and readers run on different threads.
  const std::lock_guard lock(mutex_);
  ++numReports_;
  for (const auto& row : rows) reports_.emplace_back(row->key(), result);
}

std::vector<std::pair<std::string, int>> Recorder::Reports() const {
  const std::lock_guard lock(mutex_);
  return reports_;
}

size_t Recorder::NumReports() const {
  const std::lock_guard lock(mutex_);
  return numReports_;
}

namespace {

size_t SizeOf(const std::string& key, const std::vector<TestCell>& cells) {
  size_t size = key.size() + 1;
  // The 16 covers the 13 bytes of tags, version and lengths that a short cell takes. Key "a" with
  // cell "c", "v" gives 2 + 18 = 20.
  for (const TestCell& cell : cells) size += cell.column.size() + cell.value.size() + 16;
  return size;
}

}  // namespace

// The base is built before the members, so SizeOf still sees the cells that are moved afterwards.
TestRow::TestRow(RowOwner& owner, std::string key, std::vector<TestCell> cells, int32_t family)
    : CellRow(owner, SizeOf(key, cells), key), cells_(std::move(cells)), family_(family) {}

int TestRow::EncodeCells(CompressedRow* header, RowColEncoder& encoder) {
  // Starts a new block, so that BlockBytes below measures this row's cells alone.
  encoder.Reset();
  for (const TestCell& cell : cells_) {
    (void)encoder.PutColumn(cell.column);
    (void)encoder.PutValue(cell.version, true);
    (void)encoder.PutBinary(cell.value);
  }
  FamilyValueIndex* family = header->add_families();
  family->set_id(family_);
  family->set_length(encoder.BlockBytes());
  return 0;
}

int DecodeColumns(StringRef block, std::map<std::string, std::string>* columns) {
  struct Reader {
    std::map<std::string, std::string>* columns;
    std::string column;
  } reader{columns, {}};
  static constexpr RowColDecoder::TokenCallbacks kCallbacks = {
      .StartColumn = [](void* arg, StringRef name) { static_cast<Reader*>(arg)->column = name; },
      .StartValue = [](void*, int64_t, bool) {},
      .GetBinary =
          [](void* arg, StringRef value) {
            auto* reader = static_cast<Reader*>(arg);
            // try_emplace keeps the first value seen for a column and ignores later, older ones.
            reader->columns->try_emplace(reader->column, value);
          },
  };
  RowColDecoder decoder;
  decoder.Init(&kCallbacks);
  return decoder.Decode(block, &reader);
}

std::unique_ptr<RowInfo> MakeRow(RowOwner& owner, std::string key, std::string value) {
  return std::make_unique<TestRow>(owner, std::move(key),
                                   std::vector<TestCell>{{.value = std::move(value)}});
}

InodeRef TableFixture::Open(std::string_view path) {
  int err = 0;
  InodeRef inode = tableClient().OpenTable(path, &err);
  // A failure is recorded but does not stop the test, since ASSERT needs a function that returns
  // void.
  EXPECT_EQ(err, 0) << path;
  return inode;
}

std::map<std::string, std::string> TableFixture::Stored(std::string_view table) const {
  std::map<std::string, std::string> rows;
  for (const TableCell& cell : tables().Cells(table)) {
    // The first family 1 cell of a row wins, so further columns or versions are left out.
    if (cell.family == 1 && !rows.contains(cell.row)) rows[cell.row] = cell.value;
  }
  return rows;
}

}  // namespace tovi::fs::test
