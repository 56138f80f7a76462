#include "fs/rpc/rpc_messages.h"

#include <google/protobuf/message_lite.h>

namespace tovi::fs {

bool ParseBody(std::span<const uint8_t> body, RpcMessage* message) {
  // The form that checks required fields by itself would log.
  return message->ParsePartialFromArray(body.data(), static_cast<int>(body.size())) &&
         message->IsInitialized();
}

}  // namespace tovi::fs
