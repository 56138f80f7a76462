/*
 * Checks how a call to a server is retried: which server gets the next try, how long the client
 * pauses, when it asks or tells the DUDA, and which error ends the call. The tests script faults
 * in the cluster, send a request through ServerCall, and compare the servers asked, the pauses
 * taken and the calls recorded. A soft mount gives up after three tries, while a hard mount goes
 * on until a server answers.
 */
#include "fs/client/server_call.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/settings.h"
#include "fs/proto/constants.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/fixture/client_fixture.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using duda::ContainerOnFileServerFailProc;
using testing::ElementsAre;
using enum Node;

// All requests made by Read and Update concern the root container. Unless a test places it
// elsewhere, its holders are Fs0, Fs1 and Fs2, with Fs0 as master.
class ServerCallTest : public ClientFixture {
 protected:
  // Goes by the replica route, so a failed try may move on to another holder.
  int Read() {
    GetattrRequest request;
    *request.mutable_node() = root_;
    AddCredentials(request.mutable_creds());
    GetattrResponse response;
    return ServerCall(client(), GetattrProc, root_, Route::kReplica).Send(request, &response);
  }

  // Goes to the master only. It begins with the newer SetattrSUProc, for which ServerCall can fall
  // back to SetattrProc.
  int Update(CallOptions options = {}) {
    SetattrRequest request;
    *request.mutable_node() = root_;
    request.mutable_sattr()->set_setservermtime(true);
    AddCredentials(request.mutable_creds());
    SetattrResponse response;
    ServerCall call(client(), SetattrSUProc, root_, Route::kMaster, options);
    return call.Send(request, &response);
  }

  // To a table server whose every answer the test scripts.
  int AskTablet(ServerCall& call) {
    TabletStatRequest request;
    AddCredentials(request.mutable_creds());
    TabletStatResponse response;
    return call.Send(request, &response);
  }

  // One entry for each arrival, oldest first, so a server that is tried again appears again. A
  // stopped server refuses the connection and does not appear.
  std::vector<Node> ServersAsked(Procedure procedure) {
    std::vector<Node> nodes;
    for (const ArrivedCall& call : cluster().Calls(procedure)) nodes.push_back(call.node);
    return nodes;
  }

  const FidMsg root_ = VolumeRootFid(kRootContainer);
};

TEST_F(ServerCallTest, ASoftMountEndsAsTheStatusSays) {
  // A status such as EEXIST is the answer itself and ends the call at once. A retryable one uses
  // up the three tries: reads move from Fs0 to Fs1 and Fs2, while updates stay with the master.
  // NoMasterForContainer also asks the DUDA before each further try, hence two lookups for three
  // tries.
  const struct {
    bool update;
    int status;
    int result;
    std::vector<Node> asked;
    std::vector<int> pauses;
    size_t lookups;
  } cases[] = {
      {false, EEXIST, EEXIST, {Fs0}, {}, 0},
      {true, EAGAIN, EAGAIN, {Fs0}, {}, 0},
      {true, NoMasterForContainer, EAGAIN, {Fs0, Fs0, Fs0}, {1, 1}, 2},
      {false, ContainerNotOnNode, EAGAIN, {Fs0, Fs1, Fs2}, {1}, 0},
      {true, ContainerNotOnNode, EAGAIN, {Fs0}, {}, 0},
      {false, ErrServerRetry, EAGAIN, {Fs0, Fs1, Fs2}, {1, 1}, 0},
      {true, ErrServerRetry, EAGAIN, {Fs0, Fs0, Fs0}, {1, 1}, 0},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << &c - cases);
    // The expected lists cover one row only, so no call, pause or cached location may carry over
    // from the row before.
    Reconnect();
    cluster().ClearFaults();
    // Strikes every file server procedure, while the DUDA goes on answering lookups.
    cluster().On(FileServerProgramId).Always().Fail(c.status);

    EXPECT_EQ(c.update ? Update() : Read(), c.result);
    EXPECT_EQ(ServersAsked(FileServerProgramId), c.asked);
    EXPECT_EQ(TakePauses(), c.pauses);
    EXPECT_EQ(cluster().Count(DudaProgramId), c.lookups);
  }
}

TEST_F(ServerCallTest, AHardMountFollowsAContainerThatHasMoved) {
  Start({.hardMount = true});
  // The client still takes Fs0 for the master, so the update goes there first and reaches Fs1 only
  // afterwards.
  cluster().Place(kRootContainer, {Fs1, Fs0});
  EXPECT_EQ(Update(), 0);
  EXPECT_THAT(ServersAsked(SetattrSUProc), ElementsAre(Fs0, Fs1));

  // Neither holder that the client knows has the container any more. The read tries both before it
  // finds Fs2.
  cluster().Place(kRootContainer, {Fs2});
  EXPECT_EQ(Read(), 0);
  EXPECT_THAT(ServersAsked(GetattrProc), ElementsAre(Fs1, Fs0, Fs2));
}

TEST_F(ServerCallTest, AReadGoesOnToTheNextReplica) {
  Start();
  cluster().Stop(Fs0);
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(Read(), 0);
  // The first read fails to connect to Fs0 and moves on. The second goes straight to Fs1, which is
  // why there is one pause for two reads.
  EXPECT_THAT(ServersAsked(GetattrProc), ElementsAre(Fs1, Fs1));
  EXPECT_THAT(TakePauses(), ElementsAre(1));
  // A read that can still turn to another replica neither reports the stopped server nor looks the
  // container up again.
  EXPECT_EQ(cluster().Count(DudaProgramId), 0u);

  cluster().Stop(Fs1);
  cluster().Stop(Fs2);
  EXPECT_EQ(Read(), EAGAIN);
  EXPECT_THAT(TakePauses(), ElementsAre(1, 1));
}

TEST_F(ServerCallTest, AHardMountResumesWhenAServerIsBack) {
  Start({.hardMount = true});
  for (const Node server : kFileServers) cluster().Stop(server);
  // Leaves the stopped Fs0 as the only holder, so that the read can do nothing but wait for it.
  cluster().Place(kRootContainer, {Fs0});
  int pauses = 0;
  clock().OnSleep([&](Duration) {
    // The server comes back during the eleventh pause, so the next try succeeds. The pauses grow
    // by one up to 9 and then stay there.
    if (++pauses == 11) cluster().Restart(Fs0);
  });

  EXPECT_EQ(Read(), 0);
  EXPECT_THAT(TakePauses(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9));
}

TEST_F(ServerCallTest, AStoppedMasterIsReported) {
  Start({.cluster = {.secure = true, .reach = Reach::Remote}, .hardMount = true});
  cluster().Stop(Fs0);
  cluster().Stop(Fs1);
  // Fs2 is the last holder and becomes master after two reports. Its first two calls are dropped,
  // which brings the failures, and so the pauses and reports, to four.
  cluster().On(SetattrSUProc).Times(2).Disconnect();

  EXPECT_EQ(Update(), 0);
  EXPECT_THAT(TakePauses(), ElementsAre(15, 5, 3, 3));
  EXPECT_THAT(ServersAsked(SetattrSUProc), ElementsAre(Fs2, Fs2, Fs2));

  const auto reports =
      cluster().Requests<duda::ContainerOnFileServerFailRequest>(ContainerOnFileServerFailProc);
  ASSERT_EQ(reports.size(), 4u);
  const duda::ContainerOnFileServerFailRequest& first = reports[0].request;
  EXPECT_EQ(first.containerid(), static_cast<int>(kRootContainer));
  // The message holds the address as a signed number, so the unsigned one is converted before they
  // are compared.
  EXPECT_EQ(first.fileserver().host(), static_cast<int>(cluster().AddressOf(Fs0).ip));
  EXPECT_EQ(first.fileserver().port(), cluster().AddressOf(Fs0).port);
  // The first two answers named the new master; only the other two left it to be looked up.
  EXPECT_EQ(cluster().Count(duda::ContainerLookupProc), 2u);
}

TEST_F(ServerCallTest, AnUpdateEndsWhenItsReportFails) {
  Start();
  cluster().On(SetattrSUProc).Always().Disconnect();
  cluster().On(ContainerOnFileServerFailProc).Fail(EACCES);
  // The caller gets the error of the update itself, not the EACCES with which the report was
  // refused.
  EXPECT_EQ(Update(), ECONNRESET);
  EXPECT_EQ(cluster().Count(SetattrSUProc), 1u);

  // A DUDA that cannot be reached is worth the remaining tries.
  cluster().On(ContainerOnFileServerFailProc).Always().Disconnect();
  EXPECT_EQ(Update(), ECONNRESET);
  // One call from the first update and three from the second.
  EXPECT_EQ(cluster().Count(SetattrSUProc), 4u);
}

TEST_F(ServerCallTest, OlderServersGetTheOlderProcedure) {
  Start();
  cluster().On(SetattrSUProc).Disable();
  // The fall-back costs none of the three tries.
  cluster().On(SetattrProc).Times(2).Fail(ErrServerRetry);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(Update(), 0);
  // The first update tries the newer procedure once and the older one three times, two of them
  // failing. The client remembers this, so the second update sends only the older one, which makes
  // four.
  EXPECT_EQ(cluster().Count(SetattrSUProc), 1u);
  EXPECT_EQ(cluster().Count(SetattrProc), 4u);

  // With stopIfUnknown the newer procedure is sent even though the client knows better, and the
  // caller gets ENOSYS in place of the fall-back.
  EXPECT_EQ(Update({.stopIfUnknown = true}), ENOSYS);
  EXPECT_EQ(cluster().Count(SetattrSUProc), 2u);

  cluster().On(GetattrProc).Disable();
  // There is no older procedure to turn to here, so the read tries each replica and then gives up.
  EXPECT_EQ(Read(), EAGAIN);
  EXPECT_THAT(ServersAsked(GetattrProc), ElementsAre(Fs0, Fs1, Fs2));
}

TEST_F(ServerCallTest, NewerReadsGetAnotherChanceNowAndThen) {
  Start();
  cluster().On(FileReadMCProc).Disable();
  // Fail with 0 scripts an answer of success, so no file is needed.
  cluster().On(FileReadProc).Fail(0);
  ReadFileRequest request;
  AddCredentials(request.mutable_creds());
  ReadFileResponse response;
  ServerCall call(client(), FileReadMCProc, root_, Route::kReplica);
  EXPECT_EQ(call.Send(request, &response), 0);
  EXPECT_EQ(call.Procedure(), FileReadProc);
  EXPECT_TRUE(call.Resent());

  int calls = 0;
  // After the fall-back the client leaves the newer reads alone until this check has been called
  // often enough. The loop counts the calls that it takes.
  for (; !client().UseMCProc(); ++calls) client().CheckIfNewRpcsEnabled();
  EXPECT_EQ(calls, 8193);
}

TEST_F(ServerCallTest, ARequestThatCannotBeSentIsNotTheServersFault) {
  Start({.hardMount = true});
  SetattrRequest request;
  request.mutable_sattr()->mutable_mtime();  // without its required fields
  SetattrResponse response;
  // The request fails before it is sent, so the call must end even on a hard mount. Another try
  // could not do better, and the DUDA must not hear of it.
  EXPECT_EQ(ServerCall(client(), SetattrSUProc, root_, Route::kMaster).Send(request, &response),
            E2BIG);
  EXPECT_EQ(cluster().Count(), 0u);
}

TEST_F(ServerCallTest, ATableInAMirrorIsServedByAReplica) {
  Start();
  cluster().MakeVolume("v");
  const uint32_t mirror = cluster().MakeVolume("m", {.mirrorOf = "v"}).nameContainer;
  cluster().Place(mirror, {Fs0, Fs1});
  // Calls to Fs0 are dropped, and the next line has the other servers answer with success.
  cluster().On(TabletStatProc).At(Fs0).Always().Disconnect();
  cluster().On(TabletStatProc).Always().Fail(0);

  ServerCall inMirror(client(), TabletStatProc, ContainerFid(mirror), Route::kMasterOrCopy);
  EXPECT_EQ(AskTablet(inMirror), 0);
  EXPECT_THAT(ServersAsked(TabletStatProc), ElementsAre(Fs0, Fs1));
  EXPECT_EQ(cluster().Count(ContainerOnFileServerFailProc), 0u);

  // Without this the list below would still begin with the two calls for the mirror.
  cluster().ForgetCalls();
  ServerCall elsewhere(client(), TabletStatProc, root_, Route::kMasterOrCopy);
  // The root container is no mirror, so the same route stays with its master for all three tries,
  // although Fs1 would have answered.
  EXPECT_EQ(AskTablet(elsewhere), EAGAIN);
  EXPECT_THAT(ServersAsked(TabletStatProc), ElementsAre(Fs0, Fs0, Fs0));
}

TEST_F(ServerCallTest, ASnapshotWithoutAMasterCostsNoLookups) {
  Start();
  // Lists one server that holds a copy and names no master. It is put straight into the client's
  // cache, so the DUDA need not know container 77.
  duda::ContainerInfo snapshot;
  snapshot.set_snapshotid(0);
  IPAddress* server = snapshot.add_aservers()->add_ips();
  server->set_host(static_cast<int32_t>(cluster().AddressOf(Fs2).ip));
  server->set_port(cluster().AddressOf(Fs2).port);
  client().cidCache().AddContainerInfo(77, snapshot);
  cluster().On(TabletStatProc).Fail(0);

  const TraceCapture trace;
  ServerCall call(client(), TabletStatProc, MakeFid(77, 5, 6), Route::kMasterOrCopy);
  EXPECT_EQ(AskTablet(call), 0);
  // With no procedure given this covers all calls, so it also shows that the DUDA was not asked.
  EXPECT_THAT(ServersAsked({}), ElementsAre(Fs2));
  // The missing master is traced although the call then succeeds on the copy.
  EXPECT_TRUE(trace.Contains("Rpc failed, 35.7, no server found for cid 77 fid 77.5.6"));

  ServerCall nowhere(client(), TabletStatProc, ContainerFid(78), Route::kMasterOrCopy);
  // Container 78 is unknown, so no server is ever asked. The error is negative here, unlike the
  // statuses that come from a server.
  EXPECT_EQ(AskTablet(nowhere), -ENOENT);
  EXPECT_TRUE(nowhere.FoundNoServer());
}

TEST_F(ServerCallTest, SlowTableCallsAreTraced) {
  Start();
  slowOpsTraceThreshold = 60'000;
  cluster().On(TabletStatProc).Always().Fail(0);
  TabletStatRequest request;
  AddCredentials(request.mutable_creds());
  TabletStatResponse response;

  const TraceCapture trace;
  // The quick call has to come first. Both share one trace, in which the line of the slow call
  // would stay and spoil the check for its absence. A delay of exactly the threshold, 60 s against
  // 60'000 ms, already counts as slow.
  for (const auto delay : {0s, 60s}) {
    ServerCall call(client(), TabletStatProc, root_, Route::kReplica);
    while (call.NextTry()) {
      const int err = call.Transmit(request, &response);
      // The steps that Send would take are made by hand here, so that the clock can move between
      // the request and the handling of its reply.
      clock().Advance(delay);
      call.HandleRpcReply(err, response.status());
    }
    EXPECT_EQ(call.SlowMillis().has_value(), delay > 0s);
    EXPECT_EQ(trace.Contains("RPC 35.7 to server 127.0.0.1:"), delay > 0s);
  }
}

}  // namespace
}  // namespace tovi::fs::test
