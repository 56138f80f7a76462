#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/rpc/receiver.h"

namespace tovi::fs {

class RpcProgram;

// Finds the calls on a connection to the ONC port, which speaks the RPC of NFS: each is a record
// after a four-byte mark. A program gets the start of the record as the body, and builds its reply
// by itself. Only the WRITE of NFS version 3 may be longer than that; the rest is then its data.
//
// For the RPC thread.
class OncReader final : public MessageReader {
 public:
  OncReader(RpcSocket& socket, Receiver& receiver) : socket_(socket), receiver_(receiver) {}

  bool Step() override;

 private:
  [[nodiscard]] int HandleRecord(std::span<const uint8_t> body, uint32_t recordLen);

  RpcSocket& socket_;
  Receiver& receiver_;
};

}  // namespace tovi::fs
