// Where volumes appear in the namespace, and their snapshots.

#include <cerrno>

#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/namespace/requests.h"
#include "fs/client/path.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr uint32_t kVolumeLinkMode = 0666;

// Sends a request about an entry to the master of its directory, for the reply's status alone.
template <typename Response, typename Request>
int UpdateEntry(TovClient& client, FSProg procedure, const Request& request) {
  Response response;
  return ServerCall(client, procedure, request.parent(), Route::kMaster).Send(request, &response);
}

// Marks a snapshot as this call's own.
uint64_t NewVerifier() {
  constexpr int kSecondsShift = 31;
  const FileTimeMsg now = GetTime();
  return (uint64_t{now.sec()} << kSecondsShift) + now.husec();
}

// How often one call deletes its own unfinished snapshot: as often as a call to a server tries.
int MaxClears(const CidCache& cidCache) {
  constexpr int kSoftMountClears = 3;
  constexpr int kHardMountClears = 10;
  return cidCache.isHardMount() ? kHardMountClears : kSoftMountClears;
}

enum class NameClash {
  // The name is taken for good.
  kFailed,
  // By an earlier try of this request, whose reply was lost.
  kAlreadyDone,
  // It was taken by the remains of such a try, and is free again.
  kCleared,
  // By such remains, which are left alone now: they keep coming back.
  kStillUnfinished,
};

// `mayClear` is false once unfinished snapshots of this call have been deleted so often. One that
// a server is still making, slower than the time-out, would otherwise be deleted and asked for
// again for ever.
NameClash SettleNameClash(CidCache& cidCache, std::string_view volName,
                          const SnapVolumeV2Request& request, const duda::SnapshotInfo& existing,
                          bool mayClear) {
  const std::string& name = request.snapname();
  if (!existing.has_verifier()) {
    TRACE(Debug, "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier missing",
          volName, name);
    return NameClash::kFailed;
  }
  if (existing.verifier() != request.verifier()) {
    TRACE(Debug,
          "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier mismatches",
          volName, name);
    return NameClash::kFailed;
  }
  if (!existing.snapshotinprogress()) {
    TRACE(Debug,
          "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches. "
          "Treating this as successful",
          volName, name);
    return NameClash::kAlreadyDone;
  }
  if (!mayClear) {
    TRACE(Err,
          "createSnapshot volume %s snapshot %s : failed with EEXIST, and the snapshot is still "
          "incomplete after %lld deletions",
          volName, name, MaxClears(cidCache));
    return NameClash::kStillUnfinished;
  }

  TRACE(Info,
        "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches, but "
        "snapshot create is incomplete. Deleting snapshot and retrying",
        volName, name);
  const int err = cidCache.DeleteSnapshot(existing.snapshotid(), request.creds());
  if (err == 0 || err == ENOENT) return NameClash::kCleared;
  TRACE(Err,
        "createSnapshot volume %s snapshot %s : failed with EEXIST, and deletion of incomplete "
        "snapshot failed %lld",
        volName, name, EEXIST);
  return NameClash::kFailed;
}

int TakeSnapshot(TovClient& client, std::string_view volName, const SnapVolumeV2Request& request) {
  for (int numCleared = 0;; ++numCleared) {
    SnapVolumeResponse response;
    ServerCall call(client, SnapVolumeV2Proc, ContainerFid(request.rwrootcid()), Route::kMaster);
    const int err = call.Send(request, &response);
    if (err != EEXIST) return err;

    const bool mayClear = numCleared < MaxClears(client.cidCache());
    switch (
        SettleNameClash(client.cidCache(), volName, request, response.snapshotinfo(), mayClear)) {
      case NameClash::kFailed:
        return EEXIST;
      case NameClash::kAlreadyDone:
        return 0;
      case NameClash::kCleared:
        break;
      case NameClash::kStillUnfinished:
        return EAGAIN;
    }
  }
}

// Puts the path of the request's node within its volume in front of `path`, and moves the node to
// that volume's mount point.
bool PrependVolumePart(TovClient& client, GetPathForFidRequest* request, std::string* path,
                       bool* isClusterRoot) {
  const FidMsg fid = request->node();
  TRACE(Debug, "GetMountPath cid %llu cnum %lld uniq %lld fid = %llu.%llu.%llu", fid, fid);
  GetPathForFidResponse response;
  int err = ServerCall(client, GetPathForFidProc, fid, Route::kReplica).Send(*request, &response);
  TRACE(Debug, "MakeRpcCall returns: %lld", err);
  if (err != 0) return false;

  path->insert(0, response.pathname());
  if (path->size() > kMaxPathLength) {
    TRACE(Err, "mount path longer than %lld characters", kMaxPathLength + 1);
    return false;
  }

  TRACE(Debug, "Calling GetVolumeMountPoint: mntPath=%s, volid=%llu", *path, response.volid());
  err = client.cidCache().GetVolumeMountPoint(response.volid(), request->mutable_node(),
                                              isClusterRoot);
  TRACE(Debug, "GetVolumeMountPoint returns: %lld", err);
  if (err != 0) {
    TRACE(Err, "could not get mount-point of volid %llu, status %lld fid %llu.%llu.%llu",
          response.volid(), err, fid);
  }
  return err == 0;
}

}  // namespace

int TovClient::MountVolume(const FidMsg& parent, std::string_view dirEntryName,
                           std::string_view mountPath, std::string_view volName,
                           const char* username, int mode) {
  auto request = EntryRequest<VolMountRequest>(parent, dirEntryName);
  request.set_volname(volName.data(), volName.size());
  request.set_pathname(mountPath.data(), mountPath.size());
  request.set_needrespattrs(true);
  request.mutable_sattr()->set_mode(mode);
  if (AddCredentials(request.mutable_creds(), username, request.mutable_sattr()) != 0)
    return EINVAL;

  const int err = UpdateEntry<VolMountResponse>(*this, VolMountProc, request);
  if (err != 0) {
    TRACE(Err,
          "Volume mount failed for volume %s, Path %s, error %lld, for parent fid %llu.%llu.%llu",
          volName, mountPath, err, parent);
  }
  return err;
}

int TovClient::UnmountVolume(const FidMsg& parent, std::string_view dirEntryName,
                             std::string_view volName, const char* username) {
  auto request = EntryRequest<VolUnmountRequest>(parent, dirEntryName);
  if (AddCredentials(request.mutable_creds(), username) != 0) return EINVAL;

  if (int err = UpdateEntry<VolUnmountResponse>(*this, VolUnmountProc, request)) {
    TRACE(Err,
          "Unmount volume failed, could not unmount volume DirEntry %s, error %s(%lld), for parent "
          "fid %llu.%llu.%llu",
          dirEntryName, STRERROR(err), err, parent);
    return err;
  }
  cidCache().RemoveVolume(volName);
  return 0;
}

int TovClient::createVolLink(std::string_view volName, const FidMsg& parent, std::string_view name,
                             bool writeable, bool hidden) {
  auto request = EntryRequest<VolLinkAddRequest>(parent, name);
  request.set_volname(volName.data(), volName.size());
  request.set_needrespattrs(true);
  AddCredentials(request.mutable_creds());

  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(kVolumeLinkMode);
  SetProcessAsOwner(sattr);
  VolLinkAttrMsg* link = sattr->mutable_vollinkattr();
  link->set_type(writeable ? VolLinkAttrTypeWritable : VolLinkAttrTypeMirror);
  link->set_hidden(hidden);

  const int err = UpdateEntry<VolLinkAddResponse>(*this, VolLinkAddProc, request);
  if (err != 0) {
    TRACE(Err, "createVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", name,
          STRERROR(err), err, parent);
  }
  return err;
}

int TovClient::deleteVolLink(const FidMsg& parent, std::string_view name) {
  auto request = EntryRequest<VolLinkRemoveRequest>(parent, name);
  AddCredentials(request.mutable_creds());

  const int err = UpdateEntry<VolLinkRemoveResponse>(*this, VolLinkRemoveProc, request);
  if (err != 0) {
    TRACE(Err, "deleteVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", name,
          STRERROR(err), err, parent);
  }
  return err;
}

int TovClient::createSnapshot(std::string_view volName, uint32_t volId, uint32_t rootCid,
                              std::string_view snapName, bool mirrorSnapshot,
                              const CredentialsMsg& creds) {
  SnapVolumeV2Request request;
  request.set_snapname(snapName.data(), snapName.size());
  request.set_volid(volId);
  request.set_rwrootcid(rootCid);
  request.set_ismirrorsnapshot(mirrorSnapshot);
  if (mirrorSnapshot) request.set_matchfeaturelist(false);
  request.set_verifier(NewVerifier());
  *request.mutable_creds() = creds;

  const int err = TakeSnapshot(*this, volName, request);
  if (err != 0) {
    TRACE(Err, "Snapshot create failed for Volume %s, snapshot %s, error %lld", volName, snapName,
          err);
  }
  return err;
}

int TovClient::createSnapshot(std::string_view volName, uint32_t volId, uint32_t rootCid,
                              std::string_view snapName, bool mirrorSnapshot,
                              const char* username) {
  CredentialsMsg creds;
  if (AddCredentials(&creds, username) != 0) return EINVAL;
  return createSnapshot(volName, volId, rootCid, snapName, mirrorSnapshot, creds);
}

std::optional<std::string> TovClient::GetMountPath(const FidMsg& fid, const char* username) {
  GetPathForFidRequest request;
  *request.mutable_node() = fid;
  if (AddCredentials(request.mutable_creds(), username) != 0) return std::nullopt;

  // No path holds more mount points than characters. The bound ends a circle of them.
  std::string path;
  for (size_t numVolumes = 0; numVolumes < kMaxPathLength; ++numVolumes) {
    bool isClusterRoot = false;
    if (!PrependVolumePart(*this, &request, &path, &isClusterRoot)) break;
    if (isClusterRoot) return path;
  }
  return std::nullopt;
}

}  // namespace tovi::fs
