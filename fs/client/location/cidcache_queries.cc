// The questions to the DUDA whose answers are not cached.

#include <cerrno>

#include "fs/client/identity/credentials.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/location/duda_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/duda.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

// Being 64 bits wide, this makes the products in getDiskStatus 64-bit too: 4096 MB gives
// 4294967296 bytes, which 32 bits could not hold.
constexpr uint64_t kBytesPerMB = 1 << 20;

// Returns 0 with the answer in `response`, or else the last error. A soft mount asks each DUDA in
// turn before it gives up; a hard mount goes on until one answers or the question is refused or
// cannot be sent.
int LookupVolumeProperties(DudaList& dudas, uint32_t volId,
                           duda::VolumePropertiesLookupResponse* response) {
  duda::VolumePropertiesLookupRequest request;
  request.set_volumeid(static_cast<int32_t>(volId));
  AddCredentials(request.mutable_creds());

  DudaCall call(dudas, DudaQuestion::kVolumeProperties, "VolumePropertiesLookupRequest");
  DudaCall::Outcome outcome;
  // The outcome is declared before the loop because the closing trace needs the last one.
  do {
    outcome = call.Send(request, response);
    TRACE(Debug, "GetVolMntPnt returns: %lld, numTries:%lld", call.SendError(), call.NumTries());
    // WillRetry is settled by Send, so this can be traced before Retry pauses. A DUDA that is not
    // ready is left out, and a last failure is traced after the loop instead.
    if (call.WillRetry() && outcome != DudaCall::kNotReady) {
      TRACE(Err,
            "VolumePropertiesLookupRequest failed err=%s, %lld, volId=%llu%sDUDA: "
            "%lld.%lld.%lld.%lld:%lld backing off ...",
            STRERROR(call.Error()), call.Error(), volId, dudas.IsHardMount() ? "" : ", ",
            call.Address());
    }
  } while (call.Retry());

  if (outcome != DudaCall::kAnswered) {
    TRACE(Err,
          "VolumePropertiesLookupRequest failed, %s returned err %s(%lld), DUDA: "
          "%lld.%lld.%lld.%lld:%lld",
          outcome == DudaCall::kRefused ? "duda" : "RPC", STRERROR(call.Error()), call.Error(),
          call.Address());
  }
  // Zero exactly when the outcome is kAnswered, since a send error or a nonzero status leads to
  // another outcome.
  return call.Error();
}

}  // namespace

// The locations in the answer go to the caller alone; the container table is neither asked nor
// filled. A soft mount sends the question once, and pauses before it reports an unreachable or
// read-only DUDA.
int CidCache::getContainerInfo(std::span<const int32_t> cidList,
                               duda::ContainerLookupResponse* resp) {
  duda::ContainerLookupRequest request;
  request.mutable_containerid()->Add(cidList.begin(), cidList.end());
  AddCredentials(request.mutable_creds());

  DudaCall call(*dudas_, DudaQuestion::kContainerList, "GetContainerInfo");
  do {
    const DudaCall::Outcome outcome = call.Send(request, resp);
    // This loop does not trace a refusal, so the caller learns of it from the return value.
    if (outcome == DudaCall::kUnreachable) {
      TRACE(Err, "ContainerLookupProc failed, error %s(%lld)  DUDA: %lld.%lld.%lld.%lld:%lld",
            STRERROR(call.Error()), call.Error(), call.Address());
    } else if (outcome == DudaCall::kNotReady || outcome == DudaCall::kReadOnly) {
      // For this question kNotReady covers ErrServerRetry as well as ESRCH, so the trace gives the
      // number.
      TRACE(Debug, "GetContainerInfo, duda %lld.%lld.%lld.%lld:%lld says try-again with errno %lld",
            call.Address(), call.Error());
    }
  } while (call.Retry());
  return call.Error();
}

// Both results are written only on success. The cluster's root volume is recognised by comparing
// its name with the configured one.
int CidCache::GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot) {
  duda::VolumePropertiesLookupResponse response;
  if (const int err = LookupVolumeProperties(*dudas_, volId, &response)) return err;

  const duda::VolumeProperties& volume = response.volproperties();
  // The DUDA can answer with status 0 for a volume that has no mount point. That case gets a
  // negative code, whereas an error from the lookup is passed on with the sign it came with.
  if (!volume.mounted()) {
    TRACE(Err, "VolumePropertiesLookupRequest: volume %llu is not mounted", volId);
    return -ENOENT;
  }
  *mntPnt = volume.mountdirfid();
  *isClusterRoot = volume.volumename() == ToviClusterDefaults().clusterrootname();
  return 0;
}

// Fetches a single page and does not go on to the next, so a caller who wants the whole list calls
// again with another `startCid`.
int CidCache::ListVolumeContainers(uint32_t nameCid, uint32_t startCid,
                                   duda::VolumeContainersMapResponse* resp) {
  duda::VolumeContainersMapRequest request;
  request.set_namecontainer(static_cast<int32_t>(nameCid));
  request.set_startcontainerid(static_cast<int32_t>(startCid));
  AddCredentials(request.mutable_creds());

  DudaCall call(*dudas_, DudaQuestion::kVolumeContainers, "VolumeContainersMap");
  do {
    const DudaCall::Outcome outcome = call.Send(request, resp);
    if (outcome == DudaCall::kUnreachable || outcome == DudaCall::kReadOnly) {
      TRACE(Debug, "VolumeContainersMapProc failed, error %s(%lld)  DUDA: %lld.%lld.%lld.%lld:%lld",
            STRERROR(call.Error()), call.Error(), call.Address());
    } else if (outcome != DudaCall::kNotSent) {
      // Reached for an answer, a refusal and a DUDA that is not ready; only the last gets an error
      // text here.
      TRACE(Debug, "ListVolumeContainers: duda %lld.%lld.%lld.%lld:%lld, error: %s", call.Address(),
            outcome == DudaCall::kNotReady ? "ESRCH" : "");
    }
    // Not an else branch, because a refusal also passes through the debug trace above.
    if (outcome == DudaCall::kRefused) {
      TRACE(Err,
            "ListVolumeContainers failed, duda returned error %s(%lld) DUDA: "
            "%lld.%lld.%lld.%lld:%lld",
            STRERROR(call.Error()), call.Error(), call.Address());
    }
  } while (call.Retry());
  return call.Error();
}

// Sends the credentials that the caller passes in, where the other questions here use
// AddCredentials. The request can go out more than once: under a hard mount, an unreachable DUDA
// is followed by the next one with the same request.
int CidCache::DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg& userCreds) {
  duda::SnapshotRemoveRequest request;
  request.set_snapshotid(static_cast<int32_t>(snapshotId));
  *request.mutable_creds() = userCreds;

  // Serves the call alone; the caller is given the status and nothing else.
  duda::SnapshotRemoveResponse response;
  DudaCall call(*dudas_, DudaQuestion::kSnapshotRemove, "SnapshotRemove");
  do {
    const DudaCall::Outcome outcome = call.Send(request, &response);
    if (outcome == DudaCall::kUnreachable) {
      TRACE(Err,
            "SnapshotRemove failed, error %s(%lld) for snapshotId %llu, DUDA: "
            "%lld.%lld.%lld.%lld:%lld",
            STRERROR(call.Error()), call.Error(), snapshotId, call.Address());
    } else if (outcome == DudaCall::kNotReady || outcome == DudaCall::kReadOnly) {
      TRACE(Debug,
            "SnapshotRemove: snapshotId %llu, duda %lld.%lld.%lld.%lld:%lld says try-again with "
            "errno %lld",
            snapshotId, call.Address(), call.Error());
    }
  } while (call.Retry());
  return call.Error();
}

// Also the source for getDiskStatus and getZkConnectString. When a DUDA is not ready this question
// moves on to another, rather than wait for the same one.
int CidCache::getClusterInfo(duda::ClusterInfoResponse* resp) {
  duda::ClusterInfoRequest request;
  AddCredentials(request.mutable_creds());

  DudaCall call(*dudas_, DudaQuestion::kClusterInfo, "ClusterInfoRequest RPC");
  do {
    const DudaCall::Outcome outcome = call.Send(request, resp);
    // Traced for each attempt, successes included. It has to come before Retry, after which
    // Address may name the next DUDA.
    TRACE(Debug, "ClusterInfoRequest to DUDA %lld.%lld.%lld.%lld:%lld, return %lld", call.Address(),
          call.SendError());
    if (outcome == DudaCall::kUnreachable) {
      TRACE(Err, "ClusterInfoRequest RPC error %s(%lld) for DUDA %lld.%lld.%lld.%lld:%lld",
            STRERROR(call.Error()), call.Error(), call.Address());
    } else if (outcome == DudaCall::kRefused) {
      TRACE(Err,
            "ClusterInfoRequest failed, duda returned error %s(%lld), DUDA: "
            "%lld.%lld.%lld.%lld:%lld",
            STRERROR(call.Error()), call.Error(), call.Address());
    }
  } while (call.Retry());
  return call.Error();
}

int CidCache::getDiskStatus(uint64_t* capacity, uint64_t* used) {
  // With nothing to fill in, no DUDA is asked and the call succeeds.
  if (capacity == nullptr && used == nullptr) return 0;

  duda::ClusterInfoResponse info;
  if (const int err = getClusterInfo(&info)) return err;
  // Presence is tested because an absent field would read as its default and overwrite the
  // caller's value.
  if (capacity != nullptr && info.has_clustercapacitysizemb()) {
    *capacity = info.clustercapacitysizemb() * kBytesPerMB;
  }
  if (used != nullptr && info.has_clusteroccupiedsizemb()) {
    *used = info.clusteroccupiedsizemb() * kBytesPerMB;
  }
  return 0;
}

// A failed question is not reported: the caller then gets the string kept from before. Unless
// `cached`, this can block for as long as the DUDAs do not answer under a hard mount.
std::string CidCache::getZkConnectString(bool cached) {
  duda::ClusterInfoResponse info;
  // The order of the operands matters: `cached` skips the RPC, and the field is looked at only
  // after a success.
  const bool answered = !cached && getClusterInfo(&info) == 0 && info.has_zkconnectstring();

  // Taken after the RPC, so that a slow DUDA does not hold up the other users of the mutex.
  const std::lock_guard lock(mutex_);
  // An answer without the string leaves the kept one in place. The result is copied before the
  // lock is released.
  if (answered) zkConnectString_ = info.zkconnectstring();
  return zkConnectString_;
}

}  // namespace tovi::fs
