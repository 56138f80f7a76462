/*
 * Encodes column families with RowColEncoder and hands the blocks to ParsedRow, to check the
 * arrays that it fills and the blocks that it refuses. A row starts with Clear, which takes the
 * address that offsets are counted from; AddFamily then appends one family's columns and cells.
 * The bytes must outlive the row's use, since the row holds offsets and lengths into them.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/jni/table_results.h"
#include "fs/table/rowfmt/rowcolencoder.h"

namespace tovi::fs {
namespace {

// One family's block, as `write` encodes it.
std::string Block(const std::function<void(RowColEncoder&)>& write) {
  std::string bytes;
  RowColEncoder encoder;
  encoder.Init([](void* arg, const char* data,
                  size_t len) { static_cast<std::string*>(arg)->append(data, len); },
               &bytes);
  encoder.Reset();
  write(encoder);
  return bytes;
}

// A null column adds a further version to the column before it; isLast marks the last version of a
// column.
void Cell(RowColEncoder& encoder, const char* column, int64_t version, bool isLast,
          const char* value) {
  if (column != nullptr) (void)encoder.PutColumn(column);
  (void)encoder.PutValue(version, isLast);
  (void)encoder.PutBinary(value);
}

TEST(ParsedRowTest, ColumnsAndValuesAreOffsetsIntoTheRowsBytes) {
  const std::string first = Block([](RowColEncoder& e) {
    Cell(e, "a", 10, false, "x");
    Cell(e, nullptr, 5, true, "yy");
    Cell(e, "b", 7, true, "zzz");
  });
  const std::string second = Block([](RowColEncoder& e) { Cell(e, "c", 3, true, ""); });
  // The key in front makes the blocks start at offset 3, so offsets counted from a block instead
  // of the row would show.
  const std::string bytes = "key" + first + second;

  ParsedRow row;
  row.Clear(bytes.data());
  ASSERT_TRUE(row.AddFamily(1, {bytes.data() + 3, first.size()}));
  ASSERT_TRUE(row.AddFamily(4, {bytes.data() + 3 + first.size(), second.size()}));

  EXPECT_EQ(row.Cells(), 4);
  EXPECT_EQ(row.Columns(), 3);
  // One count for each column: a has the versions 10 and 5, b and c have one each, which makes the
  // 4 cells.
  EXPECT_EQ(row.versions, (std::vector<int32_t>{2, 1, 1}));
  EXPECT_EQ(row.ts, (std::vector<int64_t>{10, 5, 7, 3}));
  EXPECT_EQ(row.familyIds, (std::vector<jint>{1, 4}));
  EXPECT_EQ(row.columnsPerFamily, (std::vector<jint>{2, 1}));
  const auto at = [&](uint32_t offset, uint32_t length) { return bytes.substr(offset, length); };
  // coff and clen go by column, valoff and vallen by cell: column 1 is b, but cell 1 is the older
  // value of a, and b's value is cell 2.
  EXPECT_EQ(at(row.coff[1], row.clen[1]), "b");
  EXPECT_EQ(at(row.valoff[1], row.vallen[1]), "yy");
  EXPECT_EQ(at(row.valoff[2], row.vallen[2]), "zzz");
  // An empty value still takes a cell, with length 0.
  EXPECT_EQ(row.vallen[3], 0);

  // A new row forgets the old one.
  row.Clear(bytes.data());
  EXPECT_EQ(row.Cells() + row.Columns() + row.familyIds.size(), 0);
}

// A block that a read must not hand to Java, whose result arrays would then disagree.
TEST(ParsedRowTest, BlocksThatAreNotColumnsOfValuesAreRefused) {
  const std::vector<std::pair<const char*, std::string>> blocks = {
      {"a row delete", Block([](RowColEncoder& e) { (void)e.BuildRowDelete(9); })},
      {"a delete marker", Block([](RowColEncoder& e) {
         (void)e.PutColumn("a");
         (void)e.PutValue(9, true);
         (void)e.PutDelete();
       })},
      {"an external file", Block([](RowColEncoder& e) {
         (void)e.PutColumn("a");
         (void)e.PutValue(9, true);
         (void)e.PutExtFile(1, 2, 3);
       })},
      {"a column without its last value",
       Block([](RowColEncoder& e) { Cell(e, "a", 9, false, "x"); })},
      {"a cut block", Block([](RowColEncoder& e) { Cell(e, "a", 9, true, "xyz"); }).substr(0, 6)},
      {"no bytes", ""},
  };
  for (const auto& [what, block] : blocks) {
    ParsedRow row;
    row.Clear(block.data());
    EXPECT_FALSE(row.AddFamily(1, block)) << what;
    // A refused block must not leave its family id behind.
    EXPECT_TRUE(row.familyIds.empty()) << what;
  }
}

}  // namespace
}  // namespace tovi::fs
