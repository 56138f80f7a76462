// The file server's procedures that make, change, move and remove entries.

#include "fs/proto/fileserver.pb.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

// Checks requests that change the tree of entries, then carries them out through the store. A
// handler usually resolves the parent with DirectoryToChange, which checks type, name and
// permission, and then makes an entry with AddEntry or finds one with EntryToRemove. The handlers'
// checks come before their first change to the store, so a call refused by one of them leaves the
// tree as it was.
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxLinkBytes = 4096;

void CheckName(std::string_view name) {
  // An empty name or one with a slash is EINVAL whatever its length. The length counts bytes, not
  // characters: 256 pass, 257 do not.
  if (name.empty() || name.find('/') != name.npos) throw Refusal(EINVAL);
  if (name.size() > kMaxNameBytes) throw Refusal(ENAMETOOLONG);
}

// Owner and group that the client sent are kept; missing ones become the caller's uid and first
// gid. A caller without gids leaves the group unset.
SetattrMsg WithOwner(const Call& call, SetattrMsg attributes) {
  if (!attributes.has_uid()) attributes.set_uid(call.creds.uid());
  if (!attributes.has_gid() && !call.creds.gids().empty()) attributes.set_gid(call.creds.gids(0));
  return attributes;
}

// When the name is taken, the reply describes the entry that has it, even to one who may not write.
template <FileType type, typename Request, typename Reply>
void MakeEntry(const Call& call, const Request& request, Reply& reply) {
  Inode& dir = call.InodeFor(request.parent(), Access::Update);
  Inode* existing = dir.Child(request.name());
  call.Permit(dir, kMaySearch);
  // Called for its checks alone, since it returns `dir` again. AddEntry checks neither the name's
  // form nor permission, so without this call anyone who may search the directory could create
  // entries in it.
  if (!existing) DirectoryToChange(call, request.parent(), request.name());

  // Must be read before AddEntry changes the directory.
  if (request.needrespattrs()) dir.DescribeWeakly(reply.mutable_preparentattr());
  const Inode& child =
      existing ? *existing : AddEntry(call, dir, request.name(), type, request.sattr());
  *reply.mutable_child() = child.Fid();
  if (request.needrespattrs()) {
    child.Describe(reply.mutable_postchildattr());
    dir.Describe(reply.mutable_postparentattr());
  }
  if (request.needcontainersize()) reply.set_containernumblocks(dir.container->NumBlocks());
  // Thrown last, as an earlier throw would leave the reply without the FID and attributes of the
  // entry that has the name.
  if (existing) throw Refusal(EEXIST);
}

void MakeSymlink(const Call& call, const SymlinkRequest& request, SymlinkResponse& reply) {
  Inode& dir = DirectoryToChange(call, request.parent(), request.name());
  // Checked before AddEntry, so that a target that is too long leaves no link behind.
  if (request.symname().size() > kMaxLinkBytes) throw Refusal(ENAMETOOLONG);
  Inode& link = AddEntry(call, dir, request.name(), FTSymlink, request.sattr());
  link.target = std::string_view(request.symname());
  link.size = link.target.size();
  *reply.mutable_child() = link.Fid();
}

// No test runs for as long as such a file lives, so it is never removed.
void MakeDangling(const Call& call, const CreateDanglingWithTimeoutRequest& request,
                  CreateDanglingWithTimeoutResponse& reply) {
  Container& container = call.ContainerFor(request.cid(), Access::Update);
  // No directory is passed, so the file has neither parent nor name until Connect links it.
  Inode& file = call.store.NewInode(container, request.ftype(), WithOwner(call, request.sattr()));
  file.subtype = request.fsubtype();
  *reply.mutable_child() = file.Fid();
  if (request.needrespattrs()) file.Describe(reply.mutable_postchildattr());
}

void Connect(const Call& call, const DirConnectRequest& request, DirConnectResponse&) {
  Inode& dir = DirectoryToChange(call, request.parent(), request.name());
  Inode& child = call.store.InodeWithFid(request.child());
  const Inode* existing = dir.Child(request.name());
  // The same request, sent again.
  if (existing == &child) return;
  if (existing) throw Refusal(EEXIST);
  // Must follow the test for a repeated request: a child linked by the first sending has a parent
  // by now and would be refused here. As a child with a parent is turned down, this handler gives
  // no file a second name.
  if (child.parent || child.type == FTDirectory) throw Refusal(EINVAL);
  // The client chose the child's container when it made the file, so nothing has yet ensured that
  // the child belongs to the directory's volume.
  if (&child.OwnVolume() != &dir.OwnVolume()) throw Refusal(EXDEV);
  call.store.Link(dir, request.name(), child);
}

// Whether `entry` may go, when a directory is meant or when anything else is.
void CheckRemovable(const Inode& entry, bool directoryIsMeant) {
  // Comes first because a volume link is not of type FTDirectory: an unlink would otherwise take
  // it for a plain file.
  if (entry.type == FTVolLink) throw Refusal(EBUSY);
  const bool isDirectory = entry.type == FTDirectory;
  if (isDirectory != directoryIsMeant) throw Refusal(isDirectory ? EISDIR : ENOTDIR);
  if (!entry.entries.empty()) throw Refusal(ENOTEMPTY);
}

template <bool directoryIsMeant, typename Request, typename Reply>
void RemoveEntry(const Call& call, const Request& request, Reply& reply) {
  Inode& dir = DirectoryToChange(call, request.parent(), request.name());
  Inode& entry = EntryToRemove(dir, request.name());
  CheckRemovable(entry, directoryIsMeant);
  if (request.needrespattrs()) dir.DescribeWeakly(reply.mutable_preparentattr());
  call.store.Destroy(entry);
  if (request.needrespattrs()) dir.Describe(reply.mutable_postparentattr());
}

void Rename(const Call& call, const RenameRequest& request, RenameResponse& reply) {
  Inode& to = DirectoryToChange(call, request.dstparent(), request.dstname());
  Inode& from = call.store.InodeWithFid(request.srcparent());
  if (&from.OwnVolume() != &to.OwnVolume()) throw Refusal(EXDEV);
  Inode& entry = EntryToRemove(from, request.srcname());
  call.Permit(from, kMayWrite | kMaySearch);
  // Moving a directory into itself or below itself would cut it off from the root in a loop. For a
  // move of /a to /a/b/c the walk starts at b, reaches a, which is the entry itself, and ends in
  // EINVAL.
  for (const Inode* above = &to; above; above = above->parent) {
    if (above == &entry) throw Refusal(EINVAL);
  }

  // EntryToRemove is used here for its refusal of "." and "..", which must not be replaced.
  Inode* replaced = to.Child(request.dstname()) ? &EntryToRemove(to, request.dstname()) : nullptr;
  // When both names lead to the same entry, destroying the replaced one would lose the entry, so
  // nothing is done and the call succeeds.
  if (replaced != &entry) {
    if (replaced) {
      // A directory may replace only an empty directory, and anything else only a non-directory.
      CheckRemovable(*replaced, entry.type == FTDirectory);
      call.store.Destroy(*replaced);
    }
    call.store.Unlink(entry);
    call.store.Link(to, request.dstname(), entry);
  }
  if (request.needrespattrs()) {
    from.Describe(reply.mutable_postsrcparentattr());
    to.Describe(reply.mutable_postdstparentattr());
  }
}

// A writer may truncate; the rest is the owner's, who may not give the file away.
void PermitChanges(const Call& call, const Inode& inode, SetattrMsg changes) {
  if (call.IsSuperuser()) return;
  if (changes.has_uid() && changes.uid() != inode.uid) throw Refusal(EPERM);
  if (changes.has_gid() && changes.gid() != inode.gid && !call.IsInGroup(changes.gid())) {
    throw Refusal(EPERM);
  }
  if (changes.has_size64()) call.Permit(inode, kMayWrite);
  // `changes` is a copy, from which everything that needs no ownership is cleared; a byte left
  // over means a change that is the owner's. A writer who sends only a size of 0 leaves nothing
  // and passes, but any other field alongside it, even the present uid, takes the owner.
  changes.clear_size64();
  changes.clear_setservermtime();
  changes.clear_setserverctime();
  if (changes.ByteSizeLong() != 0 && !call.IsOwnerOf(inode)) throw Refusal(EPERM);
}

void SetAttributes(const Call& call, const SetattrRequest& request, SetattrResponse& reply) {
  Inode& inode = call.InodeFor(request.node(), Access::Update);
  const SetattrMsg& changes = request.sattr();
  // size64 reads as 0 both when it is unset and when it is set to 0, so only has_size64 further
  // down tells a truncation from a request without a size.
  Insist(changes.size64() == 0 && !changes.has_size(), "a size other than 0 is to be set");
  PermitChanges(call, inode, changes);
  if (changes.has_size64()) {
    if (inode.type != FTRegular) throw Refusal(inode.type == FTDirectory ? EISDIR : EINVAL);
    call.store.Truncate(inode);
  }
  inode.Apply(changes);
  if (request.needrespattrs()) inode.Describe(reply.mutable_attr());
}

}  // namespace

// The order of the checks decides the error: a FID of another type gives ENOTDIR even with a bad
// name, and a bad name is refused before permission is looked at. Whether the name is taken is
// left to the caller.
Inode& DirectoryToChange(const Call& call, const FidMsg& fid, std::string_view name) {
  Inode& dir = call.InodeFor(fid, Access::Update);
  if (dir.type != FTDirectory) throw Refusal(ENOTDIR);
  CheckName(name);
  call.Permit(dir, kMayWrite | kMaySearch);
  return dir;
}

// Checks no permission; callers must do so themselves, as Rename does for the source directory.
Inode& EntryToRemove(Inode& dir, std::string_view name) {
  if (name == "." || name == "..") throw Refusal(EINVAL);
  Inode* entry = dir.Child(name);
  if (!entry) throw Refusal(ENOENT);
  return *entry;
}

// Callers must have passed DirectoryToChange first, since only a taken name is refused here. The
// new inode goes into the directory's own container.
Inode& AddEntry(const Call& call, Inode& dir, std::string_view name, FileType type,
                const SetattrMsg& attributes) {
  if (dir.Child(name)) throw Refusal(EEXIST);
  Inode& entry = call.store.NewInode(*dir.container, type, WithOwner(call, attributes), &dir);
  call.store.Link(dir, name, entry);
  return entry;
}

void RegisterEntries(Registry& registry) {
  registry.Serve(CreateProc, MakeEntry<FTRegular, CreateRequest, CreateResponse>);
  registry.Serve(MkdirProc, MakeEntry<FTDirectory, MkdirRequest, MkdirResponse>);
  // The SU procedures run the same handlers as the plain ones, and these do not look at
  // call.procedure themselves.
  registry.Serve(MkdirSUProc, MakeEntry<FTDirectory, MkdirRequest, MkdirResponse>);
  registry.Serve(SymlinkProc, MakeSymlink);
  registry.Serve(CreateDanglingWithTimeoutProc, MakeDangling);
  registry.Serve(DirConnectProc, Connect);
  registry.Serve(UnlinkProc, RemoveEntry<false, UnlinkRequest, UnlinkResponse>);
  registry.Serve(RmdirProc, RemoveEntry<true, RmdirRequest, RmdirResponse>);
  registry.Serve(RenameProc, Rename);
  registry.Serve(SetattrProc, SetAttributes);
  registry.Serve(SetattrSUProc, SetAttributes);
}

}  // namespace tovi::fs::test::server
