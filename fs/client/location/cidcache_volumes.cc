// From a volume's name to its root container.

#include <cerrno>
#include <utility>

#include "fs/client/identity/credentials.h"
#include "fs/client/location/address.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/location/container_table.h"
#include "fs/client/location/duda_call.h"
#include "fs/client/location/server_table.h"
#include "fs/client/location/topology.h"
#include "fs/client/location/volume_table.h"
#include "fs/client/process/settings.h"
#include "fs/client/strerror.h"
#include "fs/common/clock.h"
#include "fs/common/scope_exit.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/duda.pb.h"
#include "fs/rpc/rpcbinding.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

using duda::ContainerRootLookupRequest;
using duda::ContainerRootLookupResponse;

// A mirror lookup gets a source cluster in its key even if the request names none, as the field
// then yields its default. So a plain lookup of a volume and a mirror lookup of the same volume
// have different keys, and one is not answered with the other's container.
VolumeKey KeyOf(const ContainerRootLookupRequest& request) {
  VolumeKey key{request.rootpath(), std::nullopt};
  if (request.wantmirror()) key.srcClusterName = request.srcclustername();
  return key;
}

// Called only when another attempt follows. A hard mount pauses first and traces an error; a soft
// one goes straight to the next DUDA, which may still answer, so it traces at Info.
void TraceFailover(const DudaCall& call, const std::string& volname, bool isHardMount) {
  TRACE_AT(isHardMount ? TraceLevel::Err : TraceLevel::Info,
           RuntimeFormat{isHardMount ? "Lookup of volume %s failed, error %s(%lld), DUDA: "
                                       "%lld.%lld.%lld.%lld:%lld backing off ..."
                                     : "Lookup of volume %s failed, error %s(%lld), DUDA: "
                                       "%lld.%lld.%lld.%lld:%lld trying another DUDA"},
           volname, STRERROR(call.Error()), call.Error(), call.Address());
}

}  // namespace

// A mirror link asks for a mirror wherever it lies. A writable link never does, even inside a
// mirror. Another type of link asks for one only if `pfid` lies in a container with a known source
// cluster, say X, and then the request names X.
int CidCache::GetCidForVolume(std::string_view volname, VolLinkAttributeType vtype,
                              uint32_t* volcid, const FidMsg* pfid) {
  if (!VolLinkAttributeType_IsValid(vtype)) {
    TRACE(Err, "Volume Link to %s, failing with error %s(%lld), has unknown vollink type %lld",
          volname, STRERROR(ENOENT), ENOENT, vtype);
    return ENOENT;
  }

  // A link within a mirror leads on to the mirrors of the same cluster, unless it says otherwise.
  std::optional<std::string> srcCluster;
  if (vtype != VolLinkAttrTypeWritable && pfid != nullptr) {
    // Answered from the cache alone, so a directory whose container is no longer there counts as
    // outside a mirror.
    srcCluster = containers_->SourceCluster(pfid->cid());
  }
  ContainerRootLookupRequest request;
  request.set_rootpath(std::string(volname));
  request.set_wantmirror(vtype == VolLinkAttrTypeMirror || srcCluster.has_value());
  if (srcCluster) request.set_srcclustername(*srcCluster);
  return FindVolumeRoot(std::move(request), vtype, volcid);
}

// Asking for ZK information is what makes LookupVolume choose the kClusterRoot question, and
// asking for DUDA addresses is what leads to AdoptDudas. Both take effect only if the volume is
// not cached yet.
int CidCache::FindClusterRoot(std::string_view rootVolName, uint32_t* volcid) {
  ContainerRootLookupRequest request;
  request.set_rootpath(std::string(rootVolName));
  request.set_wantmirror(true);
  request.set_needzkinfo(true);
  request.set_wantdudaips(true);
  return FindVolumeRoot(std::move(request), VolLinkAttrTypeMirror, volcid);
}

// Takes the name alone, without the source cluster that is the other part of a key.
void CidCache::RemoveVolume(std::string_view volname) { volumes_->RemoveByName(volname); }

// Goes from the volume table to the DUDA and back: claim the key, ask, store the root's location,
// then publish its id. `volcid` is written only on success.
int CidCache::FindVolumeRoot(ContainerRootLookupRequest request, VolLinkAttributeType vtype,
                             uint32_t* volcid) {
  // The fields added to the request below do not enter the key.
  const VolumeKey key = KeyOf(request);
  // No value means that this thread now holds the claim and must end it with Fill or Abandon.
  if (const std::optional<uint32_t> cached = volumes_->FindOrClaim(key)) {
    *volcid = *cached;
    return 0;
  }
  // Covers both error returns below. A claim left open would leave threads that wait for this
  // volume with nobody to end it.
  ScopeExit abandon([&] { volumes_->Abandon(key); });

  // The topology is asked for along with a lookup that is needed anyway; a volume found in the
  // cache does not refresh it.
  if (MyTopologyNeedsRefresh()) request.set_wantclienttopo(true);
  AddCredentials(request.mutable_creds());
  ContainerRootLookupResponse response;
  if (const int err = LookupVolume(request, vtype, &response)) return err;

  // Must precede StoreRootContainer, which sorts the mirrors by the topology that this may just
  // have received.
  NoteTopologyAndZk(response);
  const uint32_t cid = StoreRootContainer(request.wantmirror(), &response);
  // An id of 0 stands for no container, and must not be cached as a volume's root.
  if (cid == 0) {
    TRACE(Err, "Lookup of volume %s failed, duda returned no container", key.volname);
    return EPROTO;
  }
  // The root's location was handed to the cache before this, so a thread that finds the volume
  // here need not ask for its servers first.
  volumes_->Fill(key, cid);
  // Fill has ended the claim, so Abandon must not run as well.
  abandon.Dismiss();
  *volcid = cid;
  return 0;
}

int CidCache::LookupVolume(const ContainerRootLookupRequest& request, VolLinkAttributeType vtype,
                           ContainerRootLookupResponse* response) {
  const std::string& volname = request.rootpath();
  TRACE(Debug, "Requesting Volume %s srcCluster %s vtype %lld wantMirror %lld", volname,
        request.has_srcclustername() ? request.srcclustername().c_str() : "null", vtype,
        request.wantmirror());
  if (request.wantdudaips()) TRACE(Debug, "Requesting for duda information");

  // The two questions differ only when a DUDA is not ready and hard mounts are disabled: the
  // cluster root then waits for that same DUDA, while another volume's lookup moves on.
  DudaCall call(*dudas_,
                request.needzkinfo() ? DudaQuestion::kClusterRoot : DudaQuestion::kVolumeRoot,
                "Lookup of volume " + volname);
  do {
    const DudaCall::Outcome outcome = call.Send(request, response);
    if (outcome == DudaCall::kRefused) {
      TRACE(Err,
            "Lookup of volume %s failed, error %s(%lld) vtype %lld wantMirror %lld , DUDA: "
            "%lld.%lld.%lld.%lld:%lld",
            volname, STRERROR(call.Error()), call.Error(), vtype, request.wantmirror(),
            call.Address());
    } else if (call.WillRetry() && outcome != DudaCall::kNotReady) {
      // The last failure of a soft mount is not traced here, since no retry follows it.
      TraceFailover(call, volname, isHardMount());
    }
  } while (call.Retry());

  // Address still names the DUDA that answered, because Retry changes it only when it lets the
  // loop go on.
  if (call.Error() == 0 && request.wantdudaips() && !response->ipports().empty()) {
    TRACE(Debug, "Received Duda Ips from %lld.%lld.%lld.%lld:%lld", call.Address());
    AdoptDudas(*response);
  }
  return call.Error();
}

// Each entry is one DUDA, possibly with several addresses, and yields at most one binding. Entries
// without a binding are skipped.
void CidCache::AdoptDudas(const ContainerRootLookupResponse& response) {
  std::vector<RpcBinding*> dudas;
  for (const IPPort& duda : response.ipports()) {
    const std::vector<uint32_t> ips(duda.hosts().begin(), duda.hosts().end());
    RpcBinding* binding = servers_->GetBindingTo(ips, duda.port());
    if (binding == nullptr) continue;
    TRACE(Debug, "Received Duda Ip : %lld.%lld.%lld.%lld:%lld", TraceAddress(binding->GetPeer()));
    dudas.push_back(binding);
  }
  // A list without one usable address would cut the client off.
  if (!dudas.empty()) dudas_->AssignShuffled(std::move(dudas));
}

// Fields that the answer lacks keep their old values. The time moves only with the topology, so if
// the DUDA sends none, the next lookup asks again.
void CidCache::NoteTopologyAndZk(const ContainerRootLookupResponse& response) {
  const std::lock_guard lock(mutex_);
  if (response.has_clienttopo()) {
    myTopology_ = response.clienttopo();
    myTopologyLastRefreshed_ = NowSeconds();
    TRACE(Debug, "Setting myTopology to %s ", *myTopology_);
  }
  if (response.has_zkconnectstring()) zkConnectString_ = response.zkconnectstring();
}

// Returns its id, or 0 if the answer names none.
uint32_t CidCache::StoreRootContainer(bool wantMirror, ContainerRootLookupResponse* response) {
  // Puts the best mirror first, where it is picked below. If the topology is unknown, the sort is
  // given an empty one.
  if (wantMirror) Topology::SortMirrorContainers(response, MyTopology());
  // If a mirror is wanted but the answer lists none, the volume's own container is used.
  const bool useMirror = wantMirror && !response->mirrorcontainers().empty();
  const duda::ContainerInfo& root =
      useMirror ? response->mirrorcontainers(0) : response->container();

  // A view into the response, as `root` is a reference into it, so the response must outlive both.
  // It is set only when the answer says that the volume is a mirror.
  std::optional<std::string_view> srcCluster;
  if (response->ismirror() && response->has_srcclustername()) {
    srcCluster = response->srcclustername();
  }
  const uint32_t cid = root.containerid();
  if (cid != 0) AddContainerInfo(cid, root, srcCluster);
  return cid;
}

// Returns a copy, so that the caller can use it without the lock.
std::string CidCache::MyTopology() {
  const std::lock_guard lock(mutex_);
  return myTopology_.value_or("");
}

// Also true before the first answer, when there is no topology to grow old.
bool CidCache::MyTopologyNeedsRefresh() {
  const std::lock_guard lock(mutex_);
  return !myTopology_ || LocationExpired(myTopologyLastRefreshed_);
}

}  // namespace tovi::fs
