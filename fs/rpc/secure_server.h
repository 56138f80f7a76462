#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "fs/rpc/rpcprogram.h"

namespace tovi::fs {

class Channel;
struct PeerTicket;

// The program that answers a client's ticket challenge with the session key of its binding. The
// receive side has opened the ticket by then.
//
// Runs on the RPC thread.
class SecureServer final : public RpcProgram {
 public:
  SecureServer();

  void RequestArrived(RpcBinding* binding, RpcCallContext* context, uint16_t procedureId,
                      std::span<const uint8_t> body) override;

 private:
  [[nodiscard]] bool RespondToChallenge(RpcCallContext* context, std::span<const uint8_t> body);
  bool MayShareKey(Channel& channel, const PeerTicket& presented) const;
  bool MayImpersonate(const PeerTicket& presented) const;

  const uid_t myUid_;
};

}  // namespace tovi::fs
