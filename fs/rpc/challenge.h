// The client's side of authentication. It sends its ticket and a random number, under the user key
// that the ticket holds. Only a server that can open the ticket can answer with that number plus
// one, and it adds the binding's session key. SecureServer is the other side.
//
// For the RPC thread.

#pragma once

namespace tovi::fs {

class Connection;

// Ends with the binding Connected, or with its outgoing connections closed.
void StartAuthentication(Connection& connection);

}  // namespace tovi::fs
