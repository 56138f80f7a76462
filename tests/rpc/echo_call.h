#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_messages.h"
#include "fs/rpc/rpcthr.h"
#include "tests/rpc/echo_protocol.h"

namespace tovi::fs::test {

// Bytes that say whose they are, so that one caller's bytes in another's reply show.
std::string Pattern(size_t length, uint32_t seed);

// A message of the echo program that names itself, with the delay of its reply.
CredentialsMsg Message(const std::string& name, uint32_t delayMs = 0);

// One call of the echo program, with what it sends and room for what comes back.
struct EchoCall {
  CredentialsMsg request;
  CredentialsMsg reply;
  std::string data;
  std::string replyData;
  iovec out = {};
  iovec in = {};
  RpcCallOutcome outcome;

  // A body of about `bodyLen` bytes, and room for as much data as is sent.
  EchoCall(size_t bodyLen, size_t dataLen, uint32_t seed, uint32_t delayMs = 0);
  EchoCall(const std::string& text, std::string sent, size_t roomLen);

  RpcRequest Request(std::optional<int> timeout = {}, uint16_t programId = kEchoProgramId,
                     uint16_t procedureId = kEchoProc);

  // Message and data came back as they went.
  bool CameBack() const;
};

}  // namespace tovi::fs::test
