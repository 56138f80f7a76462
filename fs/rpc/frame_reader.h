#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/rpc/frame.h"
#include "fs/rpc/frame_validator.h"
#include "fs/rpc/receiver.h"

namespace tovi::fs {

class RpcProgram;

// Finds the frames in a socket's stream, however it is cut up. A request goes to its program and a
// reply to the call that waits for it; a frame that is malformed or may not be there closes the
// connection.
//
// For the RPC thread.
class FrameReader final : public MessageReader {
 public:
  FrameReader(RpcSocket& socket, Receiver& receiver)
      : socket_(socket), receiver_(receiver), validator_(socket) {}

  bool Step() override;
  bool InMessage() const override { return stage_ != Stage::ReadingTotalLen; }

 private:
  enum class Stage : uint8_t { ReadingTotalLen, ReadingHdr, ReadingRequest, AuthnFailedRejectCall };

  bool ReadPrefix();
  bool CheckLengths() const;
  bool ReadHeader();
  bool ReadBody();
  void RejectUnauthenticated();

  Connection* FindConnection();
  void HandleRequest(Connection& connection, std::span<const uint8_t> body,
                     std::span<const uint8_t> data);
  void HandleReply(Connection& connection, std::span<const uint8_t> body);
  RpcWorkArea* MatchReply(Connection& connection);
  void RefuseData();
  void TraceFrame(const char* label, const Channel& channel) const;

  // Of the frame's regions after the prefix, and of its data.
  size_t RestLen() const;
  size_t DataLen() const { return RestLen() - prefix_.ticketLen - prefix_.hdrLen - prefix_.msgLen; }
  // Such a frame is taken whole, so its data never holds the connection up.
  bool IsSmall() const { return RestLen() <= RpcCallContext::TmpAreaLen; }

  RpcSocket& socket_;
  Receiver& receiver_;
  Stage stage_ = Stage::ReadingTotalLen;
  FramePrefix prefix_;
  FrameValidator validator_;
  RpcProgram* program_ = nullptr;
};

}  // namespace tovi::fs
