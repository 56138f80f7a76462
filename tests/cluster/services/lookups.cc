// The file server's procedures that read the namespace.

#include "fs/proto/fileserver.pb.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

// Asks for no permission on the inode itself, unlike ListDirectory, just as stat needs no right to
// read a file.
void GetAttributes(const Call& call, const GetattrRequest& request, GetattrResponse& reply) {
  call.InodeFor(request.node(), Access::Read).Describe(reply.mutable_attr());
}

// Tells whether a walk can go on from `to`. Links are tested first, so a link that lies in another
// container is still reported as a link.
PathWalkStatus Arrival(const Inode& from, const Inode& to) {
  if (to.type == FTSymlink) return WalkAbortedAtSymlink;
  if (to.type == FTVolLink) return WalkAbortedAtVolLink;
  return to.container == from.container ? WalkDone : WalkAbortedAtContainer;
}

// A walk that fails keeps the results of the names that exist.
void WalkPath(const Call& call, const PathWalkPlusRequest& request, PathWalkPlusResponse& reply) {
  Insist(!request.pathcomponents().empty(), "a walk has no names");
  // Stands until the walk ends some other way, so a refusal thrown midway leaves it beside the
  // results so far.
  reply.set_pstatus(WalkAbortedOnError);
  Inode* inode = &call.InodeFor(request.parent(), Access::Read);

  for (const std::string& name : request.pathcomponents()) {
    Insist(!name.empty() && name.find('/') == name.npos,
           "a name in a walk is empty or has a slash");
    Inode* next = inode->Child(name);
    // A name that leads back to the same inode needs no search right. A missing name does, and the
    // right is tested before ENOENT, so a caller without it does not learn whether the name
    // exists.
    if (next != inode) call.Permit(*inode, kMaySearch);
    if (!next) throw Refusal(ENOENT);

    PathWalkComponentResult* result = reply.add_presult();
    *result->mutable_node() = next->Fid();
    next->Describe(result->mutable_attr());
    // The result is added before this test, so the inode that stops the walk is in the reply. For
    // a/b/c where b is a symlink, the reply has a and b, and c is not looked up. A link as the
    // last name also ends with its own status, not with WalkDone.
    const PathWalkStatus status = Arrival(*inode, *next);
    if (status != WalkDone) return reply.set_pstatus(status);
    inode = next;
  }
  reply.set_pstatus(WalkDone);
}

// "dircount" counts entries, and a page has at least one whatever the limits.
void ListDirectory(const Call& call, const ReaddirRequest& request, ReaddirResponse& reply) {
  Inode& dir = call.InodeFor(request.parent(), Access::Read);
  if (dir.type != FTDirectory) throw Refusal(ENOTDIR);
  call.Permit(dir, kMayRead);
  if (request.needrespattrsparent()) dir.Describe(reply.mutable_parentattr());

  const size_t limit = call.cluster.tuning.PageSize(request.dircount());
  size_t bytes = 0;
  // Returns false only when the page is full. An entry that is skipped counts as handled, so the
  // listing goes on.
  const auto add = [&](std::string_view name, const Inode& inode, uint64_t cookie) {
    // The cookie test matters for "." and "..", which are offered on every page. The other entries
    // already start after the cookie.
    if (cookie <= request.cookie() || (inode.hidden && !request.showhidden())) return true;
    const size_t count = reply.ent_size();
    // Bytes are compared before the entry is added, so a page can pass the limit by part of one
    // entry. With a bytecount of 100 and entries of 60, two are sent, 120 bytes in all.
    if (count > 0 && (count >= limit || bytes >= request.bytecount())) return false;
    ReaddirEnt* entry = reply.add_ent();
    entry->set_name(std::string(name));
    entry->set_cookie(cookie);
    *entry->mutable_node() = inode.Fid();
    if (request.needrespattrschild()) inode.Describe(entry->mutable_attr());
    // Measured once the attributes are in, as they count towards the page too.
    bytes += entry->ByteSizeLong();
    return true;
  };

  // Resuming by cookie works only while cookies rise in the order in which entries are sent, so
  // these two must stay below those of the real entries.
  bool fits = add(".", dir, kDotCookie) && add("..", *dir.Child(".."), kDotDotCookie);
  auto next = dir.entriesByCookie.upper_bound(request.cookie());
  for (; fits && next != dir.entriesByCookie.end(); ++next) {
    fits = add(next->second->name, *next->second, next->first);
  }
  // False only if an entry was turned away. A page that is exactly full, with nothing left to
  // send, is still the end.
  reply.set_eod(fits);
}

void ReadLink(const Call& call, const ReadlinkRequest& request, ReadlinkResponse& reply) {
  const Inode& link = call.InodeFor(request.node(), Access::Read);
  if (link.type != FTSymlink) throw Refusal(EINVAL);
  reply.set_symname(std::string(link.target));
  if (request.needrespattrs()) link.Describe(reply.mutable_attr());
}

void GetRoot(const Call& call, const GetRootRequest& request, GetRootResponse& reply) {
  const Container& container = call.ContainerFor(request.cid(), Access::Read);
  // Only the name container of a volume leads to its root. Its other containers give ENOENT.
  if (&container != container.volume->nameContainer) throw Refusal(ENOENT);
  *reply.mutable_fid() = container.volume->root->Fid();
}

void GetPath(const Call& call, const GetPathForFidRequest& request, GetPathForFidResponse& reply) {
  const Inode& inode = call.InodeFor(request.node(), Access::Read);
  const Volume& volume = inode.OwnVolume();
  // An inode without a parent has no path, unless it is the root of its volume.
  if (!inode.parent && &inode != volume.root) throw Refusal(ENOENT);
  reply.set_pathname(&inode == volume.root && volume.IsClusterRoot() ? "/" : inode.PathInVolume());
  reply.set_volid(volume.id);
}

void StatContainer(const Call& call, const ContainerStatRequest& request,
                   ContainerStatResponse& reply) {
  reply.set_nblocks(call.ContainerFor(request.cid(), Access::Read).NumBlocks());
}

}  // namespace

void RegisterLookups(Registry& registry) {
  registry.Serve(GetattrProc, GetAttributes);
  registry.Serve(PathWalkPlusProc, WalkPath);
  registry.Serve(ReaddirProc, ListDirectory);
  registry.Serve(ReadlinkProc, ReadLink);
  registry.Serve(GetRootProc, GetRoot);
  registry.Serve(GetPathForFidProc, GetPath);
  registry.Serve(ContainerStatProc, StatContainer);
}

}  // namespace tovi::fs::test::server
