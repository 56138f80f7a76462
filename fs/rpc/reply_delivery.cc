/*
 * Gives a reply's body and data to the caller, turning exceptions from the caller's callbacks into
 * ENOMEM so that they do not unwind into the runtime.
 */
#include "fs/rpc/reply_delivery.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "fs/common/iov_handler.h"

namespace tovi::fs {

int DeliverBody(const RpcRequest& call, std::span<const uint8_t> body) try {
  if (call.reply) return ParseBody(body, call.reply) ? 0 : EPROTO;
  // With neither a message nor a callback the body is dropped, and that is no error.
  if (call.envCB) call.envCB(body);
  return 0;
} catch (const std::exception&) {
  return ENOMEM;
}

int GetReplyBuffers(const RpcRequest& call, size_t dataLen, std::span<const iovec>* buffers) try {
  *buffers = {};
  if (dataLen != 0) *buffers = call.iovSetupCB ? call.iovSetupCB(dataLen) : call.replyData;
  return 0;
} catch (const std::exception&) {
  return ENOMEM;
}

int CopyData(std::span<const iovec> data, std::span<const iovec> buffers, size_t* numCopied) {
  IOVHandler room(buffers);
  *numCopied = 0;
  for (const iovec& piece : data) {
    // With pieces of 6 and 6 bytes and room for 10, the second pass copies 4, leaves *numCopied at
    // 10 and returns EPROTO.
    const size_t fitting = std::min(piece.iov_len, room.TotalLen() - *numCopied);
    room.CopyIn(piece.iov_base, fitting, *numCopied);
    *numCopied += fitting;
    if (fitting < piece.iov_len) return EPROTO;
  }
  return 0;
}

}  // namespace tovi::fs
