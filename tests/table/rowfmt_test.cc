/*
 * Checks the row block format from both sides: what RowColEncoder writes is compared byte for byte
 * with literals, and blocks are run through RowColDecoder to see which tokens and result come
 * back. Block ties an encoder to the string it appends to, and Decode turns the decoder's
 * callbacks into text that a test can compare. An encoder expects a column, then a value, then its
 * data, and one test breaks that order to see how refusals are kept.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "fs/table/rowfmt/rowcoldecoder.h"
#include "fs/table/rowfmt/rowcolencoder.h"

namespace tovi::fs {
namespace {

using namespace std::string_literals;

void Append(void* out, const char* bytes, size_t len) {
  static_cast<std::string*>(out)->append(bytes, len);
}

struct Block {
  // The encoder holds on to the address of bytes, so a copied or moved Block would still write
  // into the old one.
  Block() { encoder.Init(&Append, &bytes); }

  std::string bytes;
  RowColEncoder encoder;
};

// What a decoder saw, one token a line.
std::string Decode(const std::string& block, int* result) {
  // The lambdas capture nothing and get their state through arg, the second argument of Decode.
  static constexpr RowColDecoder::TokenCallbacks kCallbacks = {
      .StartColumn =
          [](void* arg, StringRef name) {
            *static_cast<std::string*>(arg) += "col " + std::string(name) + "\n";
          },
      .StartValue =
          [](void* arg, int64_t version, bool isLast) {
            *static_cast<std::string*>(arg) +=
                "v" + std::to_string(version) + (isLast ? " last" : "") + " ";
          },
      .GetDelete = [](void* arg) { *static_cast<std::string*>(arg) += "delete\n"; },
      .GetBinary =
          [](void* arg, StringRef data) {
            *static_cast<std::string*>(arg) += "bin " + std::to_string(data.size()) + "\n";
          },
  };
  RowColDecoder decoder;
  decoder.Init(&kCallbacks);
  std::string seen;
  *result = decoder.Decode(block, &seen);
  return seen;
}

TEST(RowFormat, EncodesAColumnAsItsBytes) {
  Block block;
  EXPECT_EQ(block.encoder.PutColumn("a"), 0);
  EXPECT_EQ(block.encoder.PutValue(5, true), 0);
  EXPECT_EQ(block.encoder.PutBinary("x"), 0);
  EXPECT_TRUE(block.encoder.WellFormed());
  // 0x84 opens a column: length 1 in two bytes, low byte first, then the name. 0x90 opens a value:
  // version 5 in eight bytes, length 1 in one byte, then the data. That makes 4 + 11 = 15 bytes.
  // The s suffix keeps the zero bytes, where a plain C string would end.
  EXPECT_EQ(block.bytes, "\x84\1\0a\x90\5\0\0\0\0\0\0\0\1x"s);
  EXPECT_EQ(block.encoder.BlockBytes(), 15);
}

TEST(RowFormat, AnEmptyNameAndTheDefaultVersionComeBackAsWritten) {
  Block block;
  EXPECT_EQ(block.encoder.PutColumn(""), 0);
  EXPECT_EQ(block.encoder.PutValue(kRowColDefaultVersion, true), 0);
  EXPECT_EQ(block.encoder.PutBinary(""), 0);
  EXPECT_EQ(block.bytes, "\x84\0\0\x90\xff\xff\xff\xff\xff\xff\xff\x7f\0"s);
  int result = 0;
  EXPECT_EQ(Decode(block.bytes, &result),
            "col \nv" + std::to_string(kRowColDefaultVersion) + " last bin 0\n");
  EXPECT_EQ(result, 0);
}

TEST(RowFormat, ValuesTakeTheNarrowestLength) {
  const std::pair<size_t, uint8_t> cases[] = {
      {0, 0x90}, {255, 0x90}, {256, 0x91}, {65535, 0x91}, {65536, 0x92}};
  for (const auto& [size, type] : cases) {
    Block block;
    (void)block.encoder.PutColumn("c");
    (void)block.encoder.PutValue(1, true);
    EXPECT_EQ(block.encoder.PutBinary(std::string(size, 'v')), 0);
    // Byte 4 is the value's tag, after the column's tag, two length bytes and the name "c".
    EXPECT_EQ(static_cast<uint8_t>(block.bytes.at(4)), type) << size;
    int result = 0;
    EXPECT_EQ(Decode(block.bytes, &result), "col c\nv1 last bin " + std::to_string(size) + "\n");
    EXPECT_EQ(result, 0);
  }
}

TEST(RowFormat, TokensOutOfTurnAreRefusedAndRemembered) {
  Block deleted;
  EXPECT_EQ(deleted.encoder.BuildRowDelete(7), 0);
  EXPECT_EQ(deleted.encoder.PutColumn("a"), -1);
  EXPECT_FALSE(deleted.encoder.WellFormed());

  Block valueFirst;
  EXPECT_EQ(valueFirst.encoder.PutValue(1, true), -1);
  valueFirst.encoder.Reset();
  // Reset does not wipe out an earlier refusal.
  EXPECT_FALSE(valueFirst.encoder.WellFormed());

  Block openColumn;
  (void)openColumn.encoder.PutColumn("a");
  (void)openColumn.encoder.PutValue(1, false);
  (void)openColumn.encoder.PutBinary("x");
  EXPECT_FALSE(openColumn.encoder.WellFormed());

  Block longName;
  // 65536 is one more than two length bytes can hold. The refusal leaves no bytes behind, so "b"
  // starts the block.
  EXPECT_EQ(longName.encoder.PutColumn(std::string(65536, 'n')), -1);
  EXPECT_EQ(longName.encoder.PutColumn("b"), 0);
  EXPECT_EQ(longName.bytes, "\x84\1\0b"s);
}

TEST(RowFormat, DecodesOnlyWholeBlocks) {
  Block rowDelete;
  (void)rowDelete.encoder.BuildRowDelete(9);
  // The last two cases each announce two bytes, of data and of name, but hold one.
  const std::pair<std::string, int> cases[] = {
      {rowDelete.bytes, 0},
      {"\x84"s, 0},
      {"\x84\1\0a\x90\5\0\0\0\0\0\0\0\1x"s, 0},
      {""s, -1},
      // The last value lacks its flag, so another should follow.
      {"\x84\1\0a\x10\5\0\0\0\0\0\0\0\1x"s, -1},
      {"\x84\1\0a\x82\5\0\0\0\0\0\0\0"s, -1},
      {"\x84\1\0a\x90\5\0\0\0\0\0\0\0\2x"s, -1},
      {"\x84\2\0a"s, -1},
  };
  for (const auto& [bytes, expected] : cases) {
    int result = 0;
    (void)Decode(bytes, &result);
    EXPECT_EQ(result, expected) << testing::PrintToString(bytes);
  }
  int result = 0;
  EXPECT_EQ(Decode(rowDelete.bytes, &result), "v9 last delete\n");
}

}  // namespace
}  // namespace tovi::fs
