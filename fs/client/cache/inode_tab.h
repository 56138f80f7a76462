#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "fs/client/cache/inode.h"
#include "fs/client/fid.h"

namespace tovi::fs {

// What CreateOrUpdate is to store, and how.
//
//   itab.CreateOrUpdate(fid, {.attrMsg = &reply.attr(), .touch = true});
//   InodeRef file = itab.CreateOrUpdate(fid, {.fattr = &fattr, .getRef = true});
struct InodeUpdate {
  // Replaces all the attributes, but for a name that it lacks.
  const TovClntFileAttr* fattr = nullptr;
  // Changes those that it has. Goes before `fattr`.
  const AttrMsg* attrMsg = nullptr;
  // Opens the file.
  bool getRef = false;
  // The attributes are fresh from a server.
  bool touch = false;
  // They are stored only if the inode is new.
  bool updateIfCreated = false;
  // They are the result of a truncation. No others make a file shorter that is being written.
  bool truncated = false;
};

// A client's inodes by primary FID: those of its open files, and as a cache of attributes those of
// the files that it has seen in the last two seconds.
//
// Thread-safe. Its lock is taken after the path cache's.
class InodeTab {
 public:
  // With this many inodes, the least recently used one that is not open gives way to a new one.
  static constexpr size_t LruSz = 12288;

  explicit InodeTab(TovClient& client) : client_(client) {}

  // Finds or makes the inode of `fid`. Returns a reference under `getRef`, else null.
  InodeRef CreateOrUpdate(const FidMsg& fid, const InodeUpdate& update);

  // Whether the file is open or its attributes are fresh. They are then copied to `fattr`, unless
  // that is null.
  bool FillFattrFromInodeCache(const FidMsg& fid, TovClntFileAttr* fattr);

  // Forgets the file, but one that is open only under `force`. Its holders keep their inode, which
  // is no longer valid.
  void Invalidate(const FidMsg& fid, bool force);

  // Another reference to the file if it is open, else null.
  InodeRef FindOpen(const FidMsg& fid);

  // Writes out what is buffered and drops one reference; the last takes the file out of the cache.
  // For TovClient::Close, whose result it returns.
  [[nodiscard]] int Close(Inode* inode);
  // The same for a reference that merely goes out of scope.
  void Drop(Inode* inode) noexcept;
  // Writes out what the files that are still open have buffered, before the client goes.
  void FlushOpenFiles();

 private:
  struct HashFid {
    size_t operator()(const FidMsg& fid) const;
  };
  struct SameFid {
    bool operator()(const FidMsg& a, const FidMsg& b) const { return FidEquals(a, b); }
  };

  void Release(Inode* inode);

  // These need the lock.
  Inode* Find(const FidMsg& fid) const;
  Inode* Create(const FidMsg& fid);
  Inode* LruPopHead();
  void RemoveFromHash(Inode* inode);
  void Retire(Inode* inode);

  TovClient& client_;

  std::mutex mutex_;
  // Only grows, so that an inode's memory is valid for as long as the client.
  std::deque<Inode> inodes_;
  std::unordered_map<FidMsg, Inode*, HashFid, SameFid> valid_;
  // The inodes without references: those of no file, then the others from least recently used on.
  IntrusiveList<Inode, &Inode::lruLink_> lru_;
};

}  // namespace tovi::fs
