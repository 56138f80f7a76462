// Speaks to the process's own RPC runtime, which serves a secure cluster, as a peer that holds a
// ticket would: over a loopback connection, in frames with the secure prefix that it seals itself
// with the keys that it has, so that what it says reaches the runtime past the cipher. The peer
// learns the session key from the answer to its challenge, and follows the renewals that the
// runtime announces.
//
// The input is a row of frames, each
//
//   how (8 bits) | [more (8)] | [ticket] | [key (32 bytes)] | counted header | counted body
//   | [counted data] | [prefix (15 bytes)]
//
// `how`, from its lowest bits: the ticket (2 bits: none, a good one, one sealed here from the
// input's Ticket, or the input's bytes), the key (2 bits: none, the ticket's user key, the session
// key, the input's), whether the header shows the session key, whether to wait for an answer,
// and whether `more` follows. `more`: the prefix from the input, data after the body, the clock
// first moved on past a session key's renewal, and the frame sent in two pieces.
//
// A sealed ticket is: which server key (8 bits: bit 0 the cluster's key; bit 1 a descriptor of
// the input's, counted, follows) | counted Ticket.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/rpc/rpcthr.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/secure_peer.h"

namespace tovi::fs::fuzz {
namespace {

using namespace std::chrono_literals;

// How long the peer waits for an answer that may not come.
constexpr auto kAnswerWait = 50ms;

using namespace calls;

uint16_t StartRuntime() {
  ExportReadingProgram();
  const int port = RpcThr::Initialize(0, std::string(kCluster));
  if (port <= 0) std::abort();
  return static_cast<uint16_t>(port);
}

// The peer's end of one connection, and the keys that it knows.
class Peer {
 public:
  Peer(SecureSetup& setup, uint16_t port)
      : setup_(setup), fd_(Connect(port)), userKey_(KeyOf(setup.goodTicket.userkey())) {}

  // False once the runtime has closed the connection.
  bool SendFrame(FuzzInput& input);
  void Finish() {
    shutdown(fd_.Get(), SHUT_WR);
    AwaitClose(fd_.Get());
  }

 private:
  std::string TakeTicket(uint8_t kind, FuzzInput& input);
  std::string SealTicket(FuzzInput& input);
  std::string TakeHeader(bool showSessionKey, FuzzInput& input) const;
  std::optional<SessionKey> TakeKey(uint8_t kind, FuzzInput& input) const;
  void ReadAnswer();

  SecureSetup& setup_;
  UniqueFd fd_;
  // That of the last ticket that the peer showed.
  SessionKey userKey_;
  std::optional<SessionKey> sessionKey_;
};

bool Peer::SendFrame(FuzzInput& input) {
  const uint8_t how = input.Take<uint8_t>();
  const uint8_t more = (how & kMore) != 0 ? input.Take<uint8_t>() : 0;
  if ((more & kRenewal) != 0) setup_.clock.Advance(kRenewalStep);

  SecureFrame frame;
  frame.ticket = TakeTicket(how & kTicketMask, input);
  const std::optional<SessionKey> key = TakeKey((how & kKeyMask) >> kKeyShift, input);
  frame.header = TakeHeader((how & kShowSessionKey) != 0, input);
  frame.body = AsText(input.TakeCounted());
  if ((more & kData) != 0) frame.data = AsText(input.TakeCounted());
  if (!SendSecure(fd_.Get(), EncodeSecure(frame, key), input, (more & kRawPrefix) != 0,
                  (more & kInPieces) != 0)) {
    return false;
  }
  if ((how & kAwaitAnswer) != 0) ReadAnswer();
  return true;
}

std::string Peer::TakeTicket(uint8_t kind, FuzzInput& input) {
  switch (kind) {
    case kGoodTicket:
      userKey_ = KeyOf(setup_.goodTicket.userkey());
      return setup_.goodTicket.encryptedticket();
    case kSealedTicket:
      return SealTicket(input);
    case kRawTicket:
      return std::string(AsText(input.TakeCounted()));
    default:
      return {};
  }
}

// The ticket's layout is that of ticket.h.
std::string Peer::SealTicket(FuzzInput& input) {
  const uint8_t sealer = input.Take<uint8_t>();
  const bool byCluster = (sealer & 1) != 0;
  TicketDescriptor descriptor;
  descriptor.set_keytype(byCluster ? ClusterKey : ServerKey);
  const std::string head =
      (sealer & 2) != 0 ? std::string(AsText(input.TakeCounted())) : descriptor.SerializeAsString();
  const std::string_view plain = AsText(input.TakeCounted());

  Ticket ticket;
  if (ticket.ParsePartialFromArray(plain.data(), static_cast<int>(plain.size()))) {
    if (const std::optional<SessionKey> key = ToSessionKey(ticket.userkey())) userKey_ = *key;
  }
  const Key& serverKey = byCluster ? setup_.clusterKey : setup_.serverKey;
  return std::string(1, static_cast<char>(head.size())) + head + Seal(KeyOf(serverKey), plain);
}

// The header as the input has it, unless it is to show the session key.
std::string Peer::TakeHeader(bool showSessionKey, FuzzInput& input) const {
  std::string bytes(AsText(input.TakeCounted()));
  RpcHeader header;
  if (!showSessionKey || !sessionKey_ ||
      !header.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return bytes;
  }
  CopyToMessage(*sessionKey_, header.mutable_sessionkey());
  return header.SerializePartialAsString();
}

std::optional<SessionKey> Peer::TakeKey(uint8_t kind, FuzzInput& input) const {
  switch (kind) {
    case kUserKey:
      return userKey_;
    case kSessionKey:
      return sessionKey_.value_or(userKey_);
    case kInputKey: {
      SessionKey key{};
      std::ranges::copy(input.TakeBytes(key.size()), key.begin());
      return key;
    }
    default:
      return std::nullopt;
  }
}

// Learns the session key from the answer to a challenge, and the next one when the runtime
// announces it.
void Peer::ReadAnswer() {
  const std::optional<std::string> frame =
      ReadSecureFrame(fd_.Get(), std::chrono::steady_clock::now() + kAnswerWait);
  if (!frame) return;
  std::vector<SessionKey> keys = {userKey_};
  if (sessionKey_) keys.insert(keys.begin(), *sessionKey_);
  const std::optional<OpenedFrame> opened = OpenSecureFrame(*frame, keys);
  if (!opened) return;
  AuthenticationResp answer;
  if (ProgramOf(opened->header.program_proc()) == SecureServerProgramId &&
      answer.ParseFromString(opened->body) && answer.has_sessionkey()) {
    sessionKey_ = ToSessionKey(answer.sessionkey());
  }
  if (opened->header.has_nextsessionkey()) {
    sessionKey_ = ToSessionKey(opened->header.nextsessionkey());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SecureSetup& setup = SetUpSecureCluster();
  static const uint16_t port = StartRuntime();
  FuzzInput input(data, size);
  Peer peer(setup, port);
  while (!input.Rest().empty() && peer.SendFrame(input)) {
  }
  peer.Finish();
  return 0;
}

}  // namespace tovi::fs::fuzz
