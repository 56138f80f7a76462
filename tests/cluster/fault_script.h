#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/cluster/types.h"

namespace tovi::fs::test {

class ClusterControl;

// Says which calls a fault strikes, and then, with the one operation that installs it, what it is:
//
//   cluster.On(CreateProc).AfterEffect().Disconnect();
//   cluster.On(FileReadMCProc).At(Node::Fs1).Skip(2).Times(3).Fail(ESTALE);
//
// A call meets the oldest rule that matches it and is not used up, so rules for one procedure play
// in the order given. Struck calls are recorded like any other.
class [[nodiscard]] FaultScript {
 public:
  FaultScript(const ClusterControl& cluster, Procedure procedure);

  // By default a fault strikes the next call at any server, once, and the call has no effect.
  FaultScript At(Node node) const;
  FaultScript Skip(int calls) const;
  FaultScript Times(int calls) const;
  FaultScript Always() const;
  // The operation is carried out first, and the fault strikes its reply.
  FaultScript AfterEffect() const;

  // Answers with this status alone; after the effect, with the real reply under this status.
  void Fail(int status) const;
  // Answers with this message, which may lack required fields, and this data on the socket.
  void Reply(const google::protobuf::MessageLite& reply, std::string data = {}) const;
  // Closes the connection in place of answering.
  void Disconnect() const;
  // Never answers, and leaves the connection open.
  void Ignore() const;
  // In real time. Other calls are served meanwhile.
  void Delay(std::chrono::milliseconds delay) const;
  // Holds calls until ClusterControl::Release; every call, unless Times says otherwise.
  void Stall() const;
  // Rejects calls as a server does that lacks the procedure; every call, unless Times says
  // otherwise.
  void Disable() const;

  // These change the real reply.

  // Merges `changes` into it: single fields are replaced and repeated ones grow.
  void Amend(const google::protobuf::MessageLite& changes) const;
  // Flips a bit of its data, on the socket or in shared memory, after the checksums were taken and
  // before encryption.
  void Corrupt(uint64_t position = 0) const;
  // Flips a bit of its data on the socket, after encryption.
  void Tamper(uint64_t position = 0) const;
  // Sends only so many bytes of its data.
  void Truncate(uint64_t bytes) const;
  // Adds so many bytes, modulo 2^32, to the length in its frame's prefix, and sends the frame as
  // it is, so that the client takes what follows on the connection for a part of it. For a reply
  // whose frame, up to its data, fits in 512 bytes.
  void Lengthen(uint64_t bytes) const;
  // Flips a bit of its frame on the socket, `fromEnd` bytes before the end of the frame's message,
  // after the checks were taken and the message encrypted: by default in the body, which then
  // fails its check, the XOR on a plain connection or decryption on a secure one. For a reply whose
  // frame, up to its data, fits in 512 bytes.
  void Garble(uint64_t fromEnd = 0) const;

 private:
  void Install(Fault fault, int64_t value = 0, std::string body = {}, std::string data = {}) const;

  const ClusterControl& cluster_;
  FaultRule rule_;
};

}  // namespace tovi::fs::test
