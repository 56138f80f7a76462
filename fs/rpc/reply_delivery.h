// Hands the parts of a reply to the caller, whether it came from a socket or from this process.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/rpc/rpc_messages.h"

namespace tovi::fs {

// EPROTO when the body does not parse.
[[nodiscard]] int DeliverBody(const RpcRequest& call, std::span<const uint8_t> body);

// Finds where the caller wants `dataLen` bytes of data: nowhere, when `buffers` ends up empty.
[[nodiscard]] int GetReplyBuffers(const RpcRequest& call, size_t dataLen,
                                  std::span<const iovec>* buffers);

// Copies data that is in memory already. EPROTO, after filling them, when `buffers` are too small.
[[nodiscard]] int CopyData(std::span<const iovec> data, std::span<const iovec> buffers,
                           size_t* numCopied);

}  // namespace tovi::fs
