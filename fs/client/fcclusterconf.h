#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/security/clusterconf.h"

namespace tovi::fs {

class TovClient;

// The port of a DUDA that is dialled for `port`: 0 stands for the default.
constexpr int DudaPortOrDefault(int port) { return port != 0 ? port : kDefaultDudaPort; }

// A cluster of the list. Its name and hosts never change, and it lives as long as the list.
class FCClusterConfEntry {
 public:
  FCClusterConfEntry(std::string name, std::vector<DUDAHost> hosts);
  ~FCClusterConfEntry();

  const std::string& GetClusterName() const { return name_; }
  // A packed address for each DUDA, from its first IP address.
  std::vector<uint64_t> GetClusterHostPorts() const;

 private:
  friend class FCClusterConfParser;

  bool HasHost(const std::string& host, int port) const;

  const std::string name_;
  const std::vector<DUDAHost> hosts_;
  // Under the list's mutex.
  std::unique_ptr<TovClient> client_;
};

// The clusters that a C program can name, each with the one client that all its connections share.
// In order: the default file system of core-site.xml, the clusters of the clusters file, this
// host's own DUDA if there is such a file, and those added later. The first is the default.
//
// Thread-safe. Names and host names are compared ignoring case; null means that there is none.
class FCClusterConfParser {
 public:
  // Reads both files, which also sets the clusters' security options.
  FCClusterConfParser();

  FCClusterConfEntry* GetDefaultClusterEntry();
  FCClusterConfEntry* LookupCluster(const std::string& cluster);
  // By the name or a dotted address of one of its DUDAs. Port 0 matches any.
  FCClusterConfEntry* LookupCluster(const std::string& host, int port);

  struct Addition {
    FCClusterConfEntry* entry = nullptr;
    // Without an entry: EINVAL for a text that is no host's name, EHOSTUNREACH for a host without
    // an address; and why, for messages.
    int err = 0;
    std::string whyNot = {};
  };
  // The cluster "HOST:PORT" with that one DUDA, added unless the list has it, where a port of 0 is
  // the default one. None if the host has no address, or holds white space or "=".
  Addition TryAddCluster(const std::string& host, int port);
  FCClusterConfEntry* AddCluster(const std::string& host, int port) {
    return TryAddCluster(host, port).entry;
  }
  // Adds the cluster that a tovifs URI names, if it names one. EINVAL for any other text.
  [[nodiscard]] int ParseURI(std::string_view uri);

  // Where the clusters file is, and the error that reading it met: 0 for a file that was read to
  // its end, whatever its lines.
  const std::string& ClustersFile() const { return clustersFile_; }
  int ClustersFileError() const { return clustersFileError_; }

  // Null until one has been set.
  TovClient* GetClient(const FCClusterConfEntry& entry);
  // Returns the entry's client. Of two threads that made one at once the first wins, since callers
  // may hold its client already.
  TovClient* SetClient(FCClusterConfEntry& entry, std::unique_ptr<TovClient> client);

 private:
  void AddDefaultFileSystem();
  void AddClustersFile();
  // With the mutex held.
  FCClusterConfEntry* FindByName(const std::string& cluster);

  std::string clustersFile_;
  int clustersFileError_ = 0;
  std::mutex clusterTableMutex_;
  std::list<FCClusterConfEntry> clusterTable_;
};

}  // namespace tovi::fs
