// The DUDA: where containers and volumes are, and the cluster's keys. Both DUDAs answer alike.

#include <algorithm>

#include "fs/proto/duda.pb.h"
#include "fs/security/ticket.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

// Answers questions about containers, volumes, servers and keys by turning the store and the
// cluster's configuration into protobuf replies. RegisterDuda binds the handlers to their
// procedures; a handler finds its subject through the call, fills the reply with the help of the
// Describe functions, and throws a Refusal with an errno when it cannot answer. A failure report
// and a snapshot removal also change the store, so later lookups see fewer holders or snapshots.
// DescribeContainer lies outside the anonymous namespace because the file server's chunk
// allocation describes containers with it too.
void DescribeServer(Cluster& cluster, Node node, Server* server) {
  const NodeAddress& address = cluster.config.AddressOf(node);
  server->set_serverid(static_cast<uint64_t>(node));
  server->set_hostname(address.hostname);
  IPAddress* ip = server->add_ips();
  ip->set_host(address.ip);
  ip->set_port(address.port);
  ip->set_hostname(address.hostname);
  const shared::String& topology = cluster.StateOf(node).topology;
  if (!topology.empty()) server->set_topology(std::string(topology));
}

void DescribeVolume(const Volume& volume, duda::VolumeProperties* properties) {
  properties->set_volumeid(volume.id);
  properties->set_volumename(std::string(volume.name));
  properties->set_rootcontainerid(volume.nameContainer->cid);
  // The 1 stands for the name container, which is counted apart from the data containers: with
  // three of those the volume reports 4.
  properties->set_numcontainers(1 + volume.dataContainers.size());
  properties->set_numsnapshots(volume.snapshots.size());

  // The cluster's root volume counts as mounted at its own root inode; any other volume is mounted
  // only while its mountPoint is set.
  const Inode* mountPoint = volume.IsClusterRoot() ? volume.root : volume.mountPoint;
  properties->set_mounted(mountPoint != nullptr);
  if (mountPoint) {
    properties->set_mountdir(volume.MountPath());
    *properties->mutable_mountdirfid() = mountPoint->Fid();
  }
  if (!volume.topology.empty()) {
    properties->mutable_topology()->set_topologyrestricted(std::string(volume.topology));
  }
  if (volume.IsMirror()) {
    properties->set_ismirrorvol(true);
    properties->set_readonly(true);
    properties->mutable_mirrorinfo()->set_srcvolumename(std::string(volume.mirrorOf));
    properties->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(volume.mirrorMillis);
  }
}

// Unknown ids are skipped, so the reply can be shorter than the request and must be matched by id,
// not by position: asking for 5, 9 and 7 when there is no 9 describes 5 and 7. ENOENT is for a
// request of which nothing was found, an empty one included.
void LookUpContainers(const Call& call, const duda::ContainerLookupRequest& request,
                      duda::ContainerLookupResponse& reply) {
  for (const uint32_t cid : request.containerid()) {
    if (!call.store.Containers().contains(cid)) continue;
    DescribeContainer(call.cluster, call.store.ContainerWithId(cid), reply.add_containers());
  }
  if (reply.containers().empty()) throw Refusal(ENOENT);
}

void LookUpRootContainer(const Call& call, const duda::ContainerRootLookupRequest& request,
                         duda::ContainerRootLookupResponse& reply) {
  const Volume& volume = call.store.VolumeNamed(request.rootpath());
  DescribeContainer(call.cluster, *volume.nameContainer, reply.mutable_container());

  // Only the mirror knows the link to its source, by name, so all volumes are scanned. Container
  // and properties are added in the same step, which keeps the two lists parallel. The mirror flag
  // and the source cluster's name stay unset when no mirror is found.
  for (const auto& [id, mirror] : call.store.Volumes()) {
    if (!request.wantmirror() || mirror.mirrorOf != volume.name) continue;
    DescribeContainer(call.cluster, *mirror.nameContainer, reply.add_mirrorcontainers());
    DescribeVolume(mirror, reply.add_mirrorvolprops());
    reply.set_ismirror(true);
    reply.set_srcclustername(call.cluster.config.name);
  }

  if (request.needzkinfo()) reply.set_zkconnectstring(kZkConnectString);
  if (request.wantclienttopo())
    reply.set_clienttopo(std::string(call.cluster.tuning.clientTopology));
  // This return ends the handler, so a field that does not depend on wantdudaips must be set above
  // it.
  if (!request.wantdudaips()) return;
  for (const Node node : kDudas) {
    IPPort* address = reply.add_ipports();
    address->add_hosts(call.cluster.config.AddressOf(node).ip);
    address->set_port(call.cluster.config.AddressOf(node).port);
  }
}

// Goes back from an address, as DescribeServer writes it, to the node. IP and port must both
// match, so servers that share an IP are told apart by port.
Node FileServerAt(const Config& config, const IPAddress& address) {
  for (const Node node : kFileServers) {
    const NodeAddress& own = config.AddressOf(node);
    if (own.ip == static_cast<uint32_t>(address.host()) && own.port == address.port()) return node;
  }
  throw Refusal(ENOENT);
}

// Moves a failed server from the container's holders to its reported servers, and replies with the
// container as it then stands. With holders A, B and C, a report of a stopped A leaves B and C as
// holders. A second report of A finds it no longer a holder and changes nothing, so repeats do no
// harm.
void TakeFailureReport(const Call& call, const duda::ContainerOnFileServerFailRequest& request,
                       duda::ContainerOnFileServerFailResponse& reply) {
  Container& container = call.store.ContainerWithId(request.containerid());
  const Node node = FileServerAt(call.cluster.config, request.fileserver());
  if (container.IsHeldBy(node)) {
    // A client's word does not drop a server that runs, and the last holder stays even when it is
    // down, so this handler never leaves a container without holders.
    if (call.cluster.StateOf(node).running || container.holders.size() == 1) throw Refusal(EAGAIN);
    std::erase(container.holders, node);
    container.reported.push_back(node);
  }
  DescribeContainer(call.cluster, container, reply.mutable_container());
}

void LookUpVolume(const Call& call, const duda::VolumePropertiesLookupRequest& request,
                  duda::VolumePropertiesLookupResponse& reply) {
  DescribeVolume(call.store.VolumeWithId(request.volumeid()), reply.mutable_volproperties());
}

void MapContainers(const Call& call, const duda::VolumeContainersMapRequest& request,
                   duda::VolumeContainersMapResponse& reply) {
  // Only the container's volume is used, so any container of the volume would lead to the same
  // list.
  const Volume* volume = call.store.ContainerWithId(request.namecontainer()).volume;
  const int limit = call.cluster.tuning.PageSize(request.numcontainers());
  for (const auto& [cid, container] : call.store.Containers()) {
    if (container.volume != volume || int64_t{cid} < request.startcontainerid()) continue;
    // The flag is set only once a further match has turned up beyond a full page, so it never
    // promises an empty page. With a limit of 2 and containers 5, 8 and 9, a start of 0 gives 5, 8
    // and the flag; a start of 9 gives 9 without it. Going on by id needs the containers to be
    // walked in ascending order.
    if (reply.containers_size() == limit) return reply.set_hasmorecontainers(true);
    DescribeContainer(call.cluster, container, reply.add_containers());
  }
}

// The request names no volume, so each is searched until one loses a snapshot with this id.
// Removing the same snapshot again gives ENOENT.
void RemoveSnapshot(const Call& call, const duda::SnapshotRemoveRequest& request,
                    duda::SnapshotRemoveResponse&) {
  const uint32_t wanted = request.snapshotid();
  for (auto& [id, volume] : call.store.Volumes()) {
    if (std::erase_if(volume.snapshots, [&](const Snapshot& s) { return s.id == wanted; })) return;
  }
  throw Refusal(ENOENT);
}

void DescribeCluster(const Call& call, const duda::ClusterInfoRequest&,
                     duda::ClusterInfoResponse& reply) {
  // The sizes are constants, not measured from the store, so writing files does not change them.
  reply.set_clustercapacitysizemb(kCapacityMB);
  reply.set_clusteroccupiedsizemb(kOccupiedMB);
  reply.set_clusterfreesizemb(kCapacityMB - kOccupiedMB);
  reply.set_zkconnectstring(kZkConnectString);
  const size_t live = std::ranges::count_if(
      kFileServers, [&](Node node) { return call.cluster.StateOf(node).running; });
  reply.set_clusternumlivefileservers(live);
  reply.set_clusternumdeadfileservers(std::size(kFileServers) - live);
}

// Must come before a key or ticket is put in a reply. In a cluster that is not secure even the
// superuser gets EPERM.
void RequireKeyPrivilege(const Call& call) {
  if (!call.cluster.config.secure || !call.IsSuperuser()) throw Refusal(EPERM);
}

void GiveServerKey(const Call& call, const duda::GetServerKeyRequest&,
                   duda::GetServerKeyResponse& reply) {
  RequireKeyPrivilege(call);
  *reply.mutable_serverkey() = call.cluster.config.serverKey;
}

void GiveServerTicket(const Call& call, const duda::GetServerTicketRequest& request,
                      duda::GetServerTicketResponse& reply) {
  RequireKeyPrivilege(call);
  const Config& config = call.cluster.config;
  // Any key type other than DudaKey, even an unexpected one, selects the server key here.
  const Key& key = request.keytype() == DudaKey ? config.dudaKey : config.serverKey;
  // The ticket is made out to the caller itself, with the uid and all gids of its credentials.
  const TicketTerms terms{.uid = call.creds.uid(),
                          .gids = {call.creds.gids().begin(), call.creds.gids().end()}};
  const int err = GenerateTicketAndKeyUsingServerKey(request.keytype(), key, terms,
                                                     reply.mutable_serverticket());
  if (err != 0) throw Refusal(err);
}

}  // namespace

void DescribeContainer(Cluster& cluster, const Container& container, duda::ContainerInfo* info) {
  const Volume& volume = *container.volume;
  info->set_containerid(container.cid);
  info->set_volumeid(volume.id);
  // Compares addresses, so `container` must be the store's own object; a copy of a name container
  // would be described as a data container.
  info->set_namecontainer(&container == volume.nameContainer);
  if (volume.IsMirror()) info->set_mirrorcontainer(1);
  DescribeServer(cluster, container.Master(), info->mutable_mserver());
  for (const Node node : container.holders) DescribeServer(cluster, node, info->add_aservers());
  for (const Node node : container.reported) DescribeServer(cluster, node, info->add_iservers());
}

void RegisterDuda(Registry& registry) {
  registry.Serve(duda::ContainerLookupProc, LookUpContainers);
  registry.Serve(duda::ContainerRootLookupProc, LookUpRootContainer);
  registry.Serve(duda::ContainerOnFileServerFailProc, TakeFailureReport);
  registry.Serve(duda::VolumePropertiesLookupProc, LookUpVolume);
  registry.Serve(duda::VolumeContainersMapProc, MapContainers);
  registry.Serve(duda::SnapshotRemoveProc, RemoveSnapshot);
  registry.Serve(duda::ClusterInfoProc, DescribeCluster);
  registry.Serve(duda::GetServerKeyProc, GiveServerKey);
  registry.Serve(duda::GetServerTicketProc, GiveServerTicket);
}

}  // namespace tovi::fs::test::server
