/*
 * Checks the layout of a spill's sorted key index from the bottom up: varints, the chunked output
 * buffer, the shortening of keys, single blocks, and whole tables with an index block and a data
 * region. Expected bytes are spelled out where they are short. Longer output is flattened by
 * Joined and parsed by ReadBlock, which decodes entries on its own but relies on the varint and
 * fixed-width readers under test here. The table test follows the path of a lookup, from index
 * entry to block handle to data block.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/bulkload/spill/coding.h"
#include "fs/bulkload/spill/comparator.h"
#include "fs/bulkload/spill/fixed_iov_writer.h"
#include "fs/bulkload/spill/table_builder.h"
#include "fs/common/iov_handler.h"
#include "tests/bulkload/spill/bytes.h"
#include "tests/support/sample_data.h"

namespace tovi::fs {
namespace {

using test::Bytes;

std::string Joined(const FixedIOVWriter& fiov) {
  // Sized by the bytes written, not by the capacity of the chunks, so the unused tail of the last
  // chunk stays out of comparisons.
  std::string out(fiov.CurrentOffset(), '\0');
  IOVHandler(fiov.Vectors()).CopyOut(out.data(), out.size(), 0);
  return out;
}

// A block read back: its entries with whole keys, and its restart offsets.
struct Block {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<uint32_t> restarts;
  // For each entry, how many leading key bytes came from the entry before; 0 means that the key is
  // stored whole.
  std::vector<uint32_t> shared;
};

// Parses from the back: the last four bytes hold the restart count n, and the n offsets stand just
// before it. With n = 1 the trailer is 8 bytes, and entries fill whatever precedes it. The block
// must be well formed, as decoding results are not checked.
Block ReadBlock(const std::string& block) {
  Block out;
  const uint32_t n = DecodeFixed32(block.data() + block.size() - 4);
  const size_t trailer = 4 * (n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    out.restarts.push_back(DecodeFixed32(block.data() + block.size() - trailer + 4 * i));
  }
  const char* p = block.data();
  const char* end = block.data() + block.size() - trailer;
  std::string key;
  while (p < end) {
    uint32_t shared, nonShared, valueLen;
    p = GetVarint32Ptr(p, end, &shared);
    p = GetVarint32Ptr(p, end, &nonShared);
    p = GetVarint32Ptr(p, end, &valueLen);
    // Keys build on the previous one, so entries must be read in order: after "key1000", a shared
    // length of 6 and the rest "1" give "key1001".
    key = key.substr(0, shared) + std::string(p, nonShared);
    p += nonShared;
    out.entries.emplace_back(key, std::string(p, valueLen));
    out.shared.push_back(shared);
    p += valueLen;
  }
  return out;
}

TEST(CodingTest, Varint32RoundTripsAndRefusesCutOrOverlongInput) {
  const struct {
    uint32_t value;
    std::string bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {16384, Bytes({0x80, 0x80, 0x01})},
      {0xFFFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    char buf[kMaxVarint32Bytes];
    EXPECT_EQ(std::string(buf, EncodeVarint32(buf, c.value)), c.bytes);
    uint32_t decoded = 0;
    const char* end = c.bytes.data() + c.bytes.size();
    EXPECT_EQ(GetVarint32Ptr(c.bytes.data(), end, &decoded), end);
    EXPECT_EQ(decoded, c.value);
    // Without its last byte the input ends on a continuation bit, or is empty for the one-byte
    // values.
    EXPECT_EQ(GetVarint32Ptr(c.bytes.data(), end - 1, &decoded), nullptr);
  }
  // The fifth byte still announces another, more than a 32-bit value can need.
  const std::string overlong = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  uint32_t decoded = 0;
  EXPECT_EQ(GetVarint32Ptr(overlong.data(), overlong.data() + overlong.size(), &decoded), nullptr);
}

TEST(FixedIOVWriterTest, GrowsItsVectorsAndKeepsEveryByte) {
  FixedIOVWriter fiov(8192);
  const std::string bytes = test::SampleNoise(32 * 8192 + 100);
  // Odd pieces, so that copies cross chunk boundaries.
  for (size_t at = 0; at < bytes.size(); at += 1000)
    fiov.CopyIn(bytes.data() + at, std::min<size_t>(1000, bytes.size() - at));
  // 32 full chunks and one more for the last 100 bytes.
  EXPECT_EQ(fiov.NVecsUsed(), 33);
  EXPECT_EQ(fiov.CurrentOffset(), 32u * 8192 + 100);
  EXPECT_EQ(Joined(fiov), bytes);
  fiov.ReleaseMem();
  EXPECT_EQ(fiov.CurrentOffset(), 0u);
}

TEST(ComparatorTest, ShortensSeparatorsAndSuccessors) {
  const struct {
    std::string start, limit, separator;
  } separators[] = {
      {"abc", "abd", "abc"},  // no room between
      {"abc", "abz", "abd"},
      {"ab", "abc", "ab"},  // a prefix
      {Bytes({'a', 0xFF, 'x'}), Bytes({'a', 0xFF, 'z'}), Bytes({'a', 0xFF, 'y'})},
      {Bytes({0xFF, 'a'}), Bytes({0xFF, 'b'}), Bytes({0xFF, 'a'})},
  };
  // The first differing byte is raised by one only if it then stays below the limit's: 'c' becomes
  // 'd' before 'z', but not before 'd'.
  for (const auto& c : separators) {
    std::string key = c.start;
    FindShortestSeparator(&key, c.limit);
    EXPECT_EQ(key, c.separator) << c.start;
  }
  const struct {
    std::string key, successor;
  } successors[] = {
      {"ab", "b"},
      {Bytes({0xFF, 0x01}), Bytes({0xFF, 0x02})},
      {Bytes({0xFF, 0xFF}), Bytes({0xFF, 0xFF})},
      {"", ""},
  };
  // The first byte that is not 0xFF is raised and the rest cut off; without such a byte the key
  // stays as it is.
  for (const auto& c : successors) {
    std::string key = c.key;
    FindShortSuccessor(&key);
    EXPECT_EQ(key, c.successor);
  }
}

TEST(BlockBuilderTest, RestartsEveryFifthEntryAndMovesPastSixteenRestarts) {
  // 81 entries need 17 restarts, the first count past sixteen.
  for (int n : {5, 6, 81, 200}) {
    SCOPED_TRACE(n);
    FixedIOVWriter fiov;
    LDBBlockBuilder block;
    block.InitBlockBuilder(&fiov);
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("key" + std::to_string(1000 + i));
    for (const std::string& key : keys) block.Add(key, "v");
    BlockHandle handle;
    block.Finish(&handle);
    EXPECT_EQ(handle.offset_, 0u);
    EXPECT_EQ(handle.size_, fiov.CurrentOffset());

    const Block read = ReadBlock(Joined(fiov));
    ASSERT_EQ(read.entries.size(), keys.size());
    // Rounded up: 5 entries have one restart, 6 have two.
    ASSERT_EQ(read.restarts.size(), size_t(n + 4) / 5);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(read.entries[i].first, keys[i]);
      EXPECT_EQ(read.shared[i] == 0, i % 5 == 0) << i;  // keys share "key1"
    }
  }
}

TEST(TableBuilderTest, EmptyTableIsTwoBareTrailers) {
  LDBTableBuilder table(8192);
  EXPECT_EQ(table.Finish(), 16u);
  const std::string trailer = Bytes({0, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(Joined(table.IndexBlock()), trailer);
  EXPECT_EQ(Joined(table.DataRegion()), trailer);
}

TEST(TableBuilderTest, CutsBlocksOfTenEntriesOrMoreAndIndexesThem) {
  // Entries of 1000 bytes: nine already pass the block size, but a block takes ten.
  LDBTableBuilder table(8192);
  std::vector<std::string> keys;
  for (int i = 0; i < 35; ++i) keys.push_back("row" + std::to_string(100 + i));
  for (const std::string& key : keys) table.Add(key, std::string(1000, 'v'));
  table.Finish();

  const Block index = ReadBlock(Joined(table.IndexBlock()));
  const std::string data = Joined(table.DataRegion());
  ASSERT_EQ(index.entries.size(), 4u);  // 10, 10, 10 and 5 entries
  size_t next = 0;
  for (size_t b = 0; b < index.entries.size(); ++b) {
    SCOPED_TRACE(b);
    BlockHandle handle;
    ASSERT_EQ(handle.DecodeFrom(index.entries[b].second), 0);
    EXPECT_EQ(handle.offset_, next);
    const Block block = ReadBlock(data.substr(handle.offset_, handle.size_));
    ASSERT_EQ(block.entries.size(), b < 3 ? 10u : 5u);
    const std::string& separator = index.entries[b].first;
    // A separator is at least its block's last key and below the next block's first, so the first
    // separator not less than a key leads to the only block that can hold it.
    EXPECT_GE(separator, block.entries.back().first);
    if (b < 3) {
      EXPECT_LT(separator, keys[10 * (b + 1)]);
    }
    next = handle.offset_ + handle.size_;
  }
  // After the last data block comes an empty one, just a restart offset of 0 and a count of 1.
  EXPECT_EQ(data.substr(next), Bytes({0, 0, 0, 0, 1, 0, 0, 0}));
  BlockHandle cut;
  EXPECT_NE(cut.DecodeFrom(std::string(7, '\0')), 0);
}

}  // namespace
}  // namespace tovi::fs
