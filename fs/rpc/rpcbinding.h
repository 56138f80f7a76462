#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpc_log.h"
#include "fs/rpc/rpc_messages.h"
#include "fs/rpc/rpcprogram.h"
#include "tovi/export.h"

// The process serves a secure cluster: it makes its callers authenticate. Set when the runtime
// starts.
extern "C" TOVI_EXPORT bool partOfSecureCluster;
// For the host to set before it makes a binding: every cluster counts as secure.
extern "C" TOVI_EXPORT bool isSecurityEnabled;

namespace tovi::fs {

class Channel;
class Key;
struct RpcWorkArea;
enum ServerKeyType : int;

// The first port that the process listens on; 0 until the runtime has started.
extern std::atomic<uint16_t> ListenPort;

// Who a binding leads to.
struct BindingTarget {
  // The addresses of one server, in host byte order. Only the first MaxIps are kept.
  std::span<const uint32_t> ips = {};
  uint16_t port = 0;
  // Says whether the server is secure, and with `keyType` which ticket to present.
  std::optional<std::string> clusterName = {};
  ServerKeyType keyType = static_cast<ServerKeyType>(1);  // ServerKey
  // Secure whatever the cluster's options say.
  bool secure = false;
  // The port of this process that the peer is told to call back on.
  uint16_t listenPort = ListenPort;
};

// The process's handle on one peer, shared by all who talk to it. It connects, and authenticates,
// when the first call is made, and again after a failure.
//
// Thread-safe, and never freed. The binding of an incoming connection is reused for another peer
// 900 seconds after that connection has closed.
class RpcBinding {
 public:
  // Of a binding and of each of its connections. The administration program shows the numbers.
  enum ConnectState : uint8_t {
    Disconnect = 0,
    Connecting = 1,
    Connected = 2,
    // An address whose last connect failed at once.
    Failed = 3,
    // The binding of an incoming connection that has closed.
    Unusable = 4,
    // An address that the administrator removed.
    BlackList = 5,
    Authenticating = 6,
    // Bindings to this process itself, by address or by program. Their calls use no socket.
    Local = 7,
    Program = 8,
  };

  static constexpr size_t MaxIps = 5;
  static constexpr int MaxTimeout = 300;

  // The process's time-out for one call, at most MaxTimeout.
  static inline std::atomic<int> timeoutSeconds_{MaxTimeout};

  // The binding that has one of the target's addresses, which then gets the others too, or a new
  // one. Null when there is no address.
  static RpcBinding* GetBindingTo(const BindingTarget& target);
  // A new binding for calls to the programs of this process.
  static RpcBinding* GetLocalBindingTo();

  // For the binding table.
  RpcBinding();
  RpcBinding(const RpcBinding&) = delete;
  RpcBinding& operator=(const RpcBinding&) = delete;
  ~RpcBinding();

  // The lowest address among as many of the peer's as are connected, else the first.
  uint32_t LowestPeerIp() const;
  // LowestPeerIp as it was when first asked for here: the peer's name in messages.
  uint32_t PeerIp() const;
  // 0 for an incoming connection that named no port.
  uint16_t Port() const;
  // PeerIp in the upper half and Port in the lowest 16 bits.
  uint64_t GetPeer() const { return uint64_t{PeerIp()} << 32 | Port(); }
  AddressText PeerText() const { return {PeerIp(), Port()}; }

  // The first address is one of this host's own.
  bool IsPeerLocal() const;
  bool IsSecure() const;
  ConnectState State() const;

  // Copies the current session key. False, with `key` left alone, while there is none.
  bool GetSessionKey(Key* key) const;

  // Exempts every later call from the time-out.
  void SetDoNotTimeout();
  // Lets the peer's requests speak for any user.
  void SetAllowImpersonation();

  // The location cache's note of where it keeps this binding. The runtime never reads it.
  std::atomic<uint16_t> serverIdx{0};

  // Asynchronous operations, for threads that run a dispatch queue; RpcThr has the blocking forms.
  // Each ends with exactly one `cb(arg, err)` on the caller's queue. Until then `wa` and all that
  // the arguments point to, `request` included, must stay as they are.

  // The errors of RpcThr::SendRequest. On an Unusable binding, calls back at once with EPROTO.
  void SendRequest(const RpcRequest* request, CallbackFunc* cb, void* arg, RpcWorkArea* wa);

  // Reads a request's data, once. EPROTO when the buffers are too small, and the rest is dropped;
  // ENOTCONN or the socket's error when the connection has closed. The call has still to be
  // answered, also after a failure.
  void GetData(RpcCallContext* context, std::span<const iovec> buffers, CallbackFunc* cb, void* arg,
               RpcWorkArea* wa);

  // Closes the connection that a call came on, if that is still open. The call has still to be
  // released.
  void CloseIncomingConnection(RpcCallContext* context, CallbackFunc* cb, void* arg,
                               RpcWorkArea* wa);

  // The remaining operations end a call: they drop what is unread of its data, and take `context`
  // back.

  // Completes once the reply is written. ESTALE when the caller has gone; a reply that cannot be
  // formatted gives a negated error.
  void SendReply(RpcCallContext* context, const RpcReply& reply, CallbackFunc* cb, void* arg,
                 RpcWorkArea* wa);
  // From any thread, and with no completion.
  void RejectCall(RpcCallContext* context, RejectReason reason = RejectReason::NotServed);
  // Sends nothing. ESTALE when the caller has gone. Not for a call within the process, which would
  // wait for ever.
  void ReleaseResources(RpcCallContext* context, CallbackFunc* cb, void* arg, RpcWorkArea* wa);
  // Sends the data of `record` as it is, record mark included. -ENOTCONN when the caller has gone.
  void SendONCReply(RpcCallContext* context, const RpcReply& record, CallbackFunc* cb, void* arg,
                    RpcWorkArea* wa);

  // The runtime's side of the binding.
  Channel& GetChannel() const { return *channel_; }

 private:
  const std::unique_ptr<Channel> channel_;
};

}  // namespace tovi::fs
