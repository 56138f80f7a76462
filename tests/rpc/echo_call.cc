/*
 * Builds echo calls whose text and data are reproducible from a seed, lends their buffers to the
 * runtime as a request, and checks that the reply matches what was sent.
 */
#include "tests/rpc/echo_call.h"

namespace tovi::fs::test {

std::string Pattern(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly. Seed 0 starts
    // at state 1, steps to 1103527590 and yields 65, 'A'.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

CredentialsMsg Message(const std::string& name, uint32_t delayMs) {
  CredentialsMsg message;
  message.set_uid(delayMs);
  message.set_username(name);
  return message;
}

EchoCall::EchoCall(size_t bodyLen, size_t dataLen, uint32_t seed, uint32_t delayMs)
    : EchoCall(Pattern(bodyLen, ~seed), Pattern(dataLen, seed), dataLen) {
  request.set_uid(delayMs);
}

EchoCall::EchoCall(const std::string& text, std::string sent, size_t roomLen)
    : data(std::move(sent)), replyData(roomLen, '\0') {
  request.set_uid(0);
  request.set_username(text);
  // These point into the call's own strings, so a copied or moved call would still refer to the
  // old one's buffers.
  out = {data.data(), data.size()};
  in = {replyData.data(), replyData.size()};
}

RpcRequest EchoCall::Request(std::optional<int> timeout, uint16_t programId, uint16_t procedureId) {
  return {.programId = programId,
          .procedureId = procedureId,
          .message = &request,
          .data = {&out, data.empty() ? 0u : 1u},
          .reply = &reply,
          .replyData = {&in, replyData.empty() ? 0u : 1u},
          .timeoutSeconds = timeout};
}

bool EchoCall::CameBack() const {
  return reply.username() == request.username() && replyData == data &&
         outcome.dataReceived == data.size();
}

}  // namespace tovi::fs::test
