// Turns a call or a reply into the frame that its record holds. Both return 0 or a negated error:
//
//   -E2BIG   a region or the whole does not fit its field, or the message lacks a required field
//   -ENOMEM  no room for a large body
//   or that of the encryption
//
// For the RPC thread.

#pragma once

#include "fs/security/encryption.h"

namespace tovi::fs {

class Connection;
struct RpcWorkArea;

// Numbers the request on `connection`. On a secure binding the connection's first request goes
// under the user key and carries the ticket; -kErrNoTicket when there is none.
[[nodiscard]] int FormatRequest(Connection& connection, RpcWorkArea* call);

// `key` is null for a reply that goes unencrypted. Announces the next session key when the current
// one is due for renewal, but gives -ETIME if the peer's ticket has expired by then.
[[nodiscard]] int FormatReply(const KeyView* key, RpcWorkArea* reply);

}  // namespace tovi::fs
