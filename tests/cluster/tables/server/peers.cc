// The table server's procedures for a table's peers: its replicas and its upstreams. They are kept
// in the schema, but no row is replicated.

#include <algorithm>

#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/server/table_services.h"

namespace tovi::fs::test::server {
namespace {

// Of either kind.
constexpr int kMaxPeers = 64;

// The list in which a descriptor of this kind belongs.
auto& PeersLike(const TableReplicaDesc&, GetTableSchemaResponse& schema) {
  // The first argument is there only for its type, which picks the overload and so lets one
  // template serve both kinds of peer.
  return *schema.mutable_replicas();
}
auto& PeersLike(const TableUpstreamDesc&, GetTableSchemaResponse& schema) {
  return *schema.mutable_upstreams();
}

// Cluster name and table path together identify a peer. Gives the end of the list if there is
// none.
auto Find(auto& peers, std::string_view cluster, std::string_view path) {
  return std::find_if(peers.begin(), peers.end(), [&](const auto& peer) {
    return peer.clustername() == cluster && peer.tablepath() == path;
  });
}

// Works on a copy of the schema, so a refusal leaves the table as it was.
template <typename Request, typename Reply>
void AddPeer(const Call& call, const Request& request, Reply& reply) {
  Table& table = Table::In(call.InodeFor(request.tablefid(), Access::Update));
  GetTableSchemaResponse schema = table.Schema();
  auto peer = request.desc();
  auto& peers = PeersLike(peer, schema);
  // Checked before the limit, so a peer that is already there gets EEXIST even from a full list.
  if (Find(peers, peer.clustername(), peer.tablepath()) != peers.end()) throw Refusal(EEXIST);
  if (peers.size() == kMaxPeers) throw Refusal(E2BIG);

  // Replicas and upstreams draw on the same counter: if it stands at 3, the next peer of either
  // kind gets 4. It is raised after both refusals, so a refused peer uses up no index.
  peer.set_idx(++table.lastPeerIndex);
  peers.Add(std::move(peer));
  table.SetSchema(std::move(schema));
  // Read after SetSchema, so that it is the version of the schema with the new peer.
  reply.set_schemavn(table.Version());
}

// Of the descriptor, only the cluster name and the table path count; its other fields are not
// compared.
template <typename Request, typename Reply>
void RemovePeer(const Call& call, const Request& request, Reply&) {
  Table& table = Table::In(call.InodeFor(request.tablefid(), Access::Update));
  GetTableSchemaResponse schema = table.Schema();
  auto& peers = PeersLike(request.desc(), schema);
  const auto peer = Find(peers, request.desc().clustername(), request.desc().tablepath());
  if (peer == peers.end()) throw Refusal(ENOENT);
  peers.erase(peer);
  table.SetSchema(std::move(schema));
}

// What the request lacks stays.
void EditReplica(const Call& call, const TableReplicaEditRequest& request,
                 TableReplicaEditResponse& reply) {
  Table& table = Table::In(call.InodeFor(request.tablefid(), Access::Update));
  GetTableSchemaResponse schema = table.Schema();
  auto& replicas = *schema.mutable_replicas();
  // The names beside the descriptor find the replica. Those inside it, if set, are merged as new
  // values.
  const auto replica = Find(replicas, request.replicaclustername(), request.replicatablepath());
  if (replica == replicas.end()) throw Refusal(ENOENT);

  TableReplicaDesc changes = request.replica();
  // The index was given out by AddPeer, and the merge must not overwrite it.
  changes.clear_idx();
  if (request.allowallcfs()) changes.clear_cfids();
  // MergeFrom appends to repeated fields: with 1 and 2 stored and 3 sent, the result would be 1,
  // 2, 3. So the old list goes first when a new one comes. Allowing all families leaves the list
  // empty, whatever ids were sent with it.
  if (request.allowallcfs() || !changes.cfids().empty()) replica->clear_cfids();
  replica->MergeFrom(changes);
  table.SetSchema(std::move(schema));
  reply.set_schemavn(table.Version());
}

// Starts from what the set-activity command stored for this cid, or from an empty message if it
// stored nothing.
TableActivity ActivityOf(const Table& table, uint32_t cid) {
  TableActivity activity;
  if (const auto found = table.activity.find(cid); found != table.activity.end()) {
    activity.ParseFromArray(found->second.data(), found->second.size());
  }
  // These two are set after the parse, which clears the message before it fills it, and they
  // replace whatever the stored bytes said.
  activity.set_cid(cid);
  *activity.mutable_tablefid() = table.inode.Fid();
  return activity;
}

void ListReplicas(const Call& call, const TableReplicaListRequest& request,
                  TableReplicaListResponse& reply) {
  const Table& table = Table::In(call.InodeFor(request.tablefid(), Access::Read));
  *reply.mutable_replicas() = table.Schema().replicas();
  // The activity is looked up under the cid of the table's own fid, whereas ReportActivity uses
  // the cid that the request names.
  if (request.wantstats()) {
    *reply.mutable_replicastatus() = ActivityOf(table, request.tablefid().cid()).replicas();
  }
}

void ListUpstreams(const Call& call, const TableUpstreamListRequest& request,
                   TableUpstreamListResponse& reply) {
  const Table& table = Table::In(call.InodeFor(request.tablefid(), Access::Read));
  *reply.mutable_upstreams() = table.Schema().upstreams();
}

// This one goes to the container that is asked, not to the table's.
void ReportActivity(const Call& call, const TableReplicaStatsRequest& request,
                    TableReplicaStatsResponse& reply) {
  // The container itself is not used. The table is then found through the store, since its fid may
  // lie in another container than the one asked.
  call.ContainerFor(request.cid(), Access::Read);
  const Table& table = Table::In(call.store.InodeWithFid(request.tablefid()));
  *reply.mutable_treport() = ActivityOf(table, request.cid());
}

}  // namespace

// The template arguments settle the type of the descriptor, and with it the list that AddPeer and
// RemovePeer change.
void RegisterTablePeers(Registry& registry) {
  registry.Serve(TableReplicaAddProc, AddPeer<TableReplicaAddRequest, TableReplicaAddResponse>);
  registry.Serve(TableReplicaEditProc, EditReplica);
  registry.Serve(TableReplicaRemoveProc,
                 RemovePeer<TableReplicaRemoveRequest, TableReplicaRemoveResponse>);
  registry.Serve(TableReplicaListProc, ListReplicas);
  registry.Serve(TableReplicaStatsProc, ReportActivity);
  registry.Serve(TableUpstreamAddProc, AddPeer<TableUpstreamAddRequest, TableUpstreamAddResponse>);
  registry.Serve(TableUpstreamRemoveProc,
                 RemovePeer<TableUpstreamRemoveRequest, TableUpstreamRemoveResponse>);
  registry.Serve(TableUpstreamListProc, ListUpstreams);
}

}  // namespace tovi::fs::test::server
