#include "tests/rpc/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tovi::fs::test {
namespace {

constexpr size_t kPrefixLen = 11;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd waiting = {.fd = fd, .events = events, .revents = 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

uint32_t BigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (const char byte : bytes) value = value << 8 | static_cast<uint8_t>(byte);
  return value;
}

}  // namespace

RpcHeader RequestHeader(uint16_t programId, uint16_t procedureId, uint32_t callId,
                        uint64_t sequence, uint32_t connId) {
  RpcHeader header;
  header.set_version(1);
  header.set_epoch(7);
  header.set_program_proc(uint32_t{programId} << 16 | procedureId);
  header.set_sequence(sequence);
  header.set_callid(callId);
  header.set_request(true);
  header.set_connid(connId);
  return header;
}

RpcHeader ReplyHeader(const RpcHeader& request) {
  RpcHeader header;
  header.set_version(1);
  header.set_epoch(request.epoch());
  header.set_program_proc(request.program_proc());
  header.set_sequence(request.sequence());
  header.set_callid(request.callid());
  header.set_request(false);
  header.set_connid(request.connid());
  return header;
}

uint8_t XorOf(std::string_view bytes) {
  uint8_t value = 0;
  for (const char byte : bytes) value ^= static_cast<uint8_t>(byte);
  return value;
}

std::string EncodeRawFrame(uint32_t totalLen, std::string_view header, std::string_view body,
                           std::string_view data, uint8_t headerXor, uint8_t bodyXor) {
  std::string frame(kPrefixLen, '\0');
  frame[0] = static_cast<char>(totalLen >> 24);
  frame[1] = static_cast<char>(totalLen >> 16);
  frame[2] = static_cast<char>(totalLen >> 8);
  frame[3] = static_cast<char>(totalLen);
  frame[4] = static_cast<char>(header.size() >> 8);
  frame[5] = static_cast<char>(header.size());
  frame[6] = static_cast<char>(body.size());
  frame[7] = static_cast<char>(body.size() >> 8);
  frame[8] = static_cast<char>(body.size() >> 16);
  frame[9] = static_cast<char>(headerXor);
  frame[10] = static_cast<char>(bodyXor);
  frame.append(header).append(body).append(data);
  return frame;
}

std::string EncodeFrame(const RpcHeader& header, std::string_view body, std::string_view data) {
  const std::string encoded = header.SerializePartialAsString();
  const auto total = static_cast<uint32_t>(7 + encoded.size() + body.size() + data.size());
  return EncodeRawFrame(total, encoded, body, data, XorOf(encoded), XorOf(body));
}

UniqueFd ListenOnLoopback(uint16_t* port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(0);
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.Get(), 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
  *port = ntohs(bound.sin_port);
  return fd;
}

UniqueFd ConnectToLoopback(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(port);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

PeerSocket PeerSocket::Connect(uint16_t port) {
  UniqueFd fd = ConnectToLoopback(port);
  const int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return PeerSocket(std::move(fd));
}

void PeerSocket::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the other end has gone: what the test looks at next shows it
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void PeerSocket::WriteByteByByte(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    Write(bytes.substr(i, 1));
    // Gives the receiver a chance to see each byte on its own.
    if (i % 7 == 0) usleep(100);
  }
}

bool PeerSocket::Fill(size_t length, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (buffered_.size() < length) {
    if (!WaitFor(fd_.Get(), POLLIN, deadline)) return false;
    const ssize_t got = recv(fd_.Get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

std::optional<WireFrame> PeerSocket::ReadFrame(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!Fill(kPrefixLen, deadline)) return std::nullopt;
  const std::string_view prefix(buffered_.data(), kPrefixLen);
  const uint32_t total = BigEndian(prefix.substr(0, 4));
  const uint32_t headerLen = BigEndian(prefix.substr(4, 2));
  const uint32_t bodyLen = static_cast<uint8_t>(prefix[6]) | static_cast<uint8_t>(prefix[7]) << 8 |
                           static_cast<uint8_t>(prefix[8]) << 16;
  const auto headerXor = static_cast<uint8_t>(prefix[9]);
  const auto bodyXor = static_cast<uint8_t>(prefix[10]);
  if (total < 7 + headerLen + bodyLen) throw std::runtime_error("frame lengths disagree");
  if (!Fill(4 + size_t{total}, deadline)) return std::nullopt;

  WireFrame frame;
  const std::string_view rest(buffered_.data() + kPrefixLen, total - 7);
  const std::string_view header = rest.substr(0, headerLen);
  frame.body = rest.substr(headerLen, bodyLen);
  frame.data = rest.substr(headerLen + bodyLen);
  if (XorOf(header) != headerXor || XorOf(frame.body) != bodyXor) {
    throw std::runtime_error("check bytes are wrong");
  }
  if (!frame.header.ParseFromArray(header.data(), static_cast<int>(header.size()))) {
    throw std::runtime_error("header does not parse");
  }
  buffered_.erase(0, 4 + size_t{total});
  return frame;
}

bool PeerSocket::ClosesWithoutAnswer(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char byte;
  for (;;) {
    if (!WaitFor(fd_.Get(), POLLIN, deadline)) return false;
    const ssize_t got = recv(fd_.Get(), &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
}

PeerListener::PeerListener() : fd_(ListenOnLoopback(&port_)) {}

std::optional<PeerSocket> PeerListener::Accept(std::chrono::milliseconds wait) {
  if (!WaitFor(fd_.Get(), POLLIN, std::chrono::steady_clock::now() + wait)) return std::nullopt;
  UniqueFd fd(accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::nullopt;
  return PeerSocket(std::move(fd));
}

}  // namespace tovi::fs::test
