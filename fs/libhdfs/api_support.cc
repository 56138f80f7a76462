/*
 * Turns what a caller passes, a host, a cluster name or a path, into a client and an absolute
 * path. The connect functions find an entry in the shared cluster list and end in GetClient, which
 * makes a client for the entry and hands it to that list to own. parsePath cuts the scheme and
 * authority off a path, and a relative rest is joined to the process-wide working directory.
 * Target::Crossed draws on both halves when a path leads into another cluster. The connect
 * functions call init first, and rely on its success when they dereference the list.
 */
#include "fs/libhdfs/api_support.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "fs/client/client.h"
#include "fs/client/fcclusterconf.h"
#include "fs/client/identity/user_names.h"
#include "fs/client/path.h"
#include "fs/common/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/entry_checks.h"
#include "fs/libhdfs/settings.h"
#include "fs/rpc/rpcthr.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(LibHdfsApiSupport, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_CC);

constexpr std::string_view kClusterPrefix = "/tovi/";
constexpr std::string_view kUriPrefix = "tovifs://";
constexpr std::string_view kSchemePrefix = "tovifs:";
constexpr std::string_view kDefaultWorkingDirectory = "/user/$USERNAME";
constexpr std::string_view kUserNameVariable = "$USERNAME";

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Readers copy it, so that a new one never frees what they use.
std::mutex workingDirMutex;
// Guarded by workingDirMutex. Empty until the first setWorkingDirectory that succeeds, and after
// that a directory with the user's name filled in.
std::string workingDir;

const std::string& globalUsername() {
  static const std::string name = GetUserName(getuid());
  return name;
}

// Replaces each $USERNAME: for the user u1, "/user/$USERNAME/x" becomes "/user/u1/x". path shrinks
// past the variable in each round, so an inserted name is not searched again and the loop ends.
std::string WithUserName(std::string_view path) {
  std::string result;
  for (size_t at = path.find(kUserNameVariable); at != std::string_view::npos;
       at = path.find(kUserNameVariable)) {
    result.append(path.substr(0, at)).append(globalUsername());
    path.remove_prefix(at + kUserNameVariable.size());
  }
  return result.append(path);
}

// Clients are made one at a time, so that two first connections to a cluster share one.
std::mutex clientCreationMutex;

// "HOST[:PORT]" of a URI's authority. The port is 0 when there is none.
FCClusterConfEntry* LookupAuthority(FCClusterConfParser& clusters, std::string_view authority) {
  std::string host(authority);
  int port = 0;
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  }
  FCClusterConfEntry* entry = clusters.LookupCluster(host, port);
  // "c1:7000" is looked up with its port only. "c1" gets a second try by name alone, since port 0
  // says only that none was written.
  return entry != nullptr || port != 0 ? entry : clusters.LookupCluster(host);
}

// Says why, and returns the error for errno: that of reading the clusters file, or ENOENT.
int NoDefaultCluster(const FCClusterConfParser& clusters) {
  const int err = clusters.ClustersFileError() != 0 ? clusters.ClustersFileError() : ENOENT;
  TRACE(Err,
        "No cluster to connect to as default: the clusters file %s cannot be read (%s), and "
        "core-site.xml names no tovifs:// file system that can be used. TOVI_HOME names the "
        "installation to use",
        clusters.ClustersFile(), ErrorText(err));
  return err;
}

// The cluster of a DUDA that the list does not know yet. Null, with errno set, when there can be
// none.
FCClusterConfEntry* AddDuda(FCClusterConfParser& clusters, const char* host, tPort port) {
  FCClusterConfParser::Addition added = clusters.TryAddCluster(host, port);
  if (added.entry != nullptr) return added.entry;
  // The port that would have been dialled, as the cluster would have been named.
  const int dialled = DudaPortOrDefault(port);
  // A name of the clusters file is the mistake that a user is most likely to make here. A host
  // may be called as its cluster is, so only one that does not resolve is taken for the mistake.
  if (added.err == EHOSTUNREACH && clusters.LookupCluster(std::string(host)) != nullptr) {
    TRACE(Err,
          "Cannot connect to %s:%lld: %s is the name of a cluster, not the host of a DUDA. "
          "\"default\" is the first cluster of the list",
          host, dialled, host);
    errno = EINVAL;
    return nullptr;
  }
  TRACE(Err, "Cannot connect to %s:%lld: %s", host, dialled, added.whyNot);
  errno = added.err;
  return nullptr;
}

}  // namespace

TovClient* GetClient(FCClusterConfEntry* cce, int* retErr) {
  *retErr = 0;
  FCClusterConfParser* clusters = ClusterList();
  if (cce == nullptr || clusters == nullptr) {
    *retErr = ENOENT;
    return nullptr;
  }
  // Looked up without the lock first, so that calls for a connected cluster do not wait while
  // another client is being made.
  if (TovClient* client = clusters->GetClient(*cce)) return client;

  const std::lock_guard lock(clientCreationMutex);
  // Another thread may have made the client while this one waited for the lock; without the second
  // look it would be made twice.
  if (TovClient* client = clusters->GetClient(*cce)) return client;
  std::vector<uint64_t> dudaIps = cce->GetClusterHostPorts();
  if (dudaIps.empty()) {
    TRACE(Err, "No DUDA address for cluster %s", cce->GetClusterName());
    *retErr = EINVAL;
    return nullptr;
  }
  int err = 0;
  std::unique_ptr<TovClient> client = TovClient::GetClient({.clusterName = cce->GetClusterName(),
                                                            .dudaIps = std::move(dudaIps),
                                                            .dontCache = disableNameCache},
                                                           &err);
  // A null client has to come with a nonzero error, since callers test the error before they set
  // errno. So 0 becomes EINVAL, and Positive takes away the sign of a negative code.
  if (client == nullptr) {
    TRACE(Err, "Could not create a client for cluster %s, error %lld", cce->GetClusterName(), err);
    *retErr = err != 0 ? Positive(err) : EINVAL;
    return nullptr;
  }
  return clusters->SetClient(*cce, std::move(client));
}

TovClient* connectCluster(const char* host, tPort port, bool /*newInstance*/) {
  if (const int err = init(nullptr)) {
    errno = err;
    return nullptr;
  }
  // Every failure sets errno, for C callers, and says why.
  if (host == nullptr || *host == '\0') {
    TRACE_IN(LibHdfsApi, Err, "NULL or empty host: \"default\" is the first cluster of the list");
    errno = EINVAL;
    return nullptr;
  }

  FCClusterConfParser& clusters = *ClusterList();
  FCClusterConfEntry* entry = nullptr;
  if (strcasecmp(host, "default") == 0) {
    entry = clusters.GetDefaultClusterEntry();
    if (entry == nullptr) {
      errno = NoDefaultCluster(clusters);
      return nullptr;
    }
  } else {
    entry = clusters.LookupCluster(host, port);
    // A host that the list does not know is taken for the host of a DUDA. AddDuda has set errno
    // when it returns null.
    if (entry == nullptr && (entry = AddDuda(clusters, host, port)) == nullptr) return nullptr;
  }
  int err = 0;
  TovClient* client = GetClient(entry, &err);
  if (err != 0) errno = err;
  return client;
}

TovClient* connectCluster(const char* cluster) {
  int err = 0;
  TovClient* client = GetTovClient(cluster, &err);
  if (client == nullptr && err != 0) errno = err;
  return client;
}

TovClient* GetTovClient(const char* clusterName, int* retErr) {
  *retErr = 0;
  // Comes before init: fork carries over only the calling thread, so other threads of the parent
  // are missing in the child.
  if (RpcThr::InForkedChild()) {
    *retErr = kErrForkedChild;
    return nullptr;
  }
  // The library starts first, since a trace needs it.
  if ((*retErr = init(nullptr)) != 0) return nullptr;
  if (clusterName == nullptr || *clusterName == '\0') {
    TRACE_IN(LibHdfsApi, Err, "NULL or empty cluster name");
    *retErr = EINVAL;
    return nullptr;
  }
  FCClusterConfParser& clusters = *ClusterList();
  FCClusterConfEntry* entry = clusters.LookupCluster(clusterName);
  if (entry == nullptr) {
    const int fileError = clusters.ClustersFileError();
    TRACE(Err, "No cluster named %s in the clusters file %s%s%s", clusterName,
          clusters.ClustersFile(), fileError != 0 ? ", which cannot be read: " : "",
          fileError != 0 ? ErrorText(fileError) : "");
    *retErr = ENOENT;
    return nullptr;
  }
  return GetClient(entry, retErr);
}

std::string getDefaultClusterName() {
  FCClusterConfParser* clusters = ClusterList();
  FCClusterConfEntry* entry = clusters != nullptr ? clusters->GetDefaultClusterEntry() : nullptr;
  return entry != nullptr ? entry->GetClusterName() : std::string();
}

std::optional<std::string_view> parsePath(const char* uri) {
  const std::string_view text(uri);
  if (text.starts_with('/')) return text;
  // Tested before kSchemePrefix, which is the start of this prefix and would match too, leaving
  // "//c1/a" as the path.
  if (StartsWithIgnoringCase(text, kUriPrefix)) {
    const size_t slash = text.find('/', kUriPrefix.size());
    if (slash == std::string_view::npos) return std::nullopt;
    return text.substr(slash);
  }
  if (StartsWithIgnoringCase(text, kSchemePrefix)) return text.substr(kSchemePrefix.size());
  if (text.find("://") != std::string_view::npos) return std::nullopt;
  return text;
}

// A path of exactly kMaxPathLength bytes passes. On ENAMETOOLONG, *absolute has still been
// overwritten.
int MakeAbsolute(std::string_view path, std::string* absolute) {
  *absolute = path.starts_with('/') ? std::string(path) : JoinPath(WorkingDirectory(), path);
  return absolute->size() > kMaxPathLength ? ENAMETOOLONG : 0;
}

int AbsolutePathOf(const char* uri, std::string* absolute) {
  const std::optional<std::string_view> path = parsePath(uri);
  if (!path || path->empty()) {
    TRACE_IN(LibHdfsApi, Err, "Failed to parse uri");
    return EINVAL;
  }
  return MakeAbsolute(*path, absolute);
}

int setWorkingDirectory(const char* path) {
  if (path == nullptr || *path == '\0') {
    TRACE(Err, "NULL or Invalid path");
    errno = EINVAL;
    return -1;
  }
  TRACE(Debug, "-- Enter setWorkingDirectory -- origpath: %s", path);
  const std::optional<std::string_view> parsed = parsePath(path);
  if (!parsed || parsed->empty()) {
    errno = EINVAL;
    return -1;
  }
  TRACE(Debug, "-- setWorkingDirectory -- origpath: %s, adjustedpath #1: %s", path, *parsed);

  std::string absolute(*parsed);
  if (!absolute.starts_with('/')) {
    // Before the start-up has set one, a relative directory starts at the default.
    const std::string current = WorkingDirectory();
    // The conditional yields a view of the default or of current, so current is a named copy that
    // lives until JoinPath has read it.
    absolute = JoinPath(current.empty() ? kDefaultWorkingDirectory : current, *parsed);
  }
  TRACE(Debug, "-- setWorkingDirectory -- origpath: %s, adjustedpath #2: %s", path, absolute);

  // The name is filled in after the join, because the default directory holds the variable as
  // well. The length is measured after that, since filling in the name changes it, and a failure
  // leaves the old directory in place.
  std::string directory = WithUserName(absolute);
  if (directory.size() > kMaxPathLength) {
    errno = ENAMETOOLONG;
    return -1;
  }
  TRACE(Debug, "-- Exit setWorkingDirectory -- origpath: %s, workingDir: %s", path, directory);
  // Taken only to store the result. WorkingDirectory, called above, locks the same mutex, which is
  // not recursive, so holding it from the start would deadlock.
  const std::lock_guard lock(workingDirMutex);
  workingDir = std::move(directory);
  return 0;
}

std::string WorkingDirectory() {
  const std::lock_guard lock(workingDirMutex);
  return workingDir;
}

std::optional<std::string_view> TrailRemainder(std::string_view trailpath) {
  std::string_view rest;
  if (trailpath.starts_with(kClusterPrefix)) {
    rest = trailpath.substr(kClusterPrefix.size());
  } else if (StartsWithIgnoringCase(trailpath, kUriPrefix)) {
    rest = trailpath.substr(kUriPrefix.size());
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  return slash == std::string_view::npos ? "/" : rest.substr(slash);
}

// True tells the caller to go on with the new client_ and path_; on false none of the fields has
// changed. err may have either sign.
bool Target::Crossed(int err, std::string_view name) {
  if (Positive(err) != kErrCrossCluster || trail_.empty()) return false;
  // The limit ends a ring of links between clusters, which could otherwise be followed forever.
  if (hops_ >= kMaxHops) {
    TRACE(Err, "Path %s crosses more than %lld clusters", path_, kMaxHops);
    return false;
  }
  const std::optional<std::string_view> remainder = TrailRemainder(trail_);
  if (!remainder) {
    TRACE(Err, "Path %s leads to %s, which names no cluster", path_, trail_);
    return false;
  }
  auto* next = static_cast<TovClient*>(hdfsConnectPath(trail_.c_str()));
  if (next == nullptr) {
    TRACE(Err, "Path %s leads to %s, whose cluster is not known", path_, trail_);
    return false;
  }
  TRACE(Debug, "Path %s goes on as %s in cluster %s", path_, *remainder, next->ClusterName());
  client_ = next;
  // remainder points into trail_, so path_ is built before trail_ is cleared. A remainder "/a"
  // with the name "f" gives "/a/f". The empty trail_ keeps a later error from following the old
  // one again.
  path_ = name.empty() ? std::string(*remainder) : JoinPath(*remainder, name);
  trail_.clear();
  ++hops_;
  return true;
}

// A program that knows other clusters may define its own.
[[gnu::weak]] hdfsFS hdfsConnectPath(const char* trailpath) {
  if (RefusedInForkedChild()) return nullptr;
  FCClusterConfParser* clusters = ClusterList();
  if (clusters == nullptr || trailpath == nullptr) return nullptr;

  const std::string_view text(trailpath);
  // Stays null for a text with neither prefix, and GetClient then returns null as it does for an
  // unknown cluster.
  FCClusterConfEntry* entry = nullptr;
  if (text.starts_with(kClusterPrefix)) {
    const std::string_view rest = text.substr(kClusterPrefix.size());
    entry = clusters->LookupCluster(std::string(rest.substr(0, rest.find('/'))));
  } else if (StartsWithIgnoringCase(text, kUriPrefix)) {
    const std::string_view rest = text.substr(kUriPrefix.size());
    entry = LookupAuthority(*clusters, rest.substr(0, rest.find('/')));
  }
  int err = 0;
  return GetClient(entry, &err);
}

}  // namespace tovi::fs
