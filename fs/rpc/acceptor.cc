#include "fs/rpc/acceptor.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "fs/common/clock.h"
#include "fs/common/errors.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/socket_set.h"
#include "fs/rpc/sockets.h"

namespace tovi::fs {
namespace {

constexpr size_t kMaxWhiteListLen = 50;
constexpr char kAlwaysWhiteListed[] = "127.0.0.0/8,";
constexpr char kDefaultOncSubnets[] = "127.0.0.1/8";
// A connection that there is no descriptor for stays ready, and would keep the thread spinning.
constexpr std::chrono::milliseconds kPauseAfterFailure{100};

int Failed(const char* what) {
  const int err = errno;
  std::perror(what);
  return err;
}

}  // namespace

int Acceptor::Listen(uint16_t port, bool isONC) {
  const std::lock_guard lock(mutex_);
  const size_t numAlike = std::ranges::count(listeners_, isONC, &Listener::isONC);
  if (numAlike == (isONC ? 1 : MaxPorts)) return -E2BIG;

  if (!epollAcceptFd_) epollAcceptFd_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epollAcceptFd_) return -Failed("epoll accept create");

  Listener& listener = listeners_.emplace_back(Listener{UniqueFd(), port, isONC});
  if (int err = Open(listener)) {
    listeners_.pop_back();
    return -err;
  }
  return listener.port;
}

int Acceptor::Open(Listener& listener) {
  if (int err = OpenListener(&listener.port, &listener.sock)) return err;
  const int sock = listener.sock.Get();
  RPC_LOG(Events, "epoll-ctl-add pollin for listen %d\n", sock);
  epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.ptr = &listener}};
  if (epoll_ctl(epollAcceptFd_.Get(), EPOLL_CTL_ADD, sock, &event) == 0) return 0;
  return Failed("epoll-ctl-add pollin for listen");
}

void Acceptor::Reopen(Listener& listener, uint32_t events) {
  RPC_LOG(Frames, "Pollerr: sock %d, err %x\n", listener.sock.Get(), events);
  const std::lock_guard lock(mutex_);
  epoll_ctl(epollAcceptFd_.Get(), EPOLL_CTL_DEL, listener.sock.Get(), nullptr);
  listener.sock.Reset();
  Open(listener);
}

void Acceptor::InitWhiteList(std::string_view subnets) {
  const std::lock_guard lock(mutex_);
  whiteList_ = SubnetList(std::string(kAlwaysWhiteListed).append(subnets), kMaxWhiteListLen);
}

int Acceptor::AcceptONCRequestsOnlyFrom(std::optional<std::string_view> subnets) {
  const SubnetList list(subnets.value_or(kDefaultOncSubnets), MaxSubnets);
  const std::lock_guard lock(mutex_);
  if (!list.Entries().empty()) {
    oncSubnets_ = list;
    return 0;
  }
  if (oncSubnets_.Entries().empty()) oncSubnets_ = SubnetList(kDefaultOncSubnets, MaxSubnets);
  return EINVAL;
}

void Acceptor::AcceptRequests() {
  for (;;) {
    std::array<epoll_event, MaxPorts + 1> events;
    const int numEvents = epoll_wait(epollAcceptFd_.Get(), events.data(), events.size(), -1);
    if (const int err = errno; numEvents < 0 && err != EINTR) {
      RPC_LOG(Always, "*** epoll on accept thread failed %d, error %d %s\n", numEvents, err,
              ErrorText(err).c_str());
      SleepFor(kPauseAfterFailure);
    }

    for (int i = 0; i < numEvents; ++i) {
      Listener& listener = *static_cast<Listener*>(events[i].data.ptr);
      if (events[i].events == EPOLLIN) {
        Accept(listener);
      } else {
        Reopen(listener, events[i].events);
      }
    }
  }
}

void Acceptor::Accept(const Listener& listener) try {
  sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  UniqueFd sock(accept4(listener.sock.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!sock) {
    const int err = errno;
    RPC_LOG(Always, "Accept error %d\n", err);
    if (err != EAGAIN && err != ECONNABORTED && err != EINTR) SleepFor(kPauseAfterFailure);
    return;
  }

  const uint32_t peerIp = ntohl(peer.sin_addr.s_addr);
  if (!Admits(peerIp, listener.isONC)) return;
  RPC_LOG(Calls, "Accept on %d: newsock %d\n", listener.sock.Get(), sock.Get());
  StartKeepalive(sock.Get());
  sockets_.AddAccepted(std::move(sock), {.peerIp = peerIp,
                                         .peerPort = ntohs(peer.sin_port),
                                         .srcPort = listener.port,
                                         .secure = partOfSecureCluster && !listener.isONC,
                                         .isONC = listener.isONC});
} catch (const std::bad_alloc&) {
  RPC_LOG(Always, "Accept error %d\n", ENOMEM);
}

bool Acceptor::Admits(uint32_t peerIp, bool isONC) {
  const std::lock_guard lock(mutex_);
  if ((isONC ? oncSubnets_ : whiteList_).Admits(peerIp)) return true;
  if (isONC) {
    RPC_LOG(Calls, "Closing ONC request from unmatched ip %x\n", peerIp);
  } else {
    RPC_LOG(Calls, "Not in white-list, rejecting %s\n", AddressText(peerIp).c_str());
  }
  return false;
}

}  // namespace tovi::fs
