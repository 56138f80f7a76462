/*
 * Lists the process's connections and closes them by address or by ticket. ListedConnections
 * merges the binding table's well-known connections with those of the open sockets; QueryBindings
 * turns the result into plain records, and RemoveConnFromBinding ends the entries that match an
 * address. CloseBlacklistedConnections walks the open sockets alone.
 */
#include "fs/rpc/connection_admin.h"

#include <cerrno>

#include "fs/proto/security.pb.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/socket_set.h"
#include "fs/security/security.h"

namespace tovi::fs {
namespace {

ConnectionInfo Describe(const Connection& connection) {
  const Channel& channel = connection.GetChannel();
  const RpcSocket* socket = connection.Socket();
  // A slot without a socket is listed too, with sock -1 and write notification off.
  return {.binding = channel.Binding(),
          .ip = connection.Ip(),
          .port = channel.Traits().port,
          .sock = socket ? socket->Fd() : -1,
          .state = connection.State(),
          .wellKnown = BindingTable::Instance().IsWellKnown(connection),
          .anon = channel.anon,
          .onc = channel.Traits().isONC,
          .writeNotifyEnabled = socket && socket->WriteNotifyEnabled()};
}

std::vector<Connection*> OpenConnections() { return RpcServer::Instance().Sockets().Connections(); }

// A well-known connection that came in is there twice, once for each table.
std::vector<Connection*> ListedConnections() {
  BindingTable& table = BindingTable::Instance();
  std::vector<Connection*> connections = table.WellKnownConnections();
  for (Connection* open : OpenConnections()) {
    // An open connection is left out when its binding is not anonymous and the table calls it
    // well-known, as the first list covers it.
    if (open->GetChannel().anon || !table.IsWellKnown(*open)) connections.push_back(open);
  }
  return connections;
}

}  // namespace

std::vector<ConnectionInfo> QueryBindings(uint32_t host) {
  std::vector<ConnectionInfo> listing;
  for (const Connection* connection : ListedConnections()) {
    if (host == 0) {
      listing.push_back(Describe(*connection));
    } else if (connection->Ip() == host) {
      // One matching address brings in the peer's other addresses: with peers A and B, asking for
      // A lists both.
      for (const Connection& peer : connection->GetChannel().Peers()) {
        listing.push_back(Describe(peer));
      }
    }
  }
  return listing;
}

int RemoveConnFromBinding(uint32_t host) {
  int result = ENOENT;
  for (Connection* connection : ListedConnections()) {
    // Here 0 is no wildcard, unlike in QueryBindings. If the matches are all in-process, the
    // result stays ENOENT.
    if (connection->Ip() != host || connection->GetChannel().IsInProcess()) continue;
    connection->Remove();
    result = 0;
  }
  return result;
}

void CloseBlacklistedConnections() {
  if (!GlobalDispatch::OnRpcThread()) return;
  // The loop walks a vector returned by value, so closing a connection does not disturb the
  // iteration.
  for (Connection* connection : OpenConnections()) {
    const Channel& channel = connection->GetChannel();
    const Ticket* ticket = channel.TicketObtained().ticket.get();
    if (!ticket || !Security::GetSecurityInstance().IsTicketBlacklisted(*ticket)) continue;
    RPC_LOG(Protocol, "Closing connection to %s for uid %u because the ticket is blacklisted\n",
            channel.PeerText().c_str(), ticket->usercreds().uid());
    connection->CloseConnection(ECONNABORTED);
  }
}

}  // namespace tovi::fs
