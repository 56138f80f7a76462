// The cache's start, and its containers. Volumes are in cidcache_volumes.cc, and the questions
// whose answers are not kept in cidcache_queries.cc.

#include "fs/client/location/cidcache.h"

#include <cerrno>
#include <utility>

#include "fs/client/identity/credentials.h"
#include "fs/client/location/address.h"
#include "fs/client/location/container_table.h"
#include "fs/client/location/duda_call.h"
#include "fs/client/location/server_table.h"
#include "fs/client/location/topology.h"
#include "fs/client/location/volume_table.h"
#include "fs/client/strerror.h"
#include "fs/common/scope_exit.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

void SetAddress(uint64_t packed, IPAddress* address) {
  // The cast keeps all 32 bits but may change the sign: 0xC0A80001 is stored as -1062731775. A
  // reader has to cast it back to unsigned.
  address->set_host(static_cast<int32_t>(IpOf(packed)));
  address->set_port(PortOf(packed));
}

// A container whose master is the first of its servers.
duda::ContainerInfo WithMaster(duda::ContainerInfo cinfo) {
  // With no servers the master stays unset, since there is no element 0 to copy.
  if (!cinfo.aservers().empty()) *cinfo.mutable_mserver() = cinfo.aservers(0);
  return cinfo;
}

// Traces only a DUDA that could not be reached or that refused. It reads the error from `call`, so
// it must run after Send and before Retry moves on.
void TraceLookupFailure(const DudaCall& call, DudaCall::Outcome outcome, uint32_t cid) {
  const int err = call.Error();
  if (outcome == DudaCall::kUnreachable) {
    TRACE(Err,
          "ContainerLookup RPC error %s(%lld) to DUDA %lld.%lld.%lld.%lld:%lld for cid %llu failed",
          STRERROR(err), err, call.Address(), cid);
  } else if (outcome == DudaCall::kRefused && err == ENOENT) {
    TRACE(Err,
          "ContainerLookup failed, %s(%lld), No servers found for cid %llu at DUDA: "
          "%lld.%lld.%lld.%lld:%lld",
          STRERROR(err), err, cid, call.Address());
  } else if (outcome == DudaCall::kRefused) {
    TRACE(Err,
          "ContainerLookup failed, duda returned error %s(%lld) for cid %llu, DUDA: "
          "%lld.%lld.%lld.%lld:%lld",
          STRERROR(err), err, cid, call.Address());
  }
}

// An unreachable or read-only DUDA counts as an error here. A refusal is traced at Debug level
// with the other replies, and a call that was not sent leaves no line at all.
void TraceReportOutcome(const DudaCall& call, DudaCall::Outcome outcome, uint32_t cid,
                        const TraceNumbers<5>& server) {
  if (outcome == DudaCall::kUnreachable || outcome == DudaCall::kReadOnly) {
    TRACE(Err,
          "ReportNodeFailure failed, error %s(%lld) for cid %llu, server: "
          "%lld.%lld.%lld.%lld:%lldDUDA: %lld.%lld.%lld.%lld:%lld",
          STRERROR(call.Error()), call.Error(), cid, server, call.Address());
  } else if (outcome != DudaCall::kNotSent) {
    TRACE(Debug,
          "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, DUDA: "
          "%lld.%lld.%lld.%lld:%lld, error: %s",
          cid, server, call.Address(), outcome == DudaCall::kNotReady ? "ESRCH " : "");
  }
}

// `master` may be null, when the DUDA's reply yields no binding; the address is then traced as 0.
void TraceNewMaster(const DudaCall& call, uint32_t cid, const TraceNumbers<5>& server,
                    const RpcBinding* master) {
  TRACE(Debug,
        "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, DUDA: "
        "%lld.%lld.%lld.%lld:%lld, %s %lld.%lld.%lld.%lld:%lld",
        cid, server, call.Address(),
        master != nullptr ? "allocated new master:" : "cannot parse new master",
        TraceAddress(master != nullptr ? master->GetPeer() : 0));
}

}  // namespace

CidCache::CidCache(const std::string& clusterName, bool dontCache)
    : dudas_(std::make_unique<DudaList>()),
      servers_(std::make_unique<ServerTable>(clusterName)),
      containers_(std::make_unique<ContainerTable>()),
      volumes_(std::make_unique<VolumeTable>(dontCache)) {}

// Defined here, where the types behind the unique_ptr members are complete, as their deletion
// requires.
CidCache::~CidCache() = default;

int CidCache::Init(std::string_view rootVolName, std::span<const uint64_t> dudaIps,
                   uint32_t* rootVolCid) {
  if (dudaIps.empty()) {
    TRACE(Err, "Cluster's DUDA ip/port not provided, error EAGAIN");
    return EAGAIN;
  }
  // Must come before the root lookup, which needs DUDAs to ask.
  dudas_->Assign(BindingsTo(dudaIps));

  if (const int err = FindClusterRoot(rootVolName, rootVolCid)) {
    const RpcBinding* duda = dudas_->CurrentDuda().binding;
    TRACE(Debug, "Lookup of volume %s failed, error %s(%lld), DUDA: %lld.%lld.%lld.%lld:%lld",
          rootVolName, STRERROR(err), err, TraceAddress(duda != nullptr ? duda->GetPeer() : 0));
    return err;
  }
  // Reached only once the root is found, so a failed start returns its error without this call
  // having turned the hard mount on.
  dudas_->SetHardMountUnlessDisabled();
  return 0;
}

// Starts without asking a DUDA: the caller names the root container's server, and the entry stored
// here serves as that container's location.
void CidCache::Init(uint32_t rootCid, uint32_t ip, uint16_t port, std::string_view hostname) {
  dudas_->SetHardMount();
  AddEntryForCid(rootCid, ip, port, hostname);
  TRACE(Info, " tovfs binding (%lld.%lld.%lld.%lld:%lld) ", TraceIp(ip), port);
}

// Keeps the order of the addresses but leaves out those for which the server table gives no
// binding, so the result can be shorter than the input, or empty.
std::vector<RpcBinding*> CidCache::BindingsTo(std::span<const uint64_t> ipPorts) const {
  std::vector<RpcBinding*> bindings;
  for (const uint64_t address : ipPorts) {
    if (RpcBinding* binding = servers_->GetBindingTo(address)) bindings.push_back(binding);
  }
  return bindings;
}

bool CidCache::isHardMount() const { return dudas_->IsHardMount(); }

// Null means failure: cid 0, no room in the table, a failed lookup, or a lookup that found no
// master for a route other than kReplica.
RpcBinding* CidCache::GetBinding(uint32_t cid, Route route) {
  TRACE(Debug, "GetBinding: for cid %lld", cid);
  if (cid == 0) {
    TRACE(Err, "GetBinding failed, req for invalid cid 0");
    return nullptr;
  }
  const std::optional<ContainerLocation> location = AllocateAndFillEntry(cid, route);
  if (!location) {
    TRACE(Err, "GetBinding failed, could not allocate entry for cid %llu, in cidcache", cid);
    return nullptr;
  }
  // The first replica is the preferred one, because ToLocation sorts the servers by this client's
  // topology before they are resolved.
  return route == Route::kReplica ? location->Replicas().front() : location->master;
}

// Appends to `ipPorts` without clearing it, and leaves it alone on failure. The failure value is
// -1, not an errno.
int CidCache::GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts) {
  const std::optional<ContainerLocation> location = AllocateAndFillEntry(cid, Route::kReplica);
  if (!location) return -1;
  for (const RpcBinding* replica : location->Replicas()) ipPorts->push_back(replica->GetPeer());
  return 0;
}

// Works as GetIpPortsForCid does, but overwrites `hosts` instead of adding to it.
int CidCache::GetHostsPortsForCid(uint32_t cid, ContainerHosts* hosts) {
  const std::optional<ContainerLocation> location = AllocateAndFillEntry(cid, Route::kReplica);
  if (!location) return -1;
  *hosts = servers_->HostsOf(*location);
  return 0;
}

// Answers from the container table if it can. Otherwise FindOrClaim leaves the entry claimed for
// this call, which asks a DUDA and must then settle the claim with either Fill or Abandon.
std::optional<ContainerLocation> CidCache::AllocateAndFillEntry(uint32_t cid, Route route) {
  // Every route except kReplica counts as an update and so needs a master.
  const bool isUpdate = route != Route::kReplica;
  TRACE(Debug, ">allocate and fill for cid %llu, isUpd %lld", cid, isUpdate);

  ContainerLocation cached;
  const ContainerTable::Outcome outcome = containers_->FindOrClaim(cid, route, &cached);
  if (outcome == ContainerTable::Outcome::kFound) return cached;
  if (outcome == ContainerTable::Outcome::kNoRoom) return std::nullopt;

  // Covers each way out before Dismiss, a failed lookup as well as an exception, so that no claim
  // is left open.
  ScopeExit abandon([&] { containers_->Abandon(cid); });
  const std::optional<ContainerLocation> location = LookupContainer(cid);
  if (!location) return std::nullopt;
  // Kept even when it has no master: it serves reads, and tells whether the container is a copy.
  containers_->Fill(cid, *location);
  // The claim is settled by Fill; without this the guard would abandon the entry just filled.
  abandon.Dismiss();

  if (isUpdate && location->master == nullptr) {
    TRACE(Err, "ContainerLookup failed, No master found for cid %llu, DUDA: ", cid);
    return std::nullopt;
  }
  return location;
}

// A location that it returns has a replica.
std::optional<ContainerLocation> CidCache::LookupContainer(uint32_t cid) {
  duda::ContainerLookupRequest request;
  request.add_containerid(static_cast<int32_t>(cid));
  AddCredentials(request.mutable_creds());

  duda::ContainerLookupResponse response;
  DudaCall call(*dudas_, DudaQuestion::kContainer, "ContainerLookup RPC");
  // The same request goes out on each round until Retry returns false. The check after the loop
  // then sees how the call as a whole ended.
  do {
    TRACE(Debug, "Sending rpc to fill new entry, cid %llu, duda %lld.%lld.%lld.%lld:%lld", cid,
          call.Address());
    const DudaCall::Outcome outcome = call.Send(request, &response);
    TRACE(Debug, "lookup cid %llu, at DUDA %lld.%lld.%lld.%lld:%lld, hardmnt %lld, return %lld",
          cid, call.Address(), isHardMount(), call.SendError());
    TraceLookupFailure(call, outcome, cid);
    // The DUDA knows no such container, so volumes rooted in it are dropped too; a cached one
    // would keep leading callers to this cid.
    if (outcome == DudaCall::kRefused && call.Error() == ENOENT) volumes_->RemoveByRoot(cid);
  } while (call.Retry());
  if (call.Error() != 0) return std::nullopt;

  // An empty reply and one whose servers resolve to no replica end alike, in the trace and the
  // empty result below.
  if (!response.containers().empty()) {
    TRACE(Debug, "ContainerLookup: DUDA returned %llu servers for cid %llu",
          response.containers(0).aservers_size(), cid);
    const ContainerLocation location = ToLocation(cid, response.containers(0));
    if (!location.Replicas().empty()) return location;
  }
  TRACE(Err,
        "ContainerLookup failed, duda returned empty list, no servers found for cid %llu, DUDA: "
        "%lld.%lld.%lld.%lld:%lld",
        cid, call.Address());
  return std::nullopt;
}

// Takes `cinfo` by value, because the sort reorders it and the caller's copy must stay as it was.
// Sorting has to come before Resolve for the order to show in the replicas.
ContainerLocation CidCache::ToLocation(uint32_t cid, duda::ContainerInfo cinfo) {
  Topology::SortActiveServers(&cinfo, MyTopology());
  return servers_->Resolve(cid, cinfo);
}

// Looks only at what is cached and never asks a DUDA, so 0 can also mean that the container has no
// entry yet.
int CidCache::NumFileServers(uint32_t cid) {
  const std::optional<ContainerLocation> location = containers_->Peek(cid);
  return location ? static_cast<int>(location->numServers) : 0;
}

// False for a container without an entry as well: call it after a lookup, when the answer matters.
bool CidCache::IsSnapOrMirror(uint32_t cid) {
  const std::optional<ContainerLocation> location = containers_->Peek(cid);
  return location && location->isSnapOrMirror;
}

void CidCache::setNoDelete(uint32_t cid, bool flag) { containers_->SetPinned(cid, flag); }

// Information that resolves to no replica is not stored, and whatever the table held for the
// container stays. Callers are not told, other than by the trace.
void CidCache::AddContainerInfo(uint32_t cid, const duda::ContainerInfo& cinfo,
                                std::optional<std::string_view> srcClusterName) {
  const ContainerLocation location = ToLocation(cid, cinfo);
  if (location.Replicas().empty()) {
    TRACE(Err, "AddContainerInfo failed, no servers found for cid %lld", cid);
    return;
  }
  if (srcClusterName) TRACE(Debug, "Setting srcCluster %s, Cid %llu", *srcClusterName, cid);
  containers_->Store(cid, location, srcClusterName);
}

// Each address becomes a server of its own. For addresses A and B the container gets two servers
// with A as master; WithMaster picks it before ToLocation sorts them, so the caller's order
// decides, not the topology.
void CidCache::AddEntriesForCid(uint32_t cid, std::span<const uint64_t> ipPorts) {
  duda::ContainerInfo cinfo;
  for (const uint64_t address : ipPorts) {
    TRACE(Debug, "AddEntriesForCid: cid %lld, ip %lld, port %lld", cid, IpOf(address),
          PortOf(address));
    SetAddress(address, cinfo.add_aservers()->add_ips());
  }
  AddContainerInfo(cid, WithMaster(std::move(cinfo)));
}

// The one server is both the master and the only replica.
void CidCache::AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, std::string_view hostname) {
  TRACE(Debug, "AddEntryForCid: cid %lld, ip:%lld, port: %lld", cid, ip, port);
  duda::ContainerInfo cinfo;
  IPAddress* address = cinfo.add_aservers()->add_ips();
  SetAddress(PackAddress(ip, port), address);
  if (!hostname.empty()) address->set_hostname(std::string(hostname));
  AddContainerInfo(cid, WithMaster(std::move(cinfo)));
}

void CidCache::RemoveEntryForCid(uint32_t cid) {
  // The volumes rooted in the container go with it, but only if Remove returns true.
  if (containers_->Remove(cid)) volumes_->RemoveByRoot(cid);
}

void CidCache::RemoveServer(uint32_t cid, RpcBinding* binding, bool isUpdate) {
  containers_->RemoveServer(cid, binding, isUpdate);
}

// Tells the DUDA that a server failed for this container and takes over the location it answers
// with. Returns 0 also when the DUDA wants to keep the server for now; the cached entry is then
// left alone. On other errors the server is removed and the error returned.
int CidCache::ReportNodeFailure(uint32_t cid, RpcBinding* binding) {
  const TraceNumbers<5> server = TraceAddress(binding->GetPeer());
  TRACE(Debug, "ReportNodeFailure: for cid: %llu, server: %lld.%lld.%lld.%lld:%lld", cid, server);

  duda::ContainerOnFileServerFailRequest request;
  request.set_containerid(static_cast<int32_t>(cid));
  SetAddress(binding->GetPeer(), request.mutable_fileserver());
  AddCredentials(request.mutable_creds());

  duda::ContainerOnFileServerFailResponse response;
  DudaCall call(*dudas_, DudaQuestion::kNodeFailure, "ReportNodeFailure RPC");
  do {
    // Send is an argument, so it has finished before the trace function reads the address and
    // error from `call`.
    TraceReportOutcome(call, call.Send(request, &response), cid, server);
  } while (call.Retry());
  // The DUDA has not given up on that server yet.
  if (call.SendError() == 0 && call.Error() == EAGAIN) return 0;

  // Done before the error check, so that the failed server leaves the entry even if no new master
  // could be had.
  RemoveServer(cid, binding, true);
  if (const int err = call.Error()) {
    TRACE(Err,
          "ReportNodeFailure failed, error %s(%lld),Could not allocate new master for cid %llu, "
          "DUDA: %lld.%lld.%lld.%lld:%lld",
          STRERROR(err), err, cid, call.Address());
    return err;
  }
  TraceNewMaster(call, cid, server, servers_->GetBindingTo(response.container().mserver()));
  AddContainerInfo(cid, response.container());
  return 0;
}

}  // namespace tovi::fs
