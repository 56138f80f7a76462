#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fs/proto/rpcheader.pb.h"
#include "fs/rpc/frame.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/session_keys.h"

namespace tovi::fs {

class Channel;
class Connection;
class RpcSocket;

// Checks and decrypts the frames of one socket, one after the other, and decides whether their
// sender may speak there. A frame that fails has had its reason traced.
//
// For the RPC thread.
class FrameValidator {
 public:
  enum class Verdict : uint8_t {
    Valid,
    // The connection cannot be trusted any further.
    Invalid,
    // The frame's ticket is no good. The sender is told so.
    AuthnFailure,
  };

  explicit FrameValidator(RpcSocket& socket) : socket_(socket) {}

  // Starts on a frame, with its ticket and header.
  Verdict ValidateRpcHeader(const FramePrefix& prefix, std::span<const uint8_t> regions);
  // Returns the plain body, which is part of `region`.
  std::optional<std::span<const uint8_t>> ValidateRequest(const FramePrefix& prefix,
                                                          std::span<uint8_t> region);
  // The checks that need the frame's binding. False when the frame may not be taken, and the
  // connection must be closed.
  [[nodiscard]] bool Admit(const FramePrefix& prefix, Connection& connection);

  const RpcHeader& Header() const { return header_; }
  // The ticket that came with the frame, if any.
  const PeerTicket& FrameTicket() const { return ticket_; }
  bool IsAuthRequest() const;
  bool IsRejection() const;

 private:
  bool ParsePlainHeader(const FramePrefix& prefix, std::span<const uint8_t> region);
  bool OpenTicket(std::span<const uint8_t> encryptedTicket);
  bool DecryptWithTicket(std::span<const uint8_t> region);
  bool DecryptWithSessionKey(std::span<const uint8_t> region);

  bool AdmitUnencrypted(const Channel& channel) const;
  bool CheckPresentedKey(Channel& channel) const;
  bool TakeAnnouncedKey(Channel& channel) const;

  RpcSocket& socket_;
  RpcHeader header_;
  PeerTicket ticket_;
  // What the header was encrypted with, and so the body is. A copy, because the binding's keys may
  // change before the body has arrived.
  SessionKey key_ = {};
  bool knowsSessionKey_ = false;
};

}  // namespace tovi::fs
