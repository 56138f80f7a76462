// What a caller says about a call, and a program about its reply. Both only point at messages and
// buffers, which must stay as they are until the operation is over. The runtime changes no iovec.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace google::protobuf {
class MessageLite;
}

namespace tovi::fs {

using RpcMessage = google::protobuf::MessageLite;

// Set in a procedure number, exempts the call from the time-out, and the header says so to the
// server. The bit itself is not sent.
inline constexpr uint16_t kDoNotTimeoutBit = 0x8000;

// Says that the data buffers lie in a mapping of a file, and are to be sent from the file.
struct SendfileSource {
  int fd = -1;
  // Where the file's first byte is mapped.
  const void* baseAddr = nullptr;
};

// The callbacks of a call run on the RPC thread while the caller waits, and must not block. In a
// call within the process they run on the thread that replies. One that throws fails the call with
// ENOMEM.

// Takes the body of a reply. The bytes are gone once it returns.
using JavaEnvAllocCallback = std::function<void(std::span<const uint8_t> body)>;

// Supplies the buffers for the `dataLen` bytes that follow a reply, after the reply message has
// been parsed. Not called when there are none. Returning no buffers refuses the data, and closes
// the connection: the length may be what is wrong with it. The call then fails with EPROTO.
using RpcIovSetupCallback = std::function<std::span<const iovec>(size_t dataLen)>;

struct RpcRequest {
  uint16_t programId = 0;
  uint16_t procedureId = 0;

  // Without a message, a single data buffer is sent as the body.
  const RpcMessage* message = nullptr;
  // Follows the body, neither copied nor encrypted.
  std::span<const iovec> data = {};

  // Replaced by the reply's body. Without it the body goes to `envCB`.
  RpcMessage* reply = nullptr;
  // Filled in order with the data that follows the reply; `iovSetupCB` takes their place. Data
  // that they are too small for fails the call with EPROTO. So does data from a socket that there
  // are no buffers for, while that from a program of this process is dropped. A socket's connection
  // is closed either way, since the reply may be longer than it should be.
  std::span<const iovec> replyData = {};

  JavaEnvAllocCallback envCB = {};
  RpcIovSetupCallback iovSetupCB = {};

  SendfileSource sendfile = {};
  // The process's time-out, when not given.
  std::optional<int> timeoutSeconds = {};
  // With kDoNotTimeoutBit in `procedureId`: the header still asks the server to give the call all
  // the time it needs, but this side ends it at its time-out all the same, as one without a reply.
  bool timeOutHere = false;
};

struct RpcReply {
  // Without a message, a single data buffer is sent as the body.
  const RpcMessage* message = nullptr;
  std::span<const iovec> data = {};
  SendfileSource sendfile = {};
};

// Replaces `message` with a received body. False when that is malformed or lacks a required field.
[[nodiscard]] bool ParseBody(std::span<const uint8_t> body, RpcMessage* message);

}  // namespace tovi::fs
