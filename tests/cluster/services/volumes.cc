// The file server's procedures for mount points, volume links and snapshots. A snapshot is only a
// record: no client reads from one.

#include <algorithm>

#include "fs/proto/fileserver.pb.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

// The shared part of mounting a volume and adding a link to one, whose messages have the same
// field names. The link holds the volume's name as its target, not a reference to the volume.
template <typename Request, typename Reply>
Inode& AddVolumeLink(const Call& call, const Request& request, Reply& reply) {
  Inode& dir = DirectoryToChange(call, request.parent(), request.name());
  // Looked up before AddEntry, so an unknown volume leaves no entry behind.
  const Volume& volume = call.store.VolumeNamed(request.volname());
  Inode& link = AddEntry(call, dir, request.name(), FTVolLink, request.sattr());
  link.target = volume.name;
  *reply.mutable_child() = link.Fid();
  if (request.needrespattrs()) {
    link.Describe(reply.mutable_postchildattr());
    // Described after the link was added, so the attributes are those of the changed directory.
    dir.Describe(reply.mutable_postparentattr());
  }
  return link;
}

void Mount(const Call& call, const VolMountRequest& request, VolMountResponse& reply) {
  const Inode& dir = call.InodeFor(request.parent(), Access::Update);
  Volume& volume = call.store.VolumeNamed(request.volname());
  // A volume has at most one mount point, and the root of the cluster gets none.
  if (volume.mountPoint || volume.IsClusterRoot()) throw Refusal(EBUSY);
  // Climbs from the directory through the mount points above it. If B is mounted in A, mounting A
  // somewhere in B starts in B, goes to B's mount point, finds itself in A and is refused.
  // Mounting a volume in itself fails on the first step. A cycle let through here would keep later
  // climbs from ending.
  for (const Inode* above = &dir; above; above = above->OwnVolume().mountPoint) {
    if (&above->OwnVolume() == &volume) throw Refusal(ELOOP);
  }
  // This pointer is all that tells a mount from a plain link, and RemoveVolumeLink looks for it.
  volume.mountPoint = &AddVolumeLink(call, request, reply);
}

// Leaves the volume's mountPoint alone, so a volume can have many links whether it is mounted or
// not.
void AddLink(const Call& call, const VolLinkAddRequest& request, VolLinkAddResponse& reply) {
  AddVolumeLink(call, request, reply);
}

// Serves both unmounting and removing a link, and each refuses what belongs to the other: a mount
// cannot be removed as a link, and a plain link cannot be unmounted. Both give EINVAL, as does an
// entry that is no volume link.
template <bool mountIsMeant, typename Request, typename Reply>
void RemoveVolumeLink(const Call& call, const Request& request, Reply&) {
  Inode& dir = DirectoryToChange(call, request.parent(), request.name());
  Inode& link = EntryToRemove(dir, request.name());
  // The link does not know whether it is a mount, so all volumes are asked.
  const bool isMount = std::ranges::any_of(
      call.store.Volumes(), [&](const auto& volume) { return volume.second.mountPoint == &link; });
  if (link.type != FTVolLink || isMount != mountIsMeant) throw Refusal(EINVAL);
  call.store.Destroy(link);
}

// When the name is taken, the reply describes the snapshot that has it.
void TakeSnapshot(const Call& call, const SnapVolumeV2Request& request, SnapVolumeResponse& reply) {
  const Container& container = call.ContainerFor(request.rwrootcid(), Access::Update);
  Volume& volume = call.store.VolumeWithId(request.volid());
  // The container in the request has to be the name container of the volume in the request.
  if (volume.nameContainer != &container) throw Refusal(EINVAL);

  const shared::String name(request.snapname());
  const auto existing = std::ranges::find(volume.snapshots, name, &Snapshot::name);
  const bool isTaken = existing != volume.snapshots.end();
  if (!isTaken) {
    // A reference into the tuning, so the count lasts from call to call. At 2, the next two new
    // snapshots are marked in progress and the third is not. A name that is taken uses none of it.
    uint32_t& unfinished = call.cluster.tuning.unfinishedSnapshots;
    volume.snapshots.push_back(
        {name, call.store.NewSnapshotId(), request.verifier(), unfinished > 0});
    if (unfinished > 0) --unfinished;
  }

  // After push_back the iterator may no longer be valid, so it is used only when nothing was
  // added.
  const Snapshot& snapshot = isTaken ? *existing : volume.snapshots.back();
  duda::SnapshotInfo* info = reply.mutable_snapshotinfo();
  info->set_rwvolumeid(volume.id);
  info->set_snapshotname(request.snapname());
  info->set_snapshotid(snapshot.id);
  info->set_verifier(snapshot.verifier);
  info->set_snapshotinprogress(snapshot.inProgress);
  // Thrown last, once the reply is filled in.
  if (isTaken) throw Refusal(EEXIST);
}

// The volume's name is stored without being looked up, so a link can be made to a volume that does
// not exist. "hidden" keeps the link out of a ListDirectory reply unless the request asks for
// hidden entries.
Registry::Answer SeedVolumeLink(Cluster& cluster, Record& arguments) {
  const std::string volume = arguments.Take("volume");
  const int type = arguments.TakeIfThere<int>("type").value_or(VolLinkAttrTypeDefault);
  // Refuses a bad type before SeedEntry can replace an entry.
  if (!VolLinkAttributeType_IsValid(type)) throw Refusal(EINVAL);
  Inode& link = SeedEntry(cluster, arguments, FTVolLink);
  link.target = std::string_view(volume);
  link.linkType = static_cast<VolLinkAttributeType>(type);
  link.hidden = arguments.TakeIfThere<bool>("hidden").value_or(false);
  return FidAnswer(link);
}

Registry::Answer DescribeVolume(const Volume& volume) {
  // Filled by position, so the order must follow the fields of VolumeState. The data containers
  // start empty and are added below.
  VolumeState state{volume.id, volume.nameContainer->cid, {}, volume.MountPath()};
  for (const Container* container : volume.dataContainers) {
    state.dataContainers.push_back(container->cid);
  }
  return {Record::Of(state)};
}

// Makes the volume first and then, if asked, its mount point. The checks of Mount are not made
// here.
Registry::Answer SeedVolume(Cluster& cluster, Record& arguments) {
  const auto setup = arguments.TakeFields<VolumeSetup>();
  Volume& volume = cluster.store.AddVolume(arguments.Take("volume"), setup.dataContainers);
  volume.mirrorOf = std::string_view(setup.mirrorOf);
  volume.topology = std::string_view(setup.topology);
  volume.mirrorMillis = setup.mirrorMillis;
  if (!setup.mountAt.empty()) {
    // Gets a record with just the path, so the mount point has default attributes whatever else
    // the command holds. An entry already at that path is replaced.
    volume.mountPoint = &SeedEntry(cluster, Record().Set("path", setup.mountAt), FTVolLink);
    volume.mountPoint->target = volume.name;
  }
  return DescribeVolume(volume);
}

Volume& NamedVolume(Cluster& cluster, Record& arguments) {
  return cluster.store.VolumeNamed(arguments.Take("volume"));
}

Registry::Answer InspectVolume(Cluster& cluster, Record& arguments) {
  return DescribeVolume(NamedVolume(cluster, arguments));
}

// An id of 0 asks for a new one. Whether the snapshot is in progress comes from the command, and
// the tuning's count is not touched.
Registry::Answer SeedSnapshot(Cluster& cluster, Record& arguments) {
  const auto state = arguments.TakeFields<SnapshotState>();
  const uint32_t id = state.id != 0 ? state.id : cluster.store.NewSnapshotId();
  NamedVolume(cluster, arguments)
      .snapshots.push_back({shared::String(state.name), id, state.verifier, state.inProgress});
  return {};
}

Registry::Answer InspectSnapshots(Cluster& cluster, Record& arguments) {
  std::vector<SnapshotState> states;
  for (const Snapshot& each : NamedVolume(cluster, arguments).snapshots) {
    states.push_back({std::string(each.name), each.id, each.verifier, each.inProgress});
  }
  return LinesOf(states);
}

}  // namespace

void RegisterVolumes(Registry& registry) {
  registry.Serve(VolMountProc, Mount);
  registry.Serve(VolUnmountProc, RemoveVolumeLink<true, VolUnmountRequest, VolUnmountResponse>);
  registry.Serve(VolLinkAddProc, AddLink);
  registry.Serve(VolLinkRemoveProc,
                 RemoveVolumeLink<false, VolLinkRemoveRequest, VolLinkRemoveResponse>);
  registry.Serve(SnapVolumeV2Proc, TakeSnapshot);

  registry.Obey("make-volume", SeedVolume);
  registry.Obey("make-volume-link", SeedVolumeLink);
  registry.Obey("add-snapshot", SeedSnapshot);
  registry.Obey("volume", InspectVolume);
  registry.Obey("snapshots", InspectSnapshots);
}

}  // namespace tovi::fs::test::server
