// The control commands that put files and directories into the store and show what is there.

#include <algorithm>

#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

using Answer = Registry::Answer;

// Sets only what the command gave, so that a mode of 0 stays distinct from no mode at all. MakeDir
// applies the result to a directory that exists, where the attributes not named must not be
// overwritten.
SetattrMsg AttributesOf(const EntrySetup& setup) {
  SetattrMsg attributes;
  if (setup.mode) attributes.set_mode(*setup.mode);
  if (setup.uid) attributes.set_uid(*setup.uid);
  if (setup.gid) attributes.set_gid(*setup.gid);
  if (setup.chunkSize) attributes.set_chunksize(*setup.chunkSize);
  if (setup.wireSecurity) attributes.set_wiresecurityenabled(*setup.wireSecurity);
  // Naming a codec also turns compression on, since WriteInto ignores the codec of a file that
  // cannot compress.
  if (setup.codec) {
    attributes.set_cancompress(true);
    attributes.set_compressortype(*setup.codec);
  }
  return attributes;
}

// The directory of a path and its last name, which is "." for a root.
struct Place {
  // Splits after the last slash and leaves the slash with the directory, so "/b" gives "/" and "b"
  // rather than an empty directory. "/a/b" gives "/a/" and "b", and "/a/" gives "/a/" and ".".
  // With makeDirs false, asking for a place adds nothing to the store.
  Place(Store& store, std::string_view path, bool makeDirs) {
    const size_t slash = path.rfind('/');
    if (slash == path.npos) throw Refusal(EINVAL, "a path is needed");
    dir = &store.Resolve(path.substr(0, slash + 1), makeDirs);
    name = slash + 1 == path.size() ? "." : path.substr(slash + 1);
  }

  // Points into the store, which owns the inode.
  Inode* dir;
  std::string name;
};

Inode& Named(Cluster& cluster, Record& arguments) {
  return cluster.store.Resolve(arguments.Take("path"));
}

// Brings data, size and chunks up to date together, for both MakeFile and Write.
void WriteInto(Store& store, Inode& file, uint64_t offset, std::string_view bytes) {
  if (file.type != FTRegular) throw Refusal(EINVAL);
  const Heritage& heritage = file.heritage;
  // A compressor type below FCT_LZF is raised to it, and 0 stands for a file that does not
  // compress.
  const uint32_t codec = std::max<uint32_t>(heritage.compressorType, FCT_LZF);
  file.data.Write(offset, bytes, heritage.canCompress ? codec : 0, file.uid);

  const uint64_t end = offset + bytes.size();
  // A write can lengthen a file but does not shorten it.
  file.size = std::max(file.size, end);
  // The first kPrimaryBytes of a file need no chunk. Leaving here for a chunk size of 0 also keeps
  // the divisions below valid.
  if (heritage.chunkSize == 0 || bytes.empty() || end <= kPrimaryBytes) return;
  const uint64_t first = std::max(offset, kPrimaryBytes) / heritage.chunkSize;
  // ChunkOf is called for its effect on the file. The end is exclusive, hence end - 1. With chunks
  // of 100 bytes, writing 200 bytes at 150, all past the primary bytes, touches chunks 1 to 3,
  // while a write that ends at 300 stops at chunk 2.
  for (uint64_t i = first; i <= (end - 1) / heritage.chunkSize; ++i) store.ChunkOf(file, i);
}

Answer MakeDir(Cluster& cluster, Record& arguments) {
  // Taken from a copy, so that "path" is still in the arguments for SeedEntry or Named.
  const std::string path = Record(arguments).Take("path");
  const Place place(cluster.store, path, true);
  if (!place.dir->Child(place.name)) return FidAnswer(SeedEntry(cluster, arguments, FTDirectory));

  // A directory that exists keeps its entries and only gets the new attributes, whereas SeedEntry
  // would destroy it and start again. It cannot change its container, so a command that names one
  // is refused.
  Inode& dir = Named(cluster, arguments);
  const auto setup = arguments.TakeFields<EntrySetup>();
  if (dir.type != FTDirectory || setup.container) throw Refusal(EEXIST);
  dir.Apply(AttributesOf(setup));
  return FidAnswer(dir);
}

// A file that has the name already is replaced, not overwritten, so nothing of its old data
// remains.
Answer MakeFile(Cluster& cluster, Record& arguments) {
  Inode& file = SeedEntry(cluster, arguments, FTRegular);
  WriteInto(cluster.store, file, 0, arguments.TakeIfThere<std::string>("data").value_or(""));
  return FidAnswer(file);
}

Answer Write(Cluster& cluster, Record& arguments) {
  Inode& file = Named(cluster, arguments);
  WriteInto(cluster.store, file, arguments.Take<uint64_t>("offset"), arguments.Take("data"));
  return {};
}

Answer MakeSymlink(Cluster& cluster, Record& arguments) {
  const std::string target = arguments.Take("target");
  Inode& link = SeedEntry(cluster, arguments, FTSymlink);
  // Overrides a mode given in the command.
  link.mode = 0777;
  link.target = std::string_view(target);
  // Read limits what it returns by the size, so this has to match the target.
  link.size = target.size();
  return FidAnswer(link);
}

Answer Remove(Cluster& cluster, Record& arguments) {
  const std::string path = arguments.Take("path");
  // A path with a slash is removed as a name in its directory, where EntryToRemove refuses "." and
  // "..". Anything else is resolved as a whole and can turn out to be a volume's root, which must
  // stay.
  if (path.find('/') != path.npos) {
    const Place place(cluster.store, path, false);
    cluster.store.Destroy(EntryToRemove(*place.dir, place.name));
    return {};
  }
  Inode& inode = cluster.store.Resolve(path);
  if (&inode == inode.OwnVolume().root) throw Refusal(EBUSY);
  cluster.store.Destroy(inode);
  return {};
}

Answer MoveChunk(Cluster& cluster, Record& arguments) {
  Inode& file = Named(cluster, arguments);
  return FidAnswer(cluster.store.MoveChunk(file, arguments.Take<uint64_t>("index")));
}

// Any refusal on the way, such as a missing parent directory, counts as not existing and does not
// fail the command.
Answer Exists(Cluster& cluster, Record& arguments) {
  const std::string path = arguments.Take("path");
  bool exists = true;
  try {
    if (path.find('/') == path.npos) {
      cluster.store.Resolve(path);
    } else {
      const Place place(cluster.store, path, false);
      exists = place.dir->Child(place.name) != nullptr;
    }
  } catch (const Refusal&) {
    exists = false;
  }
  return {Record().Set("exists", exists)};
}

// Takes the values from Describe, as GetAttributes does, so a script sees what a client is told.
// "attr" carries the whole message in serialized form.
Answer Stat(Cluster& cluster, Record& arguments) {
  const Inode& inode = Named(cluster, arguments);
  AttrMsg attr;
  inode.Describe(&attr);
  Record line;
  line.Set("fid", inode.Fid()).Set("type", int{attr.type()}).Set("size", attr.size());
  line.Set("mode", attr.mode()).Set("uid", attr.uid()).Set("gid", attr.gid());
  return {line.Set("attr", attr.SerializeAsString())};
}

// Hidden entries are listed too, unlike in ListDirectory.
Answer List(Cluster& cluster, Record& arguments) {
  const Inode& dir = Named(cluster, arguments);
  if (dir.type != FTDirectory) throw Refusal(ENOTDIR);
  Answer answer;
  for (const auto& [name, entry] : dir.entries) answer.push_back(Record().Set("name", name));
  return answer;
}

Answer Read(Cluster& cluster, Record& arguments) {
  const Inode& inode = Named(cluster, arguments);
  // The offset is cut to the size first, so the subtraction below cannot wrap. With a size of 10,
  // offset 8 and 5 bytes give the last 2, and offset 20 gives none.
  const uint64_t offset =
      std::min(arguments.TakeIfThere<uint64_t>("offset").value_or(0), inode.size);
  const uint64_t rest = inode.size - offset;
  const uint64_t bytes = std::min(arguments.TakeIfThere<uint64_t>("bytes").value_or(rest), rest);
  if (inode.type == FTSymlink) return {Record().Set("data", inode.target.substr(offset, bytes))};
  if (inode.type != FTRegular) throw Refusal(EINVAL);
  return {Record().Set("data", inode.data.Read(offset, bytes))};
}

Answer Chunks(Cluster& cluster, Record& arguments) {
  Answer answer;
  for (const auto& [index, chunk] : Named(cluster, arguments).chunks) {
    answer.push_back(Record().Set("index", index).Set("fid", chunk->Fid()));
  }
  return answer;
}

Answer Blocks(Cluster& cluster, Record& arguments) {
  return LinesOf(Named(cluster, arguments).data.Describe());
}

}  // namespace

Inode& SeedEntry(Cluster& cluster, Record& arguments, FileType type) {
  Store& store = cluster.store;
  const auto setup = arguments.TakeFields<EntrySetup>();
  const Place place(store, arguments.Take("path"), true);
  Inode& dir = *place.dir;
  Container& container = setup.container ? store.ContainerWithId(*setup.container) : *dir.container;
  // Tested before anything is destroyed, so a container of another volume leaves the old entry in
  // place.
  if (container.volume != &dir.OwnVolume()) throw Refusal(EXDEV);

  if (dir.Child(place.name)) store.Destroy(EntryToRemove(dir, place.name));
  // The new inode is told its directory here, but it has no name there until Link adds it.
  Inode& entry = store.NewInode(container, type, AttributesOf(setup), &dir);
  store.Link(dir, place.name, entry);
  return entry;
}

Answer FidAnswer(const Inode& inode) { return {Record().Set("fid", inode.Fid())}; }

void RegisterSeeding(Registry& registry) {
  registry.Obey("make-dir", MakeDir);
  registry.Obey("make-file", MakeFile);
  registry.Obey("write", Write);
  registry.Obey("make-symlink", MakeSymlink);
  registry.Obey("remove", Remove);
  registry.Obey("move-chunk", MoveChunk);
  registry.Obey("exists", Exists);
  registry.Obey("stat", Stat);
  registry.Obey("list", List);
  registry.Obey("read", Read);
  registry.Obey("chunks", Chunks);
  registry.Obey("blocks", Blocks);
}

}  // namespace tovi::fs::test::server
