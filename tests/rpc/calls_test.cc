// Calls to a server in another process.

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/unique_fd.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "fs/rpc/rpcworkarea.h"
#include "tests/rpc/echo_call.h"
#include "tests/rpc/echo_process.h"
#include "tests/rpc/echo_protocol.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An object with an address of its own, since the binding request takes a span that points at it.
constexpr uint32_t kLoopback = 0x7f000001;

// Calls the server, and waits.
struct Echo : EchoCall {
  using EchoCall::EchoCall;
  // Blocks until the call ends. The timeout is in seconds; without one the default applies.
  int Call(RpcBinding* binding, std::optional<int> timeout = {}) {
    return RpcThr::SendRequest(binding, Request(timeout), &outcome);
  }
};

class Calls : public testing::Test {
 protected:
  // Each test gets its own fixture, and so its own server process. `server_` is constructed before
  // SetUp runs, so its port is known here.
  void SetUp() override {
    ASSERT_GT(RpcThr::Initialize(0), 0);
    binding_ = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1}, .port = server_.Port()});
  }

  // A call on the binding, as it should go.
  void ExpectServed(uint32_t seed) {
    // Run after a failure, this shows that the binding is still in step with the server. Callers
    // pass different seeds, so bytes left over from another call would not match.
    Echo echo(100, 100000, seed);
    EXPECT_EQ(echo.Call(binding_), 0);
    EXPECT_TRUE(echo.CameBack());
  }

  EchoProcess server_{{}};
  RpcBinding* binding_ = nullptr;
};

TEST_F(Calls, EveryCallerOnOneBindingGetsItsOwnBytesAtEverySize) {
  // Around the writer's inline area, the receiver's areas, a read's worth, and 128 KiB.
  const std::vector<size_t> sizes = {0,     1,     500,   511,    512,    513,    1535,
                                     1536,  1537,  2048,  2049,   4095,   4096,   4097,
                                     65535, 65536, 65537, 131072, 131073, 1 << 20};
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it. The rest is captured by reference and
    // stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < sizes.size(); ++i) {
        const size_t body = sizes[(i + t) % sizes.size()];
        // 7 and 20, the number of sizes, have no common factor, so each thread still meets every
        // data size once, but paired with a different body: for thread 0, body 1 goes with data 7,
        // and body 2 with data 14.
        const size_t data = sizes[(i * 7 + t) % sizes.size()];
        // Later calls often overtake earlier ones of other threads.
        Echo echo(body, data, static_cast<uint32_t>(t * 1000 + i), (t * 3 + i) % 5);
        const int err = echo.Call(binding_);
        if (err != 0 || !echo.CameBack()) {
          ADD_FAILURE() << "thread " << t << " body " << body << " data " << data << ": " << err;
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Calls, TheLongestMessageGoesAndOneByteMoreIsRefusedUnsent) {
  Echo longest(0, 0, 1);
  // The rest of the message takes 7 bytes, as the next line confirms; with 6 taken off instead,
  // the message below is one byte over.
  longest.request.set_username(std::string(kMaxMessageLen - 7, 'x'));
  ASSERT_EQ(longest.request.ByteSizeLong(), kMaxMessageLen);
  EXPECT_EQ(longest.Call(binding_), 0);
  EXPECT_TRUE(longest.CameBack());

  Echo tooLong(0, 0, 2);
  tooLong.request.set_username(std::string(kMaxMessageLen - 6, 'x'));
  EXPECT_EQ(tooLong.Call(binding_), E2BIG);
  // The length is checked before anything is written, so the connection is not left with half a
  // message.
  EXPECT_FALSE(tooLong.outcome.requestLeft);

  ExpectServed(3);
}

TEST_F(Calls, ReplyDataThatDoesNotFitFailsNoLaterCall) {
  Echo tooMuch(10, 100000, 4);
  tooMuch.replyData.resize(1000);
  // Set again because the iovec holds its own length, which would still say 100000 after the
  // resize.
  tooMuch.in = {tooMuch.replyData.data(), tooMuch.replyData.size()};
  EXPECT_EQ(tooMuch.Call(binding_), EPROTO);

  // Data that the call has no room for at all may be there only because the length is wrong.
  Echo unwanted(10, 100000, 5);
  RpcRequest request = unwanted.Request();
  request.replyData = {};
  EXPECT_EQ(RpcThr::SendRequest(binding_, request, &unwanted.outcome), EPROTO);
  EXPECT_EQ(unwanted.outcome.dataReceived, 0u);
  // The call failed, yet a reply did arrive: this flag tells a bad answer from none.
  EXPECT_TRUE(unwanted.outcome.answered);

  ExpectServed(6);
}

TEST_F(Calls, TheReplysBuffersMayComeFromACallbackWhichMayRefuseThem) {
  Echo supplied(10, 70000, 13);
  std::string room(70000, '\0');
  const iovec buffer = {room.data(), room.size()};
  size_t announced = 0;
  RpcRequest request = supplied.Request();
  request.replyData = {};
  // Called with the length of the data once the reply announces it. The span it returns points at
  // `buffer`, which therefore lives outside the callback.
  request.iovSetupCB = [&](size_t dataLen) {
    announced = dataLen;
    return std::span<const iovec>(&buffer, 1);
  };
  EXPECT_EQ(RpcThr::SendRequest(binding_, request, &supplied.outcome), 0);
  EXPECT_EQ(announced, 70000u);
  EXPECT_EQ(supplied.outcome.dataReceived, 70000u);
  EXPECT_TRUE(room == supplied.data);

  Echo refused(10, 70000, 14);
  request = refused.Request();
  request.replyData = {};
  // An empty span is a refusal, and ends the call just as having no room does.
  request.iovSetupCB = [](size_t) { return std::span<const iovec>(); };
  EXPECT_EQ(RpcThr::SendRequest(binding_, request, &refused.outcome), EPROTO);
  EXPECT_EQ(refused.outcome.dataReceived, 0u);
  EXPECT_TRUE(refused.outcome.answered);
  ExpectServed(15);
}

TEST_F(Calls, ManyBuffersGoOutAndComeInWhole) {
  // More than a write or a read takes at once, of sizes that cross its limits.
  constexpr size_t kBuffers = 1500;
  // Buffers of 1, 2, 3 and so on up to 1500 bytes: 1500 × 1501 / 2 = 1125750 bytes in all.
  const std::string sent = Pattern(kBuffers * (kBuffers + 1) / 2, 11);
  std::string received(sent.size(), '\0');
  std::vector<iovec> out;
  std::vector<iovec> in;
  // `at += ++i` moves on by the length just used: offsets 0, 1, 3 and 6 go with lengths 1, 2, 3
  // and 4.
  for (size_t i = 0, at = 0; i < kBuffers; at += ++i) {
    out.push_back({const_cast<char*>(sent.data()) + at, i + 1});
    // Laid out from the end of the string and reversed below, the receiving buffers run from 1500
    // bytes down to 1. Their borders therefore do not line up with those of the sending ones.
    in.push_back({received.data() + sent.size() - at - (i + 1), i + 1});
  }
  std::reverse(in.begin(), in.end());
  // Copies, because sending in parts can tempt the writer to advance the caller's own iovecs.
  const std::vector<iovec> outBefore = out;
  const std::vector<iovec> inBefore = in;
  CredentialsMsg request;
  request.set_uid(0);
  CredentialsMsg reply;
  RpcCallOutcome outcome;
  EXPECT_EQ(RpcThr::SendRequest(binding_,
                                {.programId = kEchoProgramId,
                                 .procedureId = kEchoProc,
                                 .message = &request,
                                 .data = out,
                                 .reply = &reply,
                                 .replyData = in},
                                &outcome),
            0);
  EXPECT_EQ(outcome.dataReceived, sent.size());
  EXPECT_TRUE(received == sent);
  // The caller's lists are as they were.
  const auto same = [](const std::vector<iovec>& a, const std::vector<iovec>& b) {
    // iovec is a plain C struct without operator==, so its two members are compared by hand.
    return std::ranges::equal(a, b, [](const iovec& x, const iovec& y) {
      return x.iov_base == y.iov_base && x.iov_len == y.iov_len;
    });
  };
  EXPECT_TRUE(same(out, outBefore));
  EXPECT_TRUE(same(in, inBefore));
}

TEST_F(Calls, DataGoesFromAFileAsFromMemory) {
  const TempDir dir;
  const std::string contents = Pattern(300000, 12);
  const UniqueFd fd(open(dir.Write("mapped", contents).c_str(), O_RDONLY | O_CLOEXEC));
  // Mapped from offset 0, so a buffer's distance from `base` is also its offset in the file:
  // 200000 for the first piece and 1000 for the second.
  void* mapping = mmap(nullptr, contents.size(), PROT_READ, MAP_SHARED, fd.Get(), 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto* base = static_cast<char*>(mapping);
  // Two pieces of the file, not in order.
  const std::vector<iovec> out = {{const_cast<char*>(base) + 200000, 100000},
                                  {const_cast<char*>(base) + 1000, 150000}};
  std::string received(250000, '\0');
  const iovec in = {received.data(), received.size()};
  CredentialsMsg request;
  request.set_uid(0);
  CredentialsMsg reply;
  EXPECT_EQ(RpcThr::SendRequest(binding_, {.programId = kEchoProgramId,
                                           .procedureId = kEchoProc,
                                           .message = &request,
                                           .data = out,
                                           .reply = &reply,
                                           .replyData = {&in, 1},
                                           .sendfile = {.fd = fd.Get(), .baseAddr = base}}),
            0);
  // The pieces arrive in the order of the list, not of the file.
  EXPECT_TRUE(received == contents.substr(200000, 100000) + contents.substr(1000, 150000));
  // Only now that the call has returned is nothing reading from the mapping.
  munmap(mapping, contents.size());
}

TEST_F(Calls, ASilentServerTimesOutAndItsLateReplyHarmsNoLaterCall) {
  // The server holds its answer for 2500 ms, while the caller waits for one second.
  Echo late(100, 100000, 7, 2500);
  const auto start = Clock::now();
  EXPECT_EQ(late.Call(binding_, 1), ETIMEDOUT);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 900ms);
  // Ending before the answer was due proves that the timeout ended the call, not the reply.
  EXPECT_LT(waited, 2500ms);

  // In flight when the late reply, and its data, arrive.
  Echo next(100, 100000, 8, 2500);
  // Starts about one second in and is answered about 3.5 seconds in, so the late reply arrives at
  // 2.5 seconds, in the middle of it.
  EXPECT_EQ(next.Call(binding_), 0);
  EXPECT_TRUE(next.CameBack());
  // After the timeout the buffers are the caller's again, so the late data must be dropped and not
  // written into them.
  EXPECT_NE(late.replyData, late.data);
}

TEST_F(Calls, ACallWithoutTimeOutOutlastsItsTimeOut) {
  Echo patient(10, 10, 9, 2500);
  RpcRequest request = patient.Request(1);
  // The bit travels inside the procedure id. With it set, the one-second limit does not end the
  // call, though the reply takes 2.5 seconds.
  request.procedureId |= kDoNotTimeoutBit;
  EXPECT_EQ(RpcThr::SendRequest(binding_, request, &patient.outcome), 0);
  EXPECT_TRUE(patient.CameBack());
}

// As a local read or write is made: the server is told to take its time, and the caller, whose
// pages the server may still use, gives up on it all the same.
TEST_F(Calls, ACallWithoutTimeOutAtTheServerCanStillTimeOutHere) {
  Echo held(10, 10, 10, 10000);
  RpcRequest request = held.Request(1);
  request.procedureId |= kDoNotTimeoutBit;
  // Restores the limit on this side only; the server still sees the bit.
  request.timeOutHere = true;
  EXPECT_EQ(RpcThr::SendRequest(binding_, request, &held.outcome), ETIMEDOUT);
  // The connection stays, and serves the next call.
  ExpectServed(11);
}

TEST_F(Calls, AServerThatDiesEndsEveryCallExactlyOnceAndComesBack) {
  constexpr int kCalls = 12;
  // The requests point into the echoes, so each echo is allocated separately and stays where it is
  // when the vector grows.
  std::vector<std::unique_ptr<Echo>> echoes;
  std::vector<RpcRequest> requests;
  std::vector<RpcWorkArea> records(kCalls);
  struct Outcome {
    std::atomic<int> completions{0};
    std::atomic<int> err{0};
  };
  // Sized at once, because atomics cannot be moved by a growing vector.
  std::vector<Outcome> outcomes(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Some wait for their replies, some are still being written or read.
    echoes.push_back(std::make_unique<Echo>(100, i % 3 == 0 ? 8 << 20 : 100, i, 5000));
    requests.push_back(echoes.back()->Request());
  }
  RpcThr::RunOnRpcThread([&] {
    for (int i = 0; i < kCalls; ++i) {
      // Has no captures, so it converts to a plain function pointer; the outcome comes through
      // `arg`.
      const auto done = [](void* arg, int err) {
        auto* outcome = static_cast<Outcome*>(arg);
        // Stored before the count goes up, so a thread that sees the completion also sees its
        // error.
        outcome->err = err;
        ++outcome->completions;
      };
      binding_->SendRequest(&requests[i], done, &outcomes[i], &records[i]);
    }
  });
  std::this_thread::sleep_for(200ms);
  server_.Kill();

  ASSERT_TRUE(Eventually(
      [&] {
        for (const Outcome& outcome : outcomes) {
          if (outcome.completions == 0) return false;
        }
        return true;
      },
      4s));
  // Leaves time for a second completion, which the count below would show.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(outcomes[i].completions, 1) << i;
    // The error may depend on how far the call had come, so any but 0 will do.
    EXPECT_NE(outcomes[i].err, 0) << i;
  }

  server_.Restart();
  // Uses the old binding, which has to connect to the new process by itself.
  ExpectServed(99);
}

TEST_F(Calls, AServerThatExitsMidCallFailsItAndTheNextCallReconnects) {
  CredentialsMsg request;
  CredentialsMsg reply;
  EXPECT_NE(RpcThr::SendRequest(binding_, kEchoProgramId, kExitProc, request, &reply), 0);
  server_.Restart();
  ExpectServed(10);
}

TEST_F(Calls, AWarmSmallCallAllocatesNothing) {
  CredentialsMsg request;
  request.set_uid(0);
  CredentialsMsg reply;
  // Built once and reused, so that only the calls themselves can allocate.
  const RpcRequest call{
      .programId = kEchoProgramId, .procedureId = kEchoProc, .message = &request, .reply = &reply};
  // Warms up: whatever is allocated on first use and then kept must be in place before the counter
  // exists.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(RpcThr::SendRequest(binding_, call), 0);

  // Counts in all threads, because part of each call's work is done on the RPC threads and not on
  // this one.
  const AllocationCounter allocations(AllocationCounter::Scope::kAllThreads);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(RpcThr::SendRequest(binding_, call), 0);
  EXPECT_EQ(allocations.Count(), 0u);
}

}  // namespace
}  // namespace tovi::fs::test
