/*
 * Relays TCP connections between clients and a server on loopback from one background thread, and
 * records the bytes of each direction. Run polls the listener and both ends of every open pair;
 * Accept adds a pair, and Forward records a chunk before passing it on or, when Batched, holding
 * it for Flush. The public methods run on the test's threads and meet that thread only through
 * pairs_, which mutex_ guards. Pairs are appended and not erased, so a connection's index stays
 * good for the proxy's life.
 */
#include "tests/rpc/recording_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "tests/rpc/scripted_peer.h"

namespace tovi::fs::test {
namespace {

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// port_ is declared before listener_, so it is already 0 when ListenOnLoopback reads it, and the
// kernel picks the port. The thread starts in the body, once every member that Run uses exists.
RecordingProxy::RecordingProxy(uint16_t serverPort, Pace pace)
    : serverPort_(serverPort), pace_(pace), listener_(ListenOnLoopback(&port_)) {
  thread_ = std::thread([this] { Run(); });
}

// Run sees stop_ after at most one poll timeout, about 10 ms when idle. The join must finish
// before the members that Run uses are destroyed.
RecordingProxy::~RecordingProxy() {
  stop_ = true;
  thread_.join();
}

size_t RecordingProxy::NumConnections() {
  const std::lock_guard lock(mutex_);
  return pairs_.size();
}

// Within a connection all the client's bytes come before the server's, so the result does not show
// the order in time.
std::string RecordingProxy::Everything() {
  const std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& pair : pairs_) all += pair->fromClient + pair->fromServer;
  return all;
}

std::vector<std::string> RecordingProxy::ClientFrames(size_t connection) {
  const std::lock_guard lock(mutex_);
  const std::string& bytes = pairs_.at(connection)->fromClient;
  std::vector<std::string> frames;
  // With a total of 40 a frame takes 44 bytes, since the total does not count its own 4.
  for (size_t at = 0; at + 4 <= bytes.size();) {
    const uint32_t total =
        static_cast<uint8_t>(bytes[at]) << 24 | static_cast<uint8_t>(bytes[at + 1]) << 16 |
        static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
    // A wake-up frame is the prefix alone.
    const size_t length = total == 0 ? 15 : 4 + size_t{total};
    // The rest of this frame has not come yet, so it is left out until a later call.
    if (at + length > bytes.size()) break;
    frames.push_back(bytes.substr(at, length));
    at += length;
  }
  return frames;
}

void RecordingProxy::Replay(size_t connection, size_t frame) {
  // ClientFrames takes mutex_ itself, and std::mutex is not recursive, so the frame is copied
  // before the lock below. Both calls to at throw std::out_of_range for an index that is not
  // there.
  const std::string bytes = ClientFrames(connection).at(frame);
  const std::lock_guard lock(mutex_);
  pairs_.at(connection)->toInject += bytes;
}

// An index with no connection yet gives false, so a test may ask before the client has connected.
bool RecordingProxy::ServerClosed(size_t connection) {
  const std::lock_guard lock(mutex_);
  return connection < pairs_.size() && pairs_[connection]->serverClosed;
}

void RecordingProxy::Run() {
  while (!stop_) {
    std::vector<pollfd> waiting = {{.fd = listener_.Get(), .events = POLLIN, .revents = 0}};
    // Runs parallel to waiting: owners[i] names the pair behind waiting[i], and true means its
    // client end. Entry 0 stands for the listener and has no pair.
    std::vector<std::pair<Pair*, bool>> owners = {{nullptr, false}};
    {
      const std::lock_guard lock(mutex_);
      for (const auto& pair : pairs_) {
        // Only this thread writes to the sockets, so Replay just queues its bytes for the next
        // pass. They are not added to fromClient, so ClientFrames does not count the copy.
        if (!pair->toInject.empty() && !pair->serverClosed) {
          SendAll(pair->server.Get(), pair->toInject);
          pair->toInject.clear();
        }
        if (!pair->clientClosed && !pair->serverClosed) {
          waiting.push_back({.fd = pair->client.Get(), .events = POLLIN, .revents = 0});
          owners.emplace_back(pair.get(), true);
          waiting.push_back({.fd = pair->server.Get(), .events = POLLIN, .revents = 0});
          owners.emplace_back(pair.get(), false);
        }
      }
    }
    // The timeout is also the quiet spell that ends a batch: Flush runs only when no socket has
    // been ready for 3 ms.
    const int timeout = pace_ == Pace::Batched ? 3 : 10;
    if (poll(waiting.data(), waiting.size(), timeout) <= 0) {
      const std::lock_guard lock(mutex_);
      for (const auto& pair : pairs_) Flush(*pair);
      continue;
    }
    if (waiting[0].revents) Accept();
    for (size_t i = 1; i < waiting.size(); ++i) {
      if (!waiting[i].revents) continue;
      const std::lock_guard lock(mutex_);
      // The pointer taken before poll still holds, because pairs_ owns each Pair through a
      // unique_ptr and Accept moves only those.
      Pair& pair = *owners[i].first;
      if (Forward(pair, owners[i].second)) continue;
      // One side has gone: so does the other.
      (owners[i].second ? pair.clientClosed : pair.serverClosed) = true;
      shutdown((owners[i].second ? pair.server : pair.client).Get(), SHUT_RDWR);
    }
  }
}

void RecordingProxy::Accept() {
  UniqueFd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  UniqueFd server;
  try {
    server = ConnectToLoopback(serverPort_);
  } catch (const std::runtime_error&) {
    return;
  }
  const int one = 1;
  // Without TCP_NODELAY the kernel could merge small writes, and ByteByByte would no longer give
  // small pieces.
  setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto pair = std::make_unique<Pair>();
  pair->client = std::move(client);
  pair->server = std::move(server);
  const std::lock_guard lock(mutex_);
  pairs_.push_back(std::move(pair));
}

// The caller holds mutex_. False means that the connection has ended or failed; anything past
// 65536 bytes waits for the next poll.
bool RecordingProxy::Forward(Pair& pair, bool fromClient) {
  char chunk[65536];
  const int from = (fromClient ? pair.client : pair.server).Get();
  const int to = (fromClient ? pair.server : pair.client).Get();
  // The sockets are blocking, so MSG_DONTWAIT keeps a readiness that has gone stale from stalling
  // the thread with mutex_ held.
  const ssize_t got = recv(from, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (got <= 0) return false;
  // The copy is kept before the bytes go on, under the same lock, so whatever a receiver has seen
  // is already in Everything.
  const std::string_view bytes(chunk, static_cast<size_t>(got));
  (fromClient ? pair.fromClient : pair.fromServer).append(bytes);
  if (pace_ != Pace::Batched) return Send(to, bytes);
  (fromClient ? pair.toServer : pair.toClient).append(bytes);
  return true;
}

bool RecordingProxy::Send(int fd, std::string_view bytes) const {
  if (pace_ != Pace::ByteByByte) return SendAll(fd, bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!SendAll(fd, bytes.substr(i, 1))) return false;
  }
  return true;
}

// The caller holds mutex_. Outside Batched both buffers are empty and this does nothing. Three
// 20-byte frames that arrive 1 ms apart leave here as one buffer of 60 bytes.
void RecordingProxy::Flush(Pair& pair) {
  if (!pair.serverClosed && !pair.toServer.empty()) SendAll(pair.server.Get(), pair.toServer);
  if (!pair.clientClosed && !pair.toClient.empty()) SendAll(pair.client.Get(), pair.toClient);
  pair.toServer.clear();
  pair.toClient.clear();
}

}  // namespace tovi::fs::test
