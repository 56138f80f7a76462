// Calls to a secure server in another process.

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/cluster_options.h"
#include "fs/security/random.h"
#include "fs/security/security.h"
#include "fs/security/ticket.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_process.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/rpc/recording_proxy.h"
#include "tests/rpc/scripted_peer.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kUser = 4711;

// Runs a server in another process and calls it through one binding. StartServer comes before
// Bind, as Bind needs the port of the server or of a proxy in front of it. HoldTicket may come
// before or after Bind and may be repeated, each time replacing the ticket that this process
// presents.
class Secure : public testing::Test {
 protected:
  void SetUp() override {
    // The server is started with this key and HoldTicket mints with it by default, so the two
    // agree without any key being fixed in the tests.
    GenerateRandomKey(&serverKey_);
    ASSERT_EQ(ParseClusterOptions(kSecureCluster, "secure=true"), 0);
  }

  void StartServer(std::vector<uint32_t> blacklist = {}) {
    server_.emplace(EchoProcess::Options{
        .secure = true, .serverKeyHex = HexOf(serverKey_), .blacklist = std::move(blacklist)});
  }

  // The ticket that the process presents, minted with `key`.
  void HoldTicket(TicketTerms terms, const Key* key = nullptr) {
    TicketAndKey ticket;
    ASSERT_EQ(
        GenerateTicketAndKeyUsingServerKey(ServerKey, key ? *key : serverKey_, terms, &ticket), 0);
    ASSERT_EQ(Security::GetSecurityInstance().SetTicketAndKey(ServerKey, kSecureCluster, ticket),
              0);
  }

  void Bind(uint16_t port) {
    // A test may bind more than once. Initialize(0) on a running server hands back its argument,
    // 0, which the ASSERT_GT would take for a failure.
    if (!RpcServer::Instance().IsRunning()) {
      ASSERT_GT(RpcThr::Initialize(0), 0);
    }
    binding_ = RpcBinding::GetBindingTo(
        {.ips = {&kLoopback, 1}, .port = port, .clusterName = std::string(kSecureCluster)});
    ASSERT_TRUE(binding_->IsSecure());
  }

  // `outcome`, if given, gets what became of the call beside its result.
  int Echo(const std::string& text, size_t dataLen = 0, uint16_t procedureId = kEchoProc,
           uint32_t uid = 0, RpcCallOutcome* outcome = nullptr) {
    // The same length serves as the data sent and as the data expected back.
    EchoCall call(text, std::string(dataLen, 'q'), dataLen);
    // For procedures other than the echo, the uid field carries an argument, such as the 3400 that
    // goes with kAdvanceClockProc.
    call.request.set_uid(uid);
    const int err =
        RpcThr::SendRequest(binding_, call.Request(20, kEchoProgramId, procedureId), &call.outcome);
    if (outcome) *outcome = call.outcome;
    // A call that succeeds but whose echo does not match becomes -1, so a result of 0 vouches for
    // both and the tests need compare with nothing else.
    return err == 0 && !call.CameBack() ? -1 : err;
  }

  Key serverKey_;
  std::optional<EchoProcess> server_;
  RpcBinding* binding_ = nullptr;
};

TEST_F(Secure, CallsGoUnderTheSessionKeyAndNoBodyShowsOnTheWire) {
  StartServer();
  HoldTicket({.uid = kUser});
  RecordingProxy proxy(server_->Port());
  Bind(proxy.Port());

  const std::string secret = "a body that nobody on the wire may read";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each body has its own number, such as 319 for the last call of the last thread. The data
        // grows from nothing at i = 0 to 19 * 997 = 18943 bytes.
        if (Echo(secret + std::to_string(t * 100 + i), i * 997 % 70000) != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // The text looked for is the start that all the bodies share, so a single search covers every
  // call. It means something only because the calls succeeded, and so did pass through the proxy.
  EXPECT_EQ(proxy.Everything().find("a body that nobody"), std::string::npos);
  Key sessionKey;
  EXPECT_TRUE(binding_->GetSessionKey(&sessionKey));
}

// Each pace gets a proxy of its own, hence a new port and a new binding, while the runtime in this
// process stays the same.
TEST_F(Secure, FramesMayComeInPiecesOrSeveralToARead) {
  StartServer();
  HoldTicket({.uid = kUser});
  for (const RecordingProxy::Pace pace :
       {RecordingProxy::Pace::ByteByByte, RecordingProxy::Pace::Batched}) {
    RecordingProxy proxy(server_->Port(), pace);
    Bind(proxy.Port());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // The lengths are all different: t = 2 and i = 3 gives "piece 23" with 13 * 401 = 5213
          // bytes, and the longest is 14 * 401 = 5614.
          if (Echo("piece " + std::to_string(t * 10 + i), (t * 5 + i) * 401) != 0) ++failures;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0) << static_cast<int>(pace);
  }
}

// The count includes the entries "." and "..", so it is good only for comparison with another
// count of the same process. It is 0 if the directory cannot be opened.
size_t CountDescriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (dir && readdir(dir)) ++count;
  if (dir) closedir(dir);
  return count;
}

TEST_F(Secure, HostileFramesLeaveTheServerServingWithNoDescriptorLost) {
  StartServer();
  HoldTicket({.uid = kUser});
  Bind(server_->Port());
  // Opens the binding's connection before the baseline is taken, so that its descriptor is part of
  // it.
  ASSERT_EQ(Echo("first"), 0);
  const size_t baseline = CountDescriptors(server_->Pid());

  const std::string header = RequestHeader(kEchoProgramId, kEchoProc, 1, 1).SerializeAsString();
  CredentialsMsg message;
  message.set_uid(0);
  const std::string body = message.SerializeAsString();
  const std::string noise = Pattern(80, 5);
  struct Case {
    const char* name;
    SecureFrame frame;
    // Else the connection is closed.
    bool rejected;
  };
  // The ticket, header and body of noise have 80 bytes each. One case claims a ticket of 60000
  // bytes where 80 follow; the last gives a total of 171, which has no room for the ticket's 80.
  const std::vector<Case> cases = {
      {"not encrypted", {.encrypted = false, .header = header, .body = body}, false},
      {"a ticket that opens nothing", {.ticket = noise, .header = noise, .body = noise}, true},
      {"no ticket on a new connection", {.header = noise, .body = noise}, false},
      {"a ticket beyond the frame",
       {.ticket = noise, .header = noise, .body = noise, .ticketLen = 60000},
       false},
      {"a total that leaves out the ticket",
       {.ticket = noise, .header = noise, .body = noise, .totalLen = 11 + 80 + 80},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSocket peer = PeerSocket::Connect(server_->Port());
    peer.UseSecurePrefix();
    // Twice: a rejected frame leaves the connection open for the next.
    peer.Write(EncodeSecureFrame(c.frame) + EncodeSecureFrame(c.frame));
    if (!c.rejected) {
      EXPECT_TRUE(peer.ClosesWithoutAnswer());
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      const std::optional<WireFrame> rejection = peer.ReadFrame();
      ASSERT_TRUE(rejection);
      // The program is in the upper 16 bits and the reason in the lower: 1 and 3 make 65539. A
      // client turns reason 3 into kErrInvalidTicket.
      EXPECT_EQ(rejection->header.program_proc(), uint32_t{1} << 16 | 3);
    }
  }

  EXPECT_EQ(Echo("still served", 5000), 0);
  // The server closes its sockets in its own time, so the count is polled. The binding's
  // connection is still open, as it was at the baseline.
  EXPECT_TRUE(Eventually([&] { return CountDescriptors(server_->Pid()) <= baseline; }, 10s))
      << CountDescriptors(server_->Pid()) << " descriptors, " << baseline << " before";
}

TEST_F(Secure, AWarmSmallCallAllocatesNothing) {
  StartServer();
  HoldTicket({.uid = kUser});
  Bind(server_->Port());
  EchoCall call(std::string(60, 'w'), {}, 0);
  const RpcRequest request = call.Request(20);
  // Connecting, the challenge and whatever is set up on first use happen here, before the count
  // starts. The request is built once and sent directly, as Echo would build a new call with its
  // strings each time.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(RpcThr::SendRequest(binding_, request), 0);

  // The RPC thread's allocations count as well as the caller's. The server's do not, since it is
  // another process.
  const AllocationCounter allocations(AllocationCounter::Scope::kAllThreads);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(RpcThr::SendRequest(binding_, request), 0);
  EXPECT_EQ(allocations.Count(), 0u);
}

// Tickets are held for the whole process, so this relies on no other test having set one for the
// cluster in the same process.
TEST_F(Secure, WithoutATicketACallFailsUnsent) {
  StartServer();
  Bind(server_->Port());
  RpcCallOutcome outcome;
  EXPECT_EQ(Echo("hello", 0, kEchoProc, 0, &outcome), kErrNoTicket);
  EXPECT_FALSE(outcome.requestLeft);
}

TEST_F(Secure, AForgedExpiredOrBlacklistedTicketIsRefused) {
  Key otherKey;
  GenerateRandomKey(&otherKey);
  const uint64_t now = static_cast<uint64_t>(NowSeconds());
  struct Case {
    const char* name;
    TicketTerms terms;
    const Key* mintingKey;
  };
  // Each ticket has one thing wrong with it: the forged one has good terms but a key that the
  // server lacks, while the other two are minted with the server's own key.
  const std::vector<Case> cases = {
      {"forged", {.uid = kUser}, &otherKey},
      {"expired", {.uid = kUser, .expiryTime = now - 100, .creationTimeSec = now - 200}, nullptr},
      {"blacklisted", {.uid = kUser + 1, .creationTimeSec = now - 60, .isExternal = true}, nullptr},
  };
  // Only 4712 is listed, so the ticket for 4711 at the end is still welcome.
  StartServer({kUser + 1});
  Bind(server_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldTicket(c.terms, c.mintingKey);
    // The binding takes the process's ticket afresh when it connects.
    RpcCallOutcome outcome;
    EXPECT_EQ(Echo("hello", 0, kEchoProc, 0, &outcome), kErrInvalidTicket);
    // It waited for the challenge, which failed.
    EXPECT_FALSE(outcome.requestLeft);
  }
  // The same binding recovers once the process holds a good ticket: earlier refusals do not stick
  // to it.
  HoldTicket({.uid = kUser});
  RpcCallOutcome outcome;
  EXPECT_EQ(Echo("welcome", 0, kEchoProc, 0, &outcome), 0);
  EXPECT_TRUE(outcome.requestLeft);
}

TEST_F(Secure, AReplayedFrameClosesItsConnection) {
  StartServer();
  HoldTicket({.uid = kUser});
  RecordingProxy proxy(server_->Port());
  Bind(proxy.Port());
  ASSERT_EQ(Echo("first"), 0);
  ASSERT_EQ(Echo("second"), 0);
  // Both calls went over connection 0, which the indexes below rely on.
  ASSERT_EQ(proxy.NumConnections(), 1u);
  // Past the challenge: a request under the session key.
  ASSERT_GE(proxy.ClientFrames(0).size(), 3u);

  // Sends the client's third frame, index 2, once more, byte for byte as the server has already
  // taken it.
  proxy.Replay(0, 2);
  EXPECT_TRUE(Eventually([&] { return proxy.ServerClosed(0); }, 10s));
  EXPECT_EQ(Echo("after"), 0);
  // The call after the replay needed exactly one new connection.
  EXPECT_EQ(proxy.NumConnections(), 2u);
}

TEST_F(Secure, CallsGoOnThroughAKeyRotation) {
  StartServer();
  HoldTicket({.uid = kUser});
  Bind(server_->Port());
  ASSERT_EQ(Echo("before"), 0);
  Key before;
  ASSERT_TRUE(binding_->GetSessionKey(&before));

  // The server's key is due for renewal an hour on.
  ASSERT_EQ(Echo("later", 0, kAdvanceClockProc, 3400), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (Echo("during " + std::to_string(t * 100 + i), i * 131) != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  Key after;
  ASSERT_TRUE(binding_->GetSessionKey(&after));
  // Without this check the calls could all have succeeded under the old key, and the test would
  // show nothing about rotation.
  EXPECT_NE(after.key(), before.key());
  EXPECT_EQ(Echo("done"), 0);
}

}  // namespace
}  // namespace tovi::fs::test
