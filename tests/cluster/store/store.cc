/*
 * Builds and takes apart the cluster's tree of volumes, containers and inodes. Containers own the
 * inodes in maps, whose elements do not move, so volumes, directories and files can refer to them
 * by plain pointers. An inode comes from NewInode and gets its place through Link or, for a chunk,
 * NewChunk; Destroy undoes both. One counter numbers inodes and cookies alike. Nothing here takes
 * the heap's lock, so callers must hold it.
 */
#include "tests/cluster/store/store.h"

#include <algorithm>

#include "tests/cluster/control/record.h"
#include "tests/cluster/store/refusal.h"

namespace tovi::fs::test::server {
namespace {

// Clients form the FID of a volume's root themselves.
constexpr uint32_t kRootInode = 16;
constexpr uint32_t kRootUniq = 2;
// Keeps the numbers of a FID apart, so that a client cannot mix them up unnoticed.
constexpr uint32_t kUniqLead = 100'000;

constexpr uint64_t kDefaultChunkSize = uint64_t{256} << 20;
constexpr uint32_t kRootMode = 0777;
constexpr uint32_t kDirectoryMode = 0755;
constexpr uint32_t kFileMode = 0644;

}  // namespace

bool Container::IsHeldBy(Node node) const { return std::ranges::count(holders, node) != 0; }

std::string Volume::MountPath() const {
  if (!mountPoint) return IsClusterRoot() ? "/" : "";
  const Volume& outer = mountPoint->OwnVolume();
  // The cluster's root adds "" rather than "/", or the path would begin with two slashes. A volume
  // linked at /b in one that is mounted at /a gives "/a" + "/b".
  return (outer.IsClusterRoot() ? "" : outer.MountPath()) + mountPoint->PathInVolume();
}

Store::Store(uint32_t owner, uint32_t group, bool wireSecurity)
    : owner_(owner), group_(group), wireSecurity_(wireSecurity), serial_(kRootInode) {
  // Has no data containers and so uses up just one container number. The next volume's name
  // container then gets kRootContainer.
  AddVolume(ToviClusterDefaults().dudastorename(), 0);
  nextCid_ = kRootContainer;
  AddVolume(kRootVolume, std::size(kFileServers));
}

Volume& Store::AddVolume(std::string_view name, uint32_t numDataContainers) {
  for (const auto& [id, volume] : volumes_) {
    if (volume.name == name) throw Refusal(EEXIST);
  }
  const uint32_t id = ToviClusterDefaults().rwvolumemin() + volumes_.size();
  Volume& volume = volumes_[id];
  volume.id = id;
  volume.name = name;
  volume.nameContainer = &AddContainer(volume, 0);
  for (size_t i = 0; i < numDataContainers; ++i) {
    volume.dataContainers.push_back(&AddContainer(volume, i));
  }

  // Filled in by hand, as NewInode would take its number from the counter.
  Inode& root = volume.nameContainer->inodes[kRootInode];
  root.container = volume.nameContainer;
  root.cinum = kRootInode;
  root.uniq = kRootUniq;
  root.type = FTDirectory;
  root.mode = kRootMode;
  root.uid = owner_;
  root.gid = group_;
  root.atime = root.mtime = root.ctime = FileTime::Now();
  root.heritage = {.chunkSize = kDefaultChunkSize, .wireSecurity = wireSecurity_};
  volume.root = &root;
  return volume;
}

Container& Store::AddContainer(Volume& volume, size_t firstHolder) {
  Container& container = containers_[nextCid_];
  container.cid = nextCid_++;
  container.volume = &volume;
  // AddVolume starts each data container one server further on, which spreads the masters. With
  // three servers and `firstHolder` 1 the order is 1, 2, 0.
  for (size_t i = 0; i < std::size(kFileServers); ++i) {
    container.holders.push_back(kFileServers[(firstHolder + i) % std::size(kFileServers)]);
  }
  return container;
}

Volume& Store::VolumeNamed(std::string_view name) {
  for (auto& [id, volume] : volumes_) {
    if (volume.name == name) return volume;
  }
  throw Refusal(ENOENT);
}

Volume& Store::VolumeWithId(uint32_t id) {
  if (!volumes_.contains(id)) throw Refusal(ENOENT);
  return volumes_.at(id);
}

Container& Store::ContainerWithId(uint32_t cid) {
  if (!containers_.contains(cid)) throw Refusal(ENOENT);
  return containers_.at(cid);
}

Inode& Store::InodeWithFid(const FidMsg& fid) {
  auto& inodes = ContainerWithId(fid.cid()).inodes;
  const auto found = inodes.find(fid.cinum());
  if (found == inodes.end() || found->second.uniq != fid.uniq()) throw Refusal(ESTALE);
  return found->second;
}

Inode& Store::Resolve(std::string_view path, bool makeDirs) {
  std::string_view volume = kRootVolume;
  if (!path.starts_with('/')) {
    const size_t colon = path.find(':');
    if (colon == path.npos) {
      FidMsg fid;
      FromText(std::string(path), fid);
      return InodeWithFid(fid);
    }
    volume = path.substr(0, colon);
    path.remove_prefix(colon + 1);
  }

  Inode* inode = VolumeNamed(volume).root;
  for (const std::string& name : Split(path, '/')) {
    Inode* child = inode->Child(name);
    if (!child && !makeDirs) throw Refusal(ENOENT);
    if (!child) {
      child = &NewInode(*inode->container, FTDirectory, {}, inode);
      Link(*inode, name, *child);
    }
    // A volume link is followed even as the last name, so the result is then the volume's root and
    // not the link.
    inode = child->type == FTVolLink ? VolumeNamed(child->target).root : child;
  }
  return *inode;
}

Inode& Store::NewInode(Container& container, FileType type, const SetattrMsg& attributes,
                       const Inode* dir) {
  // The counter starts at the root's 16, so the first inode made here is 17, with 100017 as its
  // `uniq`.
  const uint32_t cinum = ++serial_;
  Inode& inode = container.inodes[cinum];
  inode.container = &container;
  inode.cinum = cinum;
  inode.uniq = cinum + kUniqLead;
  inode.type = type;
  inode.mode = type == FTDirectory ? kDirectoryMode : kFileMode;
  inode.uid = owner_;
  inode.gid = group_;
  inode.atime = inode.mtime = inode.ctime = FileTime::Now();
  // Comes before Apply, so that the attributes given override what is inherited.
  if (dir) inode.heritage = dir->heritage;
  try {
    inode.Apply(attributes);
  } catch (const Refusal&) {
    // Otherwise a refused request would leave a half-made inode in the container.
    container.inodes.erase(cinum);
    throw;
  }
  return inode;
}

// An earlier entry has to be unlinked first: `parent`, `name` and `cookie` are overwritten here,
// and Unlink needs them to find it. Cookies grow, so a new entry comes last in a listing by
// cookie.
void Store::Link(Inode& dir, std::string_view name, Inode& inode) {
  inode.parent = &dir;
  inode.name = name;
  inode.cookie = ++serial_;
  dir.entries[inode.name] = &inode;
  dir.entriesByCookie[inode.cookie] = &inode;
  dir.Touch();
}

void Store::Unlink(Inode& inode) {
  Inode* parent = std::exchange(inode.parent, nullptr);
  if (!parent) return;
  // A chunk is found by its index, having no name or cookie, and its file's times stay as they
  // are.
  if (inode.type == FTFilelet) {
    parent->chunks.erase(inode.chunkIndex);
    return;
  }
  parent->entries.erase(inode.name);
  parent->entriesByCookie.erase(inode.cookie);
  parent->Touch();
}

// The loops here and in Truncate end because each nested call unlinks its own inode. They go back
// to begin() every time, since that erases the element they stood on. The reference is dead
// afterwards.
void Store::Destroy(Inode& inode) {
  while (!inode.entries.empty()) Destroy(*inode.entries.begin()->second);
  Truncate(inode);
  Unlink(inode);
  for (auto& [id, volume] : volumes_) {
    if (volume.mountPoint == &inode) volume.mountPoint = nullptr;
  }
  const uint32_t cinum = inode.cinum;
  inode.container->inodes.erase(cinum);
}

Inode& Store::ChunkOf(Inode& file, uint64_t index) {
  const auto found = file.chunks.find(index);
  return found != file.chunks.end() ? *found->second : NewChunk(file, index, index);
}

Inode& Store::MoveChunk(Inode& file, uint64_t index) {
  if (!file.chunks.contains(index)) throw Refusal(ENOENT);
  Inode& old = *file.chunks.at(index);
  const auto& containers = file.OwnVolume().dataContainers;
  // Has to be found before the chunk is destroyed. Of three containers the last has turn 2, and 2
  // + 1 wraps round to the first. The data stays in the file; only the FID and its place change.
  const size_t turn = std::ranges::find(containers, old.container) - containers.begin();
  Destroy(old);
  return NewChunk(file, index, turn + 1);
}

Inode& Store::NewChunk(Inode& file, uint64_t index, size_t turn) {
  const auto& containers = file.OwnVolume().dataContainers;
  // With three data containers, chunk 4 goes to the one at 4 % 3 = 1. A volume without any keeps
  // its chunks in the file's own container.
  Container* container = containers.empty() ? file.container : containers[turn % containers.size()];
  Inode& chunk = NewInode(*container, FTFilelet, {});
  chunk.parent = &file;
  chunk.chunkIndex = index;
  file.chunks[index] = &chunk;
  return chunk;
}

void Store::Truncate(Inode& file) {
  while (!file.chunks.empty()) Destroy(*file.chunks.begin()->second);
  file.data.Clear();
  file.size = 0;
  file.Touch();
}

}  // namespace tovi::fs::test::server
