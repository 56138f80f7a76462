// Removing and renaming entries.

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/namespace/failure_trace.h"
#include "fs/client/namespace/requests.h"
#include "fs/client/path.h"
#include "fs/client/server_call.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

template <typename Request, typename Response>
int RemoveEntry(TovClient& client, FSProg procedure, const FidMsg& parent, std::string_view name) {
  if (!SplitPath(name).NamesAnEntry()) return EINVAL;

  auto request = EntryRequest<Request>(parent, name);
  AddCredentials(request.mutable_creds());
  Response response;
  return ServerCall(client, procedure, parent, Route::kMaster).Send(request, &response);
}

int TraceLookupFailure(std::string_view name, const FidMsg& parent, int err) {
  TRACE_AT(LookupFailureLevel(err),
           "Rmdirs failed for dir %s, Lookup rpc error %s(%lld) fid %llu.%llu.%llu", name,
           STRERROR(err), err, parent);
  return err;
}

// Removes a tree, depth first. It keeps its own stack, because a tree may be deeper than the
// calling thread's stack allows.
class TreeRemoval {
 public:
  explicit TreeRemoval(TovClient& client) : client_(client) {}

  // `name` is one entry of `parent`. Without it, `parent` is emptied.
  [[nodiscard]] int Run(const FidMsg& parent, std::optional<std::string> name) {
    int err = Enter(parent, std::move(name));
    while (err == 0 && !levels_.empty()) err = Step();

    for (; !levels_.empty(); levels_.pop_back()) {
      const Level& level = levels_.back();
      TRACE(Err, "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu",
            level.entries[level.numStarted - 1].name, err, level.fid);
    }
    return err;
  }

 private:
  // A directory that is being emptied.
  struct Level {
    FidMsg parent;
    std::optional<std::string> name;
    FidMsg fid = {};
    std::vector<TovClntFileAttr> entries = {};
    size_t numStarted = 0;
  };

  // Deals with the innermost directory's next entry, or with that directory if it has no more.
  int Step() {
    Level& level = levels_.back();
    if (level.numStarted == level.entries.size()) {
      const int err = level.name ? client_.Rmdir(level.parent, *level.name) : 0;
      levels_.pop_back();
      return err;
    }

    const TovClntFileAttr& entry = level.entries[level.numStarted++];
    if (entry.fileType == FTDirectory) return Enter(level.fid, entry.name);
    TRACE(Debug, "Unlink: File %s in fid %llu.%llu.%llu", entry.name, level.fid);
    return client_.Unlink(level.fid, entry.name);
  }

  int Enter(const FidMsg& parent, std::optional<std::string> name) {
    Level level{.parent = parent, .name = std::move(name)};
    const std::string label = level.name.value_or("(nil)");
    TRACE(Debug, "rmdirs : Dir %s, ParentFid %llu.%llu.%llu", label, parent);

    // A directory that was replaced between the lookup and the listing is looked up once more.
    for (bool mayRetry = level.name.has_value();; mayRetry = false) {
      if (int err = Find(&level)) return TraceLookupFailure(label, parent, err);

      level.entries.clear();
      const int err =
          client_.ReaddirPlus(level.fid, label, &level.entries, {.dontCacheFids = true});
      if (err == 0) break;
      if (!mayRetry || (err != ENOENT && err != ESTALE)) {
        TRACE(Err, "Rmdirs failed for dir %s,Readdirplus rpc error %s(%lld) fid %llu.%llu.%llu",
              label, STRERROR(err), err, level.fid);
        return err;
      }
      client_.DeletePathFromCache(label);
    }
    levels_.push_back(std::move(level));
    return 0;
  }

  int Find(Level* level) const {
    if (!level->name) {
      level->fid = level->parent;
      return 0;
    }
    TovClntFileAttr fattr;
    const LookupOptions options{.startFid = &level->parent, .fattr = &fattr};
    if (int err = client_.LookupFid(*level->name, &level->fid, options)) return err;
    if (fattr.fileType != FTDirectory) return ENOTDIR;

    // Volume links can lead back to where they start.
    const auto isSame = [&](const Level& outer) { return FidEquals(outer.fid, level->fid); };
    return std::ranges::any_of(levels_, isSame) ? ELOOP : 0;
  }

  TovClient& client_;
  // From the top of the tree down.
  std::vector<Level> levels_;
};

// `attr` is null if the reply did not say what the directory looks like now.
void NoteChangedDirectory(InodeTab& itab, const FidMsg& dir, const AttrMsg* attr) {
  if (attr != nullptr) {
    itab.CreateOrUpdate(dir, {.attrMsg = attr, .touch = true});
  } else {
    itab.Invalidate(dir, /*force=*/true);
  }
}

}  // namespace

int TovClient::Unlink(const FidMsg& parent, std::string_view name) {
  if (int err = RemoveEntry<UnlinkRequest, UnlinkResponse>(*this, UnlinkProc, parent, name)) {
    TRACE(Err, "Unlink failed for file %s, error %s(%lld)", name, STRERROR(err), err);
    return err;
  }
  TRACE(Debug, "Unlink: File %s, Success", name);
  return 0;
}

int TovClient::Rmdir(const FidMsg& parent, std::string_view name) {
  TRACE(Debug, "removing dir %s", name);
  if (int err = RemoveEntry<RmdirRequest, RmdirResponse>(*this, RmdirProc, parent, name)) {
    TRACE(Err, "Rmdir failed for dir %s, error %s(%lld)", name, STRERROR(err), err);
    return err;
  }
  TRACE(Debug, "Rmdir: Dir %s, err %lld", name, 0);
  return 0;
}

int TovClient::Rmdirs(const FidMsg& parent, std::optional<std::string_view> name) {
  if (!name) return TreeRemoval(*this).Run(parent, std::nullopt);

  const PathSplit split = SplitPath(StripTrailingSlashes(*name));
  if (!split.NamesAnEntry()) return TraceLookupFailure(*name, parent, EINVAL);

  FidMsg holder = parent;
  if (!split.parent.empty()) {
    const int err = LookupFid(split.parent, &holder, {.resolveLast = true, .startFid = &parent});
    if (err != 0) return TraceLookupFailure(*name, parent, err);
  }
  return TreeRemoval(*this).Run(holder, std::string(split.name));
}

int TovClient::Rename(const FidMsg& srcParent, const FidMsg& dstParent, std::string_view src,
                      std::string_view dst) {
  RenameRequest request;
  *request.mutable_srcparent() = srcParent;
  *request.mutable_dstparent() = dstParent;
  request.set_srcname(src.data(), src.size());
  request.set_dstname(dst.data(), dst.size());
  request.set_needrespattrs(true);
  AddCredentials(request.mutable_creds());

  RenameResponse response;
  const int err = ServerCall(*this, RenameProc, dstParent, Route::kMaster).Send(request, &response);
  TRACE(Debug, "Rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu, err %llu",
        src, dst, srcParent, dstParent, err);
  if (err != 0) return err;

  NoteChangedDirectory(itab(), srcParent,
                       response.has_postsrcparentattr() ? &response.postsrcparentattr() : nullptr);
  NoteChangedDirectory(itab(), dstParent,
                       response.has_postdstparentattr() ? &response.postdstparentattr() : nullptr);
  return 0;
}

}  // namespace tovi::fs
