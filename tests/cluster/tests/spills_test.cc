/*
 * Builds sorted bucket files byte by byte, imports them into a tablet of a test cluster and checks
 * what the server answers and stores. A Bucket holds the pieces of such a file and the request for
 * it; Write creates the file in the tablet's container, and Import sends the request to the
 * tablet's first holder. One test moves and splits the table between imports. The other spoils one
 * thing at a time, so a plain Bucket must stay valid in all else.
 */
#include <functional>

#include <gmock/gmock.h>

#include "fs/proto/dbimport.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/table_control.h"
#include "tests/cluster/tests/wire.h"

namespace tovi::fs::test {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr uint32_t kFamilyOffset = 512 << 10;

std::string Words(std::initializer_list<uint32_t> words) {
  return {reinterpret_cast<const char*>(words.begin()), words.size() * sizeof(uint32_t)};
}

// A sorted bucket, in pieces that a test can spoil. The row "apple" has its cell inline, and the
// row "apple-pie!" in the family's data.
struct Bucket {
  Bucket() {
    // Bits count from the low end of each byte, so 1953 is bit 1 of byte 244. The filter has to be
    // exact: one more bit is enough for a refusal.
    for (int bit : {1953, 3027, 3717, 4407, 4952, 5040, 5512, 5600}) bloom[bit / 8] |= 1 << bit % 8;
    entry.set_bloombitsperkey(7);
    entry.set_bloomlength(bloom.size());
    entry.set_keyidxoffset(12);
    entry.set_keyidxfmtversion(2);
    SpillMapEntry::FamilyEntry& family = *entry.add_families();
    family.set_id(1);
    family.set_offset(kFamilyOffset);
    family.set_length(cell.size());
    family.mutable_timerange()->set_mints(5);
    family.mutable_timerange()->set_maxts(5);
    request.set_startkey("apple");
    request.set_endkey("apple-pie!");
    request.set_numlogicalblocks(2);
  }

  // All that comes before the family's data.
  std::string KeyArea(const FidMsg& fid) {
    const std::string block = firstRow + secondRow + restarts;
    const std::string indexBlock =
        "\0\1\x08"s + separator + Words({0, uint32_t(block.size()), 0, 1});
    const std::string index = indexBlock + block + Words({0, 1});
    *entry.mutable_fid() = fid;
    entry.mutable_fid()->set_cid(UINT32_MAX);
    entry.set_ldbidxlength(indexBlock.size());
    entry.set_keyidxlength(index.size());
    // The offset depends on the entry's own size, so the size is taken with 0 in its place. This
    // works only while the real offset takes as many bytes to encode as 0 does.
    entry.set_bloomoffset(0);
    const uint32_t entryBytes = entry.ByteSizeLong();
    entry.set_bloomoffset(12 + index.size() + entryBytes);
    return magic + Words({uint32_t(index.size()), entryBytes << 8}) + index +
           entry.SerializeAsString() + bloom;
  }

  std::string magic = "SPIL";
  // Declared before firstRow, which copies it. Changing it in a finished Bucket alters just the
  // family's data, not the inline copy or the length of 15 already in the entry.
  std::string cell = "\x84\1\0a\x90\5\0\0\0\0\0\0\0\1x"s;
  // Shared key bytes, new key bytes and value length come first: 0, 5 and 31, the value being four
  // words and the 15 bytes of the cell.
  std::string firstRow = "\0\5\x1f"s + "apple" + Words({1 | 15 << 10, 1 | 1u << 31, 0, 15}) + cell;
  // Shares the 5 bytes of "apple" and adds 5 more. With a shared count of 0 the key would be
  // "-pie!", which sorts before "apple".
  std::string secondRow = "\5\5\x10-pie!" + Words({1, 1, 0, 15});
  std::string restarts = Words({0, 1});
  // Must not sort before the block's last key: "b" follows "apple-pie!", while "a" precedes it.
  std::string separator = "b";
  std::string bloom = std::string(1000, '\0');
  SpillMapEntry entry;
  ImportBucketRequest request;
};

class Spills : public testing::Test {
 protected:
  Spills() { tables.Make("/t"); }

  // Into the container of the table's first tablet.
  ImportBucketRequest Write(Bucket bucket) const {
    CreateDanglingWithTimeoutRequest create;
    create.set_cid(tables.TabletsOf("/t").at(0).fid.cid());
    create.set_ftype(FTRegular);
    create.set_fsubtype(FSTRegSortedBucket);
    const FidMsg file =
        wire.Call<CreateDanglingWithTimeoutResponse>(cluster.HoldersOf(create.cid()).at(0),
                                                     CreateDanglingWithTimeoutProc, create)
            .reply.child();
    cluster.WriteAt(FidText(file), 0, bucket.KeyArea(file));
    cluster.WriteAt(FidText(file), kFamilyOffset, bucket.cell);
    *bucket.request.mutable_bucketfid() = file;
    return bucket.request;
  }

  ImportBucketResponse Import(ImportBucketRequest request) const {
    *request.mutable_tablet() = tables.TabletsOf("/t").at(0).fid;
    const Node master = cluster.HoldersOf(request.tablet().cid()).at(0);
    return wire.Call<ImportBucketResponse>(master, ImportBucketProc, request).reply;
  }

  // Declared first, as tables and wire are built from it and destroyed before it.
  TestCluster cluster;
  const TableControl tables{cluster};
  const Wire wire{cluster};
};

TEST_F(Spills, ABucketIsMergedOnceAndOnlyWhereItFits) {
  const ImportBucketRequest leftBehind = Write({});
  // The bucket stays in the container that the tablet leaves, so the two no longer share one.
  tables.Move("/t", "");
  const ImportBucketResponse rewrite = Import(leftBehind);
  EXPECT_EQ(rewrite.status(), EBADFD);
  EXPECT_FALSE(rewrite.has_splitkey());

  const ImportBucketRequest request = Write({});
  EXPECT_EQ(Import(request).status(), 0);
  EXPECT_EQ(Import(request).status(), 0);
  EXPECT_THAT(tables.Cells("/t"), ElementsAre(TableCell{"apple", 1, "a", 5, "x"},
                                              TableCell{"apple-pie!", 1, "a", 5, "x"}));
  EXPECT_EQ(tables.Arrivals("/t").size(), 2);

  // Each split shortens the first tablet, to which Import sends. Its end falls on the bucket's
  // last key, then between the two keys, then on the first key, where no row fits any more.
  tables.SplitPartition("/t", "apple-pie!");
  EXPECT_EQ(Import(Write({})).splitkey(), "apple-pie!");
  tables.Split("/t", "apple-");
  EXPECT_EQ(Import(Write({})).splitkey(), "apple-");
  tables.Split("/t", "apple");
  EXPECT_EQ(Import(Write({})).status(), ERANGE);
}

TEST_F(Spills, ADamagedBucketIsAViolationAndStoresNoRow) {
  const auto family = [](Bucket& bucket) { return bucket.entry.mutable_families(0); };
  const std::pair<const char*, std::function<void(Bucket&)>> cases[] = {
      {"magic", [](Bucket& b) { b.magic = "LIPS"; }},
      {"disagree", [](Bucket& b) { b.entry.set_keyidxoffset(0); }},
      {"do not ascend", [](Bucket& b) { b.secondRow[0] = 0; }},
      {"restart point is wrong",
       [](Bucket& b) {
         b.restarts = Words({1, 1});
       }},
      {"separator", [](Bucket& b) { b.separator = "a"; }},
      {"unused bits", [](Bucket& b) { b.secondRow[11] = 1; }},
      {"not where it belongs", [&](Bucket& b) { family(b)->set_offset(kFamilyOffset - 1); }},
      {"time range", [&](Bucket& b) { family(b)->clear_timerange(); }},
      {"time range", [](Bucket& b) { b.cell[5] = 6; }},
      {"bloom filter is not", [](Bucket& b) { b.bloom[0] = 1; }},
      {"end key", [](Bucket& b) { b.request.set_endkey("b"); }},
      {"count of blocks", [](Bucket& b) { b.request.set_numlogicalblocks(3); }},
      {"beyond the bytes", [](Bucket& b) { b.cell.pop_back(); }},
  };
  for (const auto& [complaint, spoil] : cases) {
    Bucket bucket;
    spoil(bucket);
    EXPECT_EQ(Import(Write(bucket)).status(), EINVAL) << complaint;
    EXPECT_THAT(cluster.TakeViolations(), ElementsAre(HasSubstr(complaint)));
  }
  EXPECT_THAT(tables.Keys("/t"), IsEmpty());
}

}  // namespace
}  // namespace tovi::fs::test
