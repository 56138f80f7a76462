/*
 * Tests how a client finds tablets and learns a table's schema, and when it asks the server again.
 * Each test starts with "/t" open and the call counts cleared, so a count tells a cached answer
 * from a fetched one. Tests change tablets or families behind the client's back, or script a
 * reply, and then look at what the client's cache gives and how many calls it took. The family
 * calls and the opening of paths that are not tables are checked too.
 */
#include <cerrno>

#include <gmock/gmock.h>

#include "fs/client/cache/inode.h"
#include "fs/client/fid.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/tabletentry.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

class Tablets : public TableFixture {
 protected:
  void SetUp() override {
    Start();
    // Two split keys give three tablets: up to "g", from "g" to "p", and from "p" on. The families
    // get the ids 1 and 2.
    tables().Make("/t", {.families = {{.name = "f"}, {.name = "g"}}, .splitKeys = {"g", "p"}});
    inode_ = Open("/t");
    // Drops the calls made while opening, so the counts in the tests start from zero.
    cluster().ForgetCalls();
  }

  Table& table() const { return Table::Of(*inode_); }

  TabletEntry Find(std::string_view key) const {
    TabletEntry tablet;
    // On failure the test goes on with an empty tablet.
    EXPECT_EQ(table().tablets().GetTabletEntry(key, &tablet), 0) << key;
    return tablet;
  }

  size_t Lookups() const { return cluster().Count(TabletLookupProc); }

  InodeRef inode_;
};

TEST_F(Tablets, AKeyFindsTheTabletThatHoldsItAndIsAskedForOnce) {
  const auto range = [this](std::string_view key) {
    const TabletEntry tablet = Find(key);
    return "[" + tablet.startKey_ + "," + tablet.endKey_ + ")";
  };
  EXPECT_EQ(range("a"), "[,g)");
  EXPECT_EQ(range("g"), "[g,p)");
  EXPECT_EQ(range("zzz"), "[p,)");
  EXPECT_EQ(Lookups(), 3);

  // Neither key was asked for before, but both lie in ranges already cached, so the count stays at
  // 3.
  EXPECT_EQ(range("f"), "[,g)");
  EXPECT_EQ(range("o"), "[g,p)");
  EXPECT_EQ(Lookups(), 3);
}

TEST_F(Tablets, AStaleTabletIsAskedForAgainAndItsNewRangeReplacesOverlaps) {
  TabletEntry tablet = Find("h");
  ASSERT_TRUE(tables().Split("/t", "k"));
  // This still comes from the cached [g,p), since the client does not hear of the split. The count
  // of 2 below is made up of the lookup for "h" and the refresh.
  EXPECT_EQ(Find("m").endKey_, "p");

  EXPECT_EQ(table().tablets().RefreshTabletEntry("m", &tablet), 0);
  EXPECT_EQ(tablet.startKey_, "k");
  EXPECT_EQ(Lookups(), 2);
  // The old [g, p) went when [k, p) came, so "h" is asked for.
  EXPECT_EQ(Find("h").endKey_, "k");
  EXPECT_EQ(Lookups(), 3);

  // Joins [,g) and [g,k) into [,k) on the server.
  ASSERT_TRUE(tables().Merge("/t", "a"));
  TabletEntry first = Find("a");
  EXPECT_EQ(table().tablets().RefreshTabletEntry("a", &first), 0);
  EXPECT_EQ(first.endKey_, "k");
  // [g, k) lies within the merged tablet, and went with it.
  EXPECT_TRUE(FidEquals(Find("h").fid_, first.fid_));
}

TEST_F(Tablets, AStaleCopyInvalidatesTheTabletWhateverItsRangeNow) {
  const TabletEntry before = Find("h");
  ASSERT_TRUE(tables().Split("/t", "k"));
  // The refresh overwrites the entry it is given, so a copy is passed and before keeps the old
  // range [g,p).
  TabletEntry after = before;
  EXPECT_EQ(table().tablets().RefreshTabletEntry("h", &after), 0);
  ASSERT_TRUE(FidEquals(after.fid_, before.fid_));
  EXPECT_EQ(after.endKey_, "k");

  const size_t lookups = Lookups();
  // The cache now holds the same tablet as [g,k). The old copy must still remove it, because the
  // fid matches even though the range does not.
  table().tablets().InvalidateTabletEntry(before);
  (void)Find("h");
  EXPECT_EQ(Lookups(), lookups + 1);
}

TEST_F(Tablets, TheLeastRecentlyUsedTabletIsForgottenBeyondTheLimit) {
  std::vector<std::string> keys;
  // Every key starts a tablet of its own, so each new key takes one more cache entry.
  for (size_t i = 0; i < TabletCache::kMaxEntries + 10; ++i) keys.push_back(GeneratedKey(i));
  tables().Make("/many", {.splitKeys = keys});
  InodeRef many = Open("/many");
  Table& table = Table::Of(*many);
  cluster().ForgetCalls();
  const auto find = [&table](const std::string& key) {
    TabletEntry tablet;
    EXPECT_EQ(table.tablets().GetTabletEntry(key, &tablet), 0);
  };
  for (size_t i = 0; i < TabletCache::kMaxEntries; ++i) find(keys[i]);
  // A hit, which makes the first key the most recently used and leaves the second key as the
  // oldest.
  find(keys[0]);
  EXPECT_EQ(Lookups(), TabletCache::kMaxEntries);
  // One more pushes out the one used least recently, which is no longer the first.
  find(keys[TabletCache::kMaxEntries]);
  const size_t lookups = Lookups();
  find(keys[0]);
  EXPECT_EQ(Lookups(), lookups);
  // The second key was the one pushed out, so it costs a lookup.
  find(keys[1]);
  EXPECT_EQ(Lookups(), lookups + 1);
}

TEST_F(Tablets, AnAnswerThatDoesNotHoldTheKeyIsNotCached) {
  TabletLookupResponse wrong;
  wrong.set_status(0);
  TabletDesc* desc = wrong.add_desc();
  *desc->mutable_fid() = tables().TabletsOf("/t").at(0).fid;
  // The tablet starts at "x", so it cannot hold "a", although its fid is a real one.
  desc->set_startkey("x");
  cluster().On(TabletLookupProc).Reply(wrong);
  TabletEntry tablet;
  EXPECT_EQ(table().tablets().GetTabletEntry("a", &tablet), EPROTO);

  TabletLookupResponse none;
  // A status of 0 with no tablet in the answer is an error as well.
  none.set_status(0);
  cluster().On(TabletLookupProc).Reply(none);
  EXPECT_EQ(table().tablets().GetTabletEntry("a", &tablet), EPROTO);
  // The scripted replies are used up, and neither left anything in the cache, so the server's own
  // answer comes through.
  EXPECT_EQ(Find("a").endKey_, "g");
}

TEST_F(Tablets, ABulkLoadLookupFetchesThePartitions) {
  tables().SplitPartition("/t", "i");
  const TabletEntry plain = Find("h");
  EXPECT_TRUE(plain.partitionStartKeys_.empty());

  TabletEntry withPartitions;
  // The tablet is cached by now, but without partitions, so they are fetched by a call of their
  // own. The first partition starts where the tablet does, at "g".
  EXPECT_EQ(table().tablets().GetTabletEntry("h", &withPartitions, /*isIncrBL=*/true), 0);
  EXPECT_THAT(withPartitions.partitionStartKeys_, ElementsAre("g", "i"));
  EXPECT_EQ(cluster().Count(GetPartitionSplitsProc), 1);
}

TEST_F(Tablets, TheSchemaIsLoadedOnOpeningAndRefreshedOnAMiss) {
  int id = 0;
  EXPECT_EQ(table().schema().GetFamilyId("g", &id), 0);
  EXPECT_EQ(id, 2);
  // No scan since the opening, so the ids came from the schema loaded then.
  EXPECT_EQ(cluster().Count(ColumnFamilyScanProc), 0);

  const int32_t added = tables().AddFamily("/t", {.name = "h"});
  EXPECT_EQ(table().schema().GetFamilyId("h", &id), 0);
  EXPECT_EQ(id, added);
  EXPECT_EQ(table().schema().GetFamilyName(added), "h");
  EXPECT_EQ(table().schema().GetFamilyId("none", &id), ENOENT);
  EXPECT_EQ(table().schema().GetFamilyId(nullptr, &id), ENOENT);
  // The misses on "h" and "none" refreshed the schema once each. The null name is refused without
  // a call.
  EXPECT_EQ(cluster().Count(ColumnFamilyScanProc), 2);

  const uint64_t version = table().schema().schemaVersion();
  // A caller that already has the current version gets nothing, while one with an older version
  // gets the full schema, here "f", "g" and "h".
  EXPECT_TRUE(table().schema().GetSerializedSchemaBytes(version).empty());
  ColumnFamilyScanResponse schema;
  ASSERT_TRUE(schema.ParseFromString(table().schema().GetSerializedSchemaBytes(version - 1)));
  EXPECT_EQ(schema.cfattrlist_size(), 3);
}

TEST_F(Tablets, AnOlderServerListsItsFamiliesPlainly) {
  ColumnFamilyScanResponse plain;
  plain.set_status(0);
  // The version must be higher than the one held, or the answer would be ignored.
  plain.set_version(table().schema().schemaVersion() + 1);
  for (const char* name : {"x", "y"}) {
    SchemaFamily* family = plain.add_sflist();
    family->set_name(name);
    // The size already counts the new family, so "x" gets 11 and "y" gets 12.
    family->set_id(plain.sflist_size() + 10);
  }
  cluster().On(ColumnFamilyScanProc).Reply(plain);
  ASSERT_EQ(table().schema().UpdateSchema(), 0);
  int id = 0;
  EXPECT_EQ(table().schema().GetFamilyId("y", &id), 0);
  EXPECT_EQ(id, 12);
  EXPECT_THAT(table().schema().GetSchemaFamilyIds(), ElementsAre(11, 12));

  // An answer that is no newer changes nothing.
  cluster().On(ColumnFamilyScanProc).Reply(plain);
  ASSERT_EQ(table().schema().UpdateSchema(), 0);
  // The newer list replaced the old one whole. The miss on "f" asks the server again, but its own
  // version is lower than the one held, so "f" stays unknown.
  EXPECT_EQ(table().schema().GetFamilyId("f", &id), ENOENT);
}

TEST_F(Tablets, FamilyCallsSendTheNameThatIsGiven) {
  ColumnFamilyAttr attr;
  // This name differs from the argument below, which must win in both places where the request
  // carries a name.
  attr.mutable_schfamily()->set_name("other");
  attr.mutable_schfamily()->set_maxversions(4);
  EXPECT_EQ(tableClient().CreateColumnFamily(table().fid(), "new", attr), 0);
  const auto creates = cluster().Requests<ColumnFamilyCreateRequest>(ColumnFamilyCreateProc);
  ASSERT_EQ(creates.size(), 1);
  EXPECT_EQ(creates[0].request.schfamily().name(), "new");
  EXPECT_EQ(creates[0].request.cfattr().schfamily().name(), "new");

  cluster().On(ColumnFamilyCreateProc).Fail(E2BIG);
  // The server's E2BIG reaches the caller as EINVAL.
  EXPECT_EQ(tableClient().CreateColumnFamily(table().fid(), "more", attr), EINVAL);

  cluster().On(ColumnFamilyDeleteProc).Disable();
  EXPECT_EQ(tableClient().DeleteColumnFamily(table().fid(), "new"), ENOSYS);
  // ENOSYS is returned after one call, with no retry.
  EXPECT_EQ(cluster().Count(ColumnFamilyDeleteProc), 1);
  cluster().ClearFaults();

  ColumnFamilyScanResponse listing;
  EXPECT_EQ(tableClient().ListColumnFamily(table().fid(), false, &listing), 0);
  std::vector<std::string> names;
  for (const ColumnFamilyAttr& family : listing.cfattrlist())
    names.push_back(family.schfamily().name());
  // "new" is still there and "more" is not, so neither failed call had an effect.
  EXPECT_THAT(names, ElementsAre("f", "g", "new"));

  // A change names the family that it changes, and may rename it.
  attr.mutable_schfamily()->set_name("renamed");
  EXPECT_EQ(tableClient().ModifyColumnFamily(table().fid(), "new", attr), 0);
  const auto modifies = cluster().Requests<ColumnFamilyModifyRequest>(ColumnFamilyModifyProc);
  ASSERT_EQ(modifies.size(), 1);
  EXPECT_EQ(modifies[0].request.cfname(), "new");
  EXPECT_EQ(modifies[0].request.schfamily().name(), "renamed");
  // The limit was set on attr at the start of the test and travels along with the new name.
  EXPECT_EQ(modifies[0].request.cfattr().schfamily().maxversions(), 4);
  int id = 0;
  // The client's schema does not know the new name yet, so this miss refreshes it, and the old
  // name is gone afterwards.
  EXPECT_EQ(table().schema().GetFamilyId("renamed", &id), 0);
  EXPECT_EQ(table().schema().GetFamilyId("new", &id), ENOENT);
}

TEST_F(Tablets, OnlyATableOpensAsOne) {
  cluster().MakeDir("/d");
  cluster().MakeFile("/file");
  for (const char* path : {"/d", "/file"}) {
    int err = 0;
    // The path exists but is no table, so the result is null with EINVAL. A path that does not
    // exist gives ENOENT instead.
    EXPECT_EQ(tableClient().OpenTable(path, &err), nullptr);
    EXPECT_EQ(err, EINVAL) << path;
  }
  int err = 0;
  EXPECT_EQ(tableClient().OpenTable("/missing", &err), nullptr);
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace tovi::fs::test
