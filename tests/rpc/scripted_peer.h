// A peer that builds and parses frames by itself, byte by byte, sharing no code with the runtime
// but the header's schema. A runtime tested only against itself would hide a wrong byte order.
//
//   plain prefix:   total (4, big-endian) | header length (2, big-endian)
//                   | body length (3, little-endian) | header XOR | body XOR
//   secure prefix:  total | encrypted (1) | ticket length (3, little-endian) | the rest as plain

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/common/unique_fd.h"
#include "fs/proto/rpcheader.pb.h"

namespace tovi::fs {
class Key;
}  // namespace tovi::fs

namespace tovi::fs::test {

using namespace std::chrono_literals;

struct WireFrame {
  RpcHeader header;
  std::string body;
  std::string data;
};

// Every field that the runtime insists on.
RpcHeader RequestHeader(uint16_t programId, uint16_t procedureId, uint32_t callId,
                        uint64_t sequence, uint32_t connId = 1);
// Answers `request`.
RpcHeader ReplyHeader(const RpcHeader& request);

std::string EncodeFrame(const RpcHeader& header, std::string_view body, std::string_view data = {});
// A frame with every field given as it is, checks included, for frames that are wrong.
std::string EncodeRawFrame(uint32_t totalLen, std::string_view header, std::string_view body,
                           std::string_view data, uint8_t headerXor, uint8_t bodyXor);
uint8_t XorOf(std::string_view bytes);

// A frame with the secure prefix, whose regions are given as they are to be sent.
struct SecureFrame {
  bool encrypted = true;
  std::string ticket = {};
  std::string header = {};
  std::string body = {};
  std::string data = {};
  // What the prefix says, where that is to be wrong.
  std::optional<uint32_t> totalLen = {};
  std::optional<uint32_t> ticketLen = {};
};
std::string EncodeSecureFrame(const SecureFrame& frame);

// Blobs sealed and opened with the library's own cipher, whose layout the security tests pin down:
// a peer here checks what the runtime seals, and under which key. Decrypted gives an empty string
// for a blob that does not open under `key`.
std::string Encrypted(const Key& key, const std::string& plain);
std::string Decrypted(const Key& key, std::string_view blob);

// Sockets on 127.0.0.1, or another loopback address; both throw when they cannot be had. A port
// of 0 is replaced by the one taken.
UniqueFd ListenOnLoopback(uint16_t* port, uint32_t ip = 0x7f000001);
UniqueFd ConnectToLoopback(uint16_t port, uint32_t from = 0);
// A port on every address, for a server of this process that listens on all of them: one free on
// 127.0.0.1 alone may still be taken on another loopback address by a test running beside this
// one. It is held, bound with SO_REUSEADDR but not listening, so that no other process's
// connection takes it as its own port before the server binds it as RpcThr::Initialize does;
// keep the reservation until then.
class PortReservation {
 public:
  PortReservation();
  uint16_t Port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// One end of a TCP connection on loopback. Every wait has a deadline.
class PeerSocket {
 public:
  // From a given loopback address, or from the one that the kernel picks.
  static PeerSocket Connect(uint16_t port, uint32_t from = 0);
  explicit PeerSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  // For a connection to a secure server. Frames read are then those that are not encrypted.
  void UseSecurePrefix() { secure_ = true; }

  int Fd() const { return fd_.Get(); }
  void Write(std::string_view bytes);
  void WriteByteByByte(std::string_view bytes);

  // The next frame, after checking its XOR bytes; nothing when the connection ends first or the
  // deadline passes.
  std::optional<WireFrame> ReadFrame(std::chrono::milliseconds deadline = 20s);
  // The next frame of the secure form, its regions as they came, sealed or not, after checking its
  // check bytes: those of the regions when plain, 0 when sealed. Nothing when the connection ends
  // first or the deadline passes.
  std::optional<SecureFrame> ReadSecureFrame(std::chrono::milliseconds deadline = 20s);
  // The next `length` bytes as they come, whatever they are.
  bool ReadRaw(size_t length, std::string* bytes, std::chrono::milliseconds deadline = 20s);
  // The header of the next frame, read before the rest of the frame has come.
  std::optional<RpcHeader> PeekHeader(std::chrono::milliseconds deadline = 20s);
  // The peer closes the connection before the deadline, and sends nothing before that.
  bool ClosesWithoutAnswer(std::chrono::milliseconds deadline = 20s);
  void Close() { fd_.Reset(); }

 private:
  // False at the end of the stream or the deadline.
  bool Fill(size_t length, std::chrono::steady_clock::time_point deadline);
  // The regions of the next frame as they came, with the secure prefix or the plain one, once all
  // of it is buffered; good until it is erased from `buffered_`, `length` bytes in all.
  struct Regions {
    size_t length = 0;
    bool encrypted = false;
    std::string_view ticket, header, body, data;
    uint8_t headerXor = 0;
    uint8_t bodyXor = 0;
  };
  std::optional<Regions> NextFrame(bool secure, std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  bool secure_ = false;
  std::string buffered_;
};

// Listens on an ephemeral port of 127.0.0.1, or on a given address and port.
class PeerListener {
 public:
  explicit PeerListener(uint32_t ip = 0x7f000001, uint16_t port = 0);
  uint16_t Port() const { return port_; }
  std::optional<PeerSocket> Accept(std::chrono::milliseconds deadline = 20s);

 private:
  uint16_t port_ = 0;
  UniqueFd fd_;
};

}  // namespace tovi::fs::test
