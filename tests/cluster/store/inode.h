#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tests/cluster/store/file_data.h"
#include "tests/cluster/store/shared_heap.h"
#include "tests/cluster/types.h"

namespace tovi::fs::test::server {

struct Container;
struct Volume;

// A file's first bytes lie under its own FID, whatever its chunk size.
inline constexpr uint64_t kPrimaryBytes = 65536;

struct FileTime {
  static FileTime Now();

  uint32_t sec = 0;
  uint32_t husec = 0;
};

// What a new entry takes from its directory.
struct Heritage {
  uint64_t chunkSize = 0;
  bool canCompress = false;
  uint32_t compressorType = FCT_LZF;
  bool wireSecurity = false;
};

// Anything that has a FID. Its container owns it, and Store makes, links and destroys it.
struct Inode {
  FidMsg Fid() const;
  Volume& OwnVolume() const;
  void Describe(AttrMsg* attr) const;
  void DescribeWeakly(AttrWeakMsg* attr) const;

  // Sets the attributes that are present, except the size. EINVAL for a chunk size or a codec that
  // cannot be.
  void Apply(const SetattrMsg& changes);
  void Touch() { mtime = ctime = FileTime::Now(); }

  // Null when there is no such entry. Anything has ".", and ".." leaves a mounted volume. ENOTDIR
  // for any other name in what is no directory.
  Inode* Child(std::string_view childName);
  // "/a/b" below its volume's root, which itself is "".
  std::string PathInVolume() const;

  Container* container = nullptr;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
  FileType type = FTRegular;
  FileSubType subtype = FSTInval;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  FileTime atime, mtime, ctime;
  Heritage heritage;

  // Its one entry in a directory, if it has one. The parent of a chunk is its file.
  Inode* parent = nullptr;
  shared::String name;
  uint64_t cookie = 0;

  // A directory. Listings go by cookie, so that they are stable while entries come and go.
  shared::Map<shared::String, Inode*> entries;
  shared::Map<uint64_t, Inode*> entriesByCookie;

  // A regular file holds all of its data; a chunk is only a FID for a window on it.
  FileData data;
  shared::Map<uint64_t, Inode*> chunks;
  uint64_t chunkIndex = 0;

  // The text of a symbolic link, or the volume of a volume link.
  shared::String target;
  VolLinkAttributeType linkType = VolLinkAttrTypeDefault;
  bool hidden = false;

  // What a key-value store, a table or a tablet holds. It is destroyed with the inode.
  FSKeyType keyType = InvalidKey;
  std::unique_ptr<shared::Object> contents;
};

}  // namespace tovi::fs::test::server
