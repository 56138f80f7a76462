/*
 * Drives SpillWriter over small spills and checks the regions it hands out, for some layouts byte
 * by byte. Init gets the spill and the family info, UpdateSpillFid the file's identity, and the
 * regions are then drained in order: family runs, header, key index, map entry and, for a sorted
 * bucket, the bloom filter. Regions of length 0 carry flush and end marks between them. The map
 * entry kept by the writer is looked at after draining. Further tests cover bloom sizes, the room
 * for the map entry, its split into two records read back by FillSpillMapEntry, and appending to
 * an old file.
 */
#include "fs/bulkload/spill/spillwriter.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fs/bulkload/spill/bloom.h"
#include "fs/bulkload/spill/family_info.h"
#include "fs/client/fid.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbspill.pb.h"
#include "fs/proto/kvstore.pb.h"
#include "tests/bulkload/spill/spill_fixture.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs {
namespace {

using test::Bytes;
using test::Region;

// Two rows over a plain family 1 and a compressed family 2:
//   "a": family 1 "x", which is inlined;
//   "b": family 1 40 × 'p' and family 2 33 × 'q', both too large to inline.
// Family 1's cells carry time stamps 100 to 200; family 2's all carry the default.
class SmallSpillTest : public ::testing::Test {
 protected:
  // Builds the two rows and drains the writer into regions_. The time range is set before Init is
  // given info_, and the fid before draining, because the map entry among the regions contains
  // both. With v2 false the spill uses format 0.
  void Build(bool v2, bool sortedBucket) {
    spill_ = std::make_unique<Spill>(schema_.Ids(), &schema_, v2);
    test::AddRow(spill_.get(), "a", {{1, "x"}});
    test::AddRow(spill_.get(), "b", {{1, std::string(40, 'p')}, {2, std::string(33, 'q')}});
    info_.Init(schema_.Ids());
    info_.Get(1)->timeRange = {100, 200};

    bool createNewSpill = false;
    // The nulls and zeros stand where an append passes the old file's fids, spill number and end
    // offsets. With none of these the writer must ask for a new spill.
    writer_->Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &info_, false, false, sortedBucket,
                  &createNewSpill);
    // A failed ASSERT leaves only this helper and the test body runs on, so the helpers below
    // check the index before they touch regions_.
    ASSERT_TRUE(createNewSpill);
    fid_ = MakeFid(3, 5, 7);
    writer_->UpdateSpillFid(&fid_);
    regions_ = test::DrainRegions(writer_.get());
  }

  // Expects a region that is written as it is: no padding, not to be compressed and marked so.
  void ExpectRegion(size_t i, uint64_t offset, const std::string& data, bool needFlush = false) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, regions_.size());
    EXPECT_EQ(regions_[i].offset, offset);
    EXPECT_EQ(regions_[i].data, data);
    EXPECT_EQ(regions_[i].padLen, 0u);
    EXPECT_FALSE(regions_[i].canCompress);
    EXPECT_TRUE(regions_[i].markCompressFailed);
    EXPECT_EQ(regions_[i].needFlush, needFlush);
    EXPECT_FALSE(regions_[i].writeDone);
  }
  // A region without data still tells something: either that what came before must be flushed, or
  // that the writing is done.
  void ExpectEmpty(size_t i, bool needFlush, bool writeDone = false) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, regions_.size());
    EXPECT_EQ(regions_[i].len, 0u);
    EXPECT_EQ(regions_[i].needFlush, needFlush);
    EXPECT_EQ(regions_[i].writeDone, writeDone);
  }
  // Family 1 runs from 512 KiB; family 2, compressed, from the next 64 KiB boundary.
  void ExpectFamilyRuns() {
    ASSERT_GE(regions_.size(), 2u);
    ExpectRegion(0, 524288, std::string(40, 'p'));
    const Region& run2 = regions_[1];
    // 524288 is 8 * 65536, and the 40 bytes of family 1 end just after it, so the next boundary is
    // 9 * 65536 = 589824. Only the compressed run is padded, by 65503 bytes up to 10 * 65536 =
    // 655360.
    EXPECT_EQ(run2.offset, 589824u);
    EXPECT_EQ(run2.data, std::string(33, 'q'));
    EXPECT_EQ(run2.padLen, 655360u - 589824 - 33);
    EXPECT_TRUE(run2.canCompress);
    EXPECT_FALSE(run2.markCompressFailed);
    EXPECT_EQ(run2.compressorType, FCT_LZ4);
    // The family data gets its flush here, before the header and key index that refer to it are
    // handed out.
    ExpectEmpty(2, true);
  }

  // Two families, none of them in memory, with LZ4 for family 2 only.
  test::FakeSchema schema_{2, {}, {{2, FCT_LZ4}}};
  std::unique_ptr<Spill> spill_;
  FamilyInfoBuilder info_;
  std::unique_ptr<SpillWriter> writer_ = std::make_unique<SpillWriter>();
  FidMsg fid_;
  std::vector<Region> regions_;
};

// The key index of format 2 common to the full load and the sorted bucket.
const std::string kIndexBlockV2 = Bytes({
    0x00, 0x01, 0x08, 'c',                           // shared 0, 1 key byte, 8 value bytes: "c"
    0x00, 0x00, 0x00, 0x00, 0x3D, 0x00, 0x00, 0x00,  // the data block at 0, 61 bytes
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // restart at 0; 1 restart
});
// The data block of 61 bytes and the empty block of 8 make up the 69 bytes that follow the index
// block. Numbers are little-endian: 0x0401 in the key entry of "a" is 1 value plus 1 inline byte
// shifted left by 10.
const std::string kDataRegionV2 =
    Bytes({0x00, 0x01, 0x11, 'a',                             // "a" and a 17-byte key entry:
           0x01, 0x04, 0x00, 0x00,                            //   1 value, 1 inline byte
           0x01, 0x00, 0x00, 0x80,                            //   family 1, inlined
           0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,    //   at 0, 1 byte
           'x',                                               //   the inline bytes
           0x00, 0x01, 0x1C, 'b',                             // "b" and a 28-byte key entry:
           0x02, 0x00, 0x00, 0x00,                            //   2 values, no inline bytes
           0x01, 0x00, 0x00, 0x00,                            //   family 1
           0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,    //   at 0 of its run, 40 bytes
           0x02, 0x00, 0x00, 0x00,                            //   family 2
           0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00,    //   at 0 of its run, 33 bytes
           0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,    // restart at 0; 1 restart
           0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});  // the empty block that ends it
// The family entries of format 2: only family 1 has a time range.
const std::string kFamiliesV2 = Bytes({
    0x3A, 0x0F, 0x08, 0x01,                    // family 1
    0x18, 0x80, 0x80, 0x20, 0x20, 0x28,        //   offset 524288, length 40
    0x2A, 0x05, 0x08, 0x64, 0x10, 0xC8, 0x01,  //   minTS 100, maxTS 200
    0x3A, 0x08, 0x08, 0x02,                    // family 2
    0x18, 0x80, 0x80, 0x24, 0x20, 0x21,        //   offset 589824, length 33
});

TEST_F(SmallSpillTest, FullLoadMatchesItsLayout) {
  Build(true, false);
  ExpectFamilyRuns();
  // Header: "SPIL", a key index of 20 + 69 = 89 bytes, spill 0, a map entry of 46 bytes, 0.
  ExpectRegion(3, 0, Bytes({'S', 'P', 'I', 'L', 0x59, 0, 0, 0, 0x00, 0x2E, 0x00, 0x00}));
  // The key index starts right behind the 12-byte header. Its index block takes 20 bytes, so the
  // data block follows at 32.
  ExpectRegion(4, 12, kIndexBlockV2);
  ExpectRegion(5, 32, kDataRegionV2);
  ExpectEmpty(6, false);
  // The map entry sits at 12 + 89 = 101. The bits per key, 4000, are stored as the varint A0 1F:
  // 0x20 + 0x1F * 128.
  ExpectRegion(7, 101,
               Bytes({0x0A, 0x06, 0x08, 0x03, 0x10, 0x05, 0x18, 0x07,  // fid 3.5.7
                      0x18, 0xA0, 0x1F,                                // 8000 / 2 bits per key
                      0x20, 0x14, 0x28, 0x0C, 0x30, 0x59}) +           // index block 20, at 12, 89
                   kFamiliesV2 +
                   Bytes({0x48, 0x02}));  // format 2
  ExpectEmpty(8, true);
  ExpectEmpty(9, false, true);
  // The count includes the empty regions and the last one, which only says that the writing is
  // done.
  EXPECT_EQ(regions_.size(), 10u);

  const SpillMapEntry& entry = writer_->GetSpillMapEntry();
  EXPECT_EQ(writer_->GetSpillHeaderSmeSize(), 46u);
  // The entry held in memory has more than the 46 bytes written to the file: the bloom filter and
  // the usage numbers are only here. There is no bloom offset because the file holds no filter.
  EXPECT_EQ(entry.bloom().size(), 1000u);
  EXPECT_EQ(entry.usage().numrows(), 2);
  EXPECT_TRUE(entry.usage().has_numrowswithdelete());
  EXPECT_FALSE(entry.has_bloomoffset());
  EXPECT_EQ(writer_->GetSpillMapEntryExtn(), nullptr);
}

TEST_F(SmallSpillTest, SortedBucketCarriesItsBloomFilterAfterTheMapEntry) {
  Build(true, true);
  ExpectFamilyRuns();
  // The map entry grows from 46 to 57 bytes (0x39): 4 more for the wider container number in the
  // fid, 1 less for the bits per key, and 8 for the bloom filter's offset and length.
  ExpectRegion(3, 0, Bytes({'S', 'P', 'I', 'L', 0x59, 0, 0, 0, 0x00, 0x39, 0x00, 0x00}));
  ExpectRegion(4, 12, kIndexBlockV2);
  ExpectRegion(5, 32, kDataRegionV2);
  ExpectEmpty(6, false);
  // The bloom offset depends on the length of the entry that contains it. It is stored in a fixed
  // 4 bytes, so its value cannot change that length.
  ExpectRegion(7, 101,
               Bytes({0x0A, 0x0A, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F,  // fid, in this container,
                      0x10, 0x05, 0x18, 0x07,                          //   .5.7
                      0x18, 0x07,                                      // 7 bits per key
                      0x20, 0x14, 0x28, 0x0C, 0x30, 0x59}) +
                   kFamiliesV2 +
                   Bytes({0x48, 0x02,                    // format 2
                          0x65, 0x9E, 0x00, 0x00, 0x00,  // bloom at 101 + 57 = 158
                          0x68, 0xE8, 0x07}));           // of 1000 bytes
  ASSERT_GE(regions_.size(), 10u);
  EXPECT_EQ(regions_[8].offset, 158u);
  EXPECT_EQ(regions_[8].len, 1000u);
  // Here the bloom filter comes last and carries the flush itself, so the end mark follows with no
  // empty flush region before it.
  EXPECT_TRUE(regions_[8].needFlush);
  EXPECT_NE(regions_[8].data, std::string(1000, '\0'));
  ExpectEmpty(9, false, true);
  // The filter in the file and the one in the entry must be the same bytes, whichever of them a
  // reader uses.
  EXPECT_EQ(writer_->GetSpillMapEntry().bloom(), regions_[8].data);
}

TEST_F(SmallSpillTest, FormatZeroStoresKeyEntryMessagesWithoutTimeRanges) {
  Build(false, false);
  ExpectFamilyRuns();
  // Format 0 has a shorter key index, 20 + 49 + 8 = 77 bytes (0x4D). The map entry is 39 bytes, 7
  // fewer than in format 2, because family 1's time range is left out although Build sets one.
  ExpectRegion(3, 0, Bytes({'S', 'P', 'I', 'L', 0x4D, 0, 0, 0, 0x00, 0x27, 0x00, 0x00}));
  ExpectRegion(4, 12, Bytes({0x00, 0x01, 0x08, 'c',                           // "c":
                             0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x00, 0x00,  // at 0, 49 bytes
                             0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // Key entries are protobuf messages here. The inlined flag is a field of its own instead of the
  // top bit of the id, and zero offsets and flags are written out.
  ExpectRegion(5, 32,
               Bytes({0x00, 0x01, 0x0D, 'a',                           // "a", 13 bytes:
                      0x0A, 0x08, 0x08, 0x01, 0x10, 0x00, 0x18, 0x01,  //   family 1 at 0, 1 byte,
                      0x20, 0x01,                                      //   inlined
                      0x12, 0x01, 'x',                                 //   inline "x"
                      0x00, 0x01, 0x14, 'b',                           // "b", 20 bytes:
                      0x0A, 0x08, 0x08, 0x01, 0x10, 0x00, 0x18, 0x28, 0x20, 0x00,  // family 1
                      0x0A, 0x08, 0x08, 0x02, 0x10, 0x00, 0x18, 0x21, 0x20, 0x00,  // family 2
                      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  ExpectEmpty(6, false);
  // The map entry follows the shorter key index, at 12 + 77 = 89, and ends with format 0.
  ExpectRegion(
      7, 89, Bytes({0x0A, 0x06, 0x08, 0x03, 0x10, 0x05, 0x18, 0x07, 0x18, 0xA0, 0x1F, 0x20, 0x14,
                    0x28, 0x0C, 0x30, 0x4D, 0x3A, 0x08, 0x08, 0x01, 0x18, 0x80, 0x80, 0x20, 0x20,
                    0x28, 0x3A, 0x08, 0x08, 0x02, 0x18, 0x80, 0x80, 0x24, 0x20, 0x21, 0x48, 0x00}));
}

// Builds a spill of `rows` with values in `nFamilies` plain families, each with a time range.
struct SpillOf {
  // With the default 40 bytes a value is too large to inline, so each family that gets one also
  // gets a run. A valueLen of 32 or less can keep values inside the key entries.
  SpillOf(int nFamilies, int rows, size_t keyLen = 9, size_t valueLen = 40)
      : schema(nFamilies), spill(schema.Ids(), &schema, true) {
    for (int r = 0; r < rows; ++r) {
      // Nine digits from 100000000 up give distinct keys in ascending order. A keyLen below 9
      // would cut digits off and make keys equal.
      std::string key = std::to_string(100000000 + r);
      key.resize(keyLen, 'k');
      std::vector<test::Cell> cells;
      // A row holds at most 64 values: past that, the rows take turns.
      for (int id = 1; id <= nFamilies; ++id) {
        // With 150 families the rows form (150 + 63) / 64 = 3 groups: row 0 takes families 1 to
        // 64, row 1 takes 65 to 128 and row 2 the rest. At least that many rows are needed for
        // each family to have data.
        if ((id - 1) / 64 == r % ((nFamilies + 63) / 64))
          cells.push_back({id, std::string(valueLen, 'v')});
      }
      test::AddRow(&spill, key, cells);
    }
    info.Init(schema.Ids());
    // Each family gets a range of its own, so a mixed-up one would show, and the large numbers
    // make the family entries longer.
    for (int id = 1; id <= nFamilies; ++id) info.Get(id)->timeRange = {1000000 + id, 2000000 + id};
    fid = MakeFid(3, 5, 7);
  }

  // Sets up a full load into a new file. It is kept apart from the constructor so that a test can
  // call the writer's Init itself with other arguments.
  void Init(bool sortedBucket = false, bool canSplit = false) {
    bool createNewSpill = false;
    writer->Init(&spill, true, nullptr, 0, nullptr, 0, 0, &info, canSplit, false, sortedBucket,
                 &createNewSpill);
    writer->UpdateSpillFid(&fid);
  }

  // schema must stay declared before spill, because members are constructed in this order and
  // spill is given the schema's address.
  test::FakeSchema schema;
  Spill spill;
  FamilyInfoBuilder info;
  FidMsg fid;
  std::unique_ptr<SpillWriter> writer = std::make_unique<SpillWriter>();
};

TEST(SpillWriterTest, FamilyDataMovesBehindALargeKeyIndex) {
  // 600 keys of 1000 bytes make a key index of over 600000 bytes, which no longer fits below the
  // usual start of the family data at 524288.
  SpillOf s(1, 600, 1000);
  s.Init();
  const std::vector<Region> regions = test::DrainRegions(s.writer.get());
  const SpillMapEntry& entry = s.writer->GetSpillMapEntry();
  // What must fit in front of the family data: the key index, the 12-byte header and 2016 bytes
  // kept for the map entry.
  const uint64_t area = entry.keyidxlength() + 12 + 2016;
  ASSERT_GT(area, 524288u);
  // Rounds up to the next 64 KiB boundary; 600000, for example, gives 10 * 65536 = 655360.
  EXPECT_EQ(entry.families(0).offset(), (area + 65535) / 65536 * 65536);
  EXPECT_EQ(regions[0].offset, entry.families(0).offset());
  EXPECT_EQ(regions[0].len, 600u * 40);
}

TEST(SpillWriterTest, AllInlineFamilyHasAnEntryWithoutARun) {
  // Values of 4 bytes are all inlined, so family 1 has nothing to put in a run.
  SpillOf s(1, 3, 9, 4);
  s.Init();
  const std::vector<Region> regions = test::DrainRegions(s.writer.get());
  ASSERT_FALSE(regions.empty());
  // With no run to write, the first region is already the flush mark that otherwise follows the
  // runs.
  EXPECT_EQ(regions[0].len, 0u);
  EXPECT_TRUE(regions[0].needFlush);
  const SpillMapEntry_FamilyEntry& family = s.writer->GetSpillMapEntry().families(0);
  EXPECT_EQ(family.id(), 1);
  // Offset and length are left unset rather than zero, while the time range is still stored, since
  // it covers the inlined values too.
  EXPECT_FALSE(family.has_offset());
  EXPECT_FALSE(family.has_length());
  EXPECT_EQ(family.timerange().mints(), 1000001);
}

// Without a sorted bucket the filter keeps 1000 bytes and the bits are shared out: 8000 / 3 gives
// 2666, and 10000 keys get 0. A sorted bucket uses 7 bits per key and grows instead: 1142 keys
// need 7994 bits and fit in 1000 bytes, 1144 need 8008 and take 1001.
TEST(SpillWriterTest, SizesTheBloomFilterByTheNumberOfKeys) {
  const struct {
    int keys;
    bool sortedBucket;
    uint32_t bitsPerKey;
    uint32_t bloomLen;
  } cases[] = {
      {1, false, 8000, 1000},  {3, false, 2666, 1000}, {1000, false, 8, 1000},
      {10000, false, 0, 1000}, {1142, true, 7, 1000},  {1144, true, 7, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    SpillOf s(1, c.keys, 9, 1);
    s.Init(c.sortedBucket);
    test::DrainRegions(s.writer.get());
    const SpillMapEntry& entry = s.writer->GetSpillMapEntry();
    EXPECT_EQ(entry.bloombitsperkey(), c.bitsPerKey);
    EXPECT_EQ(s.writer->BloomLen(), c.bloomLen);
    // The length is recorded only for a sorted bucket, where the filter itself is in the file.
    EXPECT_EQ(entry.has_bloomlength(), c.sortedBucket);
  }
  // The number of probes is about 0.69 times the bits per key, cut to a whole number, so 8 gives 5
  // and 7 gives 4. It is held between 1 and 30, as the two extreme cases show.
  for (auto [bitsPerKey, probes] : {std::pair{8000, 30}, {8, 5}, {7, 4}, {0, 1}}) {
    char buf[16] = {};
    BloomFilter bloom;
    bloom.Init(buf, sizeof(buf), bitsPerKey);
    EXPECT_EQ(bloom.NumProbes(), probes) << bitsPerKey;
  }
}

TEST(SpillWriterTest, FailsAMapEntryThatPassesItsRoom) {
  // 150 family entries, each with offset, length and time range, need more than the 2016 bytes
  // kept for the map entry, and s.Init() does not allow a split. Three rows are needed to reach
  // all 150 families.
  SpillOf s(150, 3);
  s.Init();
  test::TraceCapture capture;
  int err = 0;
  // The size is found out only when the regions are taken, not in Init, so they are fetched one at
  // a time until the error comes. The bound of 200 leaves room for the 150 runs and stops a writer
  // that never ends.
  for (int i = 0; i < 200 && err == 0; ++i) {
    SpillWriteRegion r;
    err = s.writer->GetNextWriteRegion(&r);
    ASSERT_FALSE(r.writeDone);
  }
  EXPECT_EQ(err, E2BIG);
  EXPECT_TRUE(capture.Contains("passes its 2016 bytes")) << capture.Text();
}

// When a split is allowed, the bloom filter moves to an extension entry that repeats the fid and
// has no families. The two entries are stored as separate records and joined again by
// FillSpillMapEntry.
TEST(SpillWriterTest, SplitsALargeMapEntryAndReadsItBack) {
  SpillOf s(60, 2);
  s.Init(false, true);
  test::DrainRegions(s.writer.get());
  const SpillMapEntry& main = s.writer->GetSpillMapEntry();
  const SpillMapEntry* extn = s.writer->GetSpillMapEntryExtn();
  ASSERT_NE(extn, nullptr);
  EXPECT_FALSE(main.has_bloom());
  EXPECT_EQ(extn->bloom().size(), 1000u);
  EXPECT_EQ(extn->fid().cinum(), 5u);
  EXPECT_EQ(extn->families_size(), 0);

  // The main entry is stored under the file's cinum, here 5, and the extension under the same
  // number with the top bit set, 0x80000005.
  const auto record = [](uint32_t key, const std::string& value) {
    KvMsg kv;
    kv.mutable_key()->set_intkey(key);
    kv.set_value(value);
    return kv;
  };
  SpillMapEntry read;
  ASSERT_TRUE(FillSpillMapEntry(record(5, main.SerializeAsString()), 5, &read));
  // The second call adds to the message that the first one filled: the bloom filter arrives and
  // the 60 families stay.
  ASSERT_TRUE(FillSpillMapEntry(record(0x80000005, extn->SerializeAsString()), 5, &read));
  EXPECT_EQ(read.bloom(), extn->bloom());
  EXPECT_EQ(read.families_size(), 60);
  // The entry is sound, but key 6 does not belong to file 5.
  EXPECT_FALSE(FillSpillMapEntry(record(6, main.SerializeAsString()), 5, &read));

  // Each copy differs from a good entry in one point, so each failure below can come from one
  // check alone.
  SpillMapEntry otherFid = *extn;
  otherFid.mutable_fid()->set_uniq(8);
  SpillMapEntry noBloom = *extn;
  noBloom.clear_bloom();
  SpillMapEntry noFamilyId = main;
  noFamilyId.mutable_families(3)->clear_id();
  const std::string damaged = main.SerializeAsString().substr(0, 20);
  const struct {
    const char* what;
    std::vector<KvMsg> records;
    const char* trace;
  } failures[] = {
      {"extension first",
       {record(0x80000005, extn->SerializeAsString())},
       "Invalid SpillMapEntry: no fid"},
      {"cut main entry", {record(5, damaged)}, "Invalid SpillMapEntry: parse failed"},
      {"main entry without fid", {record(5, std::string())}, "Invalid SpillMapEntry: no fid"},
      {"family without id",
       {record(5, noFamilyId.SerializeAsString())},
       "Invalid SpillMapEntry: no familyId, for 3 FamilyEntry"},
      {"cut extension",
       {record(5, main.SerializeAsString()), record(0x80000005, damaged)},
       "Invalid SpillMapEntry: parse failed for extn entry"},
      {"extension without fid",
       {record(5, main.SerializeAsString()), record(0x80000005, "")},
       "Invalid SpillMapEntry: no fid in extn entry"},
      {"extension of another file",
       {record(5, main.SerializeAsString()), record(0x80000005, otherFid.SerializeAsString())},
       "Invalid SpillMapEntries: fids mismatch"},
      {"extension without bloom",
       {record(5, main.SerializeAsString()), record(0x80000005, noBloom.SerializeAsString())},
       "Invalid SpillMapEntry: no bloom in extn entry"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    test::TraceCapture capture;
    // Each case starts from an empty entry. That is why an extension with nothing before it fails
    // for want of a fid in the main entry.
    SpillMapEntry e;
    bool ok = true;
    // Only the result of the last record is kept: the main entries that come first are there to
    // bring the reader to the extension.
    for (const KvMsg& kv : c.records) ok = FillSpillMapEntry(kv, 5, &e);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(capture.Contains(c.trace)) << capture.Text();
  }
}

TEST(SpillWriterTest, WithoutAHeaderWritesNeitherHeaderNorMapEntry) {
  SpillOf s(1, 2);
  bool createNewSpill = false;
  // The first false turns the header off; the last true asks for a sorted bucket, so a bloom
  // filter is still written.
  s.writer->Init(&s.spill, false, nullptr, 0, nullptr, 0, 0, &s.info, false, false, true,
                 &createNewSpill);
  s.writer->UpdateSpillFid(&s.fid);
  const std::vector<Region> regions = test::DrainRegions(s.writer.get());
  ASSERT_EQ(regions.size(), 9u);  // one run, and no header or map entry to write
  EXPECT_EQ(regions[0].offset, 524288u);
  // Empty regions take the places of the header here and of the map entry at index 6, so the
  // sequence of steps is the same as with a header.
  EXPECT_EQ(regions[2].len, 0u);
  // With no header in front, the key index starts at offset 0 instead of 12.
  EXPECT_EQ(regions[3].offset, 0u);
  EXPECT_EQ(regions[6].len, 0u);
  const SpillMapEntry& entry = s.writer->GetSpillMapEntry();
  EXPECT_EQ(entry.keyidxoffset(), 0u);
  EXPECT_EQ(s.writer->GetSpillHeaderSmeSize(), 0u);
  // The bloom filter still leaves the map entry's room behind the key index.
  SpillMapEntry stored = entry;
  // The usage numbers and the filter's own bytes are not part of the map entry as it is stored, so
  // they are removed before its size is taken.
  stored.clear_usage();
  stored.clear_bloom();
  EXPECT_EQ(regions[7].offset, entry.keyidxlength() + stored.ByteSizeLong());
  EXPECT_EQ(uint64_t(entry.bloomoffset()), regions[7].offset);
}

TEST(SpillWriterTest, AppendsBehindTheSpillsOfAnOldFile) {
  SpillOf s(1, 2);
  const FidMsg seg = ContainerFid(3);
  // Starts as true so that the check below proves that Init has set it to false.
  bool createNewSpill = true;
  // Spill 2 is appended to a file whose key index ends at 10000 and whose family data ends at
  // 600000. The fid goes in through Init, so UpdateSpillFid is not called.
  s.writer->Init(&s.spill, true, &seg, 2, &s.fid, 10000, 600000, &s.info, false, true, false,
                 &createNewSpill);
  EXPECT_FALSE(createNewSpill);
  const std::vector<Region> regions = test::DrainRegions(s.writer.get());
  ASSERT_GE(regions.size(), 5u);
  EXPECT_EQ(regions[0].offset, 655360u);  // the old family data rounded up to 64 KiB
  EXPECT_EQ(regions[2].offset, 16384u);   // the header, behind the old key index
  EXPECT_EQ(regions[2].data[8], 2);       // spill 2
  // The key index follows the 12-byte header at 16384 + 12. The old end, 10000, had been rounded
  // up first.
  EXPECT_EQ(regions[3].offset, 16396u);
  const SpillMapEntry& entry = s.writer->GetSpillMapEntry();
  EXPECT_EQ(entry.keyidxoffset(), 16396u);
  // The entry names its container by the local number instead of by the 3 given in the fid.
  EXPECT_EQ(entry.fid().cid(), SpillWriter::kLocalCid);

  // Spill 1, or too much family data, goes to a new file.
  for (auto [spillId, oldCFEnd] : {std::pair{1u, 0u}, {2u, 4u * 1024 * 1024}}) {
    auto writer = std::make_unique<SpillWriter>();
    // The key index end of 10000 is the same as in the append that was accepted above. In the
    // second case the spill number is too, so the 4 MiB of old family data alone make the
    // difference.
    writer->Init(&s.spill, true, &seg, spillId, &s.fid, 10000, oldCFEnd, &s.info, false, true,
                 false, &createNewSpill);
    EXPECT_TRUE(createNewSpill) << spillId;
  }
}

}  // namespace
}  // namespace tovi::fs
