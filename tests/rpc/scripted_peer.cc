/*
 * Builds RPC frames, plain or secure, and reads them back over blocking loopback sockets. The
 * encoders work out lengths and check bytes, or take wrong ones from the caller. On the reading
 * side Fill gathers bytes in buffered_, NextFrame cuts a frame there into views, and ReadFrame or
 * ReadSecureFrame checks it, copies it out and only then erases it. Bytes beyond the current frame
 * stay in buffered_ for the next read, so the order of reads matters. A timeout or a closed
 * connection gives an empty result, while a malformed frame throws.
 */
#include "tests/rpc/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "fs/proto/security.pb.h"
#include "fs/security/encryption.h"

namespace tovi::fs::test {
namespace {

// 4 for the total, 2 for the header length, 3 for the body length and 2 check bytes. The secure
// prefix adds 1 for the flag and 3 for the ticket length, which makes 15.
constexpr size_t kPlainPrefixLen = 11;
constexpr size_t kSecurePrefixLen = 15;

// Takes the port and the address in host byte order and converts both here, so callers pass
// constants such as INADDR_ANY unconverted.
sockaddr_in Loopback(uint16_t port, uint32_t ip = INADDR_LOOPBACK) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ip);
  return address;
}

// True also when the socket has an error or has been hung up, which the caller's next recv then
// reports. The time left is worked out anew on each turn, so interrupted polls do not stretch the
// wait.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd waiting = {.fd = fd, .events = events, .revents = 0};
    // The cast to milliseconds drops the fraction, so 1 is added: with 0.4 ms left poll waits 1 ms
    // instead of spinning on 0. It also means that a wait of zero still looks at the socket once.
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Takes at most 4 bytes. The cast to uint8_t matters where char is signed: 0xff would otherwise
// widen to all ones and wipe out the bytes before it. The bytes 01 02 give 258.
uint32_t BigEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (const char byte : bytes) value = value << 8 | static_cast<uint8_t>(byte);
  return value;
}

uint32_t LittleEndian(std::string_view bytes) {
  uint32_t value = 0;
  // Goes from the last byte, the most significant, to the first. Testing i before the decrement
  // ends the loop at 0 without using a wrapped index. The bytes 10 02 00 give 0x210, which is 528.
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

// Writes exactly width bytes and drops higher bits, so a 2-byte field holds at most 65535.
void PutBigEndian(uint32_t value, size_t width, char* at) {
  for (size_t i = width; i-- > 0; value >>= 8) at[i] = static_cast<char>(value);
}

// A body length of 300, 0x12c, in 3 bytes becomes 2c 01 00; the most that fits is 16777215.
void PutLittleEndian(uint32_t value, size_t width, char* at) {
  for (size_t i = 0; i < width; ++i, value >>= 8) at[i] = static_cast<char>(value);
}

}  // namespace

RpcHeader RequestHeader(uint16_t programId, uint16_t procedureId, uint32_t callId,
                        uint64_t sequence, uint32_t connId) {
  RpcHeader header;
  header.set_version(1);
  header.set_epoch(7);
  // The program goes in the upper 16 bits and the procedure in the lower: program 2 with procedure
  // 5 gives 0x00020005.
  header.set_program_proc(uint32_t{programId} << 16 | procedureId);
  header.set_sequence(sequence);
  header.set_callid(callId);
  header.set_request(true);
  header.set_connid(connId);
  return header;
}

// Copies the epoch, procedure, sequence, call and connection ids from the request and turns only
// the request flag round, so the reply can be matched to its call.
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

// Gives 0 for an empty region, so a frame with no body carries a body check of 0.
uint8_t XorOf(std::string_view bytes) {
  uint8_t value = 0;
  for (const char byte : bytes) value ^= static_cast<uint8_t>(byte);
  return value;
}

// Only the total and the check bytes can be made wrong here; the header and body lengths come from
// the regions themselves. Data has no length field, so a reader finds its size from what is left
// of the total.
std::string EncodeRawFrame(uint32_t totalLen, std::string_view header, std::string_view body,
                           std::string_view data, uint8_t headerXor, uint8_t bodyXor) {
  std::string frame(kPlainPrefixLen, '\0');
  PutBigEndian(totalLen, 4, &frame[0]);
  PutBigEndian(static_cast<uint32_t>(header.size()), 2, &frame[4]);
  PutLittleEndian(static_cast<uint32_t>(body.size()), 3, &frame[6]);
  frame[9] = static_cast<char>(headerXor);
  frame[10] = static_cast<char>(bodyXor);
  frame.append(header).append(body).append(data);
  return frame;
}

std::string EncodeSecureFrame(const SecureFrame& secure) {
  std::string frame(kSecurePrefixLen, '\0');
  // The 11 is the prefix less the total's own 4 bytes. A ticket of 10, a header of 20 and a body
  // of 30 with no data give 71, in a frame of 75 bytes.
  const size_t total =
      11 + secure.ticket.size() + secure.header.size() + secure.body.size() + secure.data.size();
  PutBigEndian(secure.totalLen.value_or(static_cast<uint32_t>(total)), 4, &frame[0]);
  frame[4] = secure.encrypted ? 1 : 0;
  PutLittleEndian(secure.ticketLen.value_or(static_cast<uint32_t>(secure.ticket.size())), 3,
                  &frame[5]);
  PutBigEndian(static_cast<uint32_t>(secure.header.size()), 2, &frame[8]);
  PutLittleEndian(static_cast<uint32_t>(secure.body.size()), 3, &frame[10]);
  // For an encrypted frame the check bytes keep the zeros that the string was filled with, which
  // is what ReadSecureFrame expects.
  if (!secure.encrypted) {
    frame[13] = static_cast<char>(XorOf(secure.header));
    frame[14] = static_cast<char>(XorOf(secure.body));
  }
  frame.append(secure.ticket).append(secure.header).append(secure.body).append(secure.data);
  return frame;
}

std::string Encrypted(const Key& key, const std::string& plain) {
  std::string blob(GetEncryptedSize(plain.size()), '\0');
  if (Encrypt(key, AsBytes(plain), AsWritableBytes(blob)) != 0) throw std::runtime_error("encrypt");
  return blob;
}

std::string Decrypted(const Key& key, std::string_view blob) {
  std::string plain(GetDecryptedSize(blob.size()), '\0');
  size_t length = 0;
  if (Decrypt(key, AsBytes(blob), AsWritableBytes(plain), &length) != 0) return {};
  // The buffer was sized before decryption, so it is cut to the length that Decrypt reports.
  plain.resize(length);
  return plain;
}

std::string EncodeFrame(const RpcHeader& header, std::string_view body, std::string_view data) {
  // The partial form serializes a header even when required fields are unset, so a test can send
  // an incomplete one.
  const std::string encoded = header.SerializePartialAsString();
  // The 7 is the plain prefix less the total's own 4 bytes: a header of 20, a body of 30 and data
  // of 100 give 157, in a frame of 161 bytes.
  const auto total = static_cast<uint32_t>(7 + encoded.size() + body.size() + data.size());
  return EncodeRawFrame(total, encoded, body, data, XorOf(encoded), XorOf(body));
}

// The port is both input and output. Connections queue from listen on, so a peer can connect
// before anyone calls accept.
UniqueFd ListenOnLoopback(uint16_t* port, uint32_t ip) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(*port, ip);
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.Get(), 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  // With a port of 0 the kernel chose one in bind, and this is the only way to learn which.
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
  *port = ntohs(bound.sin_port);
  return fd;
}

PortReservation::PortReservation() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  const sockaddr_in address = Loopback(0, INADDR_ANY);
  sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  // The order matters: SO_REUSEADDR has to be on before bind for a later socket with the same
  // option to share the port, and getsockname has a port to report only after bind.
  if (setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw std::runtime_error("cannot reserve a port");
  }
  port_ = ntohs(bound.sin_port);
}

UniqueFd ConnectToLoopback(uint16_t port, uint32_t from) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in source = Loopback(0, from);
  if (from != 0 && bind(fd.Get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    throw std::runtime_error("cannot bind");
  }
  const sockaddr_in address = Loopback(port);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

PeerSocket PeerSocket::Connect(uint16_t port, uint32_t from) {
  UniqueFd fd = ConnectToLoopback(port, from);
  const int one = 1;
  // Sends small writes at once instead of letting the kernel gather them, which WriteByteByByte
  // relies on.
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

// Pauses after bytes 0, 7, 14 and so on, not after each, to keep long frames quick: 1000 bytes
// take 143 pauses of at least 100 microseconds, some 14 ms.
void PeerSocket::WriteByteByByte(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    Write(bytes.substr(i, 1));
    // Gives the receiver a chance to see each byte on its own.
    if (i % 7 == 0) usleep(100);
  }
}

// The length is what buffered_ must hold in all, not how much to add, so it returns at once when
// enough is there. It may read past that length, and on failure it keeps what has come, so a later
// call can go on from there.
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

std::optional<PeerSocket::Regions> PeerSocket::NextFrame(
    bool secure, std::chrono::steady_clock::time_point deadline) {
  const size_t prefixLen = secure ? kSecurePrefixLen : kPlainPrefixLen;
  if (!Fill(prefixLen, deadline)) return std::nullopt;
  const std::string_view prefix(buffered_.data(), prefixLen);
  // The last 7 bytes are laid out alike in both prefixes: header length, body length and the two
  // check bytes. They start at offset 4 in the plain form and at 8 in the secure one.
  const std::string_view tail = prefix.substr(prefixLen - 7);
  const uint32_t total = BigEndian(prefix.substr(0, 4));
  const uint32_t ticketLen = secure ? LittleEndian(prefix.substr(5, 3)) : 0;
  const uint32_t headerLen = BigEndian(tail.substr(0, 2));
  const uint32_t bodyLen = LittleEndian(tail.substr(2, 3));
  const size_t afterPrefix = prefixLen - 4;
  // Keeps the subtraction below from wrapping and makes sure that every region fits. The sum is
  // done in size_t, so large length fields cannot overflow it. A total larger than the sum is
  // fine: the surplus is data.
  if (total < afterPrefix + ticketLen + headerLen + bodyLen) {
    throw std::runtime_error("frame lengths disagree");
  }
  Regions regions;
  regions.length = 4 + size_t{total};
  regions.encrypted = secure && (prefix[4] & 1) != 0;
  regions.headerXor = static_cast<uint8_t>(tail[5]);
  regions.bodyXor = static_cast<uint8_t>(tail[6]);
  // This may reallocate buffered_ and leave prefix and tail dangling, so every field is read from
  // them before it, and the region views are made after it.
  if (!Fill(regions.length, deadline)) return std::nullopt;

  std::string_view rest(buffered_.data() + prefixLen, total - afterPrefix);
  const auto take = [&](size_t length) {
    const std::string_view region = rest.substr(0, length);
    rest.remove_prefix(region.size());
    return region;
  };
  // Each take moves rest forward, so the calls must follow the order on the wire. With a total of
  // 71 and regions of 10, 20 and 30, rest starts at 60 bytes and ends empty.
  regions.ticket = take(ticketLen);
  regions.header = take(headerLen);
  regions.body = take(bodyLen);
  regions.data = rest;
  return regions;
}

std::optional<WireFrame> PeerSocket::ReadFrame(std::chrono::milliseconds wait) {
  const std::optional<Regions> regions =
      NextFrame(secure_, std::chrono::steady_clock::now() + wait);
  if (!regions) return std::nullopt;
  if (regions->encrypted) throw std::runtime_error("an encrypted frame");
  if (XorOf(regions->header) != regions->headerXor || XorOf(regions->body) != regions->bodyXor) {
    throw std::runtime_error("check bytes are wrong");
  }
  WireFrame frame;
  // Copies the bytes out of buffered_, which has to happen before the erase below because the
  // regions are only views.
  frame.body = regions->body;
  frame.data = regions->data;
  if (!frame.header.ParseFromArray(regions->header.data(),
                                   static_cast<int>(regions->header.size()))) {
    throw std::runtime_error("header does not parse");
  }
  // Reached only for a good frame: after a throw above the bytes are still buffered, and the next
  // read meets the same frame.
  buffered_.erase(0, regions->length);
  return frame;
}

// Reads the secure prefix whether or not UseSecurePrefix was called, and leaves the blobs as they
// are; the caller opens them with Decrypted.
std::optional<SecureFrame> PeerSocket::ReadSecureFrame(std::chrono::milliseconds wait) {
  const std::optional<Regions> regions = NextFrame(true, std::chrono::steady_clock::now() + wait);
  if (!regions) return std::nullopt;
  const bool checksRight = regions->encrypted ? regions->headerXor == 0 && regions->bodyXor == 0
                                              : XorOf(regions->header) == regions->headerXor &&
                                                    XorOf(regions->body) == regions->bodyXor;
  if (!checksRight) throw std::runtime_error("check bytes are wrong");
  // totalLen and ticketLen stay unset, so passing the result to EncodeSecureFrame works the
  // lengths out afresh, even after a region has been changed.
  SecureFrame frame{.encrypted = regions->encrypted,
                    .ticket = std::string(regions->ticket),
                    .header = std::string(regions->header),
                    .body = std::string(regions->body),
                    .data = std::string(regions->data)};
  buffered_.erase(0, regions->length);
  return frame;
}

// Takes buffered bytes first, so it can follow a frame read without losing any. On false `bytes`
// is untouched and what has arrived stays buffered.
bool PeerSocket::ReadRaw(size_t length, std::string* bytes, std::chrono::milliseconds wait) {
  if (!Fill(length, std::chrono::steady_clock::now() + wait)) return false;
  *bytes = buffered_.substr(0, length);
  buffered_.erase(0, length);
  return true;
}

// Erases nothing, so a later ReadFrame returns the same frame. It expects the plain prefix and
// checks neither the total nor the XOR bytes; a header that does not parse gives nothing instead
// of a throw.
std::optional<RpcHeader> PeerSocket::PeekHeader(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!Fill(kPlainPrefixLen, deadline)) return std::nullopt;
  const uint32_t headerLen = BigEndian(std::string_view(buffered_).substr(4, 2));
  // A header of 20 bytes needs 31 in the buffer; the body and data may still be on their way.
  if (!Fill(kPlainPrefixLen + headerLen, deadline)) return std::nullopt;
  RpcHeader header;
  if (!header.ParseFromArray(buffered_.data() + kPlainPrefixLen, static_cast<int>(headerLen))) {
    return std::nullopt;
  }
  return header;
}

bool PeerSocket::ClosesWithoutAnswer(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char byte;
  for (;;) {
    if (!WaitFor(fd_.Get(), POLLIN, deadline)) return false;
    const ssize_t got = recv(fd_.Get(), &byte, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset counts as closing too, since a peer that closes with unread bytes in its socket
    // sends one instead of an orderly end. A byte received gives false.
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
}

// port_ is declared before fd_, so it holds the wanted port when ListenOnLoopback reads it and the
// bound one afterwards.
PeerListener::PeerListener(uint32_t ip, uint16_t port)
    : port_(port), fd_(ListenOnLoopback(&port_, ip)) {}

// Waits in poll first because accept4 on this blocking socket has no deadline of its own.
std::optional<PeerSocket> PeerListener::Accept(std::chrono::milliseconds wait) {
  if (!WaitFor(fd_.Get(), POLLIN, std::chrono::steady_clock::now() + wait)) return std::nullopt;
  UniqueFd fd(accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::nullopt;
  return PeerSocket(std::move(fd));
}

}  // namespace tovi::fs::test
