#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/cluster/store/inode.h"
#include "tests/cluster/store/shared_heap.h"
#include "tests/cluster/types.h"

namespace tovi::fs::test::server {

// The cookies that a listing gives "." and "..". Every entry's is higher.
inline constexpr uint64_t kDotCookie = 1;
inline constexpr uint64_t kDotDotCookie = 2;

// All holders serve the one copy, so replicas never lag.
struct Container {
  Node Master() const { return holders.front(); }
  bool IsHeldBy(Node node) const;
  // The size that it reports: a block for each inode.
  uint64_t NumBlocks() const { return inodes.size(); }

  uint32_t cid = 0;
  Volume* volume = nullptr;
  // Never empty.
  shared::Vector<Node> holders;
  // Former holders that were reported while they were down.
  shared::Vector<Node> reported;
  shared::Map<uint32_t, Inode> inodes;
};

struct Snapshot {
  shared::String name;
  uint32_t id = 0;
  uint64_t verifier = 0;
  bool inProgress = false;
};

struct Volume {
  bool IsClusterRoot() const { return name == kRootVolume; }
  bool IsMirror() const { return !mirrorOf.empty(); }
  // From the cluster's root; empty when it is not mounted.
  std::string MountPath() const;

  uint32_t id = 0;
  shared::String name;
  Container* nameContainer = nullptr;
  shared::Vector<Container*> dataContainers;
  Inode* root = nullptr;
  Inode* mountPoint = nullptr;
  shared::String mirrorOf;
  shared::String topology;
  uint64_t mirrorMillis = 0;
  shared::Vector<Snapshot> snapshots;
};

// The volumes, containers and inodes of the cluster. It keeps them consistent, and leaves it to its
// callers to decide who may do what, and on which server.
//
// Lives in the shared heap. What cannot be done throws a Refusal.
class Store {
 public:
  // With the root volume and the internal one. `owner` and `group` get every volume's root.
  Store(uint32_t owner, uint32_t group, bool wireSecurity);

  // Volumes and containers are never removed, so references to them stay good.
  Volume& AddVolume(std::string_view name, uint32_t numDataContainers);
  // ENOENT when there is none.
  Volume& VolumeNamed(std::string_view name);
  Volume& VolumeWithId(uint32_t id);
  Container& ContainerWithId(uint32_t cid);
  shared::Map<uint32_t, Volume>& Volumes() { return volumes_; }
  shared::Map<uint32_t, Container>& Containers() { return containers_; }
  uint32_t NewSnapshotId() { return nextSnapshotId_++; }

  // ESTALE when there is none. No FID is ever given out twice.
  Inode& InodeWithFid(const FidMsg& fid);
  // By any name that ClusterControl takes; ENOENT when there is none. With `makeDirs`, what is
  // missing of a path is made, as directories.
  Inode& Resolve(std::string_view path, bool makeDirs = false);

  // An inode without an entry. It starts from the heritage of `dir`, if that is given.
  Inode& NewInode(Container& container, FileType type, const SetattrMsg& attributes,
                  const Inode* dir = nullptr);
  // The name must be free.
  void Link(Inode& dir, std::string_view name, Inode& inode);
  void Unlink(Inode& inode);
  // Unlinks it too, and destroys all below it.
  void Destroy(Inode& inode);

  // The chunk with that index, made if need be. Chunks go round the volume's data containers.
  Inode& ChunkOf(Inode& file, uint64_t index);
  Inode& MoveChunk(Inode& file, uint64_t index);
  void Truncate(Inode& file);

 private:
  Container& AddContainer(Volume& volume, size_t firstHolder);
  Inode& NewChunk(Inode& file, uint64_t index, size_t turn);

  const uint32_t owner_;
  const uint32_t group_;
  const bool wireSecurity_;
  shared::Map<uint32_t, Volume> volumes_;
  shared::Map<uint32_t, Container> containers_;
  uint32_t nextCid_ = kInternalContainer;
  uint32_t nextSnapshotId_ = ToviClusterDefaults().snapshotmin();
  // Numbers both inodes and directory entries.
  uint32_t serial_;
};

}  // namespace tovi::fs::test::server
