/*
 * Tests the RPC administration program by letting the process call itself through loopback
 * sockets. The fixture starts the RPC layer, plain or secure, and keeps the binding through which
 * its helpers send a request and return the response. SeenFromAfar takes the program's place and
 * changes the caller's address, so the permission tests can compare a near caller with a distant
 * one. Trace level, bindings and exported programs belong to the process, so the order of steps
 * within a test matters.
 */
#include "fs/rpc/admin_server.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/common/immortal.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/rpcadminserver.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/security.h"
#include "tests/support/eventually.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// This process, at addresses that it does not know for its own: calls go through sockets.
constexpr uint32_t kSelf = 0x7f000002;
// A second such address, which a test can remove while it goes on asking through kSelf.
constexpr uint32_t kSelfToo = 0x7f000003;
// For bindings that are never called.
constexpr uint32_t kIdleHost = 0x7f010000;

// The administration program as a caller on another host meets it. Tests have only loopback.
class SeenFromAfar final : public RpcProgram {
 public:
  // The server is handed a pointer, so the program is a static that outlives the call. Its id is
  // that of the real program, and calls made after the export arrive here.
  static void Export() {
    static Immortal<SeenFromAfar> program;
    RpcServer::Instance().ExportProgram(&*program, GlobalDispatch::CpuQ_Rpc);
  }

  SeenFromAfar() : RpcProgram(RpcAdminServerProgramId) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedureId,
                      std::span<const uint8_t> body) override {
    // Must come before the call is passed on, since the real program judges the caller by this
    // context.
    context->call.peerIp = 0xcb007109;
    admin_.RequestArrived(binding, context, procedureId, body);
  }

 private:
  RpcAdminServer admin_;
};

// The request only views the addresses; the vector is a parameter so that it lasts for the whole
// call.
RpcBinding* BindTo(std::vector<uint32_t> ips, const std::optional<std::string>& cluster = {}) {
  return RpcBinding::GetBindingTo({.ips = ips, .port = ListenPort, .clusterName = cluster});
}

class Administration : public testing::Test {
 protected:
  // ASSERT macros need a function that returns void, so the binding is left in `admin_` and not
  // returned.
  void Start(const std::optional<std::string>& cluster = {}) {
    ASSERT_GT(RpcThr::Initialize(0, cluster), 0);
    admin_ = BindTo({kSelf}, cluster);
  }

  // Makes the process both ends of a secure cluster: it holds the server key and also a ticket
  // made under that key. `callersUid` is the user the ticket names, whoever runs the test. All of
  // this is in place before Start connects as part of the cluster.
  void StartSecure(uint32_t callersUid) {
    Security& security = Security::GetSecurityInstance();
    Key key;
    GenerateRandomKey(&key);
    TicketAndKey ticket;
    ASSERT_EQ(ParseClusterOptions("safe", "secure=true"), 0);
    ASSERT_EQ(security.SetKey(ServerKey, key), 0);
    ASSERT_EQ(security.GenerateTicketAndKey(ServerKey, {.uid = callersUid}, &ticket), 0);
    ASSERT_EQ(security.SetTicketAndKey(ServerKey, "safe", ticket), 0);
    Start("safe");
  }

  // A call can fail in two ways. A transport error is reported here, while the program's own
  // verdict is in the status, which is left to the test.
  template <typename Response>
  Response Call(uint16_t procedureId, const RpcMessage& request) {
    Response response;
    EXPECT_EQ(RpcThr::SendRequest(admin_, RpcAdminServerProgramId, procedureId, request, &response),
              0);
    EXPECT_TRUE(response.has_status());
    return response;
  }

  RpcTraceResponse SetLevel(int level) {
    RpcTraceRequest request;
    request.set_level(level);
    return Call<RpcTraceResponse>(TraceLevelProc, request);
  }

  // The host field is signed, so addresses are cast on the way in and compared as int32_t on the
  // way out. Host 0 lists all bindings.
  QueryBindingsResponse List(int start, uint32_t host = 0) {
    QueryBindingsRequest request;
    request.set_start(start);
    request.set_host(static_cast<int32_t>(host));
    return Call<QueryBindingsResponse>(QueryBindingProc, request);
  }

  int Remove(uint32_t host) {
    RemoveBindingRequest request;
    request.set_host(static_cast<int32_t>(host));
    return Call<RemoveBindingResponse>(RemoveIpFromBindingProc, request).status();
  }

  RpcBinding* admin_ = nullptr;
};

TEST_F(Administration, ReadsAndSetsTheTraceLevel) {
  Start();
  // The level is cut down to its remainder by 16384: 20000 - 16384 = 3616.
  EXPECT_EQ(SetLevel(20000).level(), 3616);
  EXPECT_EQ(RpcTrace::GetLevel(), 3616);
  // A negative level only asks. A request without a level is different: it sets 0, as the next
  // lines show.
  EXPECT_EQ(SetLevel(-1).level(), 3616);
  EXPECT_EQ(Call<RpcTraceResponse>(TraceLevelProc, RpcTraceRequest()).status(), 0);
  EXPECT_EQ(RpcTrace::GetLevel(), 0);
}

TEST_F(Administration, AnswersMalformedRequestsAndRejectsUnknownOnes) {
  Start();
  // Both bytes have the continuation bit set, so the first tag never ends and no message type can
  // parse them.
  uint8_t garbage[] = {0xff, 0xff};
  const iovec body[] = {{garbage, sizeof garbage}};
  RemoveBindingResponse status;  // the first field of every response
  RpcRequest request = {.programId = RpcAdminServerProgramId, .data = body, .reply = &status};
  for (request.procedureId = 1; request.procedureId <= 3; ++request.procedureId) {
    ASSERT_EQ(RpcThr::SendRequest(admin_, request), 0);
    EXPECT_EQ(status.status(), EINVAL);
  }
  // The loop has left procedureId at 4, which the program does not have. This time the call itself
  // fails, and no status is returned.
  EXPECT_EQ(RpcThr::SendRequest(admin_, request), ENOSYS);
}

TEST_F(Administration, PagesThroughOneSnapshotAtATime) {
  TestClock& clock = TestClock::Install();
  Start();
  EXPECT_EQ(List(1000).status(), EINVAL);
  // 500 bindings with five addresses each make 2500 entries, enough for two full pages of 1000 and
  // a third.
  for (uint32_t ip = kIdleHost; ip < kIdleHost + 2500; ip += 5) {
    BindTo({ip, ip + 1, ip + 2, ip + 3, ip + 4});
  }

  // On a busy machine the snapshot may be gone before the last page, and a tool starts again.
  std::vector<QueryBindingsResponse> pages;
  ASSERT_TRUE(Eventually([&] {
    const SteadyTime began = SteadyNow();
    const QueryBindingsResponse first = List(0);
    if (first.status() != 0) return false;
    // A braced list is evaluated from left to right. The pages must be fetched in order, and the
    // last List(0) must come while the snapshot is still held, to be told EAGAIN.
    pages = {first, List(1000), List(2000), List(5000), List(-1), List(0)};
    // A slower run may have outlived its snapshot, so its pages are thrown away.
    return SteadyNow() - began < 2s;
  }));
  EXPECT_EQ(pages[0].connections_size(), 1000);
  EXPECT_EQ(pages[0].start(), 1000);
  EXPECT_EQ(pages[1].start(), 2000);
  EXPECT_TRUE(pages[1].hasmore());
  EXPECT_FALSE(pages[2].hasmore() || pages[2].has_start());
  EXPECT_EQ(pages[3].status(), 0);
  EXPECT_EQ(pages[3].connections_size(), 0);
  EXPECT_EQ(pages[4].status(), EINVAL);
  EXPECT_EQ(pages[5].status(), EAGAIN);

  std::multiset<uint32_t> idle;
  for (const auto& page : pages) {
    for (const auto& connection : page.connections()) {
      // The subtraction is unsigned: an address below kIdleHost wraps to a huge number, so one
      // comparison checks both ends of the range.
      if (static_cast<uint32_t>(connection.ip()) - kIdleHost < 2500) idle.insert(connection.ip());
    }
  }
  EXPECT_EQ(idle.size(), 2500u);
  // The multiset counts repeats and the set does not. Equal sizes mean that no address was listed
  // twice or left out.
  EXPECT_EQ(std::set(idle.begin(), idle.end()).size(), 2500u);

  clock.Advance(2001ms);
  ASSERT_TRUE(Eventually([&] { return List(1000).status() == EINVAL; }));
  // Asking for one address lists its whole binding: 7 falls in the group 5 to 9, so the first
  // entry is 5.
  const QueryBindingsResponse oneBinding = List(0, kIdleHost + 7);
  ASSERT_EQ(oneBinding.connections_size(), 5);
  EXPECT_EQ(oneBinding.connections(0).ip(), static_cast<int32_t>(kIdleHost + 5));
  EXPECT_EQ(oneBinding.connections(0).sock(), -1);
  EXPECT_FALSE(oneBinding.hasmore());
}

TEST_F(Administration, DescribesAConnection) {
  Start();
  const QueryBindingsResponse listing = List(0, kSelf);
  ASSERT_EQ(listing.connections_size(), 1);
  const RpcConnectionInfo& info = listing.connections(0);
  // Caller and server are one process, so the reported number can be compared with the pointer.
  EXPECT_EQ(info.binding(), reinterpret_cast<uintptr_t>(admin_));
  EXPECT_EQ(info.port(), ListenPort);
  EXPECT_GE(info.sock(), 0);
  EXPECT_EQ(info.state(), 2);
  EXPECT_TRUE(info.wkconnection());
  EXPECT_FALSE(info.anon() || info.onc() || info.writenotifyenabled());
  EXPECT_TRUE(info.has_readnotifydisabled());
}

TEST_F(Administration, RemovesAnAddressForGood) {
  Start();
  RpcBinding* victim = BindTo({kSelfToo});
  const auto callVictim = [&] {
    RpcTraceResponse response;
    return RpcThr::SendRequest(victim, RpcAdminServerProgramId, TraceLevelProc, RpcTraceRequest(),
                               &response);
  };
  // Connects first, so that there is a live connection to remove.
  ASSERT_EQ(callVictim(), 0);

  testing::internal::CaptureStderr();
  EXPECT_EQ(Remove(kSelfToo), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr(" rpcadmin: remove connection to 127.0.0.3:0\n"));
  // The binding is still listed after the removal, but as blacklisted, which is why later calls on
  // it are refused.
  EXPECT_EQ(List(0, kSelfToo).connections(0).state(), RpcBinding::BlackList);
  EXPECT_EQ(callVictim(), ECONNREFUSED);
  EXPECT_EQ(Remove(kIdleHost), ENOENT);
}

TEST_F(Administration, SurvivesRemovingTheAddressThatAsks) {
  Start();
  RemoveBindingRequest request;
  // The server sees its caller at this address, not at kSelf. Removing it closes the connection
  // that the reply would take, hence ECONNRESET; the next call connects again.
  request.set_host(0x7f000001);
  RemoveBindingResponse response;
  EXPECT_EQ(RpcThr::SendRequest(admin_, RpcAdminServerProgramId, RemoveIpFromBindingProc, request,
                                &response),
            ECONNRESET);
  EXPECT_EQ(SetLevel(-1).status(), 0);
}

TEST_F(Administration, AClientOfASecureClusterTakesChangesOnlyFromItsOwnHost) {
  ASSERT_EQ(ParseClusterOptions("safe", "secure=true"), 0);
  Start();
  SeenFromAfar::Export();
  EXPECT_EQ(SetLevel(0).status(), 0);
  EXPECT_EQ(Remove(kIdleHost), ENOENT);

  // Merely having a secure binding changes the rules: the same distant caller was allowed both
  // changes a moment ago. Reading the level stays open to it.
  RpcBinding* secure = BindTo({kIdleHost}, "safe");
  EXPECT_EQ(SetLevel(1).status(), EPERM);
  EXPECT_EQ(RpcTrace::GetLevel(), 0);
  EXPECT_EQ(Remove(kIdleHost), EPERM);
  EXPECT_EQ(SetLevel(-1).status(), 0);
  EXPECT_EQ(List(0, secure->PeerIp()).connections(0).state(), RpcBinding::Disconnect);

  // Over the local binding the change is accepted even though SeenFromAfar is still exported.
  admin_ = RpcBinding::GetLocalBindingTo();
  EXPECT_EQ(Remove(kIdleHost), 0);
}

TEST_F(Administration, ASecureServerRefusesChangesFromOrdinaryUsersElsewhere) {
  StartSecure(getuid() + 1);
  // Near callers may make changes whatever their user; only after the export does the uid in the
  // ticket count.
  EXPECT_EQ(SetLevel(0).status(), 0);
  SeenFromAfar::Export();
  EXPECT_EQ(SetLevel(0).status(), EPERM);
}

TEST_F(Administration, ASecureServerTakesChangesFromItsOwnUserAnywhere) {
  StartSecure(getuid());
  SeenFromAfar::Export();
  EXPECT_EQ(SetLevel(0).status(), 0);
}

}  // namespace
}  // namespace tovi::fs::test
