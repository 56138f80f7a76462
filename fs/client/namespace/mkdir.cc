// Creating directories, one at a time or along a path.

#include <cerrno>
#include <optional>

#include "fs/client/cache/fidcache.h"
#include "fs/client/client.h"
#include "fs/client/namespace/path_walk.h"
#include "fs/client/namespace/requests.h"
#include "fs/client/path.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// The two answers are separate. A new directory, or a link that leads to one, gives 0 and a dir; a
// directory that was there gives EEXIST and a dir; a file of that name gives EEXIST alone. Without
// a dir, err is never 0, which MakeAndCache and MkdirIfMissing rely on.
struct MkdirResult {
  int err = 0;
  // The directory that the name leads to now, if it does; also with EEXIST.
  std::optional<FidMsg> dir = {};
  bool isSymlink = false;
};

// Makes directories that all have the same attributes.
class DirMaker {
 public:
  // Both references are kept, so the object must not outlive the caller's options.
  DirMaker(TovClient& client, const MkdirOptions& options) : client_(client), options_(options) {}

  MkdirResult Make(const FidMsg& parent, std::string_view name) const;
  [[nodiscard]] int MakePath(std::string_view parentName, std::string_view childName,
                             FidMsg* fid) const;

 private:
  MkdirRequest MakeRequest(const FidMsg& parent, std::string_view name) const;
  MkdirResult Interpret(const MkdirRequest& request, const MkdirResponse& response, int err) const;
  MkdirResult FollowSymlink(const FidMsg& parent, std::string_view name) const;
  MkdirResult FollowVolumeLink(std::string_view name, const AttrMsg& attr) const;

  [[nodiscard]] int MakeAndCache(std::string_view path, std::string_view name, FidMsg* dir) const;
  [[nodiscard]] int FindOrMakeParent(std::string_view path, FidMsg* dir) const;
  [[nodiscard]] int MakeMissing(std::string_view path, std::span<const std::string_view> names,
                                FidMsg* dir) const;
  int ExtendTrail(int err, std::string_view rest) const;

  TovClient& client_;
  const MkdirOptions& options_;
};

MkdirResult DirMaker::Make(const FidMsg& parent, std::string_view name) const {
  const MkdirRequest request = MakeRequest(parent, name);
  MkdirResponse response;
  const int err = ServerCall(client_, MkdirSUProc, parent, Route::kMaster).Send(request, &response);
  const MkdirResult result = Interpret(request, response, err);
  // The size is taken from the reply whatever Interpret has made of it, so also when the name was
  // taken.
  ReportContainerSize(response, options_.nameSizeInBytes);

  TRACE(Debug, "Mkdir: Dir %s, resp status %lld", name, result.err);
  if (result.dir) TRACE(Debug, "Mkdir: Dir %s, resp fid %llu.%llu.%llu", name, *result.dir);
  return result;
}

MkdirRequest DirMaker::MakeRequest(const FidMsg& parent, std::string_view name) const {
  auto request = EntryRequest<MkdirRequest>(parent, name);
  // On EEXIST, Interpret needs the type in these attributes to tell a directory from a link or a
  // file.
  request.set_needrespattrs(true);
  if (options_.nameSizeInBytes != nullptr) request.set_needcontainersize(true);

  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(options_.mode);
  // A field whose bit is not set stays absent from the request, and its value in the options has
  // no effect.
  if (options_.mask & CompressBit) sattr->set_cancompress(options_.compress);
  if (options_.mask & ChunkSizeBit) sattr->set_chunksize(options_.chunkSize);
  AddCredentials(request.mutable_creds(), sattr);
  return request;
}

MkdirResult DirMaker::Interpret(const MkdirRequest& request, const MkdirResponse& response,
                                int err) const {
  if (err == 0) {
    if (response.has_child()) return {.dir = response.child()};
    TRACE(Err, "Mkdir failed for %s in fid %llu.%llu.%llu, child not found in response",
          request.name(), request.parent());
    return {.err = EINVAL};
  }
  if (err != EEXIST) return {.err = err};

  if (!response.has_child() || !response.has_postchildattr()) {
    TRACE(Err, "Mkdir failed for %s in fid %llu.%llu.%llu, child/attrs not found in response",
          request.name(), request.parent());
    return {.err = EINVAL};
  }
  switch (response.postchildattr().type()) {
    case FTDirectory:
      return {.err = EEXIST, .dir = response.child()};
    case FTSymlink:
      return FollowSymlink(request.parent(), request.name());
    case FTVolLink:
      return FollowVolumeLink(request.name(), response.postchildattr());
    default:
      return {.err = EEXIST};
  }
}

// The lookup starts in parent and follows the link. A link that dangles gives the lookup's error,
// and nothing is made at its target. If the link leads out of the cluster, the lookup has already
// written the trailpath, which ExtendTrail completes.
MkdirResult DirMaker::FollowSymlink(const FidMsg& parent, std::string_view name) const {
  TRACE(Debug, "Mkdir: symlink encountered for %s", name);
  FidMsg fid;
  TovClntFileAttr fattr;
  const int err = client_.LookupFid(
      name, &fid,
      {.resolveLast = true, .startFid = &parent, .fattr = &fattr, .trailpath = options_.trailpath});
  if (err != 0) return {.err = err};
  if (fattr.fileType != FTDirectory) return {.err = EEXIST};
  return {.dir = fid, .isSymlink = true};
}

// The volume's root takes the place of the directory. Unlike a plain directory that exists, this
// gives 0, and as isSymlink stays false, MakeAndCache caches the path with the root's FID.
MkdirResult DirMaker::FollowVolumeLink(std::string_view name, const AttrMsg& attr) const {
  TRACE(Debug, "Mkdir: vol link encountered for %s", name);
  FidMsg root;
  const int err = client_.GetVolumeRootFidAndAttr(attr.volname(), attr.vollinkattr().type(), &root);
  if (err != 0) return {.err = err};
  return {.dir = root};
}

// Tries the parent's cached FID first and walks the parent path if there is none or it is stale.
// The FID serves as a cursor: it holds the parent until MakeAndCache moves it to the child. An
// empty childName asks for the parent path alone.
int DirMaker::MakePath(std::string_view parentName, std::string_view childName, FidMsg* fid) const {
  // The 1 is for the slash: "/a/b" and "c" give 4 + 1 + 1 = 6, the length of "/a/b/c".
  const size_t length = parentName.size() + (childName.empty() ? 0 : childName.size() + 1);
  if (length > kMaxPathLength) {
    TRACE(Err, "mkdirs failed, path length %lld greater than %lld or less than minimum", length + 1,
          kMaxPathLength + 1);
    return EINVAL;
  }

  if (client_.fidCache().GetFidFromCache(parentName, fid)) {
    TRACE(Debug, "TraverseAndCreateDirs: Path %s fid:%llu.%llu.%llu found in fidcache", parentName,
          *fid);
    if (childName.empty()) return 0;

    const int err = MakeAndCache(JoinPath(parentName, childName), childName, fid);
    if (err == 0) return 0;
    // A cached FID can outlive its directory. ESTALE says so and is worth one walk of the path;
    // other errors are final.
    if (err != ESTALE) {
      TRACE(Err,
            "TraverseAndCreateDirs failed, could not create %s, error %s(%lld), parentFid "
            "%llu.%llu.%llu",
            childName, STRERROR(err), err, *fid);
      return err;
    }
    TRACE(Debug, ">TraverseAndCreateDirs:%s stale fid, doing lookup again", parentName);
    // Has to come before the walk, which would otherwise find the same stale FID in the cache.
    client_.DeletePathFromCache(parentName);
  } else {
    TRACE(Debug, ">TraverseAndCreateDirs:%s path not found in fidcache", parentName);
  }

  const int err = FindOrMakeParent(parentName, fid);
  if (childName.empty()) return err;
  if (err != 0) return ExtendTrail(err, "/" + std::string(childName));
  TRACE(Debug, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", childName, *fid);
  return MakeAndCache(JoinPath(parentName, childName), childName, fid);
}

// Makes sure of the directory `name` in `dir`, whose whole path is `path`, and moves `dir` to it.
int DirMaker::MakeAndCache(std::string_view path, std::string_view name, FidMsg* dir) const {
  const MkdirResult result = Make(*dir, name);
  // Only the lack of a dir is a failure. A directory that another client has made in the meantime
  // comes with EEXIST and a dir, and is used as it is.
  if (!result.dir) return result.err;

  *dir = *result.dir;
  // PathWalk answers from the cache without regard to resolveLast. With an entry for this path, a
  // lookup that wants the link itself would get its target.
  if (!result.isSymlink) {
    TRACE(Debug, ">TraverseAndCreateDirs: adding entry %s-->%llu.%llu.%llu to fid cache", path,
          *dir);
    client_.fidCache().CreateFidCacheEntry(path, *dir);
  }
  return 0;
}

int DirMaker::FindOrMakeParent(std::string_view path, FidMsg* dir) const {
  PathWalk walk(client_, {.resolveLast = true, .trailpath = options_.trailpath});
  const int err = walk.Run(path, dir);
  // The walk itself has cached only the path that the links on the way made of this one.
  if (err == 0 && !walk.EndedInSymlink()) client_.fidCache().CreateFidCacheEntry(path, *dir);
  if (err != ENOENT || !options_.createIntermediate) return err;

  // ENOENT can also come from a link with an empty text. There is then no directory known in which
  // to make the names.
  const std::optional<PathWalk::MissingTail> missing = walk.Missing();
  if (!missing) return err;
  TRACE(Debug,
        "TraverseAndCreateDirs: Intermediate dirs don't exist for parentName %s, namesLeft %lld",
        path, missing->names.size());
  *dir = missing->dir;
  // Links rewrite the walk's path: if /a/l is a link to /b, "/a/l/x/y" has become "/b/x/y". The
  // names point into that text, so it is passed instead of `path`, and the walk must live until
  // this returns.
  return MakeMissing(walk.Path(), missing->names, dir);
}

// Makes `names`, which are the last of `path` and point into it, one below the other in `dir`.
int DirMaker::MakeMissing(std::string_view path, std::span<const std::string_view> names,
                          FidMsg* dir) const {
  for (const std::string_view name : names) {
    TRACE(Debug, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", name, *dir);
    // In "/b/x/y" the name "x" starts at 3 and has size 1, so end is 4: the directory's path is
    // "/b/x" and the rest is "/y". The subtraction is valid only because the names lie in path's
    // own buffer.
    const size_t end = name.data() + name.size() - path.data();
    // Each success moves dir one level down for the next name. A failure leaves the directories
    // made so far in place.
    if (int err = MakeAndCache(path.substr(0, end), name, dir)) {
      TRACE_AT(err == EACCES ? TraceLevel::Debug : TraceLevel::Err,
               "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu", name,
               *dir);
      return ExtendTrail(err, path.substr(end));
    }
  }
  return 0;
}

// Where a link has led out of the cluster, adds what the failed step knew nothing of.
int DirMaker::ExtendTrail(int err, std::string_view rest) const {
  if (err == kErrCrossCluster && options_.trailpath != nullptr) options_.trailpath->append(rest);
  return err;
}

}  // namespace

int TovClient::Mkdir(const FidMsg& parent, std::string_view name, FidMsg* childFid,
                     const MkdirOptions& options) {
  const MkdirResult result = DirMaker(*this, options).Make(parent, name);
  // With EEXIST the caller gets the existing directory, or an empty FID if the name does not lead
  // to one. Other errors leave *childFid alone.
  if (result.dir || result.err == EEXIST) *childFid = result.dir.value_or(FidMsg());
  return result.err;
}

// Unlike with Mkdir, a directory that is already there counts as success, and *childFid is
// untouched whenever an error is returned.
int TovClient::MkdirIfMissing(const FidMsg& parent, std::string_view name, FidMsg* childFid,
                              const MkdirOptions& options) {
  const MkdirResult result = DirMaker(*this, options).Make(parent, name);
  if (!result.dir) return result.err;
  *childFid = *result.dir;
  return 0;
}

int TovClient::TraverseAndCreateDirs(std::string_view parentName, std::string_view childName,
                                     FidMsg* fid, const MkdirOptions& options) {
  TRACE(Debug, ">TraverseAndCreateDirs: parentName %s, child %s", parentName, childName);
  // MakePath moves its FID along even when it fails later, so it works on a local one and *fid
  // changes only on success.
  FidMsg dir;
  const int err = DirMaker(*this, options).MakePath(parentName, childName, &dir);
  if (err == 0) *fid = dir;
  TRACE(Debug, "<TraverseAndCreateDirs: parentName %s, childName %s, err %lld", parentName,
        childName, err);
  return err;
}

}  // namespace tovi::fs
