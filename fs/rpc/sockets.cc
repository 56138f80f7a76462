#include "fs/rpc/sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "fs/rpc/rpc_log.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {
namespace {

constexpr int kListenBacklog = 3000;
constexpr int kReceiveBufferBytes = 4 << 20;
constexpr int kMinTimeoutForKeepalive = 100;

bool SetOption(int sock, int level, int option, int value) {
  return setsockopt(sock, level, option, &value, sizeof value) == 0;
}

int Failed(const char* step) {
  RPC_LOG(Always, "%s: error %d\n", step, errno);
  return errno;
}

sockaddr_in AddressOf(uint32_t ip, uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(ip)}, .sin_zero = {}};
}

UniqueFd NewSocket(bool dontBlock) {
  const int flags = SOCK_CLOEXEC | (dontBlock ? SOCK_NONBLOCK : 0);
  return UniqueFd(socket(AF_INET, SOCK_STREAM | flags, IPPROTO_TCP));
}

bool BindToAny(int sock, uint16_t port) {
  const sockaddr_in address = AddressOf(INADDR_ANY, port);
  return bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

int ConnectTo(uint32_t ip, uint16_t port, bool dontBlock, UniqueFd* sock) {
  UniqueFd fresh = NewSocket(dontBlock);
  if (!fresh) return Failed("socket");
  if (!BindToAny(fresh.Get(), 0)) return Failed("bind");
  StartKeepalive(fresh.Get());

  const sockaddr_in address = AddressOf(ip, port);
  if (connect(fresh.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    const int err = errno;
    RPC_LOG(Always, "connect: failed to connect to %s(%d) error: %d\n", AddressText(ip).c_str(),
            port, err);
    return err;
  }
  SetNoDelay(fresh.Get());
  *sock = std::move(fresh);
  return 0;
}

int OpenListener(uint16_t* port, UniqueFd* sock) {
  UniqueFd fresh = NewSocket(true);
  if (!fresh) return Failed("socket");
  SetOption(fresh.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (!BindToAny(fresh.Get(), *port)) return Failed("bind");

  sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  if (getsockname(fresh.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Failed("getsockname");
  }
  if (listen(fresh.Get(), kListenBacklog) != 0) return Failed("listen");

  *port = ntohs(bound.sin_port);
  *sock = std::move(fresh);
  return 0;
}

void StartKeepalive(int sock) {
  for (int bytes = kReceiveBufferBytes; bytes > 0; bytes /= 2) {
    if (SetOption(sock, SOL_SOCKET, SO_RCVBUF, bytes)) break;
  }

  const int timeoutSeconds = RpcBinding::timeoutSeconds_;
  if (timeoutSeconds < kMinTimeoutForKeepalive) return;
  if (!SetOption(sock, SOL_SOCKET, SO_KEEPALIVE, 1)) std::perror("keepalive");
  if (!SetOption(sock, IPPROTO_TCP, TCP_KEEPIDLE, timeoutSeconds / 2)) std::perror("keep IDLE");
  if (!SetOption(sock, IPPROTO_TCP, TCP_KEEPCNT, 1)) std::perror("keep CNT");
}

void SetNoDelay(int sock) { SetOption(sock, IPPROTO_TCP, TCP_NODELAY, 1); }

void SetQuickAck(int sock) { SetOption(sock, IPPROTO_TCP, TCP_QUICKACK, 1); }

int TakeSocketError(int sock) {
  int err = 0;
  socklen_t length = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &length) == 0) return err;
  err = errno;
  std::perror("getsockopt");
  return err;
}

bool HasUnreadBytes(int sock) {
  int numUnread = 0;
  return ioctl(sock, FIONREAD, &numUnread) == 0 && numUnread > 0;
}

}  // namespace tovi::fs
