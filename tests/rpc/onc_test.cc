// Calls that come in on the ONC port, as records of the ONC protocol.

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/immortal.h"
#include "fs/rpc/acceptor.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "fs/rpc/rpcworkarea.h"
#include "tests/rpc/scripted_peer.h"

namespace tovi::fs::test {
namespace {

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kWriteProc = 7;
// Serves as the procedure that is not a write, and so may not be long.
constexpr uint32_t kOtherProc = 1;

std::string Word(uint32_t value) {
  const uint32_t wire = htonl(value);
  return std::string(reinterpret_cast<const char*>(&wire), sizeof wire);
}

// The caller sees to it that four bytes follow the offset, as nothing checks it here.
uint32_t WordAt(const std::string& bytes, size_t offset) {
  uint32_t wire = 0;
  std::memcpy(&wire, bytes.data() + offset, sizeof wire);
  return ntohl(wire);
}

// A record whose call header says what is given, padded to `length` bytes, with its mark.
std::string Record(uint32_t length, uint32_t procedure, uint32_t program = kNfsProgram,
                   uint32_t msgType = 0, uint32_t rpcVersion = 2, uint32_t version = 3) {
  // Six words make a header of 24 bytes, and 42 is the transaction id that Answer expects back.
  std::string record =
      Word(42) + Word(msgType) + Word(rpcVersion) + Word(program) + Word(version) + Word(procedure);
  // A length of 23 cuts off the last byte of the header; a longer record is filled up with 'w'.
  record.resize(length, 'w');
  // The top bit marks the last fragment of a record and the other bits give its length, so 100
  // bytes have the mark 0x80000064. The mark itself is not counted.
  return Word(0x80000000 | length) + record.substr(0, length);
}

// Answers each call with a record that tells the sizes of its body and data: the transaction id,
// then the two numbers.
class NfsLike final : public RpcProgram {
 public:
  NfsLike() : RpcProgram(kNfsProgram) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t /*procedureId*/,
                      std::span<const uint8_t> body) override {
    binding_ = binding;
    context_ = context;
    // The body starts with the call header, after the record mark, so its first word is the
    // transaction id.
    xid_ = std::string(reinterpret_cast<const char*>(body.data()), 4);
    bodyLen_ = body.size();
    data_.resize(context->DataLen());
    iov_ = {data_.data(), data_.size()};
    // A call without further data takes the same path as one whose data has just arrived.
    if (data_.empty()) return Reply(this, 0);
    binding->GetData(context, {&iov_, 1}, Reply, this, &workArea_);
  }

 private:
  static void Reply(void* arg, int err) {
    auto* self = static_cast<NfsLike*>(arg);
    const std::string words = self->xid_ + Word(static_cast<uint32_t>(self->bodyLen_)) +
                              Word(static_cast<uint32_t>(err ? 0 : self->data_.size()));
    // Kept in members because the send may go on after this function returns. iov_ described the
    // incoming data until now and is free for the reply.
    self->reply_ = Word(0x80000000 | static_cast<uint32_t>(words.size())) + words;
    self->iov_ = {self->reply_.data(), self->reply_.size()};
    self->binding_->SendONCReply(
        self->context_, {.data = {&self->iov_, 1}}, [](void*, int) {}, self, &self->workArea_);
  }

  // One set of fields serves all calls, so a test has to read each answer before it sends the next
  // call.
  RpcBinding* binding_ = nullptr;
  RpcCallContext* context_ = nullptr;
  std::string xid_;
  size_t bodyLen_ = 0;
  std::string data_;
  std::string reply_;
  iovec iov_ = {};
  RpcWorkArea workArea_;
};

class Onc : public testing::Test {
 protected:
  void SetUp() override {
    static Immortal<NfsLike> program;
    RpcServer::Instance().ExportProgram(&*program, GlobalDispatch::CpuQ_Rpc);
    ASSERT_GT(RpcThr::Initialize(0), 0);
    // The ONC port is a second listener, opened once the runtime is up; port 0 lets the system
    // choose it.
    const int port = RpcServer::Instance().GetAcceptor().Listen(0, true);
    ASSERT_GT(port, 0);
    port_ = static_cast<uint16_t>(port);
  }

  // The body and data lengths that the program saw, from its reply.
  static std::pair<uint32_t, uint32_t> Answer(PeerSocket& peer) {
    std::string reply;
    // No real call gives two zeros, since the shortest body is 24 bytes, so they can stand for a
    // peer that got no answer. The 16 bytes are the mark and three words.
    if (!peer.ReadRaw(16, &reply)) return {0, 0};
    EXPECT_EQ(WordAt(reply, 0), 0x80000000u | 12);
    EXPECT_EQ(WordAt(reply, 4), 42u);
    return {WordAt(reply, 8), WordAt(reply, 12)};
  }

  uint16_t port_ = 0;
};

TEST_F(Onc, ACallIsDispatchedAndALongWriteBringsItsData) {
  PeerSocket peer = PeerSocket::Connect(port_);
  peer.Write(Record(100, kOtherProc));
  EXPECT_EQ(Answer(peer), std::make_pair(100u, 0u));

  // The most that the port takes; the receive area holds the first 1536 bytes.
  peer.Write(Record(131571, kWriteProc));
  // The program gets 1536 bytes as the body and fetches the other 130035 as data.
  EXPECT_EQ(Answer(peer), std::make_pair(1536u, 131571u - 1536));
  // The shortest call, a bare header, in single bytes, so the reader has to piece both mark and
  // header together.
  peer.WriteByteByByte(Record(24, kOtherProc));
  EXPECT_EQ(Answer(peer), std::make_pair(24u, 0u));
}

TEST_F(Onc, RecordsThatAreNotCallsOrTooLongCloseTheConnection) {
  // The first two lengths lie one byte outside the limits that the test above reaches. The others
  // are within them, and fail by what their header says.
  const std::vector<std::pair<const char*, std::string>> records = {
      {"23 bytes", Record(23, kOtherProc)},
      {"131572 bytes", Record(131572, kWriteProc)},
      {"a reply", Record(100, kOtherProc, kNfsProgram, 1)},
      {"version 3 of the protocol", Record(100, kOtherProc, kNfsProgram, 0, 3)},
      {"an unknown program", Record(100, kOtherProc, 7777)},
      {"the administration program", Record(100, 1, 3001)},
      {"the secure program", Record(100, 1, 4001)},
      {"a long call that is not a write", Record(4096, kOtherProc)},
      {"a long write of another version", Record(4096, kWriteProc, kNfsProgram, 0, 2, 2)},
  };
  for (const auto& [name, record] : records) {
    SCOPED_TRACE(name);
    // Each record gets a new connection, since the one before it has been closed.
    PeerSocket peer = PeerSocket::Connect(port_);
    peer.Write(record);
    EXPECT_TRUE(peer.ClosesWithoutAnswer());
  }
  // A bad record costs its sender the connection, but the port goes on serving others.
  PeerSocket after = PeerSocket::Connect(port_);
  after.Write(Record(64, kOtherProc));
  EXPECT_EQ(Answer(after), std::make_pair(64u, 0u));
}

TEST_F(Onc, OnlyTheSubnetsGivenReachThePort) {
  constexpr uint32_t kAdmitted = 0x7f000002;
  constexpr uint32_t kOther = 0x7f000003;
  Acceptor& acceptor = RpcServer::Instance().GetAcceptor();
  // The source address is what the acceptor judges. A peer that is turned away reads nothing, so
  // Answer gives zeros and the comparison fails.
  const auto isServed = [&](uint32_t from) {
    PeerSocket peer = PeerSocket::Connect(port_, from);
    peer.Write(Record(64, kOtherProc));
    return Answer(peer) == std::make_pair(64u, 0u);
  };

  ASSERT_EQ(acceptor.AcceptONCRequestsOnlyFrom("127.0.0.2/32"), 0);
  EXPECT_TRUE(isServed(kAdmitted));
  EXPECT_FALSE(isServed(kOther));
  // A list that does not parse changes nothing.
  EXPECT_EQ(acceptor.AcceptONCRequestsOnlyFrom("everyone"), EINVAL);
  // An empty list is an error, unlike the absent one below, which brings back the default.
  EXPECT_EQ(acceptor.AcceptONCRequestsOnlyFrom(""), EINVAL);
  // Both peers are tried again, to show that the old list still refuses as well as admits.
  EXPECT_FALSE(isServed(kOther));
  EXPECT_TRUE(isServed(kAdmitted));
  // By default, the whole of loopback.
  ASSERT_EQ(acceptor.AcceptONCRequestsOnlyFrom(std::nullopt), 0);
  EXPECT_TRUE(isServed(kOther));
}

}  // namespace
}  // namespace tovi::fs::test
