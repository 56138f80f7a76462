// The runtime serves a peer that builds and parses frames by itself.

#include <dirent.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/rpcheader.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcthr.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_program.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/rpc/scripted_peer.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

// Counts ".", ".." and the descriptor that opendir itself takes, the same surplus each time, so
// that two counts can be compared.
size_t CountDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// Both ends are in this process: the runtime serves on ListenPort, and the test plays the client
// over a plain socket with frames it encodes itself.
class AsServer : public testing::Test {
 protected:
  void SetUp() override {
    ExportEchoProgram();
    // Only the first start in a process returns a port; a later Initialize(0) returns 0 and would
    // fail here. These tests therefore need a process each.
    ASSERT_GT(RpcThr::Initialize(0), 0);
  }

  static std::string Request(uint32_t callId, uint64_t sequence, const std::string& name,
                             const std::string& data = {}, uint16_t programId = kEchoProgramId,
                             uint16_t procedureId = kEchoProc) {
    return EncodeFrame(RequestHeader(programId, procedureId, callId, sequence),
                       Message(name).SerializeAsString(), data);
  }

  // A missing reply ends only this helper, not the test that called it, as ASSERT_TRUE returns
  // from the function it stands in.
  static void ExpectEcho(const std::optional<WireFrame>& reply, uint32_t callId, uint64_t sequence,
                         const std::string& name, const std::string& data = {}) {
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->header.request());
    EXPECT_EQ(reply->header.callid(), callId);
    EXPECT_EQ(reply->header.sequence(), sequence);
    // Request takes neither an epoch nor a connection id: the 7 here and the 1 below must agree
    // with what RequestHeader fills in, which the reply carries back.
    EXPECT_EQ(reply->header.epoch(), 7u);
    EXPECT_EQ(reply->header.connid(), 1u);
    EXPECT_EQ(reply->header.program_proc(), uint32_t{kEchoProgramId} << 16 | kEchoProc);
    CredentialsMsg message;
    EXPECT_TRUE(message.ParseFromString(reply->body));
    EXPECT_EQ(message.username(), name);
    EXPECT_EQ(reply->data, data);
  }
};

TEST_F(AsServer, FramesMayArriveByteByByteOrSeveralInOneWrite) {
  PeerSocket peer = PeerSocket::Connect(ListenPort);
  peer.WriteByteByByte(Request(1, 1, "slowly", std::string(3000, 's')));
  ExpectEcho(peer.ReadFrame(), 1, 1, "slowly", std::string(3000, 's'));

  peer.Write(Request(2, 2, "two") + Request(3, 3, "three", std::string(100000, '3')) +
             Request(4, 4, "four", "4"));
  // Replies may come in any order, so they are sorted by call id before they are checked. An id
  // that never came yields an empty frame below, whose call id 0 fails the comparison.
  std::map<uint32_t, WireFrame> replies;
  for (int i = 0; i < 3; ++i) {
    std::optional<WireFrame> reply = peer.ReadFrame();
    ASSERT_TRUE(reply);
    replies[reply->header.callid()] = *reply;
  }
  ExpectEcho(replies[2], 2, 2, "two");
  ExpectEcho(replies[3], 3, 3, "three", std::string(100000, '3'));
  ExpectEcho(replies[4], 4, 4, "four", "4");
}

TEST_F(AsServer, AnUnknownProcedureIsRejectedAndTheConnectionServesOn) {
  PeerSocket peer = PeerSocket::Connect(ListenPort);
  peer.Write(Request(1, 1, "what", "", kEchoProgramId, 99));
  const std::optional<WireFrame> rejection = peer.ReadFrame();
  ASSERT_TRUE(rejection);
  // Program 1 in the upper 16 bits and reason 2 in the lower make 65538, which a client reports as
  // ENOSYS.
  EXPECT_EQ(rejection->header.program_proc(), uint32_t{1} << 16 | 2);
  EXPECT_EQ(rejection->header.callid(), 1u);
  peer.Write(Request(2, 2, "then"));
  ExpectEcho(peer.ReadFrame(), 2, 2, "then");
}

TEST_F(AsServer, ACallReleasedUnansweredHasItsDataSkipped) {
  PeerSocket peer = PeerSocket::Connect(ListenPort);
  // The procedure never fetches its 1048576 bytes of data. The runtime has to skip exactly that
  // many, or it would look for the second frame in the wrong place. That the first reply read is
  // for call 2 shows that call 1 got none before it.
  peer.Write(Request(1, 1, "ignored", std::string(1 << 20, 'i'), kEchoProgramId, kReleaseProc) +
             Request(2, 2, "next"));
  ExpectEcho(peer.ReadFrame(), 2, 2, "next");
}

TEST_F(AsServer, ACallerThatHasGoneGetsNoAnswerAndItsDataIsLost) {
  constexpr uint16_t kHeldProgram = 5252;
  // The program is exported without a handler, so the call waits until the test fetches it and can
  // be held while its caller goes away.
  ASSERT_EQ(RpcThr::ExportProgram(kHeldProgram), 0);
  PeerSocket peer = PeerSocket::Connect(ListenPort);
  peer.Write(Request(1, 1, "gone", std::string(100000, 'g'), kHeldProgram, 1));
  RpcCallContext* context = RpcThr::JavaFetchNewCall();
  RpcBinding* binding = context->GetBinding();
  peer.Close();
  // The runtime learns of the close on its own thread. Without the wait, the calls below could
  // still find the connection usable.
  ASSERT_TRUE(Eventually([&] { return binding->State() == RpcBinding::Unusable; }));

  std::string room(100000, '\0');
  const iovec buffer{room.data(), room.size()};
  EXPECT_EQ(RpcThr::GetData(binding, context, {&buffer, 1}), ENOTCONN);
  const CredentialsMsg answer = Message("too late");
  EXPECT_EQ(RpcThr::SendReply(binding, context, {.message = &answer}), ESTALE);
}

TEST_F(AsServer, HostileFramesCloseTheirConnectionAndLeakNothing) {
  {
    // A first served connection, so that whatever the runtime opens once and keeps is not mistaken
    // for a leak later.
    PeerSocket warm = PeerSocket::Connect(ListenPort);
    warm.Write(Request(1, 1, "warm"));
    ExpectEcho(warm.ReadFrame(), 1, 1, "warm");
  }
  ASSERT_TRUE(Eventually([before = CountDescriptors()] { return CountDescriptors() <= before; }));
  const size_t baseline = CountDescriptors();

  const std::string header = RequestHeader(kEchoProgramId, kEchoProc, 1, 1).SerializeAsString();
  const std::string body = Message("hostile").SerializeAsString();
  const auto withHeader = [&](const RpcHeader& h) { return EncodeFrame(h, body); };
  // Only the length is false here: the header, the body and their checks are all good, so nothing
  // else can be the reason for closing.
  const auto total = [&](uint32_t length) {
    return EncodeRawFrame(length, header, body, "", XorOf(header), XorOf(body));
  };
  RpcHeader noCallId = RequestHeader(kEchoProgramId, kEchoProc, 1, 1);
  noCallId.clear_callid();
  RpcHeader version2 = RequestHeader(kEchoProgramId, kEchoProc, 1, 1);
  version2.set_version(2);
  const std::string garbage(20, '\x5a');
  // Padded with zero bytes to 151, and sent with a check computed over the padded bytes, so that
  // the check itself holds.
  const std::string longHeader = header + std::string(151 - header.size(), '\0');

  // A right total is 7 plus the lengths of header, body and data. With a header of 30 bytes and a
  // body of 9 that is 46; the two cases of regions that do not fit would say 45 and 43. Where a
  // header is too short, too long or unparsable, its check is still right, so that the named fault
  // is the one met.
  const std::vector<std::pair<const char*, std::string>> frames = {
      {"total below 12", total(11)},
      {"total above the limit", total(0x82010008)},
      {"regions beyond the total",
       total(static_cast<uint32_t>(7 + header.size() + body.size() - 1))},
      {"regions beyond what follows the prefix",
       total(static_cast<uint32_t>(4 + header.size() + body.size()))},
      {"header of 9 bytes", EncodeRawFrame(7 + 9 + body.size(), header.substr(0, 9), body, "",
                                           XorOf(header.substr(0, 9)), XorOf(body))},
      {"header of 151 bytes",
       EncodeRawFrame(7 + 151 + body.size(), longHeader, body, "", XorOf(longHeader), XorOf(body))},
      {"header check wrong", EncodeRawFrame(7 + header.size() + body.size(), header, body, "",
                                            XorOf(header) ^ 1, XorOf(body))},
      {"body check wrong", EncodeRawFrame(7 + header.size() + body.size(), header, body, "",
                                          XorOf(header), XorOf(body) ^ 0x80)},
      {"header does not parse", EncodeRawFrame(7 + garbage.size() + body.size(), garbage, body, "",
                                               XorOf(garbage), XorOf(body))},
      {"header lacks the call id", withHeader(noCallId)},
      {"header of version 2", withHeader(version2)},
      {"unknown program", withHeader(RequestHeader(999, 1, 1, 1))},
      {"never ends", total(1 << 20).substr(0, 2000)},
  };
  for (const auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    // A connection for each frame, since the one before is closed by the time the next is sent.
    PeerSocket peer = PeerSocket::Connect(ListenPort);
    peer.Write(frame);
    // The frame claims 1048576 bytes and sends only its header and body, so the runtime goes on
    // waiting for the rest. The peer hangs up instead, and the descriptor count at the end shows
    // whether the half-read frame was cleaned up.
    if (std::string(name) == "never ends") {
      peer.Close();
      continue;
    }
    EXPECT_TRUE(peer.ClosesWithoutAnswer());
  }

  PeerSocket after = PeerSocket::Connect(ListenPort);
  after.Write(Request(1, 1, "still here"));
  ExpectEcho(after.ReadFrame(), 1, 1, "still here");
  // Closed before counting, as this end of the connection is a descriptor of the same process too.
  after.Close();
  EXPECT_TRUE(Eventually([&] { return CountDescriptors() <= baseline; }, 10s))
      << CountDescriptors() << " descriptors, " << baseline << " before";
}

}  // namespace
}  // namespace tovi::fs::test
