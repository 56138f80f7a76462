// What the C entries share: connections, paths and the working directory, and the rule by which an
// operation follows a path into another cluster.
//
// Thread-safe.

#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/common/errors.h"
#include "hdfs.h"

namespace tovi::fs {

class FCClusterConfEntry;
class TovClient;

// Connections. Each starts the library first, and returns null if that fails.

TovClient* connectCluster(const char* host, tPort port, bool newInstance);
// By name, for C++ hosts: connectCluster(const char*) and GetTovClient, in hdfs.h.
// The entry's client, made at the first call. Concurrent first calls make one. `retErr` gets 0,
// ENOENT without an entry, or why the client could not be made.
TovClient* GetClient(FCClusterConfEntry* cce, int* retErr);
std::string getDefaultClusterName();

// Paths.

// The path that a path argument names, or none if it is refused.
std::optional<std::string_view> parsePath(const char* uri);
// Relative paths start at the working directory. ENAMETOOLONG if the result is too long.
[[nodiscard]] int MakeAbsolute(std::string_view path, std::string* absolute);
// parsePath and MakeAbsolute. Returns EINVAL, after the trace "Failed to parse uri", for a refused
// or empty path.
[[nodiscard]] int AbsolutePathOf(const char* uri, std::string* absolute);

// Returns 0, or -1 with `errno`; a failure leaves the working directory as it was.
int setWorkingDirectory(const char* path);
std::string WorkingDirectory();

// Errors.

// ENOENT or ESTALE: the cached FID of a path may be out of date.
constexpr bool IsStale(int err) { return Positive(err) == ENOENT || Positive(err) == ESTALE; }

// Where an operation works: a client and an absolute path in its cluster. A symbolic link into
// another cluster moves both on, to that cluster and the rest of the path.
//
//   Target target(client, path);
//   do {
//     err = target.client().LookupFid(target.path(), &fid, {.trailpath = target.trail()});
//   } while (target.Crossed(err));
class Target {
 public:
  // At most this many clusters are crossed, which ends a cycle of links.
  static constexpr int kMaxHops = 31;

  Target(TovClient& client, std::string path) : client_(&client), path_(std::move(path)) {}

  TovClient& client() const { return *client_; }
  const std::string& path() const { return path_; }
  // For the next call; cleared.
  std::string* trail() {
    trail_.clear();
    return &trail_;
  }
  // After kErrCrossCluster with a trail path, moves into the cluster that it leads to, and returns
  // true if the call is to be repeated there. False for any other result, or when there is no such
  // cluster; the operation then ends with `err`. `name` is what the call left out of the path, to
  // be added to the trail path's.
  [[nodiscard]] bool Crossed(int err, std::string_view name = {});
  // Whether a link has been crossed.
  bool Moved() const { return hops_ > 0; }

 private:
  TovClient* client_;
  std::string path_;
  std::string trail_;
  int hops_ = 0;
};

// The path within its own cluster that a trail path goes on with: "/a/b" of "/tovi/OTHER/a/b" and
// of "tovifs://HOST:PORT/a/b". None for any other text.
std::optional<std::string_view> TrailRemainder(std::string_view trailpath);

}  // namespace tovi::fs
