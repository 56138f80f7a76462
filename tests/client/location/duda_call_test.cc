/*
 * Checks how calls to the DUDAs are retried, when they switch to the other DUDA and when they give
 * up. Ask() sends one kind of question through the client, TakeRoute() tells which DUDAs received
 * it and TakePauses() how long the client waited in between. Both clear what they return, so each
 * check covers the calls since the last one. A soft mount ends with the error, while a hard mount
 * goes on until it is answered.
 */
#include "fs/client/location/duda_call.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/settings.h"
#include "fs/proto/constants.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using testing::Each;
using testing::ElementsAre;

TEST(DudaList, MovesOnOnceForEachFailedDuda) {
  std::vector<RpcBinding*> bindings(9);
  DudaList list;
  list.Assign(bindings);

  DudaList::Position first = list.CurrentDuda();
  // Both callers hold the same position when its DUDA fails. The first moves the list on to index
  // 1, and the second just catches up with it instead of skipping to index 2.
  DudaList::Position second = first;
  EXPECT_FALSE(list.MoveToNextDuda(&first));
  EXPECT_FALSE(list.MoveToNextDuda(&second));
  EXPECT_EQ(second.index, 1u);

  for (size_t i = 2; i < DudaList::DudaTabSz; ++i) EXPECT_FALSE(list.MoveToNextDuda(&first));
  // Moving past the last index wraps to 0 and returns true, which tells the caller that the round
  // is complete.
  EXPECT_TRUE(list.MoveToNextDuda(&first));
  EXPECT_EQ(first.index, 0u);

  // Only an answer from another DUDA starts a new round.
  list.SetLastGoodDUDA(first);
  EXPECT_TRUE(list.MoveToNextDuda(&first));
  list.SetLastGoodDUDA(first);
  EXPECT_FALSE(list.MoveToNextDuda(&first));
}

class DudaCallTest : public ClientFixture {
 protected:
  int Ask(DudaQuestion question) {
    CidCache& cache = client().cidCache();
    duda::ContainerLookupResponse locations;
    duda::VolumeContainersMapResponse page;
    duda::ClusterInfoResponse info;
    CredentialsMsg creds;
    AddCredentials(&creds);
    FidMsg fid;
    uint32_t cid = 0;
    bool isRoot = false;

    switch (question) {
      case DudaQuestion::kContainer:
        // GetBinding reports no error code, so a failure shows up as -1 here.
        return cache.GetBinding(kInternalContainer, Route::kReplica) != nullptr ? 0 : -1;
      case DudaQuestion::kContainerList:
        return cache.getContainerInfo(std::vector<int32_t>{kRootContainer}, &locations);
      case DudaQuestion::kNodeFailure:
        return cache.ReportNodeFailure(
            kRootContainer, cache.BindingsTo({{cluster().AddressOf(Node::Fs0).Packed()}}).at(0));
      case DudaQuestion::kVolumeRoot:
        return cache.GetCidForVolume(kRootVolume, VolLinkAttrTypeWritable, &cid);
      case DudaQuestion::kVolumeProperties:
        return cache.GetVolumeMountPoint(cluster().VolumeNamed(kRootVolume).id, &fid, &isRoot);
      case DudaQuestion::kVolumeContainers:
        return cache.ListVolumeContainers(kRootContainer, 0, &page);
      case DudaQuestion::kClusterInfo:
        return cache.getClusterInfo(&info);
      case DudaQuestion::kSnapshotRemove:
        // A removed snapshot cannot be removed again, so each question makes a new one. Braced
        // initializers are evaluated in order, so the id sees the increment made for the name: the
        // first is "901" with id 901.
        cluster().AddSnapshot(kRootVolume, {.name = std::to_string(++lastId_), .id = lastId_});
        return cache.DeleteSnapshot(lastId_, creds);
      case DudaQuestion::kClusterRoot:
        break;
    }
    int err = 0;
    // The cluster root is looked up while a client is being set up, so this question is asked by
    // making a new one.
    TovClient::GetClient(OptionsForClient(), &err);
    return err;
  }

  // Where the requests went: "a" is the DUDA that got the first, "b" the other.
  std::string TakeRoute() {
    std::string route;
    const std::vector<ArrivedCall> calls = cluster().Calls(DudaProgramId);
    // Letters are relative to the first call, so a test need not know which DUDA a client starts
    // with. Without calls the loop does not run and calls[0] is not touched.
    for (const ArrivedCall& call : calls) route += call.node == calls[0].node ? 'a' : 'b';
    cluster().ForgetCalls();
    return route;
  }

  uint32_t lastId_ = 900;
};

TEST_F(DudaCallTest, ASoftMountGivesUpAsEachQuestionHasIt) {
  struct Conduct {
    const char* route;
    size_t pauses;
  };
  // Of two questions in a row, the second of which completes the round of the DUDAs.
  const struct {
    DudaQuestion question;
    Conduct readOnly, notReady, retry;
  } cases[] = {
      {DudaQuestion::kContainer, {"ab", 1}, {"aa", 2}, {"aa", 0}},
      {DudaQuestion::kContainerList, {"ab", 2}, {"aa", 2}, {"aa", 2}},
      {DudaQuestion::kNodeFailure, {"ab", 1}, {"aa", 2}, {"aa", 0}},
      {DudaQuestion::kVolumeRoot, {"aba", 0}, {"aba", 1}, {"aa", 0}},
      {DudaQuestion::kVolumeProperties, {"aba", 0}, {"aba", 1}, {"aa", 0}},
      {DudaQuestion::kVolumeContainers, {"ab", 1}, {"aa", 2}, {"aa", 0}},
      {DudaQuestion::kClusterInfo, {"ab", 1}, {"ab", 1}, {"aa", 0}},
      {DudaQuestion::kSnapshotRemove, {"ab", 2}, {"aa", 2}, {"aa", 2}},
  };
  Start();
  for (const auto& c : cases) {
    for (const auto& [status, conduct] :
         {std::pair{EROFS, c.readOnly}, {ESRCH, c.notReady}, {ErrServerRetry, c.retry}}) {
      SCOPED_TRACE(testing::Message() << "row " << &c - cases << ", status " << status);
      // Faults go before the client is replaced, since a new client needs answers to start.
      // Replacing it also keeps the position and round of the previous case out of this one.
      cluster().ClearFaults();
      Reconnect();
      cluster().On(DudaProgramId).Always().Fail(status);

      const int expected = c.question == DudaQuestion::kContainer ? -1 : status;
      EXPECT_EQ(Ask(c.question), expected);
      EXPECT_EQ(Ask(c.question), expected);
      EXPECT_EQ(TakeRoute(), conduct.route);
      // The parentheses matter: this is a vector of conduct.pauses elements, each 1. With 2 it
      // expects {1, 1}, so the second question starts again from the shortest pause.
      EXPECT_EQ(TakePauses(), std::vector(conduct.pauses, 1));
      EXPECT_FALSE(client().cidCache().isHardMount());
    }
  }
}

TEST_F(DudaCallTest, AHardMountAsksUntilItIsAnswered) {
  Start({.hardMount = true});
  for (const DudaQuestion question :
       {DudaQuestion::kContainer, DudaQuestion::kContainerList, DudaQuestion::kNodeFailure,
        DudaQuestion::kVolumeRoot, DudaQuestion::kVolumeProperties, DudaQuestion::kVolumeContainers,
        DudaQuestion::kClusterInfo, DudaQuestion::kSnapshotRemove}) {
    SCOPED_TRACE(static_cast<int>(question));
    Reconnect();
    // The broken connection is used up first, then the three failures, and the fifth request is
    // answered. That gives five letters in the route and four pauses between them.
    cluster().On(DudaProgramId).Disconnect();
    cluster().On(DudaProgramId).Times(3).Fail(EROFS);
    EXPECT_EQ(Ask(question), 0);
    EXPECT_EQ(TakeRoute(), "ababa");
    EXPECT_THAT(TakePauses(), ElementsAre(1, 2, 3, 4));
  }
}

TEST_F(DudaCallTest, PausesGrowToNinetySeconds) {
  Start({.hardMount = true});
  // The pauses grow by one second up to 90. With 92 failures the 90th, 91st and 92nd are 90
  // seconds long, which makes the last four 89, 90, 90, 90.
  cluster().On(DudaProgramId).Times(92).Fail(ESRCH);
  EXPECT_EQ(Ask(DudaQuestion::kContainer), 0);

  const std::vector<int> pauses = TakePauses();
  ASSERT_EQ(pauses.size(), 92u);
  EXPECT_THAT(std::span(pauses).first(3), ElementsAre(1, 2, 3));
  EXPECT_THAT(std::span(pauses).last(4), ElementsAre(89, 90, 90, 90));
  // ESRCH makes the client wait for the same DUDA and not try the other.
  EXPECT_THAT(TakeRoute(), Each('a'));
}

TEST_F(DudaCallTest, CallsGoOnWithoutEitherDuda) {
  Start({.hardMount = true});
  // Stopping one DUDA and later the other forces the client to move over and then back again. The
  // cluster root is asked for as well, because a new client has no earlier answer to guide it.
  for (const Node duda : kDudas) {
    cluster().Stop(duda);
    EXPECT_EQ(Ask(DudaQuestion::kClusterInfo), 0);
    EXPECT_EQ(Ask(DudaQuestion::kClusterRoot), 0);
    TakePauses();
    // The one that answered stays the current one.
    EXPECT_EQ(Ask(DudaQuestion::kClusterInfo), 0);
    // A pause here would mean that the client had tried the stopped DUDA first.
    EXPECT_TRUE(TakePauses().empty());
    cluster().Restart(duda);
  }
}

TEST_F(DudaCallTest, ANewClientWaitsForADudaThatIsNotReady) {
  Start();
  cluster().On(DudaProgramId).Times(3).Fail(ESRCH);
  EXPECT_EQ(Ask(DudaQuestion::kClusterRoot), 0);
  EXPECT_EQ(TakeRoute(), "aaaa");
  EXPECT_THAT(TakePauses(), ElementsAre(1, 2, 3));

  // Where that is allowed, such an answer makes the mount hard before the root has been found.
  DisableHardMount(false);
  cluster().On(DudaProgramId).Fail(ESRCH);
  // The second EROFS comes at the third request, after both DUDAs have been asked. A soft mount
  // would give up by then, but the earlier ESRCH has made this one hard, so the fourth request
  // gets the answer.
  cluster().On(DudaProgramId).Times(2).Fail(EROFS);
  EXPECT_EQ(Ask(DudaQuestion::kClusterRoot), 0);
  EXPECT_EQ(TakeRoute(), "abab");

  // EROFS by itself does not make the mount hard, even where that is allowed, so the new client
  // gives up after one request to each DUDA.
  cluster().On(DudaProgramId).Always().Fail(EROFS);
  EXPECT_EQ(Ask(DudaQuestion::kClusterRoot), EROFS);
  EXPECT_EQ(TakeRoute(), "ab");
}

}  // namespace
}  // namespace tovi::fs::test
