/*
 * Turns a path into a FID by sending all names still to be found in one request and going on from
 * where the server stopped. A symbolic link, volume link or container gives the next request a new
 * parent, and a symbolic link also rewrites the path. The path, the count of resolved names and
 * the last request and reply are shared by the steps, and the link counts are not reset, so one
 * object serves one walk. Its other answers, such as the missing names, are asked for after Run.
 */
#include "fs/client/namespace/path_walk.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fs/client/cache/fidcache.h"
#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/path.h"
#include "fs/client/server_call.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// For each of the two kinds, in one walk.
constexpr int kMaxLinks = 31;

constexpr std::string_view kClusterPrefix = "/tovi/";
constexpr std::string_view kUriPrefix = "tovifs://";

// The path from this cluster's root that a link's text stands for; none if it leads elsewhere. A
// relative text starts at the root as well, and a URI leads elsewhere whatever it names.
std::optional<std::string_view> LocalTarget(std::string_view text, std::string_view clusterName) {
  if (text.starts_with(kUriPrefix)) return std::nullopt;
  if (!text.starts_with(kClusterPrefix)) return text;

  text.remove_prefix(kClusterPrefix.size());
  // The whole name is compared. For the cluster "c1", "/tovi/c1/a" gives "/a" and "/tovi/c1" gives
  // the empty path, which is the root, while "/tovi/c10/a" leads elsewhere.
  if (clusterName.empty() || text.substr(0, text.find('/')) != clusterName) return std::nullopt;
  return text.substr(clusterName.size());
}

}  // namespace

TovClntVolAttr DescribeVolumeLink(const FidMsg& link, const AttrMsg& attr) {
  return {attr.volname(), attr.vollinkattr().type(), link.cid(), link.cinum(), link.uniq()};
}

int PathWalk::Run(std::string_view path, FidMsg* fid) {
  if (options_.fattr != nullptr) options_.fattr->volAttr.reset();
  if (AddCredentials(request_.mutable_creds(), options_.username) != 0) return EINVAL;
  // "/a/" and "/a" thus share one cache entry, while "/" stays as it is.
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (int err = SetPath(std::string(path))) return err;

  if (options_.startFid != nullptr) {
    *request_.mutable_parent() = *options_.startFid;
    return Walk(fid);
  }
  if (FindInCache(fid)) return 0;
  if (int err = client_.GetRootFid(request_.mutable_parent())) return err;
  return Walk(fid);
}

// Meant for use after a failed hop, whose results numResolved_ does not count yet. For a/b/c/d, a
// first hop that stops at a container after a leaves it at 1. If the next finds b and fails at c,
// 1 + 1 = 2 names are found, and c and d are missing in b. The names point into path_.
std::optional<PathWalk::MissingTail> PathWalk::Missing() const {
  const size_t numFound = numResolved_ + response_.presult_size();
  if (response_.pstatus() != WalkAbortedOnError || numFound >= names_.size()) return std::nullopt;

  const auto& results = response_.presult();
  return MissingTail{results.empty() ? request_.parent() : results.rbegin()->node(),
                     std::span(names_).subspan(numFound)};
}

// names_ are views into path_, so the two must change together. The length is tested first, so
// that a path that is too long leaves the old state whole.
int PathWalk::SetPath(std::string path) {
  if (path.size() > kMaxPathLength) return ENAMETOOLONG;
  path_ = std::move(path);
  names_ = GetPathComponents(path_);
  numResolved_ = 0;
  return 0;
}

bool PathWalk::FindInCache(FidMsg* fid) {
  FidMsg cached;
  if (!client_.fidCache().GetFidFromCache(path_, &cached)) return false;
  TRACE(Debug, "Path %s fid:%llu.%llu.%llu found in fidcache", path_, cached);

  if (TovClntFileAttr* fattr = options_.fattr) {
    // The link that leads to a volume's root is among its attributes, and only a walk meets it.
    if (!names_.empty() && FidEquals(cached, VolumeRootFid(cached.cid()))) return false;
    // This call also tests the cached FID: if it fails, the entry is dropped and a walk follows.
    // Without a fattr, the FID is returned untested and can be stale.
    if (client_.GetAttr(cached, fattr, options_.username) != 0) {
      client_.DeletePathFromCache(path_);
      return false;
    }
    fattr->fid = cached;
    fattr->volAttr.reset();
  }
  *fid = cached;
  return true;
}

int PathWalk::Walk(FidMsg* fid) {
  while (true) {
    if (int err = Hop()) return err;
    const PathWalkComponentResult& last = *response_.presult().rbegin();

    int err = 0;
    switch (response_.pstatus()) {
      case WalkDone:
        return Complete(last, fid);

      case WalkAbortedAtSymlink:
        // The 31st link is still followed and the 32nd gives ELOOP, which ends a ring of links.
        if (++numSymlinks_ > kMaxLinks) return ELOOP;
        // Has to come before FollowSymlink, which starts the count of resolved names again. The
        // flag stays set once the link is followed, so that callers do not cache their own path
        // with the target's FID.
        if (AtEnd()) endedInSymlink_ = true;
        if (AtEnd() && !options_.resolveLast) return Deliver(last, fid);
        err = FollowSymlink(last.node());
        TRACE(Debug, "PathWalk: WalkAbortedAtSymlink File %s, Processed symlink, err %lld", path_,
              err);
        break;

      case WalkAbortedAtVolLink:
        if (++numVolumeLinks_ > kMaxLinks) return ELOOP;
        err = CrossVolumeLink(last);
        TRACE(Debug, "PathWalk: WalkAbortedAtVolLink File %s, Processed volLink, err %lld", path_,
              err);
        break;

      case WalkAbortedAtContainer:
        *request_.mutable_parent() = last.node();
        break;

      default:
        TRACE(Err, "PathWalk failed with unknown status %lld for fid %llu.%llu.%llu",
              response_.pstatus(), request_.parent());
        return EINVAL;
    }
    if (err != 0) return err;
  }
}

// On success the reply has at least one result.
int PathWalk::Hop() {
  TRACE(Debug, "Pathwalk of %s started, pfid %llu.%llu.%llu", path_, request_.parent());
  request_.clear_pathcomponents();
  for (const std::string_view name : std::span(names_).subspan(numResolved_)) {
    request_.add_pathcomponents(name.data(), name.size());
  }
  // No name is left for the root itself, or after a volume link that was the last name. The dot
  // asks for the request's parent itself.
  if (AtEnd()) request_.add_pathcomponents(".");

  response_.Clear();
  ServerCall call(client_, PathWalkPlusProc, request_.parent(), Route::kReplica);
  if (int err = call.Send(request_, &response_)) return err;
  if (!ReplyFitsRequest()) return EPROTO;

  // The result for the dot is no name of the path, and counting it would take numResolved_ past
  // the end of names_.
  if (!AtEnd()) numResolved_ += response_.presult_size();
  TRACE(Debug,
        "PathWalk: File %s, resp status %lld, PathWalk status %lld, number of components %u "
        "numRcvdEntries = %lld, number of components received %u",
        path_, response_.status(), response_.pstatus(), request_.pathcomponents_size(),
        numResolved_, response_.presult_size());
  return 0;
}

bool PathWalk::ReplyFitsRequest() const {
  const int sent = request_.pathcomponents_size();
  const int received = response_.presult_size();
  // Walk reads the last result, so there must be one. More results than names sent would spoil the
  // count.
  if (received == 0 || received > sent) return false;
  // A parent of the object would pass for the object.
  if (response_.pstatus() == WalkDone) return received == sent;
  // A walk that is sent on without having used up a name would never end.
  return response_.pstatus() != WalkAbortedAtContainer || !AtEnd();
}

int PathWalk::FollowSymlink(const FidMsg& link) {
  std::string text;
  if (int err = client_.Readlink(link, &text)) return err;
  // As a path, the empty text would be the root.
  if (text.empty()) return ENOENT;

  const std::optional<std::string_view> target = LocalTarget(text, client_.ClusterName());
  if (!target) return AddTrailPath(text);

  // The walk starts again at the cluster's root, even if it began at a startFid.
  if (int err = client_.GetRootFid(request_.mutable_parent())) return err;
  TRACE(Debug, "ProcessSymLinkInResponse: path = %s, rcvd = %lld, sent = %lld", *target,
        response_.presult_size(), request_.pathcomponents_size());
  // The new path is built in full before SetPath replaces the text that names_ point into. If /a/l
  // is a link to "/b", "/a/l/x" becomes "/b/x".
  return SetPath(WithUnresolvedNames(*target));
}

// Never returns 0, as the walk cannot go on here. A trail that is too long leaves trailpath
// unwritten.
int PathWalk::AddTrailPath(std::string_view linkText) const {
  TRACE(Debug, "AddTrailPath: path = %s, rcvd = %lld, sent = %lld, req.size = %lld", linkText,
        response_.presult_size(), request_.pathcomponents_size(), request_.pathcomponents_size());
  std::string trail = WithUnresolvedNames(linkText);
  if (trail.size() > kMaxPathLength) return ENAMETOOLONG;

  if (options_.trailpath != nullptr) {
    TRACE(Debug, "AddTrailPath: trailpath %s", trail);
    *options_.trailpath = std::move(trail);
  }
  return kErrCrossCluster;
}

std::string PathWalk::WithUnresolvedNames(std::string_view start) const {
  std::string path(start);
  for (const std::string_view name : std::span(names_).subspan(numResolved_)) {
    path.append("/").append(name);
  }
  return path;
}

int PathWalk::CrossVolumeLink(const PathWalkComponentResult& link) {
  TovClntVolAttr volume = DescribeVolumeLink(link.node(), link.attr());
  TRACE(Debug, "PathWalk: crossing volume %s vtype %llu", volume.volName, volume.volLinkAttrType);

  FidMsg root;
  if (int err = client_.GetVolumeRootFidAndAttr(volume.volName, volume.volLinkAttrType, &root,
                                                /*fattr=*/nullptr, &request_.parent())) {
    return err;
  }
  *request_.mutable_parent() = root;
  // Kept only if the volume link was the last name. The next hop then asks for the dot in the
  // volume's root, and Deliver adds this to the root's attributes.
  if (AtEnd()) volAttr_ = std::move(volume);
  return 0;
}

// Hands the result to the caller, and its attributes to the inode table.
int PathWalk::Deliver(const PathWalkComponentResult& result, FidMsg* fid) {
  if (result.has_attr()) {
    client_.itab().CreateOrUpdate(result.node(), {.attrMsg = &result.attr(), .touch = true});
  }
  // *fid is set after this block, so that a failed GetAttr leaves it alone.
  if (TovClntFileAttr* fattr = options_.fattr) {
    if (result.has_attr()) {
      GetAttrFromMsg(result.attr(), fattr);
    } else if (int err = client_.GetAttr(result.node(), fattr, options_.username)) {
      return err;
    }
    fattr->fid = result.node();
    fattr->volAttr = std::move(volAttr_);
  }
  *fid = result.node();
  return 0;
}

int PathWalk::Complete(const PathWalkComponentResult& result, FidMsg* fid) {
  if (int err = Deliver(result, fid)) return err;
  // path_ is by now the text with the links followed, so the entry is for the target's path. A
  // walk from a startFid may hold a path that does not begin at the root, which the cache could
  // not tell apart.
  if (options_.startFid == nullptr) {
    TRACE(Debug, "PathWalk: Adding %s Fid %llu.%llu.%llu to Fidcache", path_, *fid);
    client_.fidCache().CreateFidCacheEntry(path_, *fid);
  }
  TRACE(Debug, "PathWalk: WalkDone File %s, resp fid %llu.%llu.%llu", path_, *fid);
  return 0;
}

}  // namespace tovi::fs
