// The runtime calls a peer that builds and parses frames by itself.

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/errors.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/call_table.h"
#include "fs/rpc/call_wheel.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "fs/rpc/rpcworkarea.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_program.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/rpc/scripted_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/test_clock.h"

namespace tovi::fs::test {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kPeerProgramId = 77;
constexpr uint16_t kPeerProc = 5;
// Of the calls that the runtime makes to the scripted peer in the tests of time-outs, which hold
// the library's clock: only the test moves it past one.
constexpr auto kTimeout = 20s;
// Of the calls in the other tests, where the clock runs: longer than a test may take, so that no
// pause of a busy machine ends one.
constexpr std::chrono::seconds kLongest{RpcBinding::MaxTimeout};
// How long the peer waits for a frame of some megabytes, which a busy machine may take a minute to
// copy: only a hang reaches it.
constexpr auto kLargeFrameWait = 120s;

// A frame that says that it is `added` bytes longer than it is, so that what follows it on the
// connection seems to be part of it.
std::string Lengthened(std::string frame, uint32_t added) {
  uint32_t total = 0;
  for (int i = 0; i < 4; ++i) total = total << 8 | static_cast<uint8_t>(frame[i]);
  total += added;
  for (int i = 3; i >= 0; --i, total >>= 8) frame[i] = static_cast<char>(total);
  return frame;
}

// Holds the library's clock half way into a second of the call timer. Readings of a held clock
// trail it by a few nanoseconds, so on the edge of a second whether a tick is due or a call has
// timed out would turn on those.
TestClock::Held HoldClockHalfWayIntoASecond(TestClock& clock) {
  TestClock::Held held = clock.Hold();
  std::chrono::milliseconds toNextSecond{};
  RpcThr::RunOnRpcThread([&] { toNextSecond = CallWheel::Instance().TimeToNextEra(); });
  clock.Advance(toNextSecond + 500ms);
  return held;
}

class Wire : public testing::Test {
 protected:
  void SetUp() override {
    ExportEchoProgram();
    ASSERT_GT(RpcThr::Initialize(0), 0);
  }
};

// The runtime calls the scripted peer.
class AsClient : public Wire {
 protected:
  struct Call : EchoCall {
    using EchoCall::EchoCall;
    std::future<int> result;
  };

  void SetUp() override {
    Wire::SetUp();
    binding_ = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1}, .port = listener_.Port()});
  }

  // Starts a call on a thread of its own. `adjust` may change its request.
  std::unique_ptr<Call> Start(const std::string& name, size_t dataLen = 0, size_t replyDataLen = 0,
                              uint16_t procedureId = kPeerProc,
                              const std::function<void(RpcRequest&)>& adjust = {}) {
    auto call = std::make_unique<Call>(name, std::string(dataLen, 'd'), replyDataLen);
    RpcRequest request = call->Request(timeout_ / 1s, kPeerProgramId, procedureId);
    if (adjust) adjust(request);
    call->result = std::async(std::launch::async, [this, request, outcome = &call->outcome] {
      return RpcThr::SendRequest(binding_, request, outcome);
    });
    return call;
  }

  // The calls to the peer that the runtime has taken, and whose replies have not come.
  size_t CallsTaken() const {
    size_t count = 0;
    RpcThr::RunOnRpcThread([&] {
      count = CallTable::Instance().CountIf(
          [&](const RpcWorkArea& call) { return call.callBinding == binding_; });
    });
    return count;
  }

  // For a test of time-outs: the library's clock, held while the test lasts so that only the test
  // moves it, and kTimeout for the calls that Start makes from then on.
  TestClock& HoldClock() {
    TestClock& clock = TestClock::Install();
    held_.emplace(HoldClockHalfWayIntoASecond(clock));
    timeout_ = kTimeout;
    return clock;
  }

  PeerSocket& Accepted() {
    if (!peer_) peer_ = listener_.Accept();
    if (!peer_) throw std::runtime_error("the runtime did not connect");
    return *peer_;
  }

  WireFrame NextRequest(std::chrono::milliseconds wait = 20s) {
    std::optional<WireFrame> frame = Accepted().ReadFrame(wait);
    if (!frame) throw std::runtime_error("no request came");
    return *frame;
  }

  static std::string Reply(const WireFrame& request, const std::string& name,
                           const std::string& data = {}) {
    return EncodeFrame(ReplyHeader(request.header), Message(name).SerializeAsString(), data);
  }

  PeerListener listener_;
  std::optional<PeerSocket> peer_;
  RpcBinding* binding_ = nullptr;
  std::chrono::seconds timeout_ = kLongest;
  std::optional<TestClock::Held> held_;
};

TEST_F(AsClient, ARequestLeavesInTheWireFormatAndTheReplyMayComeByteByByte) {
  auto call = Start(std::string(100, 'b'), 8192, 3000);
  const WireFrame request = NextRequest();
  const RpcHeader& header = request.header;
  EXPECT_EQ(header.version(), 1u);
  EXPECT_EQ(header.program_proc(), uint32_t{kPeerProgramId} << 16 | kPeerProc);
  EXPECT_TRUE(header.request());
  EXPECT_EQ(header.sequence(), 1u);
  EXPECT_EQ(header.callid(), 1u);
  EXPECT_EQ(header.connid(), 1u);
  EXPECT_FALSE(header.has_donottimeout());
  EXPECT_EQ(header.port(), ListenPort);
  EXPECT_EQ(request.body, call->request.SerializeAsString());
  EXPECT_EQ(request.data, call->data);

  Accepted().WriteByteByByte(Reply(request, "answer", std::string(3000, 'r')));
  EXPECT_EQ(call->result.get(), 0);
  EXPECT_EQ(call->reply.username(), "answer");
  EXPECT_EQ(call->replyData, std::string(3000, 'r'));

  // The connection's next request counts on.
  auto next = Start("again");
  const WireFrame second = NextRequest();
  EXPECT_EQ(second.header.sequence(), 2u);
  EXPECT_EQ(second.header.callid(), 2u);
  EXPECT_EQ(second.header.epoch(), header.epoch());
  Accepted().Write(Reply(second, "fine"));
  EXPECT_EQ(next->result.get(), 0);
}

TEST_F(AsClient, RepliesInOneWriteAndOutOfOrderReachTheirOwnCalls) {
  auto first = Start("first", 0, 2000);
  const WireFrame one = NextRequest();
  auto second = Start("second", 0, 100);
  const WireFrame two = NextRequest();
  Accepted().Write(Reply(two, "to second", std::string(100, '2')) +
                   Reply(one, "to first", std::string(2000, '1')));
  EXPECT_EQ(first->result.get(), 0);
  EXPECT_EQ(second->result.get(), 0);
  EXPECT_EQ(first->reply.username(), "to first");
  EXPECT_EQ(first->replyData, std::string(2000, '1'));
  EXPECT_EQ(second->reply.username(), "to second");
  EXPECT_EQ(second->replyData, std::string(100, '2'));
}

TEST_F(AsClient, AReplyBeforeTheLastByteOfItsRequestEndsTheCallOnlyAfterIt) {
  constexpr size_t kDataLen = 32 << 20;
  auto call = Start("large", kDataLen, 0);
  const std::optional<RpcHeader> header = Accepted().PeekHeader();
  ASSERT_TRUE(header);
  Accepted().Write(EncodeFrame(ReplyHeader(*header), Message("early").SerializeAsString()));
  EXPECT_EQ(call->result.wait_for(300ms), std::future_status::timeout);

  const WireFrame request = NextRequest(kLargeFrameWait);
  EXPECT_EQ(request.data.size(), kDataLen);
  EXPECT_EQ(call->result.get(), 0);
  EXPECT_EQ(call->reply.username(), "early");
}

TEST_F(AsClient, AMessagelessCallSendsItsBufferAsTheBody) {
  const std::string body(4096, 'm');
  std::string answer;
  auto result = std::async(std::launch::async, [&] {
    return RpcThr::SendJavaRequest(
        binding_, kPeerProgramId, kPeerProc,
        {reinterpret_cast<const uint8_t*>(body.data()), body.size()},
        [&](std::span<const uint8_t> reply) { answer.assign(reply.begin(), reply.end()); });
  });
  const WireFrame request = NextRequest();
  EXPECT_EQ(request.body, body);
  EXPECT_TRUE(request.data.empty());
  Accepted().Write(EncodeFrame(ReplyHeader(request.header), "raw reply"));
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(answer, "raw reply");
}

TEST_F(AsClient, ACallWithoutTimeOutSaysSoAndKeepsItsProcedure) {
  auto call = Start("patient", 0, 0, kPeerProc | kDoNotTimeoutBit);
  const WireFrame request = NextRequest();
  EXPECT_EQ(request.header.program_proc(), uint32_t{kPeerProgramId} << 16 | kPeerProc);
  EXPECT_TRUE(request.header.donottimeout());
  Accepted().Write(Reply(request, "done"));
  EXPECT_EQ(call->result.get(), 0);
}

TEST_F(AsClient, AnUnknownReplyAndItsDataAreSkipped) {
  auto call = Start("wanted", 0, 10);
  const WireFrame request = NextRequest();
  RpcHeader stranger = ReplyHeader(request.header);
  stranger.set_callid(request.header.callid() + 100);
  RpcHeader stale = ReplyHeader(request.header);
  stale.set_epoch(request.header.epoch() - 1);
  Accepted().Write(
      EncodeFrame(stranger, Message("no").SerializeAsString(), std::string(100000, 'x')) +
      EncodeFrame(stale, Message("old").SerializeAsString(), std::string(5000, 'y')) +
      Reply(request, "yes", std::string(10, 'z')));
  EXPECT_EQ(call->result.get(), 0);
  EXPECT_EQ(call->reply.username(), "yes");
  EXPECT_EQ(call->replyData, std::string(10, 'z'));
}

// How a call ends when its reply is wrong, and whether its connection lives on.
TEST_F(AsClient, AWrongReplyEndsItsCallAndPerhapsItsConnection) {
  struct Case {
    const char* name;
    std::function<std::string(const WireFrame&)> reply;
    int err;
    bool closes;
  };
  const auto rejection = [](const WireFrame& request, uint16_t reason) {
    RpcHeader header = ReplyHeader(request.header);
    header.set_program_proc(uint32_t{1} << 16 | reason);
    return EncodeFrame(header, "");
  };
  const std::vector<Case> cases = {
      {"not served", [&](const WireFrame& r) { return rejection(r, 2); }, ENOSYS, false},
      {"not authenticated", [&](const WireFrame& r) { return rejection(r, 3); }, kErrInvalidTicket,
       true},
      {"unparsable body",
       [](const WireFrame& r) { return EncodeFrame(ReplyHeader(r.header), "\xff\xff\xff"); },
       EPROTO, false},
      {"wrong sequence",
       [](const WireFrame& r) {
         RpcHeader header = ReplyHeader(r.header);
         header.set_sequence(r.header.sequence() + 1);
         return EncodeFrame(header, "");
       },
       -1, true},
      {"header check wrong",
       [](const WireFrame& r) {
         const std::string header = ReplyHeader(r.header).SerializeAsString();
         return EncodeRawFrame(static_cast<uint32_t>(7 + header.size()), header, "", "",
                               XorOf(header) ^ 1, 0);
       },
       -1, true},
      {"cut short",
       [](const WireFrame& r) {
         const std::string whole = EncodeFrame(ReplyHeader(r.header), "", std::string(5000, 'c'));
         return whole.substr(0, whole.size() / 2);
       },
       -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Start("x", 0, 5000);
    const WireFrame request = NextRequest();
    Accepted().Write(c.reply(request));
    const bool cutShort = std::string(c.name) == "cut short";
    if (cutShort) peer_.reset();
    const int err = call->result.get();
    if (c.err >= 0) {
      EXPECT_EQ(err, c.err);
    } else {
      EXPECT_NE(err, 0);
    }
    if (c.closes && !cutShort) {
      EXPECT_TRUE(peer_->ClosesWithoutAnswer());
    }
    if (c.closes) peer_.reset();

    // Served on the same connection, or on a new one.
    auto next = Start("next");
    const WireFrame again = NextRequest();
    Accepted().Write(Reply(again, "ok"));
    EXPECT_EQ(next->result.get(), 0);
    EXPECT_EQ(next->reply.username(), "ok");
  }
}

// A call knows what data its reply should have. When it does not take all that came, the length
// may be what is wrong, and the next frame may start anywhere: the connection is closed, the call
// and the others on it end as on any lost connection, to be tried again, and the next call is
// served on a new one. The call was answered all the same.
TEST_F(AsClient, AReplyWhoseDataItsCallDoesNotTakeClosesItsConnection) {
  const auto refuse = [](RpcRequest& request) {
    request.iovSetupCB = [](size_t) { return std::span<const iovec>(); };
  };
  const struct {
    const char* name;
    size_t room;
    std::function<void(RpcRequest&)> adjust;
    size_t dataLen;
    uint32_t added;
  } cases[] = {
      {"more data than its buffers hold", 5000, {}, 5000, 512 << 10},
      {"data that its call refuses", 5000, refuse, 5000, 512 << 10},
      {"data for a call that asks for none", 0, {}, 0, 1u << 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = Start("damaged", 0, c.room, kPeerProc, c.adjust);
    const WireFrame request = NextRequest();
    auto other = Start("other");
    const WireFrame otherRequest = NextRequest();
    Accepted().Write(Lengthened(Reply(request, "damaged", std::string(c.dataLen, 'd')), c.added) +
                     Reply(otherRequest, "other"));
    EXPECT_EQ(damaged->result.get(), EPROTO);
    EXPECT_TRUE(damaged->outcome.answered);
    EXPECT_TRUE(peer_->ClosesWithoutAnswer());
    peer_.reset();
    EXPECT_EQ(other->result.get(), EPROTO);

    auto next = Start("next");
    Accepted().Write(Reply(NextRequest(), "ok"));
    EXPECT_EQ(next->result.get(), 0);
    EXPECT_EQ(next->reply.username(), "ok");
  }
}

// What comes on a connection may be no frame at all: a length out of bounds, or lengths that do not
// add up, after which the next frame may start anywhere; a header or body that fails its check; a
// reply that names the call but not its sequence number; or a request for a program that is not
// served here. The connection is given up, and its calls end as on any lost connection, to be
// tried again, not with an error that says what is wrong with their own requests. Nothing answered
// them.
TEST_F(AsClient, WhatCannotBeAFrameEndsTheCallsOnItsConnectionAsALostConnection) {
  const auto header = [](const WireFrame& request) {
    return ReplyHeader(request.header).SerializeAsString();
  };
  const struct {
    const char* name;
    std::function<std::string(const WireFrame&)> sent;
  } cases[] = {
      {"a total length above the largest",
       [](const WireFrame& r) { return Lengthened(Reply(r, "long"), 3'000'000'000u); }},
      {"a total length below the least",
       [](const WireFrame&) { return EncodeRawFrame(11, "", "", "", 0, 0); }},
      {"a header length above the largest",
       [](const WireFrame&) {
         const std::string header(151, 'h');
         return EncodeRawFrame(7 + 151, header, "", "", XorOf(header), 0);
       }},
      {"lengths that do not add up",
       [&](const WireFrame& r) {
         const std::string h = header(r);
         return EncodeRawFrame(static_cast<uint32_t>(7 + h.size() + 1), h, "abc", "", XorOf(h),
                               XorOf("abc"));
       }},
      {"a header that fails its check",
       [&](const WireFrame& r) {
         const std::string h = header(r);
         const std::string body = Message("damaged").SerializeAsString();
         return EncodeRawFrame(static_cast<uint32_t>(7 + h.size() + body.size()), h, body, "",
                               XorOf(h) ^ 1, XorOf(body));
       }},
      {"a body that fails its check",
       [&](const WireFrame& r) {
         const std::string h = header(r);
         const std::string body = Message("damaged").SerializeAsString();
         return EncodeRawFrame(static_cast<uint32_t>(7 + h.size() + body.size()), h, body, "",
                               XorOf(h), XorOf(body) ^ 1);
       }},
      {"a reply for the call under another sequence number",
       [](const WireFrame& r) {
         RpcHeader h = ReplyHeader(r.header);
         h.set_sequence(h.sequence() + 1);
         return EncodeFrame(h, Message("damaged").SerializeAsString());
       }},
      {"a request for a program not served here",
       [](const WireFrame& r) {
         return EncodeFrame(RequestHeader(7777, 1, r.header.callid(), 1), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiting = Start("waiting");
    Accepted().Write(c.sent(NextRequest()));
    EXPECT_TRUE(peer_->ClosesWithoutAnswer());
    peer_.reset();
    EXPECT_EQ(waiting->result.get(), EPROTO);
    EXPECT_TRUE(waiting->outcome.requestLeft);
    EXPECT_FALSE(waiting->outcome.answered);

    auto next = Start("next");
    Accepted().Write(Reply(NextRequest(), "ok"));
    EXPECT_EQ(next->result.get(), 0);
    EXPECT_EQ(next->reply.username(), "ok");
  }
}

// Whether a call's request may have reached the server, whatever became of the call: not while
// nothing of it was taken by a connected socket, as at a refused connection.
TEST_F(AsClient, ACallSaysWhetherItsRequestLeft) {
  const PortReservation refusing;
  RpcBinding* nowhere = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1}, .port = refusing.Port()});
  EchoCall refused("refused", "", 0);
  EXPECT_EQ(RpcThr::SendRequest(nowhere, refused.Request(kLongest / 1s, kPeerProgramId, kPeerProc),
                                &refused.outcome),
            ECONNREFUSED);
  EXPECT_FALSE(refused.outcome.requestLeft);
  EXPECT_FALSE(refused.outcome.answered);

  auto lost = Start("lost", 100);
  NextRequest();
  peer_.reset();
  EXPECT_EQ(lost->result.get(), ECONNRESET);
  EXPECT_TRUE(lost->outcome.requestLeft);
  EXPECT_FALSE(lost->outcome.answered);

  auto answered = Start("answered");
  Accepted().Write(Reply(NextRequest(), "answered"));
  EXPECT_EQ(answered->result.get(), 0);
  EXPECT_TRUE(answered->outcome.requestLeft);
  EXPECT_TRUE(answered->outcome.answered);

  // A reply that cannot be taken is an answer too: the peer is done with the request.
  auto unreadable = Start("unreadable");
  const WireFrame request = NextRequest();
  Accepted().Write(EncodeFrame(ReplyHeader(request.header), "\xff"));
  EXPECT_EQ(unreadable->result.get(), EPROTO);
  EXPECT_TRUE(unreadable->outcome.answered);
}

// Lets the RPC thread take what is due and what has come on its sockets. Its call timer's tick,
// due before the first item, runs in the same pass as that item or before the second.
void Settle() {
  RpcThr::RunOnRpcThread([] {});
  RpcThr::RunOnRpcThread([] {});
}

// Moves the library's clock on a second at a time, so that every tick of the call timer sees the
// stream as it is.
void Pass(TestClock& clock, std::chrono::seconds duration) {
  for (auto passed = 0s; passed < duration; passed += 1s) {
    clock.Advance(1s);
    Settle();
  }
}

// A call that times out between messages leaves a slow server, not a broken stream: the connection
// stays open, the calls sent on it before and after are answered on it, and the late reply is
// skipped.
TEST_F(AsClient, ACallThatTimesOutKeepsItsConnection) {
  TestClock& clock = HoldClock();
  auto late = Start("late");
  const WireFrame lateRequest = NextRequest();
  Pass(clock, kTimeout / 2);
  auto waiting = Start("waiting");
  const WireFrame waitingRequest = NextRequest();
  Pass(clock, kTimeout / 2 + 2s);
  EXPECT_EQ(late->result.get(), ETIMEDOUT);
  ASSERT_EQ(waiting->result.wait_for(100ms), std::future_status::timeout);

  auto next = Start("next", 0, 10);
  const WireFrame nextRequest = NextRequest();
  Accepted().Write(Reply(lateRequest, "late", std::string(100000, 'l')) +
                   Reply(waitingRequest, "waiting") +
                   Reply(nextRequest, "next", std::string(10, 'n')));
  EXPECT_EQ(waiting->result.get(), 0);
  EXPECT_EQ(waiting->reply.username(), "waiting");
  EXPECT_EQ(next->result.get(), 0);
  EXPECT_EQ(next->replyData, std::string(10, 'n'));
  EXPECT_FALSE(peer_->ClosesWithoutAnswer(200ms));
}

// A call that times out while its frame is still going out leaves the rest of the frame to go from
// a copy, as the stream can carry nothing else before it: the connection stays open, the reply to
// a call sent before still comes, and the next call is served on it.
TEST_F(AsClient, ACallThatTimesOutAsItIsWrittenKeepsItsConnection) {
  TestClock& clock = HoldClock();
  auto earlier = Start("earlier", 0, 0, kPeerProc,
                       [](RpcRequest& request) { request.timeoutSeconds = 3 * kTimeout / 1s; });
  const WireFrame earlierRequest = NextRequest();
  // More than the sockets hold while the peer reads nothing.
  constexpr size_t kLarge = 32 << 20;
  auto large = Start("large", kLarge);
  // Taken, and so written, before the next.
  ASSERT_TRUE(Eventually([&] { return CallsTaken() == 2; }));
  // Behind it, and never sent.
  auto queued = Start("queued", 0, 0, kPeerProc,
                      [](RpcRequest& request) { request.timeoutSeconds = kTimeout / 2s; });
  // Taken before the clock moves on, however slow its thread, so that it times out in the pass.
  ASSERT_TRUE(Eventually([&] { return CallsTaken() == 3; }));
  Pass(clock, kTimeout + 2s);
  EXPECT_EQ(large->result.get(), ETIMEDOUT);
  EXPECT_TRUE(large->outcome.requestLeft);
  EXPECT_EQ(queued->result.get(), ETIMEDOUT);
  EXPECT_FALSE(queued->outcome.requestLeft);
  // The call's buffers are its own again.
  large->data.assign(kLarge, 'x');

  const WireFrame largeRequest = NextRequest(kLargeFrameWait);
  EXPECT_TRUE(largeRequest.data == std::string(kLarge, 'd'));
  Accepted().Write(Reply(earlierRequest, "earlier"));
  EXPECT_EQ(earlier->result.get(), 0);
  EXPECT_EQ(earlier->reply.username(), "earlier");
  auto next = Start("next");
  Accepted().Write(Reply(NextRequest(), "next"));
  EXPECT_EQ(next->result.get(), 0);
  EXPECT_FALSE(peer_->ClosesWithoutAnswer(100ms));
}

// A stream that stops inside a message cannot be read past it: once nothing more has come for a
// whole time-out, the connection is closed, its calls end as on any lost connection, those without
// a time-out too, and the next call is served on a new one. Before that it is only slow.
TEST_F(AsClient, AStreamThatStopsInsideAMessageIsClosedAfterAWholeTimeOut) {
  TestClock& clock = HoldClock();
  RpcBinding::timeoutSeconds_ = kTimeout / 1s;
  const auto gone = [](const WireFrame& request) {
    RpcHeader header = ReplyHeader(request.header);
    header.set_callid(request.header.callid() + 100);
    return Lengthened(EncodeFrame(header, Message("gone").SerializeAsString()), 1u << 31);
  };
  const auto headerOnly = [](const WireFrame& request) {
    return Reply(request, "cut").substr(0, 30);
  };
  const auto shortData = [](const WireFrame& request) {
    const std::string frame = Reply(request, "short", std::string(5000, 's'));
    return frame.substr(0, frame.size() - 1000);
  };
  const struct {
    const char* name;
    uint16_t procedureId;
    std::function<std::string(const WireFrame&)> sent;
  } cases[] = {
      {"a late reply that says it is longer than it is", kPeerProc, gone},
      {"a frame cut short in its header", kPeerProc, headerOnly},
      {"data cut short, for a call without a time-out", kPeerProc | kDoNotTimeoutBit, shortData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stuck = Start("stuck", 0, 5000, c.procedureId);
    Accepted().Write(c.sent(NextRequest()));
    Pass(clock, kTimeout - 3s);
    EXPECT_FALSE(peer_->ClosesWithoutAnswer(100ms));
    Pass(clock, 5s);
    EXPECT_TRUE(peer_->ClosesWithoutAnswer());
    peer_.reset();
    EXPECT_EQ(stuck->result.get(), ETIMEDOUT);

    auto after = Start("after");
    Accepted().Write(Reply(NextRequest(), "after"));
    EXPECT_EQ(after->result.get(), 0);
  }
}

// However long a reply takes to come, it is received while it keeps coming.
TEST_F(AsClient, AReplyThatComesSlowlyInPiecesIsReceived) {
  TestClock& clock = HoldClock();
  RpcBinding::timeoutSeconds_ = kTimeout / 1s;
  auto slow = Start("slow", 0, 50000);
  const std::string frame = Reply(NextRequest(), "slow", Pattern(50000, 7));
  constexpr size_t kNumPieces = 5;
  const size_t pieceLen = frame.size() / kNumPieces + 1;
  for (size_t offset = 0; offset < frame.size(); offset += pieceLen) {
    Accepted().Write(frame.substr(offset, pieceLen));
    Pass(clock, kTimeout - 5s);
  }
  EXPECT_EQ(slow->result.get(), 0);
  EXPECT_EQ(slow->replyData, Pattern(50000, 7));
  EXPECT_FALSE(peer_->ClosesWithoutAnswer(100ms));
}

// A call that times out while the data of another's reply comes in is only slow: the connection is
// kept, and the other's data arrives whole.
TEST_F(AsClient, ACallThatTimesOutWhileAnotherReplysDataComesInKeepsItsConnection) {
  TestClock& clock = HoldClock();
  std::string room(100000, '\0');
  const iovec buffer{room.data(), room.size()};
  std::promise<void> reading;
  auto big = Start("big", 0, 0, kPeerProc, [&](RpcRequest& request) {
    request.iovSetupCB = [&](size_t) {
      reading.set_value();
      return std::span<const iovec>(&buffer, 1);
    };
  });
  const WireFrame bigRequest = NextRequest();
  auto waiting = Start("waiting");
  NextRequest();

  clock.Advance(kTimeout / 2);
  const std::string frame = Reply(bigRequest, "big", std::string(room.size(), 'b'));
  Accepted().Write(frame.substr(0, frame.size() - 1000));
  reading.get_future().wait();
  clock.Advance(kTimeout / 2 + 2s);
  EXPECT_EQ(waiting->result.get(), ETIMEDOUT);

  Accepted().Write(frame.substr(frame.size() - 1000));
  EXPECT_EQ(big->result.get(), 0);
  EXPECT_TRUE(room == std::string(room.size(), 'b'));
  auto next = Start("next");
  Accepted().Write(Reply(NextRequest(), "next"));
  EXPECT_EQ(next->result.get(), 0);
}

// The call timer, against a clock that the test moves on.
TEST(CallTimeOut, ACallEndsInTheSecondAfterItsTimeOut) {
  TestClock& clock = TestClock::Install();
  ASSERT_GT(RpcThr::Initialize(0), 0);
  const TestClock::Held held = HoldClockHalfWayIntoASecond(clock);
  PeerListener silent;
  RpcBinding* binding = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1}, .port = silent.Port()});
  EchoCall echo(10, 0, 1);
  auto result = std::async(std::launch::async, [&] {
    return RpcThr::SendRequest(binding, echo.Request(5, kPeerProgramId, kPeerProc));
  });
  std::optional<PeerSocket> peer = silent.Accept();
  ASSERT_TRUE(peer && peer->ReadFrame());

  clock.Advance(std::chrono::seconds(4));
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(result.get(), ETIMEDOUT);
}

// How often a thread of this process has blocked in the kernel of its own accord.
long VoluntarySwitchesOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The RPC thread looks for work a little longer after a turn on machine time: on a held clock that
// look would never end, and the thread would spin in place of sleeping until its next timer.
TEST(HeldClock, LeavesTheRpcThreadAsleepWhenThereIsNothingToDo) {
  TestClock& clock = TestClock::Install();
  ASSERT_GT(RpcThr::Initialize(0), 0);
  const TestClock::Held held = clock.Hold();
  pid_t rpcThread = 0;
  RpcThr::RunOnRpcThread([&] { rpcThread = gettid(); });
  const long before = VoluntarySwitchesOf(rpcThread);
  ASSERT_GE(before, 0);
  EXPECT_TRUE(Eventually([&] { return VoluntarySwitchesOf(rpcThread) >= before + 10; }));
}

// The index of the first of `peers` to have something to read.
std::optional<size_t> FirstReadable(std::vector<PeerSocket*> peers,
                                    std::chrono::milliseconds wait = 20s) {
  std::vector<pollfd> waiting;
  for (PeerSocket* peer : peers)
    waiting.push_back({.fd = peer->Fd(), .events = POLLIN, .revents = 0});
  if (poll(waiting.data(), waiting.size(), static_cast<int>(wait.count())) <= 0)
    return std::nullopt;
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (waiting[i].revents) return i;
  }
  return std::nullopt;
}

// A peer with two addresses, to which the binding keeps a connection each.
TEST_F(Wire, ABindingUsesEveryAddressAndResendsAFrameCutShortOnOne) {
  PeerListener first;
  PeerListener second(0x7f000002, first.Port());
  const std::vector<uint32_t> ips = {0x7f000001, 0x7f000002};
  RpcBinding* binding = RpcBinding::GetBindingTo({.ips = ips, .port = first.Port()});
  const auto call = [&](EchoCall& echo) {
    return std::async(std::launch::async, [&] {
      return RpcThr::SendRequest(binding, echo.Request(kLongest / 1s, kPeerProgramId, kPeerProc));
    });
  };

  EchoCall opening(10, 0, 1);
  auto opened = call(opening);
  std::optional<PeerSocket> one = first.Accept();
  std::optional<PeerSocket> two = second.Accept();
  ASSERT_TRUE(one && two);
  std::vector<PeerSocket*> peers = {&*one, &*two};
  // Served on whichever connection it came on; the others then take their turns.
  std::vector<int> served(2, 0);
  const auto serveOne = [&] {
    const std::optional<size_t> index = FirstReadable(peers);
    if (!index) return false;
    const std::optional<WireFrame> request = peers[*index]->ReadFrame();
    if (!request) return false;
    ++served[*index];
    peers[*index]->Write(EncodeFrame(ReplyHeader(request->header), request->body));
    return true;
  };
  ASSERT_TRUE(serveOne());
  ASSERT_EQ(opened.get(), 0);
  for (uint32_t i = 0; i < 6; ++i) {
    EchoCall echo(10, 0, i);
    auto result = call(echo);
    ASSERT_TRUE(serveOne());
    EXPECT_EQ(result.get(), 0);
  }
  EXPECT_GT(served[0], 0);
  EXPECT_GT(served[1], 0);

  // A connection that fails part way through a request: the whole frame goes on the other.
  EchoCall large(10, 32 << 20, 9);
  auto result = call(large);
  const std::optional<size_t> cut = FirstReadable(peers);
  ASSERT_TRUE(cut);
  const std::optional<RpcHeader> header = peers[*cut]->PeekHeader();
  ASSERT_TRUE(header);
  peers[*cut]->Close();
  PeerSocket& other = *peers[1 - *cut];
  const std::optional<WireFrame> resent = other.ReadFrame(kLargeFrameWait);
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->header.callid(), header->callid());
  EXPECT_TRUE(resent->data == large.data);
  other.Write(EncodeFrame(ReplyHeader(resent->header), resent->body));
  EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace tovi::fs::test
