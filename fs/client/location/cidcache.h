#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/client/location/container_hosts.h"
#include "fs/client/location/route.h"

namespace tovi::fs {

class ContainerTable;
class CredentialsMsg;
class DudaList;
class FidMsg;
class RpcBinding;
class ServerTable;
class VolumeTable;
struct ContainerLocation;
enum VolLinkAttributeType : int;

namespace duda {
class ClusterInfoResponse;
class ContainerInfo;
class ContainerLookupResponse;
class ContainerRootLookupRequest;
class ContainerRootLookupResponse;
class VolumeContainersMapResponse;
}  // namespace duda

// Knows which servers hold each container and which container is each volume's root, and asks the
// DUDA when it does not. The client's other questions to the DUDA go through it too.
//
// Thread-safe once one Init has run. Concurrent misses on one container or volume share one lookup,
// and no lock is held while it is on the wire. Under a hard mount a question is asked until some
// DUDA answers it.
class CidCache {
 public:
  // With `dontCache`, every volume lookup goes to the DUDA.
  CidCache(const std::string& clusterName, bool dontCache);
  ~CidCache();

  // For a cluster: finds its root volume through the DUDAs at the packed addresses `dudaIps`, and
  // learns of the other DUDAs. EAGAIN if there is no address.
  [[nodiscard]] int Init(std::string_view rootVolName, std::span<const uint64_t> dudaIps,
                         uint32_t* rootVolCid);
  // For one file server. There is no DUDA then, so whatever is not cached fails.
  void Init(uint32_t rootCid, uint32_t ip, uint16_t port, std::string_view hostname);

  // Bindings to servers of this cluster, by their packed addresses.
  std::vector<RpcBinding*> BindingsTo(std::span<const uint64_t> ipPorts) const;

  // Calls are retried without end. Never turns false again.
  bool isHardMount() const;

  // Containers. Those that can fail ask the DUDA on a miss, and trace the reason for a failure.

  // Null if there is no such server. The binding lives as long as the process.
  RpcBinding* GetBinding(uint32_t cid, Route route);
  // Appends the packed addresses of the container's servers. Returns 0 or -1.
  [[nodiscard]] int GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts);
  // Returns 0 or -1.
  [[nodiscard]] int GetHostsPortsForCid(uint32_t cid, ContainerHosts* hosts);

  // These answer from the cache alone: 0 and false for a container that is not in it.
  int NumFileServers(uint32_t cid);
  bool IsSnapOrMirror(uint32_t cid);
  // Pins a cached location, which then neither expires nor is evicted nor loses a server.
  void setNoDelete(uint32_t cid, bool flag);

  // Store a location that the caller has learned elsewhere. One without servers is ignored. The
  // first of the packed addresses `ipPorts` is the master's.
  void AddContainerInfo(uint32_t cid, const duda::ContainerInfo& cinfo,
                        std::optional<std::string_view> srcClusterName = std::nullopt);
  void AddEntriesForCid(uint32_t cid, std::span<const uint64_t> ipPorts);
  void AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, std::string_view hostname);

  // Forgets the container, and the volumes whose root it is.
  void RemoveEntryForCid(uint32_t cid);
  // Forgets one of its servers; or all, if it was the master and failed an update.
  void RemoveServer(uint32_t cid, RpcBinding* binding, bool isUpdate);
  // Tells the DUDA that the master does not answer, and stores the location that it names instead.
  // Returns 0 also when the DUDA has none yet.
  [[nodiscard]] int ReportNodeFailure(uint32_t cid, RpcBinding* binding);

  // Volumes.

  // The root container of a volume, or of its nearest mirror for a link that asks for one or lies
  // in a mirror itself. `pfid` is the directory that holds the link, if any.
  [[nodiscard]] int GetCidForVolume(std::string_view volname, VolLinkAttributeType vtype,
                                    uint32_t* volcid, const FidMsg* pfid = nullptr);
  void RemoveVolume(std::string_view volname);

  // Questions whose answers are not cached. Each returns 0, the DUDA's status or the RPC error.

  [[nodiscard]] int getContainerInfo(std::span<const int32_t> cidList,
                                     duda::ContainerLookupResponse* resp);
  // -ENOENT if the volume is not mounted.
  [[nodiscard]] int GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot);
  // One page of the containers of the volume whose name container is `nameCid`.
  [[nodiscard]] int ListVolumeContainers(uint32_t nameCid, uint32_t startCid,
                                         duda::VolumeContainersMapResponse* resp);
  [[nodiscard]] int DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg& userCreds);
  [[nodiscard]] int getClusterInfo(duda::ClusterInfoResponse* resp);
  // In bytes. Either may be null, and one that the answer lacks is left as it was.
  [[nodiscard]] int getDiskStatus(uint64_t* capacity, uint64_t* used);

  // The connect string of the cluster's coordination service; empty if unknown. Unless `cached`,
  // the DUDA is asked first, and what it says replaces the string that was kept.
  std::string getZkConnectString(bool cached);

 private:
  std::optional<ContainerLocation> AllocateAndFillEntry(uint32_t cid, Route route);
  std::optional<ContainerLocation> LookupContainer(uint32_t cid);
  ContainerLocation ToLocation(uint32_t cid, duda::ContainerInfo cinfo);

  [[nodiscard]] int FindClusterRoot(std::string_view rootVolName, uint32_t* volcid);
  [[nodiscard]] int FindVolumeRoot(duda::ContainerRootLookupRequest request,
                                   VolLinkAttributeType vtype, uint32_t* volcid);
  [[nodiscard]] int LookupVolume(const duda::ContainerRootLookupRequest& request,
                                 VolLinkAttributeType vtype,
                                 duda::ContainerRootLookupResponse* response);
  void AdoptDudas(const duda::ContainerRootLookupResponse& response);
  void NoteTopologyAndZk(const duda::ContainerRootLookupResponse& response);
  uint32_t StoreRootContainer(bool wantMirror, duda::ContainerRootLookupResponse* response);

  std::string MyTopology();
  bool MyTopologyNeedsRefresh();

  const std::unique_ptr<DudaList> dudas_;
  const std::unique_ptr<ServerTable> servers_;
  const std::unique_ptr<ContainerTable> containers_;
  const std::unique_ptr<VolumeTable> volumes_;

  std::mutex mutex_;
  // Where the DUDA places this client, and when it last said so.
  std::optional<std::string> myTopology_;
  int64_t myTopologyLastRefreshed_ = 0;
  std::string zkConnectString_;
};

}  // namespace tovi::fs
