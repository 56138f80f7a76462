/*
 * Tests key-value stores through the client: creating them, looking up a key, and scanning a range
 * page by page. Seed fills a store whose values equal their keys, so an expected list shows
 * directly which keys were read. Small pages force a scan to send several requests, and injected
 * replies or a stopped server show when it goes on and when it gives up. The last test uses a
 * client bound to one server in place of the fixture's.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kvstore.pb.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

KvStoreKey LongKeyOf(uint64_t value) {
  KvStoreKey key;
  key.set_type(LongKey);
  key.set_longkey(value);
  return key;
}

// Takes both the entries of a whole scan and those of a single page, whose messages differ but
// hold the same KvMsg.
std::vector<std::string> Values(const auto& entries) {
  std::vector<std::string> values;
  for (const KvMsg& entry : entries) values.push_back(entry.value());
  return values;
}

class KvStoreTest : public ClientFixture {
 protected:
  // A store with the keys 1 to `count`, whose values are their numbers.
  FidMsg Seed(int count) const {
    const FidMsg fid = cluster().MakeKvStore("/kv", LongKey);
    for (int key = 1; key <= count; ++key) cluster().PutKv("/kv", key, std::to_string(key));
    return fid;
  }
};

TEST_F(KvStoreTest, CreatesAStoreOfTheKeyTypeAsked) {
  Start({.cluster = {.secure = true}});
  const FidMsg root = VolumeRootFid(kRootContainer);
  TovClntFileAttr fattr;
  fattr.mode = 0640;
  fattr.keytype = VarKey;
  ASSERT_EQ(client().CreateKvStore(root, "var", fattr), 0);
  // InvalidKey means that no type was asked for: the request leaves the field out and the store is
  // still made. An unknown type such as 9 is refused before anything is sent, hence two requests
  // for three calls.
  fattr.keytype = InvalidKey;
  ASSERT_EQ(client().CreateKvStore(root, "plain", fattr), 0);
  fattr.keytype = 9;
  EXPECT_EQ(client().CreateKvStore(root, "bad", fattr), EINVAL);

  const auto creates = cluster().Requests<CreateKvstoreRequest>(CreateKvstoreProc);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].request.sattr().keytype(), VarKey);
  EXPECT_FALSE(creates[1].request.sattr().has_keytype());
  EXPECT_EQ(cluster().AttrOf("/var").mode() & 0777, 0640u);
  EXPECT_THAT(cluster().List("/"), ElementsAre("plain", "var"));
}

TEST_F(KvStoreTest, AScanStopsAtItsLimitOrItsEnd) {
  Start();
  const FidMsg fid = Seed(7);
  cluster().Tune({.pageSize = 3});
  // Forgets the requests made while seeding, so that the counts below belong to the scans.
  cluster().ForgetCalls();

  KvList list;
  ASSERT_EQ(client().ScanKV(fid, "/kv", nullptr, nullptr, 5, &list), 0);
  EXPECT_THAT(Values(list.entries()), ElementsAre("1", "2", "3", "4", "5"));
  auto scans = cluster().Requests<KvstoreScanRequest>(KvstoreScanProc);
  // With three keys to a page and a limit of 5, the first request brings keys 1 to 3 and the
  // second starts at 4. Two of its keys are enough.
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_FALSE(scans[0].request.has_startkey());
  EXPECT_TRUE(scans[0].request.has_keysonly() && !scans[0].request.keysonly());
  EXPECT_EQ(scans[1].request.startkey().longkey(), 4u);

  const KvStoreKey start = LongKeyOf(2);
  const KvStoreKey end = LongKeyOf(6);
  // Both ends belong to the range, and a limit of 0 means none. The list still holds five entries
  // from the scan before, and is replaced, not added to.
  ASSERT_EQ(client().ScanKV(fid, "/kv", &start, &end, 0, &list), 0);
  EXPECT_THAT(Values(list.entries()), ElementsAre("2", "3", "4", "5", "6"));

  KvstoreLookupResponse found;
  ASSERT_EQ(client().LookupKV(fid, LongKeyOf(4), &found), 0);
  EXPECT_EQ(found.value(), "4");

  // A page that says there is more, but not where, would be asked for again for ever.
  KvstoreScanResponse stuck;
  stuck.set_status(0);
  stuck.set_hasmore(true);
  cluster().On(KvstoreScanProc).Reply(stuck);
  EXPECT_EQ(client().ScanKV(fid, "/kv", nullptr, nullptr, 0, &list), EIO);
}

TEST_F(KvStoreTest, AFullPageIsNoFailure) {
  Start();
  const FidMsg fid = Seed(4);
  cluster().Tune({.pageSize = 2});
  // The server sends the page along with ENOSPC. The scan must keep those entries and ask for the
  // rest, or it would lose keys 1 and 2.
  cluster().On(KvstoreScanProc).AfterEffect().Fail(ENOSPC);
  KvList list;
  ASSERT_EQ(client().ScanKV(fid, "/kv", nullptr, nullptr, 0, &list), 0);
  EXPECT_THAT(Values(list.entries()), ElementsAre("1", "2", "3", "4"));

  // A single page comes back with its status, which is final.
  cluster().ForgetCalls();
  cluster().On(KvstoreScanProc).AfterEffect().Fail(ENOSPC);
  KvstoreScanResponse page;
  EXPECT_EQ(client().ScanKVBatch(fid, LongKeyOf(1), nullptr, &page), ENOSPC);
  EXPECT_THAT(Values(page.kvmsg()), ElementsAre("1", "2"));
  EXPECT_EQ(cluster().Count(KvstoreScanProc), 1u);
}

TEST_F(KvStoreTest, AScanGoesOnPastAStoppedMaster) {
  Start();
  const FidMsg fid = Seed(3);
  // Makes sure that the server about to be stopped is the one listed first for the container.
  // Otherwise the scan might not meet the failure at all.
  ASSERT_EQ(cluster().HoldersOf(kRootContainer).at(0), Node::Fs0);
  cluster().Stop(Node::Fs0);

  KvList list;
  ASSERT_EQ(client().ScanKV(fid, "/kv", nullptr, nullptr, 0, &list), 0);
  EXPECT_THAT(Values(list.entries()), ElementsAre("1", "2", "3"));
  // The failed server is reported once, and the scan then gets all its entries from another
  // holder.
  EXPECT_EQ(cluster().Count(duda::ContainerOnFileServerFailProc), 1u);
}

// As the key-value client is: bound to one server, after the first stage of start-up alone.
TEST_F(KvStoreTest, ServesAClientOfTheFirstStageAlone) {
  StartWithoutClient({.firstStageOnly = true});
  const NodeAddress server = cluster().AddressOf(Node::Fs0);
  const std::unique_ptr<TovClient> direct = TovClient::GetClient(
      {.rootCid = kInternalContainer, .fsIpAddr = server.ip, .fsPort = server.port});
  ASSERT_NE(direct, nullptr);
  const FidMsg root = VolumeRootFid(kInternalContainer);

  TovClntFileAttr fattr;
  fattr.mode = 0644;
  fattr.keytype = LongKey;
  ASSERT_EQ(direct->CreateKvStore(root, "kv", fattr), 0);
  FidMsg store;
  // The name is relative, so the walk starts at the root of the internal container and not at that
  // of the usual one.
  ASSERT_EQ(direct->LookupFid("kv", &store, {.startFid = &root}), 0);
  KvList list;
  ASSERT_EQ(direct->ScanKV(store, "kv", nullptr, nullptr, 0, &list), 0);
  EXPECT_EQ(list.entries_size(), 0);

  InodeRef file;
  ASSERT_EQ(direct->Create(root, "f", fattr, &file), 0);
  // The inode is moved into Close, and `file` must not be used afterwards.
  EXPECT_EQ(direct->Close(std::move(file)), 0);
  // Calls sent through this client carry the identity of the process.
  for (const ArrivedCall& call : cluster().Calls(FileServerProgramId)) {
    EXPECT_EQ(call.uid, ProcessIdentity().uid);
  }
}

}  // namespace
}  // namespace tovi::fs::test
