#include "fs/rpc/socket_set.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <span>
#include <utility>

#include "fs/common/errors.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/sockets.h"

namespace tovi::fs {
namespace {

constexpr uint32_t kBaseEvents = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLET;

}  // namespace

int SocketSet::Open() {
  epollFd_.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (epollFd_) return 0;
  const int err = errno;
  std::perror("epoll create");
  return err;
}

void SocketSet::AddAccepted(UniqueFd fd, const SocketTraits& traits) {
  SetNoDelay(fd.Get());
  Add(std::make_unique<RpcSocket>(*this, std::move(fd), traits), kBaseEvents,
      traits.isONC ? "epoll-ctl-add pollin for ONC listen" : "epoll-ctl-add pollin for listen");
}

int SocketSet::AddConnecting(UniqueFd fd, const SocketTraits& traits, RpcSocket** added) {
  auto socket = std::make_unique<RpcSocket>(*this, std::move(fd), traits);
  RpcSocket* const kept = socket.get();
  const int err =
      Add(std::move(socket), kBaseEvents | EPOLLOUT, "epoll-ctl-add pollout for connect");
  if (!err) *added = kept;
  return err;
}

// Under the lock throughout, since the RPC thread may close the socket as soon as it is watched.
int SocketSet::Add(std::unique_ptr<RpcSocket> socket, uint32_t events, const char* what) {
  const int fd = socket->Fd();
  const std::lock_guard lock(socketsMutex_);
  RpcSocket* const added = (sockets_[fd] = std::move(socket)).get();
  const int err = Control(EPOLL_CTL_ADD, added, events, what);
  if (err) sockets_.erase(fd);
  return err;
}

void SocketSet::Rewatch(RpcSocket* socket, bool forWrite, const char* what) {
  Control(EPOLL_CTL_MOD, socket, forWrite ? kBaseEvents | EPOLLOUT : kBaseEvents, what);
}

int SocketSet::Control(int operation, RpcSocket* socket, uint32_t events, const char* what) {
  RPC_LOG(Events, "%s %d\n", what, socket->Fd());
  epoll_event event{.events = events, .data = {.ptr = socket}};
  if (epoll_ctl(epollFd_.Get(), operation, socket->Fd(), &event) == 0) return 0;
  const int err = errno;
  std::perror(what);
  return err;
}

void SocketSet::SetCorked(RpcSocket* socket, bool corked) {
  socket->corkLink.Unlink();
  if (corked) corked_.PushBack(socket);
}

void SocketSet::Remove(RpcSocket* socket) {
  // Closing a socket with unread input drops what it has not sent.
  if (socket->corkLink.IsLinked()) SetNoDelay(socket->Fd());
  socket->corkLink.Unlink();

  const std::lock_guard lock(socketsMutex_);
  // Closing alone would leave the socket watched for as long as a forked child has it open.
  Control(EPOLL_CTL_DEL, socket, 0, "Removed socket from listen");
  closed_.push_back(std::move(sockets_.extract(socket->Fd()).mapped()));
}

bool SocketSet::Poll(std::chrono::milliseconds timeout) {
  while (const RpcSocket* socket = corked_.PopFront()) SetNoDelay(socket->Fd());
  closed_.clear();

  std::array<epoll_event, MaxEvents> events;
  const int numEvents =
      epoll_wait(epollFd_.Get(), events.data(), MaxEvents, static_cast<int>(timeout.count()));
  const int err = errno;
  GlobalDispatch::Queue(GlobalDispatch::CpuQ_Rpc).MarkInDispatch();
  if (numEvents < 0) {
    if (err != EINTR || RpcTrace::GetLevel() >= RpcTrace::Frames) {
      RPC_LOG(Always, "*** epoll failed %d, error %d %s\n", numEvents, err, ErrorText(err).c_str());
    }
    return false;
  }

  for (const epoll_event& event : std::span(events).first(numEvents)) {
    static_cast<RpcSocket*>(event.data.ptr)->HandleEvents(event.events);
  }
  return numEvents != 0;
}

std::vector<Connection*> SocketSet::Connections() {
  const std::lock_guard lock(socketsMutex_);
  std::vector<Connection*> connections;
  for (const auto& [fd, socket] : sockets_) {
    if (socket->GetConnection()) connections.push_back(socket->GetConnection());
  }
  return connections;
}

void SocketSet::CloseStuck(uint64_t now, uint64_t limit) {
  std::vector<RpcSocket*> stuck;
  {
    const std::lock_guard lock(socketsMutex_);
    for (const auto& [fd, socket] : sockets_) {
      if (socket->IsStuck(now, limit)) stuck.push_back(socket.get());
    }
  }
  // A closed socket lives on until the next poll, so closing one leaves the others in place.
  for (RpcSocket* socket : stuck) {
    if (!socket->IsOpen()) continue;
    RPC_LOG(Always,
            "Nothing more of a message from %s in %" PRIu64 " seconds. Closing connection\n",
            socket->PeerText().c_str(), limit);
    socket->Close(ETIMEDOUT);
  }
}

}  // namespace tovi::fs
