// What the secure targets share: a runtime of a secure cluster with real keys, a clock that the
// input may move on, and a peer's way of sealing and reading frames of the secure form.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "fs/common/clock.h"
#include "fs/common/immortal.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/blacklist.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/session_keys.h"
#include "fs/security/cluster_options.h"
#include "fs/security/encryption.h"
#include "fs/security/security.h"
#include "fs/security/ticket.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/loopback_peer.h"

namespace tovi::fs::fuzz {

inline constexpr char kCluster[] = "fuzz.secure";
// The user of the good ticket, and one whose external tickets are blacklisted.
inline constexpr uint32_t kUser = 1000;
inline constexpr uint32_t kBlacklistedUser = 666;
// Beyond the renewal time of a session key.
inline constexpr auto kRenewalStep =
    std::chrono::seconds(SessionKeys::SessionKeyRenewalTimeSecs + 1);
// The longest frame that a runtime sends a peer here.
inline constexpr size_t kMaxAnswerLen = 1 << 20;

// The key that seals a frame, as an input says.
inline constexpr uint8_t kPlain = 0;
inline constexpr uint8_t kUserKey = 1;
inline constexpr uint8_t kSessionKey = 2;
inline constexpr uint8_t kInputKey = 3;

// How a frame of secure_frames_fuzz.cc is sent: the bits of its first byte, and of the one after.
namespace calls {
inline constexpr uint8_t kTicketMask = 3;
inline constexpr uint8_t kKeyShift = 2;
inline constexpr uint8_t kKeyMask = 3 << kKeyShift;
inline constexpr uint8_t kShowSessionKey = 1 << 4;
inline constexpr uint8_t kAwaitAnswer = 1 << 5;
inline constexpr uint8_t kMore = 1 << 6;

inline constexpr uint8_t kNoTicket = 0;
inline constexpr uint8_t kGoodTicket = 1;
inline constexpr uint8_t kSealedTicket = 2;
inline constexpr uint8_t kRawTicket = 3;

inline constexpr uint8_t kRawPrefix = 1;
inline constexpr uint8_t kData = 2;
inline constexpr uint8_t kRenewal = 4;
inline constexpr uint8_t kInPieces = 8;
}  // namespace calls

// How an answer of secure_answers_fuzz.cc is sent: the bits of its first byte.
namespace answers {
inline constexpr uint8_t kKeyMask = 3;
inline constexpr uint8_t kReadFirst = 1 << 2;
inline constexpr uint8_t kData = 1 << 3;
inline constexpr uint8_t kRawPrefix = 1 << 4;
inline constexpr uint8_t kInPieces = 1 << 5;
}  // namespace answers

// The system's time, ahead by what the input has asked for.
class LeadClock final : public Clock {
 public:
  void Advance(Duration duration) { lead_ += duration.count(); }
  Duration Lead() override { return Duration(lead_.load()); }
  void Sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
  Duration LongestBlock() override { return std::chrono::milliseconds(5); }

 private:
  std::atomic<Duration::rep> lead_{0};
};

struct SecureSetup {
  LeadClock clock;
  Key serverKey;
  Key clusterKey;
  // For kUser, opened by the server key.
  TicketAndKey goodTicket;
};

// Installs the keys of kCluster, the good ticket as the process's own, and the blacklist, before
// the runtime starts.
inline SecureSetup& SetUpSecureCluster() {
  static Immortal<SecureSetup> setup;
  InstallClock(&setup->clock);
  setup->serverKey.set_key(std::string(kKeyBytes, 's'));
  setup->clusterKey.set_key(std::string(kKeyBytes, 'c'));
  Security& security = Security::GetSecurityInstance();
  if (ParseClusterOptions(kCluster, "secure=true") != 0 ||
      security.SetKey(ServerKey, setup->serverKey) != 0 ||
      security.SetKey(ClusterKey, setup->clusterKey) != 0 ||
      GenerateTicketAndKeyUsingServerKey(ServerKey, setup->serverKey, {.uid = kUser},
                                         &setup->goodTicket) != 0 ||
      security.SetTicketAndKey(ServerKey, kCluster, setup->goodTicket) != 0) {
    std::abort();
  }
  const BlacklistedAeEntry blacklisted{.id = kBlacklistedUser,
                                       .blacklistTime = static_cast<uint64_t>(NowMillis())};
  BlacklistUsersAndCloseConnections({&blacklisted, 1}, false);
  return *setup;
}

inline SessionKey KeyOf(const Key& key) {
  const std::optional<SessionKey> bytes = ToSessionKey(key);
  if (!bytes) std::abort();
  return *bytes;
}

inline std::string Seal(const SessionKey& key, std::string_view plain) {
  std::string blob(GetEncryptedSize(plain.size()), '\0');
  if (Encrypt(key, AsBytes(plain), AsWritableBytes(blob)) != 0) std::abort();
  return blob;
}

inline std::optional<std::string> Open(const SessionKey& key, std::span<const uint8_t> blob) {
  std::string plain(GetDecryptedSize(blob.size()), '\0');
  if (!blob.empty() && Decrypt(key, blob, AsWritableBytes(plain)) != 0) return std::nullopt;
  return plain;
}

// A frame of the secure form, sealed with `key` or sent plain without one.
struct SecureFrame {
  std::string ticket;
  std::string header;
  std::string body;
  std::string data;
};

inline std::string EncodeSecure(const SecureFrame& frame, const std::optional<SessionKey>& key) {
  const std::string header = key ? Seal(*key, frame.header) : frame.header;
  const std::string body = key ? Seal(*key, frame.body) : frame.body;
  FramePrefix prefix{.encrypted = key.has_value(),
                     .ticketLen = static_cast<uint32_t>(frame.ticket.size()),
                     .hdrLen = static_cast<uint32_t>(header.size()),
                     .msgLen = static_cast<uint32_t>(body.size())};
  prefix.totalLen =
      static_cast<uint32_t>(kSecurePrefixLen - kTotalLenFieldLen + frame.ticket.size() +
                            header.size() + body.size() + frame.data.size());
  if (!key) {
    prefix.hdrXor = ComputeXor(AsBytes(header));
    prefix.msgXor = ComputeXor(AsBytes(body));
  }
  std::string bytes(kSecurePrefixLen, '\0');
  prefix.Encode(AsWritableBytes(bytes));
  return bytes + frame.ticket + header + body + frame.data;
}

// Sends a frame, under the input's prefix in place of its own when `rawPrefix`, and in two pieces
// when `inPieces`. False once the runtime has closed the connection.
inline bool SendSecure(int fd, std::string bytes, FuzzInput& input, bool rawPrefix, bool inPieces) {
  if (rawPrefix) {
    const std::span<const uint8_t> raw = input.TakeBytes(kSecurePrefixLen);
    bytes.replace(0, raw.size(), AsText(raw));
  }
  const size_t cut = inPieces ? bytes.size() / 2 : bytes.size();
  if (!SendAll(fd, AsBytes(bytes).first(cut))) return false;
  if (cut == bytes.size()) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return SendAll(fd, AsBytes(bytes).subspan(cut));
}

// Reads on until `bytes` holds `length` of them. False once the connection has closed. The runtime
// writes only whole frames, so the rest of one that has begun is on its way however slow the
// machine: this waits for it, and a runtime that never finishes one is the fuzzer's time-out.
inline bool ReadRestOfFrame(int fd, std::string* bytes, size_t length) {
  while (bytes->size() < length) {
    char piece[4096];
    const ssize_t got = read(fd, piece, std::min(sizeof(piece), length - bytes->size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes->append(piece, got);
  }
  return true;
}

// The next frame that the runtime sends, if it begins by `until`. Only whole frames are taken, so
// that a peer which stops waiting finds the next frame where it begins, however slow the machine.
inline std::optional<std::string> ReadSecureFrame(int fd,
                                                  std::chrono::steady_clock::time_point until) {
  if (!AwaitReadable(fd, until)) return std::nullopt;
  std::string frame;
  if (!ReadRestOfFrame(fd, &frame, kSecurePrefixLen)) return std::nullopt;
  const FramePrefix prefix = FramePrefix::Decode(AsBytes(frame));
  const size_t regions = size_t{prefix.ticketLen} + prefix.hdrLen + prefix.msgLen;
  if (prefix.totalLen < kSecurePrefixLen - kTotalLenFieldLen + regions ||
      prefix.totalLen > kMaxAnswerLen) {
    std::abort();
  }
  if (!ReadRestOfFrame(fd, &frame, prefix.totalLen + kTotalLenFieldLen)) return std::nullopt;
  return frame;
}

// A sealed frame's header and body, opened with the first of `keys` that fits.
struct OpenedFrame {
  SessionKey key;
  RpcHeader header;
  std::string body;
};

inline std::optional<OpenedFrame> OpenSecureFrame(const std::string& frame,
                                                  std::span<const SessionKey> keys) {
  const FramePrefix prefix = FramePrefix::Decode(AsBytes(frame).first(kSecurePrefixLen));
  if (!prefix.encrypted) return std::nullopt;
  const std::span<const uint8_t> regions = AsBytes(frame).subspan(kSecurePrefixLen);
  const std::span<const uint8_t> header = regions.subspan(prefix.ticketLen, prefix.hdrLen);
  const std::span<const uint8_t> body =
      regions.subspan(prefix.ticketLen + prefix.hdrLen, prefix.msgLen);
  for (const SessionKey& key : keys) {
    OpenedFrame opened{.key = key};
    const std::optional<std::string> plainHeader = Open(key, header);
    if (!plainHeader || !opened.header.ParseFromString(*plainHeader)) continue;
    // The runtime seals the two regions of a frame with one key.
    const std::optional<std::string> plainBody = Open(key, body);
    if (!plainBody) std::abort();
    opened.body = *plainBody;
    return opened;
  }
  return std::nullopt;
}

}  // namespace tovi::fs::fuzz
