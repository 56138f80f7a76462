/*
 * Takes one frame through three steps and refuses what its sender may not send. The header is read
 * in the clear, or opened with a key of the connection or of the frame's own ticket, and the key
 * that worked is kept. The body is then decrypted in place with that key. Last, the binding's
 * rules are applied, using the ticket and the note of whether the sender knows the session key.
 * The steps share this state and the next header resets it, so one frame must be finished before
 * another starts.
 */
#include "fs/rpc/frame_validator.h"

#include <array>
#include <cerrno>

#include "fs/proto/common.pb.h"
#include "fs/proto/constants.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/rpc_socket.h"
#include "fs/security/security.h"

namespace tovi::fs {
namespace {

// Room for a decrypted header. Several keys may have to be tried, so the frame stays as it came.
class PlainHeader {
 public:
  bool DecryptFrom(std::span<const uint8_t> region, const SessionKey* key) {
    return key && Decrypt(*key, region, bytes_, &length_) == 0;
  }
  bool ParseInto(RpcHeader* header) const {
    return ParseBody(std::span(bytes_).first(length_), header);
  }

 private:
  std::array<uint8_t, kMaxHeaderLen> bytes_;
  size_t length_ = 0;
};

// Takes as long wherever the two differ.
bool IsSameKey(const SessionKey& presented, const SessionKey* known) {
  if (!known) return false;
  uint8_t difference = 0;
  // Differing bits pile up and are never cleared: 0x5a against 0x5b leaves 1, and equal bytes
  // after that keep it at 1.
  for (size_t i = 0; i < presented.size(); ++i) difference |= presented[i] ^ (*known)[i];
  return difference == 0;
}

// The peer has started to use the key that we announced.
void FollowKeyChange(Channel& channel) {
  RPC_LOG(Frames, "Changing session key for %s\n", channel.PeerText().c_str());
  channel.Keys().ChangeSessionKey();
}

}  // namespace

FrameValidator::Verdict FrameValidator::ValidateRpcHeader(const FramePrefix& prefix,
                                                          std::span<const uint8_t> regions) {
  // A stale ticket, or a knowsSessionKey_ that is still true, would make Admit judge this frame by
  // another's credentials. key_ can stay, since a successful decryption overwrites it and plain
  // bodies do not use it.
  header_.Clear();
  ticket_ = {};
  knowsSessionKey_ = false;

  const std::span<const uint8_t> ticket = regions.first(prefix.ticketLen);
  const std::span<const uint8_t> header = regions.subspan(prefix.ticketLen, prefix.hdrLen);
  if (!prefix.encrypted) {
    if (!ParsePlainHeader(prefix, header)) return Verdict::Invalid;
  } else if (ticket.empty()) {
    if (!DecryptWithSessionKey(header)) return Verdict::Invalid;
  } else if (!OpenTicket(ticket) || !DecryptWithTicket(header)) {
    // OpenTicket has to succeed first, because DecryptWithTicket dereferences the ticket that it
    // stores.
    return Verdict::AuthnFailure;
  }

  if (header_.version() == kRpcVersion) return Verdict::Valid;
  RPC_LOG(Protocol, "Rpc header is incorrect\n");
  return Verdict::Invalid;
}

bool FrameValidator::ParsePlainHeader(const FramePrefix& prefix, std::span<const uint8_t> region) {
  if (ComputeXor(region) != prefix.hdrXor) {
    RPC_LOG(Protocol, "hdr xor failed\n");
    return false;
  }
  if (!ParseBody(region, &header_)) {
    RPC_LOG(Protocol, "hdr parse failed\n");
    return false;
  }
  return true;
}

bool FrameValidator::OpenTicket(std::span<const uint8_t> encryptedTicket) {
  const int sock = socket_.Fd();
  // Filled in locally and moved to ticket_ after the last check, because Admit takes a non-null
  // ticket_.ticket to mean that a good one came with the frame.
  auto ticket = std::make_shared<Ticket>();
  if (Security::GetSecurityInstance().DecryptTicket(encryptedTicket, ticket.get()) != 0) {
    RPC_LOG(Protocol, "Unable to decrypt server ticket from %d using server key\n", sock);
    return false;
  }

  const char* missing = nullptr;
  if (!ticket->has_usercreds()) {
    missing = "user credentials";
  } else if (!ticket->usercreds().has_uid()) {
    missing = "uid";
  } else if (!ticket->has_userkey()) {
    missing = "user key";
  }
  if (missing) {
    RPC_LOG(Protocol, "Ticket from %d does not have %s. Invalid ticket\n", sock, missing);
    return false;
  }

  if (GetTicketKeyType(encryptedTicket, &ticket_.keyType) != 0) {
    RPC_LOG(Protocol, "Unable to get key type.\n");
    return false;
  }
  ticket_.ticket = std::move(ticket);
  return true;
}

bool FrameValidator::DecryptWithTicket(std::span<const uint8_t> region) {
  const std::optional<SessionKey> userKey = ToSessionKey(ticket_.ticket->userkey());
  PlainHeader plain;
  if (!userKey || !plain.DecryptFrom(region, &*userKey)) {
    RPC_LOG(Protocol, "Unable to decrypt packet data from %d using user key\n", socket_.Fd());
    return false;
  }
  if (!plain.ParseInto(&header_)) {
    RPC_LOG(Protocol, "Unable to parse decrypted hdr from %d\n", socket_.Fd());
    return false;
  }
  // knowsSessionKey_ stays false: holding the user key does not show knowledge of the session key,
  // which Admit looks for in the header.
  key_ = *userKey;
  return true;
}

bool FrameValidator::DecryptWithSessionKey(std::span<const uint8_t> region) {
  const Connection* connection = socket_.GetConnection();
  if (!connection) {
    RPC_LOG(Protocol, "Packet came with session key. However, the connection (%d) is not known\n",
            socket_.Fd());
    return false;
  }
  Channel& channel = connection->GetChannel();
  const SessionKeys& keys = channel.Keys();

  std::optional<SessionKey> userKey;
  // During a challenge the peer may answer under the ticket's user key, so that key is tried too,
  // after the binding's own.
  if (connection->IsChallenging() && channel.TicketToUse()) {
    userKey = ToSessionKey(channel.TicketToUse()->userkey());
  }
  const SessionKey* const challengeKey = userKey ? &*userKey : nullptr;

  PlainHeader plain;
  // Keys that do not exist are null, which DecryptFrom reports as a failure, so they are passed
  // over. Trying the previous key lets a frame encrypted before a key change still be read.
  for (const SessionKey* key : {keys.Current(), keys.Next(), keys.Previous(), challengeKey}) {
    if (!plain.DecryptFrom(region, key)) continue;
    // Copied before FollowKeyChange, since key may point into the very keys that the change
    // alters.
    key_ = *key;
    // Without a challenge key this compares with null, and a key that has just decrypted something
    // is not null, so the result is true.
    knowsSessionKey_ = key != challengeKey;
    if (key == keys.Next()) FollowKeyChange(channel);
    if (plain.ParseInto(&header_)) return true;
    RPC_LOG(Protocol, "Unable to parse decrypted hdr from %x:%d\n", connection->Ip(),
            channel.Traits().port);
    return false;
  }
  RPC_LOG(Protocol,
          "Unable to decrypt packet data using session key. Packet from %x:%d appears to be "
          "tampered\n",
          connection->Ip(), channel.Traits().port);
  return false;
}

std::optional<std::span<const uint8_t>> FrameValidator::ValidateRequest(const FramePrefix& prefix,
                                                                        std::span<uint8_t> region) {
  if (!prefix.encrypted) {
    if (ComputeXor(region) == prefix.msgXor) return region;
    RPC_LOG(Protocol, "proto xor failed\n");
    return std::nullopt;
  }
  // An empty body has no IV to strip. The length check below would refuse it.
  if (region.empty()) return region;

  if (region.size() >= kEncryptionOverhead) {
    // The plain text overwrites the region from kIvBytes on, so a region can be decrypted only
    // once, and the result lasts no longer than the caller's buffer.
    const std::span<uint8_t> plain = region.subspan(kIvBytes, GetDecryptedSize(region.size()));
    if (Decrypt(key_, region, plain) == 0) return plain;
  }
  RPC_LOG(Protocol, "Unable to decrypt message for prog %d, proc %d\n",
          ProgramOf(header_.program_proc()), ProcedureOf(header_.program_proc()));
  return std::nullopt;
}

bool FrameValidator::IsAuthRequest() const {
  return header_.request() && ProgramOf(header_.program_proc()) == SecureServerProgramId;
}

bool FrameValidator::IsRejection() const {
  return !header_.request() && ProgramOf(header_.program_proc()) == ReservedProgramId;
}

bool FrameValidator::Admit(const FramePrefix& prefix, Connection& connection) {
  Channel& channel = connection.GetChannel();
  if (!channel.IsSecure()) return true;
  if (!prefix.encrypted) return AdmitUnencrypted(channel);

  // A user key is good for a challenge and its answer, and for showing the session key.
  if (ticket_.ticket && !IsAuthRequest()) {
    // Under a ticket, anything but a challenge must be a request whose header shows the session
    // key, so a reply is refused.
    if (!header_.request() || !CheckPresentedKey(channel)) return false;
    knowsSessionKey_ = true;
  }
  // With neither ticket nor session key, it was the challenge key that opened the header. That key
  // is good for a reply but not for a request.
  if (!ticket_.ticket && !knowsSessionKey_ && header_.request()) return false;
  if (header_.request() && connection.IsReplayAttack(header_)) return false;
  // What returns here is a challenge under a ticket or a reply under the challenge key. Neither
  // shows the session key, so neither may complete the authentication or announce a key.
  if (!knowsSessionKey_) return true;

  // The keys may have been dropped while the body was arriving.
  if (!channel.Keys().Current()) return false;
  if (connection.State() == RpcBinding::Authenticating) channel.MarkAuthenticated(connection);
  return TakeAnnouncedKey(channel);
}

bool FrameValidator::AdmitUnencrypted(const Channel& channel) const {
  if (IsRejection()) return true;
  RPC_LOG(Always,
          header_.request()
              ? "Received an unencrypted request (%d.%d) on secure binding from %s. Closing "
                "connection\n"
              : "Received an unencrypted response for %d.%d on secure binding from %s. Closing "
                "connection\n",
          ProgramOf(header_.program_proc()), ProcedureOf(header_.program_proc()),
          channel.PeerText().c_str());
  return false;
}

// The first request on a further connection of a binding carries the session key in its header.
bool FrameValidator::CheckPresentedKey(Channel& channel) const {
  const SessionKeys& keys = channel.Keys();
  const char* fault = "sent an invalid session key";
  if (!header_.has_sessionkey()) {
    fault = "did not include session key in the header";
  } else if (!keys.Current()) {
    fault = "sent a request using session key and the session key is not known";
  } else if (const std::optional<SessionKey> presented = ToSessionKey(header_.sessionkey())) {
    // Must precede the comparisons below, which read the keys afresh and so see them as they are
    // after the change.
    if (IsSameKey(*presented, keys.Next())) FollowKeyChange(channel);
    if (IsSameKey(*presented, keys.Current()) || IsSameKey(*presented, keys.Previous()))
      return true;
  }
  RPC_LOG(Protocol, "Peer %s %s. Closing connection\n", channel.PeerText().c_str(), fault);
  return false;
}

// False for an announcement of something that is no key.
bool FrameValidator::TakeAnnouncedKey(Channel& channel) const {
  if (header_.request() || !header_.has_nextsessionkey() || !header_.has_keynum()) return true;
  const std::optional<SessionKey> announced = ToSessionKey(header_.nextsessionkey());
  // A key that TakeAnnounced declines changes nothing and the frame is still admitted. Only bytes
  // that make no key fail it.
  if (announced && channel.Keys().TakeAnnounced(*announced, header_.keynum())) {
    RPC_LOG(Frames, "Got new session key, changing session key for %s\n",
            channel.PeerText().c_str());
  }
  return announced.has_value();
}

}  // namespace tovi::fs
