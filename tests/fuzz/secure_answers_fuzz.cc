// Has the process's own RPC runtime call a server of a secure cluster, which is this target: it
// takes the runtime's connection on a loopback port, reads its challenge and its calls with the
// process's user key and the session key that it hands out, and answers as the input says, sealed
// with the keys that it knows. So the answers reach the runtime's check of the challenge's answer,
// its taking of session keys and their renewals, and its matching of replies, past the cipher.
//
//   number of calls (8 bits) | length of each call's reply buffer (16) | answers
//
// An answer answers the last frame that the runtime sent: the challenge, or a call. It is
//
//   how (8 bits) | [key (32 bytes)] | counted header | counted body | [counted data]
//   | [prefix (15 bytes)]
//
// `how`, from its lowest bits: the key (2 bits: none, the user key, the session key, the input's),
// whether to read the runtime's next frame first, data after the body, the prefix from the input,
// and the frame sent in two pieces. The header and body given are merged over a good answer's.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/secure_peer.h"

namespace tovi::fs::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr int kMaxCalls = 3;
// A call that is not answered fails when the connection closes; this only bounds a lost one.
constexpr int kCallTimeoutSeconds = 5;
constexpr auto kFrameWait = 20ms;
constexpr auto kConnectWait = 10s;
constexpr auto kPollStep = 1ms;

using namespace answers;

struct Server {
  UniqueFd listener;
  RpcBinding* binding = nullptr;
};

Server& StartServer() {
  if (RpcThr::Initialize(0) <= 0) std::abort();

  static Immortal<Server> server;
  server->listener = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {.sin_family = AF_INET};
  address.sin_addr.s_addr = htonl(kLoopback);
  socklen_t length = sizeof(address);
  if (bind(server->listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(server->listener.Get(), 4) != 0 ||
      getsockname(server->listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  server->binding = RpcBinding::GetBindingTo({.ips = {&kLoopback, 1},
                                              .port = ntohs(address.sin_port),
                                              .clusterName = std::string(kCluster)});
  if (!server->binding->IsSecure()) std::abort();
  return *server;
}

// The calls of one input, one after the other, on a thread of their own.
class Caller {
 public:
  Caller(RpcBinding* binding, int numCalls, size_t replyDataLen)
      : replyData_(replyDataLen), thread_([this, binding, numCalls] {
          for (int i = 0; i < numCalls; ++i) Call(binding);
          done_ = true;
        }) {}
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  ~Caller() { thread_.join(); }

  bool Done() const { return done_; }

 private:
  void Call(RpcBinding* binding) {
    CredentialsMsg request;
    request.set_uid(kUser);
    CredentialsMsg reply;
    const iovec into{replyData_.data(), replyData_.size()};
    (void)RpcThr::SendRequest(binding, {.programId = kReadingProgramId,
                                        .procedureId = kAnsweredProc,
                                        .message = &request,
                                        .reply = &reply,
                                        .replyData = {&into, replyData_.empty() ? 0u : 1u},
                                        .timeoutSeconds = kCallTimeoutSeconds});
  }

  std::vector<uint8_t> replyData_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The server's end of one connection, and the keys that it knows.
class Session {
 public:
  Session(SecureSetup& setup, UniqueFd fd)
      : fd_(std::move(fd)), userKey_(KeyOf(setup.goodTicket.userkey())), knownKeys_{userKey_} {}
  ~Session() { shutdown(fd_.Get(), SHUT_RDWR); }

  // False when the runtime has sent nothing to answer.
  bool ReadFrame();
  // False once the runtime has closed the connection.
  bool Answer(FuzzInput& input);

 private:
  std::string GoodBody() const;
  void Learn(const std::optional<SessionKey>& key);

  UniqueFd fd_;
  SessionKey userKey_;
  // The key that the runtime seals with, once it has one.
  std::optional<SessionKey> sessionKey_;
  // The user key, and every key that this server has given or announced.
  std::vector<SessionKey> knownKeys_;
  // What the runtime sent last.
  RpcHeader last_;
  uint64_t challenge_ = 0;
};

bool Session::ReadFrame() {
  const std::optional<std::string> frame =
      ReadSecureFrame(fd_.Get(), std::chrono::steady_clock::now() + kFrameWait);
  if (!frame) return false;
  // Only a rejection goes plain, and it answers nothing that this server asks.
  if (!FramePrefix::Decode(AsBytes(*frame).first(kSecurePrefixLen)).encrypted) return true;
  const std::optional<OpenedFrame> opened = OpenSecureFrame(*frame, knownKeys_);
  // The runtime seals with no key but those that it has been given.
  if (!opened) std::abort();
  if (opened->key != userKey_) sessionKey_ = opened->key;
  last_ = opened->header;
  AuthenticationReq request;
  if (ProgramOf(last_.program_proc()) == SecureServerProgramId &&
      request.ParseFromString(opened->body)) {
    challenge_ = request.challenge();
  }
  return true;
}

void Session::Learn(const std::optional<SessionKey>& key) {
  if (key && std::ranges::find(knownKeys_, *key) == knownKeys_.end()) knownKeys_.push_back(*key);
}

std::string Session::GoodBody() const {
  if (ProgramOf(last_.program_proc()) != SecureServerProgramId) {
    CredentialsMsg reply;
    reply.set_uid(kUser);
    return reply.SerializeAsString();
  }
  AuthenticationResp answer;
  answer.set_status(0);
  answer.set_challengeresponse(challenge_ + 1);
  answer.mutable_sessionkey()->set_key(std::string(kKeyBytes, 'k'));
  return answer.SerializeAsString();
}

bool Session::Answer(FuzzInput& input) {
  const uint8_t how = input.Take<uint8_t>();
  if ((how & kReadFirst) != 0) (void)ReadFrame();

  std::optional<SessionKey> key;
  switch (how & kKeyMask) {
    case kUserKey:
      key = userKey_;
      break;
    case kSessionKey:
      key = sessionKey_.value_or(userKey_);
      break;
    case kInputKey:
      key.emplace();
      std::ranges::copy(input.TakeBytes(key->size()), key->begin());
      break;
    default:
      break;
  }

  // Parsing one message after another merges them.
  RpcHeader header = last_;
  header.set_request(false);
  header.clear_sessionkey();
  SecureFrame frame;
  frame.header = header.SerializePartialAsString() + std::string(AsText(input.TakeCounted()));
  frame.body = GoodBody() + std::string(AsText(input.TakeCounted()));
  if ((how & kData) != 0) frame.data = AsText(input.TakeCounted());

  if (header.ParsePartialFromString(frame.header) && header.has_nextsessionkey()) {
    Learn(ToSessionKey(header.nextsessionkey()));
  }
  AuthenticationResp answer;
  if (ProgramOf(last_.program_proc()) == SecureServerProgramId &&
      answer.ParsePartialFromString(frame.body)) {
    Learn(ToSessionKey(answer.sessionkey()));
  }

  return SendSecure(fd_.Get(), EncodeSecure(frame, key), input, (how & kRawPrefix) != 0,
                    (how & kInPieces) != 0);
}

// The runtime's next connection, unless the calls end first.
std::optional<UniqueFd> Accept(int listener, const Caller& caller) {
  const auto until = std::chrono::steady_clock::now() + kConnectWait;
  while (!caller.Done()) {
    if (std::chrono::steady_clock::now() > until) std::abort();
    if (!AwaitReadable(listener, std::chrono::steady_clock::now() + kPollStep)) continue;
    UniqueFd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) return fd;
  }
  return std::nullopt;
}

// Refuses the calls that are left, and waits until the binding has seen its connections close,
// so that the next input starts afresh.
void Finish(Server& server, const Caller& caller) {
  while (std::optional<UniqueFd> more = Accept(server.listener.Get(), caller)) {
  }
  const auto until = std::chrono::steady_clock::now() + kConnectWait;
  while (server.binding->State() != RpcBinding::Disconnect) {
    if (std::chrono::steady_clock::now() > until) std::abort();
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SecureSetup& setup = SetUpSecureCluster();
  static Server& server = StartServer();
  FuzzInput input(data, size);
  const int numCalls = 1 + input.Take<uint8_t>() % kMaxCalls;
  const size_t replyDataLen = input.Take<uint16_t>();

  Caller caller(server.binding, numCalls, replyDataLen);
  if (std::optional<UniqueFd> fd = Accept(server.listener.Get(), caller)) {
    Session session(setup, std::move(*fd));
    // The challenge comes first.
    if (session.ReadFrame()) {
      while (!input.Rest().empty() && session.Answer(input)) {
      }
    }
  }
  // Closing the connection ends the calls that wait on it.
  Finish(server, caller);
  return 0;
}

}  // namespace tovi::fs::fuzz
