/*
 * Drives the table client's administrative calls against the fixture's cluster and checks three
 * things: the code returned, the requests that reached the servers, and the state the tables were
 * left in. A test makes a table through tables() or through the client itself, then issues the
 * call under test. Recorded requests and call counts add up over a test, so a check of zero has to
 * come before the first call that gets through, and a second call of a kind is read at index 1.
 * Faults are set on a procedure just before the call that should meet them.
 */
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/proto/dbimport.pb.h"
#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/proto/error.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

class Admin : public TableFixture {
 protected:
  // The root's fid is looked up after Start(), and Named() then uses it as the parent of its
  // tables, so a table named "t" appears as "/t".
  void SetUp() override {
    Start();
    root_ = cluster().FidOf("/");
  }

  // With no user given the pointer stays null. attr_ and aces_ are left as default messages, so a
  // test that uses this varies nothing but the name and the user.
  NewTable Named(std::string_view name, const char* user = nullptr) const {
    return {
        .name = name, .parent = root_, .user = user, .mode = 0644, .attr = attr_, .aces = aces_};
  }

  // Keeps the order of TabletsOf, so a comparison with ElementsAre also checks the order of the
  // tablets. A table has one start key more than it has split keys.
  std::vector<std::string> StartKeys(std::string_view table) const {
    std::vector<std::string> keys;
    for (const TabletState& tablet : tables().TabletsOf(table)) keys.push_back(tablet.startKey);
    return keys;
  }

  FidMsg root_;
  TableAttr attr_;
  TableAces aces_;
};

TEST_F(Admin, APreSplitTableGetsItsNameOnceItsTabletsAreMade) {
  FidMsg fid;
  const StringRef unsorted[] = {"b", "a"};
  const StringRef empty[] = {""};
  const StringRef prefixFirst[] = {"a", "ab"};
  // Keys out of order and an empty key are both turned down by the client itself: the count of
  // create requests is still zero afterwards.
  EXPECT_EQ(tableClient().CreatePreSplitTableRPC(Named("x"), unsorted, &fid), EINVAL);
  EXPECT_EQ(tableClient().CreatePreSplitTableRPC(Named("x"), empty, &fid), EINVAL);
  EXPECT_EQ(cluster().Count(TableCreateProc), 0);
  // These keys are in order, as "a" sorts before "ab", so only the unknown user is left to cause
  // the refusal. It too comes before anything is created.
  EXPECT_EQ(tableClient().CreatePreSplitTableRPC(Named("x", "nobody-at-all"), prefixFirst, &fid),
            EINVAL);
  EXPECT_EQ(cluster().Count(TableCreateProc), 0);

  // The last key holds a byte above 127, which has to reach both the request and the tablet's
  // start key unchanged.
  const StringRef keys[] = {"g", "p", "x\x80"};
  ASSERT_EQ(tableClient().CreatePreSplitTableRPC(Named("t"), keys, &fid), 0);
  EXPECT_TRUE(FidEquals(fid, cluster().FidOf("/t")));
  EXPECT_THAT(StartKeys("/t"), ElementsAre("", "g", "p", "x\x80"));

  // Three keys make four tablets but only three craft requests, because the first tablet does not
  // come from one. Craft i makes tablet i + 1 and names the container of tablet i, its left
  // neighbour, as prevcid. The last one runs to the end of the table and so carries no end key.
  const auto crafts = cluster().Requests<TabletCraftRequest>(TabletCraftProc);
  ASSERT_EQ(crafts.size(), 3);
  EXPECT_EQ(crafts[2].request.startkey(), "x\x80");
  EXPECT_FALSE(crafts[2].request.has_endkey());
  const auto tablets = tables().TabletsOf("/t");
  for (size_t i = 0; i < crafts.size(); ++i) {
    EXPECT_EQ(crafts[i].request.prevcid(), tablets[i].fid.cid()) << i;
  }
  // Counted before the plain table is created, so that this single connect belongs to the
  // pre-split table.
  EXPECT_EQ(cluster().Count(DirConnectProc), 1);

  ASSERT_EQ(tableClient().CreateTableRPC(Named("plain"), &fid), 0);
  EXPECT_THAT(StartKeys("/plain"), ElementsAre(""));
  InodeRef table = Open("/plain");
  EXPECT_NE(table, nullptr);
}

TEST_F(Admin, AttributesAndRegionsSendWhatWasAskedFor) {
  const FidMsg table = tables().Make("/t", {.splitKeys = {"m"}});
  GetTableSchemaResponse schema;
  ASSERT_EQ(tableClient().GetTableAttr(table, false, &schema), 0);
  const auto gets = cluster().Requests<GetTableSchemaRequest>(GetTableSchemaProc);
  ASSERT_EQ(gets.size(), 1);
  // Presence and value are different checks here: wantupstreams has to be set, wantcfs may be set
  // as long as it is false, and wantreplicas has to be absent.
  EXPECT_TRUE(gets[0].request.has_wantupstreams());
  EXPECT_FALSE(gets[0].request.wantcfs());
  EXPECT_FALSE(gets[0].request.has_wantreplicas());

  TableAttr attr;
  attr.set_maxspills(7);
  uint64_t vn = 0;
  // Empty braces stand for no access expressions, and the request must then leave tableaces out
  // altogether. The call further down passes them, and passes null for the version, which is
  // therefore optional.
  ASSERT_EQ(tableClient().ModifyTableAttr(table, attr, {}, &vn), 0);
  EXPECT_EQ(vn, tables().SchemaOf("/t").version());
  EXPECT_FALSE(cluster().Requests<AttrModifyRequest>(AttrModifyProc).at(0).request.has_tableaces());
  TableAces aces;
  aces.add_defaultcolumnfamilyaces()->set_booleanexpression("u:root");
  ASSERT_EQ(tableClient().ModifyTableAttr(table, attr, aces, nullptr), 0);
  EXPECT_EQ(cluster()
                .Requests<AttrModifyRequest>(AttrModifyProc)
                .at(1)
                .request.tableaces()
                .defaultcolumnfamilyaces_size(),
            1);

  // A tablet with fewer than two rows is too small to split.
  const FidMsg first = tables().TabletsOf("/t").at(0).fid;
  EXPECT_EQ(tableClient().SplitTableRegion(first, /*ignoreRegionTooSmallError=*/false), EINVAL);
  // The flag turns the refusal into success without splitting anything. The single start key left
  // after the merge below confirms it: two tablets less one.
  EXPECT_EQ(tableClient().SplitTableRegion(first, /*ignoreRegionTooSmallError=*/true), 0);
  // A compaction type of 9 is refused by the client, so no request is counted until the valid type
  // is sent.
  EXPECT_EQ(tableClient().PackTableRegion(first, 9), EINVAL);
  EXPECT_EQ(cluster().Count(TabletCompactProc), 0);
  EXPECT_EQ(tableClient().PackTableRegion(first, ForcedCompactionSync), 0);
  EXPECT_EQ(cluster().Requests<TabletCompactRequest>(TabletCompactProc).at(0).request.type(),
            ForcedCompactionSync);
  TabletStatResponse stat;
  EXPECT_EQ(tableClient().TabletStat(first, &stat), 0);
  EXPECT_EQ(tableClient().MergeTableRegion(first), 0);
  EXPECT_THAT(StartKeys("/t"), ElementsAre(""));

  // With the procedure disabled on the servers, the caller sees ENOSYS.
  cluster().On(TabletMergeProc).Disable();
  EXPECT_EQ(tableClient().MergeTableRegion(first), ENOSYS);
}

TEST_F(Admin, ANewSchemaIsAnnouncedToEveryTabletPageByPage) {
  tables().Make("/t", {.splitKeys = {"b", "c", "d", "e", "f", "g"}});
  // Six split keys make seven tablets, so pages of three take three lookups: 3, 3 and 1. The
  // lookup count below rests on this.
  cluster().Tune({.pageSize = 3});
  InodeRef inode = Open("/t");
  const gid_t groups[] = {4000};
  // The identity belongs to this thread alone. Requests sent from other threads carry uid 4000
  // only if the client hands the identity over to them.
  SetThreadLocalUserInfo(4000, groups);
  // Gives no result to check, and the assertions follow at once, so it must not return before the
  // announcements have been made.
  tableClient().RefreshSchemaOnAllTablets(Table::Of(*inode), 42);
  SetThreadLocalDefaultUserInfo();
  // The writer threads asked as the caller.
  for (const auto& refresh : cluster().Requests<SchemaRefreshRequest>(SchemaRefreshProc)) {
    EXPECT_EQ(refresh.request.creds().uid(), 4000);
  }
  for (const TabletState& tablet : tables().TabletsOf("/t")) {
    EXPECT_EQ(tablet.announcedVersion, 42) << tablet.startKey;
  }
  EXPECT_EQ(cluster().Count(TabletLookupProc), 3);

  // A tablet that refuses stops neither its page nor the next.
  cluster().On(SchemaRefreshProc).Fail(ESTALE);
  tableClient().RefreshSchemaOnAllTablets(Table::Of(*inode), 43);
  size_t announced = 0;
  for (const TabletState& tablet : tables().TabletsOf("/t"))
    announced += tablet.announcedVersion == 43;
  EXPECT_EQ(announced, tables().TabletsOf("/t").size() - 1);
}

TEST_F(Admin, ReplicasAndUpstreamsAreAddedListedAndRemoved) {
  const FidMsg table = tables().Make("/t");
  TableReplicaDesc replica;
  replica.set_clustername("far");
  replica.set_tablepath("/r");
  uint64_t vn = 0;
  ASSERT_EQ(tableClient().AddTableReplica(table, replica, &vn), 0);
  EXPECT_EQ(vn, tables().SchemaOf("/t").version());
  EXPECT_EQ(tableClient().EditTableReplica(table, "far", "/r", false, replica, nullptr), 0);
  const auto edits = cluster().Requests<TableReplicaEditRequest>(TableReplicaEditProc);
  ASSERT_EQ(edits.size(), 1);
  EXPECT_TRUE(edits[0].request.has_allowallcfs());
  EXPECT_EQ(edits[0].request.replicatablepath(), "/r");
  TableReplicaListResponse replicas;
  // The last flag has no effect on its own: without the flag before it, no statistics are
  // requested and no container is asked for them.
  ASSERT_EQ(tableClient().ListTableReplicas(table, false, true, &replicas), 0);
  EXPECT_EQ(replicas.replicas_size(), 1);
  EXPECT_FALSE(cluster()
                   .Requests<TableReplicaListRequest>(TableReplicaListProc)
                   .at(0)
                   .request.has_wantstats());
  EXPECT_EQ(cluster().Count(TableReplicaStatsProc), 0);

  TableUpstreamDesc upstream;
  upstream.set_clustername("near");
  upstream.set_tablepath("/u");
  ASSERT_EQ(tableClient().AddTableUpstream(table, upstream, nullptr), 0);
  TableUpstreamListResponse upstreams;
  ASSERT_EQ(tableClient().ListTableUpstreams(table, &upstreams), 0);
  EXPECT_EQ(upstreams.upstreams_size(), 1);
  EXPECT_EQ(tableClient().RemoveTableUpstream(table, upstream), 0);
  EXPECT_EQ(tableClient().RemoveTableReplica(table, replica), 0);

  // A server's E2BIG reaches the caller as EINVAL, for replicas and upstreams alike.
  cluster().On(TableReplicaAddProc).Fail(E2BIG);
  EXPECT_EQ(tableClient().AddTableReplica(table, replica, &vn), EINVAL);
  cluster().On(TableUpstreamAddProc).Fail(E2BIG);
  EXPECT_EQ(tableClient().AddTableUpstream(table, upstream, &vn), EINVAL);
}

// One container's report on one replica. The pending bytes are fixed at 10, so a merge of two
// reports must give 20.
TableActivity Activity(uint32_t cid, uint32_t replica, uint32_t minTs, uint32_t maxTs,
                       uint32_t buckets, int errorCode) {
  TableActivity activity;
  activity.set_cid(cid);
  TableReplicaStatus* status = activity.add_replicas();
  status->set_replicaidx(replica);
  status->set_minpendingts(minTs);
  status->set_maxpendingts(maxTs);
  status->set_bucketspending(buckets);
  status->set_bytespending(10);
  status->add_eerrors()->set_ecode(static_cast<ErrorCode>(errorCode));
  return activity;
}

TEST_F(Admin, FreshStatisticsMergeTheReportsOfEveryOtherContainer) {
  const FidMsg table = tables().Make("/t", {.splitKeys = {"b", "c", "d"}});
  // A set, since several tablets may share a container. The table's own container is left out
  // because it must not be asked again, and at least two others are needed for a merge to show.
  std::set<uint32_t> others;
  for (const TabletState& tablet : tables().TabletsOf("/t")) {
    if (tablet.fid.cid() != table.cid()) others.insert(tablet.fid.cid());
  }
  ASSERT_GE(others.size(), 2);
  const uint32_t a = *others.begin(), b = *std::next(others.begin());
  // Each container of the volume on a page of its own.
  cluster().Tune({.pageSize = 1});
  // The two reports differ so that each rule of the merge shows. The minimum is 500 and not 0, so
  // a zero does not count as the earliest time. The maximum is 900, the buckets add up to 2 + 3 =
  // 5, and the error that both report is listed once.
  tables().SetActivity("/t", Activity(a, 1, 0, 100, 2, 1001));
  tables().SetActivity("/t", Activity(b, 1, 500, 900, 3, 1001));
  // A replica index that the others do not use tells which source an answer came from: 7 is the
  // table's own container, 1 the merged reports.
  tables().SetActivity("/t", Activity(table.cid(), 7, 1, 1, 1, 1001));

  TableReplicaListResponse listing;
  ASSERT_EQ(tableClient().ListTableReplicas(table, true, false, &listing), 0);
  ASSERT_EQ(listing.replicastatus_size(), 1);
  EXPECT_EQ(listing.replicastatus(0).replicaidx(), 7);

  const gid_t groups[] = {4000};
  SetThreadLocalUserInfo(4000, groups);
  // The listing still holds replica 7 from the call before. One status with index 1 afterwards
  // means that the old content was replaced and not added to.
  ASSERT_EQ(tableClient().ListTableReplicas(table, true, true, &listing), 0);
  SetThreadLocalDefaultUserInfo();
  // The writer threads asked as the caller, each container once.
  const auto asked = cluster().Requests<TableReplicaStatsRequest>(TableReplicaStatsProc);
  std::set<uint32_t> cids;
  for (const auto& stats : asked) {
    EXPECT_EQ(stats.request.creds().uid(), 4000);
    cids.insert(stats.request.cid());
  }
  // Equal sizes mean that no container was asked twice, although the lookups came in pages.
  EXPECT_EQ(cids.size(), asked.size());
  EXPECT_FALSE(cids.contains(table.cid()));
  EXPECT_TRUE(cids.contains(a) && cids.contains(b));
  ASSERT_EQ(listing.replicastatus_size(), 1);
  const TableReplicaStatus& merged = listing.replicastatus(0);
  EXPECT_EQ(merged.replicaidx(), 1);
  EXPECT_EQ(merged.minpendingts(), 500);
  EXPECT_EQ(merged.maxpendingts(), 900);
  EXPECT_EQ(merged.bucketspending(), 5);
  EXPECT_EQ(merged.bytespending(), 20);
  EXPECT_EQ(merged.eerrors_size(), 1);
  EXPECT_FALSE(cluster()
                   .Requests<TableReplicaListRequest>(TableReplicaListProc)
                   .at(1)
                   .request.has_wantstats());

  // One container's failure fails the whole listing instead of giving a partial sum.
  cluster().On(TableReplicaStatsProc).Fail(EACCES);
  EXPECT_EQ(tableClient().ListTableReplicas(table, true, true, &listing), EACCES);
}

TEST_F(Admin, AnImportReturnsAStaleTabletAtOnce) {
  tables().Make("/t");
  const FidMsg tablet = tables().TabletsOf("/t").at(0).fid;
  cluster().On(ImportSegmentProc).Fail(ERANGE);
  ImportSegmentRequest segments;
  ImportSegmentResponse imported;
  EXPECT_EQ(tableClient().SendSegmentImportRequest(tablet, segments, &imported), ERANGE);
  cluster().On(ImportBucketProc).Fail(ESTALE);
  ImportBucketRequest bucket;
  ImportBucketResponse bucketed;
  EXPECT_EQ(tableClient().SendBucketImportRequest(tablet, bucket, &bucketed), ESTALE);
  // One call of each kind: a retry inside the client would raise the sum above 2. Finding the
  // right tablet again is left to the caller.
  EXPECT_EQ(cluster().Count(ImportSegmentProc) + cluster().Count(ImportBucketProc), 2);
}

}  // namespace
}  // namespace tovi::fs::test
