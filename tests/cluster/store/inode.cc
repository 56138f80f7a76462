/*
 * Translates between an inode and the messages that describe it, and finds names by following the
 * links that Store sets. Apply makes its checks before its first assignment, so a refused change
 * leaves the inode as it was. Child steps down through `entries` and up through `parent`, crossing
 * into the enclosing volume at a mounted root, while PathInVolume stops at the root.
 */
#include "tests/cluster/store/inode.h"

#include "fs/common/clock.h"
#include "tests/cluster/store/refusal.h"
#include "tests/cluster/store/store.h"

namespace tovi::fs::test::server {
namespace {

constexpr uint32_t kModeBits = 07777;

FileTime TimeOf(const FileTimeMsg& time) { return {time.sec(), time.husec()}; }

void Fill(FileTimeMsg* message, FileTime time) {
  message->set_sec(time.sec);
  message->set_husec(time.husec);
}

}  // namespace

// `husec` counts units of 100 microseconds: 1,234,567 microseconds become 1 second and 234,567 /
// 100 = 2345 units.
FileTime FileTime::Now() {
  const int64_t micros = NowMicros();
  return {static_cast<uint32_t>(micros / 1'000'000),
          static_cast<uint32_t>(micros % 1'000'000 / 100)};
}

FidMsg Inode::Fid() const {
  FidMsg fid;
  fid.set_cid(container->cid);
  fid.set_cinum(cinum);
  fid.set_uniq(uniq);
  return fid;
}

Volume& Inode::OwnVolume() const { return *container->volume; }

void Inode::Describe(AttrMsg* attr) const {
  attr->set_type(type);
  attr->set_subtype(subtype);
  attr->set_mode(mode);
  attr->set_nlink(1);
  attr->set_uid(uid);
  attr->set_gid(gid);
  // A directory's size is its number of entries, whatever its `size` field holds. DescribeWeakly
  // has to agree with this.
  attr->set_size(type == FTDirectory ? entries.size() : size);
  attr->set_nblocks(data.NumBlocks());
  attr->set_chunksize(heritage.chunkSize);
  attr->set_cancompress(heritage.canCompress);
  attr->set_compressortype(heritage.compressorType);
  attr->set_wiresecurityenabled(heritage.wireSecurity);
  attr->set_numreplicas(container->holders.size() + container->reported.size());
  Fill(attr->mutable_atime(), atime);
  Fill(attr->mutable_mtime(), mtime);
  Fill(attr->mutable_ctime(), ctime);
  if (parent) *attr->mutable_parent() = parent->Fid();
  if (keyType != InvalidKey) attr->set_keytype(keyType);
  if (type == FTVolLink) {
    attr->set_volname(std::string(target));
    attr->mutable_vollinkattr()->set_type(linkType);
    attr->mutable_vollinkattr()->set_hidden(hidden);
  }
}

void Inode::DescribeWeakly(AttrWeakMsg* attr) const {
  attr->set_size(type == FTDirectory ? entries.size() : size);
  Fill(attr->mutable_mtime(), mtime);
  Fill(attr->mutable_ctime(), ctime);
}

void Inode::Apply(const SetattrMsg& changes) {
  // The chunk size must be a multiple of 65536: 262144 passes, 100000 does not, and 0 does.
  if (changes.chunksize() % kPrimaryBytes != 0 || changes.compressortype() > FCT_ZLIB) {
    throw Refusal(EINVAL);
  }
  // The chunks that exist would no longer be where they belong.
  if (changes.has_chunksize() && changes.chunksize() != heritage.chunkSize &&
      (size > kPrimaryBytes || !chunks.empty())) {
    throw Refusal(EINVAL);
  }

  if (changes.has_mode()) mode = changes.mode() & kModeBits;
  if (changes.has_uid()) uid = changes.uid();
  if (changes.has_gid()) gid = changes.gid();
  if (changes.has_atime()) atime = TimeOf(changes.atime());
  if (changes.has_mtime()) mtime = TimeOf(changes.mtime());
  // Comes after the client's time, so the server's wins if both are asked for.
  if (changes.setservermtime()) mtime = FileTime::Now();
  if (changes.setserverctime()) ctime = FileTime::Now();
  if (changes.has_chunksize()) heritage.chunkSize = changes.chunksize();
  if (changes.has_cancompress()) heritage.canCompress = changes.cancompress();
  if (changes.has_compressortype()) heritage.compressorType = changes.compressortype();
  if (changes.has_wiresecurityenabled()) heritage.wireSecurity = changes.wiresecurityenabled();
  if (changes.has_keytype()) keyType = changes.keytype();
  // Both fields are replaced together, so one that the client leaves out takes the message's
  // default.
  if (changes.has_vollinkattr()) {
    linkType = changes.vollinkattr().type();
    hidden = changes.vollinkattr().hidden();
  }
}

Inode* Inode::Child(std::string_view childName) {
  if (childName == ".") return this;
  if (type != FTDirectory) throw Refusal(ENOTDIR);
  if (childName == "..") {
    if (parent) return parent;
    // Without a parent the way up leads to the directory that holds the volume link. The root of a
    // volume that is not mounted is its own parent.
    const Inode* mountPoint = OwnVolume().mountPoint;
    return mountPoint ? mountPoint->parent : this;
  }
  const auto found = entries.find(childName);
  return found == entries.end() ? nullptr : found->second;
}

// Builds from the root down: for b in directory a, the root gives "", a makes it "/a" and b
// "/a/b". The recursion is as deep as the nesting.
std::string Inode::PathInVolume() const {
  return parent ? parent->PathInVolume().append("/").append(name) : "";
}

}  // namespace tovi::fs::test::server
