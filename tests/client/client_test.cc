/*
 * Builds clients against a test cluster, some from the normal options and some bound to one file
 * server, and checks what they learn, whose identity they take and how they fail. Tests that need
 * a special ticket or set of servers start the cluster without a client, change it, and only then
 * connect. Results are read from return codes, captured trace text and the requests that the
 * cluster recorded. Time is the fixture's clock, so hours pass without waiting.
 */
#include "fs/client/client.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/settings.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/security/key_files.h"
#include "tests/fixture/client_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

class CountingExtension : public ClientExtension {
 public:
  explicit CountingExtension(TovClient&) {}
  void FlushAgedBuffers() override { ++rounds; }

  // Atomic because the flusher's thread raises it while the test's thread reads it.
  std::atomic<int> rounds{0};
};

class ClientTest : public ClientFixture {
 protected:
  // Expects the connection to fail and returns the error it left. A client that is made after all
  // is a test failure, and the result is then whatever was left in err, 0 unless something set it.
  int ConnectError(const ClientOptions& options) {
    int err = 0;
    EXPECT_EQ(TovClient::GetClient(options, &err), nullptr);
    return err;
  }

  // No DUDA addresses are given, only one server and the container it is reached for, so this
  // client has no one to ask about other containers.
  std::unique_ptr<TovClient> DirectClient() {
    const NodeAddress server = cluster().AddressOf(Node::Fs0);
    return TovClient::GetClient({.rootCid = kInternalContainer,
                                 .fsIpAddr = server.ip,
                                 .fsPort = server.port,
                                 .fsHostname = "localhost"});
  }

  // Starts a secure cluster whose ticket has had `damage` done to it, which no client may take.
  void ExpectTicketRefused(const std::function<void(TicketAndKey*)>& damage) {
    // The key file holds a name and an encoded entry. The entry is decoded, parsed, damaged and
    // written back in the same form, so that only the damage can be the reason for the refusal.
    StartWithoutClient({.cluster = {.secure = true}});
    std::string name;
    std::string entry;
    std::ifstream(cluster().TicketFile()) >> name >> entry;
    std::string bytes;
    ASSERT_EQ(DecodeDataFromKeyFile(entry, &bytes), 0);
    TicketAndKey ticket;
    ASSERT_TRUE(ticket.ParseFromString(bytes));
    // Without this check a ticket that never had a uid would be refused too, and the test would
    // pass whatever the damage did.
    ASSERT_TRUE(ticket.usercreds().has_uid());
    damage(&ticket);
    ASSERT_EQ(EncodeDataForWritingToKeyFile(ticket.SerializeAsString(), &entry), 0);
    std::ofstream(cluster().TicketFile()) << name << " " << entry << "\n";

    // A refusal must come before anything changes: the process identity stays as it was and not
    // one request reaches the cluster.
    const Identity before = ProcessIdentity();
    const TraceCapture trace;
    EXPECT_EQ(ConnectError(OptionsForClient()), kErrInvalidTicket);
    EXPECT_TRUE(trace.Contains("does not have a uid. Invalid ticket"));
    EXPECT_EQ(ProcessIdentity(), before);
    EXPECT_EQ(cluster().Count(), 0u);
  }

  // Sends one request, which no cache can answer.
  static int Touch(TovClient& client, uint32_t cid) {
    TovClntFileAttr fattr;
    fattr.mask = ServerMtimeBit;
    return client.SetAttr(VolumeRootFid(cid), fattr);
  }
};

TEST_F(ClientTest, LearnsTheClusterFromOneDuda) {
  StartWithoutClient({.hardMount = true});
  ClientOptions options = OptionsForClient();
  // Keeps the first address only, so the client can know of other DUDAs only from what the cluster
  // tells it.
  options.dudaIps.resize(1);
  const std::unique_ptr<TovClient> client = TovClient::GetClient(options);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->ClusterPathSlash(), "/tovi/test/");
  EXPECT_TRUE(client->cidCache().isHardMount());

  ASSERT_EQ(cluster().Count(), 1u);
  const auto lookup =
      cluster().Requests<duda::ContainerRootLookupRequest>(duda::ContainerRootLookupProc).at(0);
  EXPECT_EQ(lookup.request.rootpath(), kRootVolume);
  EXPECT_TRUE(lookup.request.wantmirror() && lookup.request.wantclienttopo());

  // With Duda0 gone, the disk status has to come by way of another server.
  cluster().Stop(Node::Duda0);
  uint64_t capacity = 0;
  EXPECT_EQ(client->cidCache().getDiskStatus(&capacity, nullptr), 0);
}

TEST_F(ClientTest, FailsWithoutADuda) {
  StartWithoutClient({.hardMount = true});
  const TraceCapture trace;
  // Empty options name no DUDA at all, which gives EAGAIN; DUDAs that are named but stopped give a
  // connection error instead.
  EXPECT_EQ(ConnectError({}), EAGAIN);
  EXPECT_TRUE(trace.Contains("Failed to initialize client for cluster (no-name), error"));

  for (const Node duda : kDudas) cluster().Stop(duda);
  EXPECT_THAT(ConnectError(OptionsForClient()), testing::AnyOf(ECONNREFUSED, ECONNRESET));
  // Even on a hard mount, the failed first connection is reported without a pause between tries.
  EXPECT_TRUE(TakePauses().empty());
}

TEST_F(ClientTest, ActsAsTheUserOfItsTicket) {
  StartWithoutClient({.cluster = {.secure = true}});
  cluster().IssueTicket({.uid = 2000, .gids = {3000, 3001}});
  // The client reads its ticket when it connects, so the new one has to be in place before this.
  Reconnect();
  EXPECT_TRUE(client().DataSecurityOn());
  EXPECT_TRUE(client().impersonation().ImpersonationEnabled());
  // The first gid of the ticket, 3000, becomes the process's group, while the request below
  // carries both gids in order.
  EXPECT_EQ(ProcessIdentity().gid, 3000u);
  EXPECT_FALSE(configuredLocalIO);

  TovClntFileAttr fattr;
  ASSERT_EQ(client().GetAttr(VolumeRootFid(kRootContainer), &fattr), 0);
  const ArrivedCall call = cluster().Calls(GetattrProc).at(0);
  EXPECT_EQ(call.uid, 2000u);
  EXPECT_THAT(call.gids, ElementsAre(3000, 3001));
}

TEST_F(ClientTest, DoesNotRetryWithoutATicket) {
  StartWithoutClient({.cluster = {.secure = true}, .hardMount = true});
  std::filesystem::remove(cluster().TicketFile());
  const TraceCapture trace;
  EXPECT_EQ(ConnectError(OptionsForClient()), kErrNoTicket);
  EXPECT_TRUE(trace.Contains("Lookup of volume tovi.cluster.root failed since there is no ticket"));
}

TEST_F(ClientTest, DoesNotRetryWithABadTicket) {
  StartWithoutClient({.cluster = {.secure = true}, .hardMount = true});
  // Here a ticket exists but is forged, so the error differs from that of a missing one, and the
  // hard mount again does not keep the client trying.
  cluster().IssueTicket({.forged = true});
  const TraceCapture trace;
  EXPECT_EQ(ConnectError(OptionsForClient()), kErrInvalidTicket);
  EXPECT_TRUE(trace.Contains("failed due to an invalid ticket to reach DUDA. Use tovilogin"));
}

// A ticket that does not say whose it is would have every request go out as uid 0.
TEST_F(ClientTest, RefusesATicketWithoutAUid) {
  ExpectTicketRefused([](TicketAndKey* ticket) { ticket->mutable_usercreds()->clear_uid(); });
}

TEST_F(ClientTest, RefusesATicketWithoutCredentials) {
  // With the whole message cleared, protobuf reads the uid as unset, so this ends in the same
  // refusal as a missing uid.
  ExpectTicketRefused([](TicketAndKey* ticket) { ticket->clear_usercreds(); });
}

TEST_F(ClientTest, CanBeBoundToOneFileServer) {
  StartWithoutClient({.firstStageOnly = true});
  const std::unique_ptr<TovClient> client = DirectClient();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->SecurityEnabled());
  EXPECT_EQ(client->ClusterPathSlash(), "");

  // A day later the one container is still served, although there is nobody from whom its location
  // could be learned again.
  clock().Advance(24h);
  EXPECT_EQ(Touch(*client, kInternalContainer), 0);
  // Though hard-mounted, it has nobody to ask.
  EXPECT_EQ(Touch(*client, kRootContainer), -ENOENT);
  uint64_t capacity = 0;
  EXPECT_EQ(client->cidCache().getDiskStatus(&capacity, nullptr), ENOTCONN);
  // Only the first Touch was sent. The unknown container and the disk status both failed inside
  // the client.
  EXPECT_EQ(cluster().Count(), 1u);

  client->cidCache().setNoDelete(kInternalContainer, true);
  cluster().On(SetattrSUProc).Disconnect();
  // The lost connection costs this one call. The next succeeds, so the server's location must have
  // outlived the failure.
  EXPECT_EQ(Touch(*client, kInternalContainer), ECONNRESET);
  EXPECT_EQ(Touch(*client, kInternalContainer), 0);
}

TEST_F(ClientTest, FlushesPeriodicallyOnOneThread) {
  Start();
  // One hour in seconds, the same step that the loop below moves the clock by, so each turn makes
  // at most one round due.
  PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 3600;
  const std::unique_ptr<TovClient> direct = DirectClient();
  CountingExtension& unused = direct->Extension<CountingExtension>();
  direct->StartPeriodicFlusher();

  const auto start = [&] {
    client().Extension<CountingExtension>();
    client().StartPeriodicFlusher();
  };
  {
    // Two threads create the extension and start the flusher at once. The jthread joins at the end
    // of the block, so both starts are over before rounds are counted.
    const std::jthread other(start);
    start();
  }
  CountingExtension& extension = client().Extension<CountingExtension>();
  int hours = 0;
  EXPECT_TRUE(Eventually([&] {
    clock().Advance(1h);
    ++hours;
    return extension.rounds >= 3;
  }));
  // A second flusher would show here: two of them could make 4 rounds in 2 hours. Fewer rounds
  // than hours are fine, as the thread may wake late.
  EXPECT_LE(extension.rounds, hours);
  // The client bound to one server was told to start a flusher as well, yet its extension is never
  // called.
  EXPECT_EQ(unused.rounds, 0);

  // Without waiting out the hour, and saying so.
  const TraceCapture trace(TraceLevel::Debug);
  CloseClient();
  EXPECT_TRUE(trace.Contains("PeriodicFlusher terminating"));
}

}  // namespace
}  // namespace tovi::fs::test
