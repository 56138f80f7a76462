/*
 * Builds the list of clusters from the default file system's URI and the clusters file, then
 * answers lookups by name or by host and takes in further clusters. A host from a URI becomes a
 * one-DUDA cluster named "HOST:PORT", whereas a cluster of the file brings its own name and hosts.
 * Entries sit in a list under one mutex and are not removed while it lives, so the pointers handed
 * out stay usable after the mutex is released. A client is made outside and then attached to its
 * entry, where the first one stays.
 */
#include "fs/client/fcclusterconf.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <uriparser/Uri.h>

#include "fs/client/client.h"
#include "fs/client/location/address.h"
#include "fs/client/process/core_site.h"
#include "fs/common/errors.h"
#include "fs/common/scope_exit.h"
#include "fs/common/trace/trace.h"
#include "fs/security/cluster_options.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(LibHdfsFCClusterconf, FS_CLIENT_FILECLIENT_CC_LIBHDFS_FCCLUSTERCONF_CC);

constexpr const char* kScheme = "tovifs";
constexpr const char* kDefaultFileSystemKey = "fs.default.name";
// What would end a host's field, or make it an option, in a line of the clusters file.
constexpr const char* kNotInHostNames = " \t\n\v\f\r=";

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// uriparser gives the parts as pointers into the parsed text, without a terminator, and a null
// `first` for a part that is absent. The copy does not depend on that text or on the parsed URI.
std::string TextOf(const UriTextRangeA& range) {
  return range.first != nullptr ? std::string(range.first, range.afterLast) : "";
}

// One that is too large for a port stays so, and is refused with the host.
int PortOrDefault(const std::string& digits) {
  // No digits and "0" both give 0 here, and so the default port. "70000" stays 70000, and the cap
  // at INT32_MAX keeps a longer number from wrapping into a valid port in the cast.
  const long port = std::strtol(digits.c_str(), nullptr, 10);
  return port > 0 ? static_cast<int>(std::min<long>(port, INT32_MAX)) : kDefaultDudaPort;
}

// The trace keeps a few short texts, so the number is one of them.
void TraceSkipped(const SkippedLine& line, const std::string& path) {
  const std::string number = std::to_string(line.number);
  switch (line.why) {
    case SkippedLine::Why::NoDudaAddress:
      TRACE(Err, "Skipped line %s of %s, as no DUDA of it has an address. %s: %s", number, path,
            line.subject, line.problem);
      return;
    case SkippedLine::Why::RefusedOption:
      TRACE(Err, "Skipped line %s of %s, as its option %s is refused", number, path, line.subject);
      return;
    case SkippedLine::Why::NoDuda:
      TRACE(Err, "Skipped line %s of %s, as it names no DUDA", number, path);
      return;
    case SkippedLine::Why::TooLong:
      TRACE(Err, "Skipped line %s of %s, as it is longer than 4095 characters", number, path);
      return;
    case SkippedLine::Why::NameTaken:
      TRACE(Err, "Skipped line %s of %s, as line %s names cluster %s already", number, path,
            std::to_string(line.earlier), line.subject);
      return;
  }
}

// A port was written, and so meant, but the DUDA is dialled at another all the same.
void TracePortless(const ClusterConfEntry& cluster, const std::string& path) {
  const std::string number = std::to_string(cluster.GetLineNumber());
  for (const DUDAHost& duda : cluster.GetDUDAHosts()) {
    if (duda.GetPortlessPart().empty()) continue;
    // The port alone picks the message. If the other parts themselves say 7222, the first text is
    // still true.
    if (duda.GetPort() == kDefaultDudaPort) {
      TRACE(Err, "Line %s of %s: \"%s\" is no port, so DUDA %s is dialled at 7222", number, path,
            duda.GetIgnoredPort(), duda.GetPortlessPart());
    } else {
      TRACE(Err,
            "Line %s of %s: \"%s\" is no port, so DUDA %s is dialled at the port of its other "
            "parts",
            number, path, duda.GetIgnoredPort(), duda.GetPortlessPart());
    }
  }
}

}  // namespace

FCClusterConfEntry::FCClusterConfEntry(std::string name, std::vector<DUDAHost> hosts)
    : name_(std::move(name)), hosts_(std::move(hosts)) {}

// Defined here because the header only declares TovClient, and destroying `client_` needs the
// complete type.
FCClusterConfEntry::~FCClusterConfEntry() = default;

// Keeps the order of the hosts, and needs no lock because they are const.
std::vector<uint64_t> FCClusterConfEntry::GetClusterHostPorts() const {
  std::vector<uint64_t> ipPorts;
  for (const DUDAHost& host : hosts_) {
    ipPorts.push_back(PackAddress(host.GetOneIP(), host.GetPort()));
  }
  return ipPorts;
}

bool FCClusterConfEntry::HasHost(const std::string& host, int port) const {
  uint32_t ip = 0;
  const bool isAddress = ConvertIP(host, &ip);
  return std::ranges::any_of(hosts_, [&](const DUDAHost& duda) {
    // With a port given, name and port must match on the same DUDA: for a:7222 and b:7300, host
    // "a" with port 7300 finds nothing.
    if (port != 0 && duda.GetPort() != port) return false;
    return EqualIgnoringCase(duda.GetHostName(), host) || (isAddress && duda.ContainsIP(ip));
  });
}

FCClusterConfParser::FCClusterConfParser() {
  // Must come first, since the front of the list is the default cluster. In the other order, the
  // first cluster of the clusters file would take its place.
  AddDefaultFileSystem();
  AddClustersFile();
}

void FCClusterConfParser::AddDefaultFileSystem() {
  for (const CoreSiteProperty& property : ReadCoreSite()) {
    if (!EqualIgnoringCase(property.name, kDefaultFileSystemKey)) continue;
    // Hadoop's default may well be a file system of another kind.
    static_cast<void>(ParseURI(property.value));
    // The first property with the key settles it, even if its value was refused.
    return;
  }
}

void FCClusterConfParser::AddClustersFile() {
  const std::string& path = clustersFile_ = ClusterConfLocation();
  std::vector<ClusterConfEntry> clusters;
  std::vector<SkippedLine> skipped;
  const int err = clustersFileError_ = ReadClusterList(path, &clusters, &skipped);
  for (const ClusterConfEntry& cluster : clusters) {
    // Added without a search for duplicates, so a DUDA that core-site.xml names too can be in two
    // entries. A lookup then returns the earlier one. No lock is taken, as this runs within the
    // constructor.
    clusterTable_.emplace_back(cluster.GetClusterName(), cluster.GetDUDAHosts());
    TracePortless(cluster, path);
  }
  // Else the first cluster that a user meets may be one that is not theirs.
  for (const SkippedLine& line : skipped) TraceSkipped(line, path);

  if (err == 0) {
    if (clusters.empty()) {
      TRACE(Err,
            "The clusters file %s names no cluster, so it gives only this host's own DUDA, "
            "127.0.0.1:7222, which is \"default\" unless core-site.xml names one",
            path);
    }
    AddCluster("127.0.0.1", kDefaultDudaPort);
  } else if (err == ENOENT) {
    TRACE(Warn, "File %s not found", path);
  } else {
    TRACE(Err, "error opening %s, err: %s", path, ErrorText(err));
  }
}

FCClusterConfEntry* FCClusterConfParser::GetDefaultClusterEntry() {
  const std::lock_guard lock(clusterTableMutex_);
  // The address stays good when the list grows, because a std::list does not move its elements. A
  // vector would break the callers' pointers.
  return clusterTable_.empty() ? nullptr : &clusterTable_.front();
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const std::string& cluster) {
  const std::lock_guard lock(clusterTableMutex_);
  return FindByName(cluster);
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const std::string& host, int port) {
  if (host.empty()) return nullptr;

  const std::lock_guard lock(clusterTableMutex_);
  for (FCClusterConfEntry& entry : clusterTable_) {
    if (entry.HasHost(host, port)) return &entry;
  }
  return nullptr;
}

FCClusterConfParser::Addition FCClusterConfParser::TryAddCluster(const std::string& host,
                                                                 int port) {
  if (host.empty() || host.find_first_of(kNotInHostNames) != std::string::npos) {
    return {.err = EINVAL, .whyNot = "a host's name holds no white space or \"=\""};
  }

  // The port is always written out, so "node1" with port 0 and "node1" with port 7222 both become
  // "node1:7222" and share one entry and its client.
  const std::string name = host + ":" + std::to_string(DudaPortOrDefault(port));
  // Before the lock is taken, as it may wait for a name server.
  const DUDAHost duda(name);
  if (duda.GetNumIps() == 0) return {.err = EHOSTUNREACH, .whyNot = duda.GetProblem()};
  SetClusterConfParsingDone();

  const std::lock_guard lock(clusterTableMutex_);
  // Searched under the same lock as the insertion, so of two threads that resolved one host at
  // once, the second gets the first's entry. LookupCluster would lock the mutex again and hang.
  if (FCClusterConfEntry* known = FindByName(name)) return {.entry = known};
  return {.entry = &clusterTable_.emplace_back(name, std::vector{duda})};
}

int FCClusterConfParser::ParseURI(std::string_view uri) {
  UriUriA parts;
  if (uriParseSingleUriExA(&parts, uri.data(), uri.data() + uri.size(), nullptr) != URI_SUCCESS) {
    return EINVAL;
  }
  const ScopeExit release([&] { uriFreeUriMembersA(&parts); });

  const size_t schemeLength = std::string_view(kScheme).size();
  // Just the first six characters of the scheme are compared, ignoring case. A text without a
  // scheme yields an empty string and so EINVAL.
  if (!EqualIgnoringCase(TextOf(parts.scheme).substr(0, schemeLength), kScheme)) return EINVAL;

  const std::string host = TextOf(parts.hostText);
  if (host.empty()) return 0;
  // A host that cannot be used is traced but still gives 0, as the result tells only whether the
  // text is a tovifs URI.
  if (const Addition added = TryAddCluster(host, PortOrDefault(TextOf(parts.portText)));
      added.entry == nullptr) {
    TRACE(Err, "%s names no cluster that can be used: %s", std::string(uri), added.whyNot);
  }
  return 0;
}

TovClient* FCClusterConfParser::GetClient(const FCClusterConfEntry& entry) {
  // SetClient may be writing the pointer at the same time. Once set it is not replaced, so the
  // client returned lasts as long as the entry.
  const std::lock_guard lock(clusterTableMutex_);
  return entry.client_.get();
}

TovClient* FCClusterConfParser::SetClient(FCClusterConfEntry& entry,
                                          std::unique_ptr<TovClient> client) {
  const std::lock_guard lock(clusterTableMutex_);
  // A client that comes second stays in the parameter, which is destroyed after the lock is
  // released. Its destructor, which may write out buffers, therefore does not hold up other users
  // of the list.
  if (!entry.client_) entry.client_ = std::move(client);
  return entry.client_.get();
}

FCClusterConfEntry* FCClusterConfParser::FindByName(const std::string& cluster) {
  for (FCClusterConfEntry& entry : clusterTable_) {
    if (EqualIgnoringCase(entry.name_, cluster)) return &entry;
  }
  return nullptr;
}

}  // namespace tovi::fs
