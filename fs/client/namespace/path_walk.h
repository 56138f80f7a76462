#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/client/file_attr.h"
#include "fs/client/namespace/options.h"
#include "fs/proto/fileserver.pb.h"

namespace tovi::fs {

class TovClient;

// Resolves one path. Each hop sends all the names that are left to a file server, which goes as far
// as it can: to the end, to a link, or to the edge of its container.
//
// Used once, by one thread. TovClient::LookupFid serves those who need no more than the result.
class PathWalk {
 public:
  // The part of a path that does not exist.
  struct MissingTail {
    // The deepest directory that does.
    FidMsg dir;
    // Never empty. They point into Path.
    std::span<const std::string_view> names;
  };

  PathWalk(TovClient& client, const LookupOptions& options) : client_(client), options_(options) {}
  PathWalk(const PathWalk&) = delete;
  PathWalk& operator=(const PathWalk&) = delete;

  [[nodiscard]] int Run(std::string_view path, FidMsg* fid);

  // The last name was a symbolic link, so the path that was given must not be cached.
  bool EndedInSymlink() const { return endedInSymlink_; }
  // The path as the symbolic links on the way have rewritten it.
  std::string_view Path() const { return path_; }
  // After ENOENT, if the server said how far it got.
  std::optional<MissingTail> Missing() const;

 private:
  [[nodiscard]] int SetPath(std::string path);
  bool FindInCache(FidMsg* fid);
  [[nodiscard]] int Walk(FidMsg* fid);
  [[nodiscard]] int Hop();
  bool ReplyFitsRequest() const;
  bool AtEnd() const { return numResolved_ == names_.size(); }

  [[nodiscard]] int FollowSymlink(const FidMsg& link);
  [[nodiscard]] int AddTrailPath(std::string_view linkText) const;
  std::string WithUnresolvedNames(std::string_view start) const;
  [[nodiscard]] int CrossVolumeLink(const PathWalkComponentResult& link);
  [[nodiscard]] int Deliver(const PathWalkComponentResult& result, FidMsg* fid);
  [[nodiscard]] int Complete(const PathWalkComponentResult& result, FidMsg* fid);

  TovClient& client_;
  const LookupOptions options_;

  std::string path_;
  // They point into `path_`.
  std::vector<std::string_view> names_;
  size_t numResolved_ = 0;

  // Of the current hop. The request's parent is where the resolved names lead.
  PathWalkPlusRequest request_;
  PathWalkPlusResponse response_;

  int numSymlinks_ = 0;
  int numVolumeLinks_ = 0;
  bool endedInSymlink_ = false;
  // The volume link that is the last name.
  std::optional<TovClntVolAttr> volAttr_;
};

// What callers are told of the volume link with the FID `link` and the attributes `attr`.
TovClntVolAttr DescribeVolumeLink(const FidMsg& link, const AttrMsg& attr);

}  // namespace tovi::fs
