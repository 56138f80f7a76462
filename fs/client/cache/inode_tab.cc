/*
 * Hands out counted references to inodes and reuses the inodes that nobody holds. CreateOrUpdate
 * finds an inode by FID or has Create supply one. A reference comes back through Close or Drop,
 * which flush without the table's lock and then call Release. Of the inodes without references,
 * those still in the hash go to the back of lru_ as cached attributes, and those taken out of it
 * go to the front, to be reused first.
 */
#include "fs/client/cache/inode_tab.h"

#include <exception>

#include "fs/client/client.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(Inode, FS_CLIENT_FILECLIENT_CC_INODE_CC);

// The table is reached through the inode's client, so a reference must be dropped before that
// client is destroyed.
void InodeCloser::operator()(Inode* inode) const { inode->client().itab().Drop(inode); }

size_t InodeTab::HashFid::operator()(const FidMsg& fid) const {
  return fid.cinum() + fid.uniq() + 2 * fid.cid();
}

InodeRef InodeTab::CreateOrUpdate(const FidMsg& fid, const InodeUpdate& update) {
  TRACE(Debug, "itab::upd >%llu.%llu.%llu getRef %lld", fid, update.getRef);
  const std::lock_guard lock(mutex_);

  Inode* inode = Find(fid);
  const bool created = inode == nullptr;
  if (created) {
    inode = Create(fid);
  } else {
    TRACE(Debug, "itab::upd %llu.%llu.%llu cache hit, %p", fid, inode);
  }
  if (created || !update.updateIfCreated) inode->SetAttrs(update);

  // Unlinking first lets the push below move an unopened inode to the most recently used end. An
  // open one stays off the list.
  inode->lruLink_.Unlink();
  if (update.getRef) {
    ++inode->ref_;
    return InodeRef(inode);
  }
  if (inode->ref_ == 0) {
    TRACE(Debug, "itab::upd  %llu.%llu.%llu return %p to lru", fid, inode);
    lru_.PushBack(inode);
  }
  return nullptr;
}

bool InodeTab::FillFattrFromInodeCache(const FidMsg& fid, TovClntFileAttr* fattr) {
  TRACE(Debug, "itab:fill >%llu.%llu.%llu", fid);
  const std::lock_guard lock(mutex_);

  Inode* inode = Find(fid);
  if (inode == nullptr) return false;
  if (!inode->Usable()) {
    TRACE(Debug, "itab:fill  %llu.%llu.%llu cache hit, but stale, recyc %p", fid, inode);
    Retire(inode);
    return false;
  }
  TRACE(Debug, "itab:fill  %llu.%llu.%llu cache hit, copied fattrs from %p", fid, inode);
  if (fattr != nullptr) *fattr = inode->Attr();
  return true;
}

void InodeTab::Invalidate(const FidMsg& fid, bool force) {
  const std::lock_guard lock(mutex_);
  Inode* inode = Find(fid);
  if (inode == nullptr) return;

  if (inode->ref_ == 0) {
    Retire(inode);
    TRACE(Debug, "itab:inval >%llu.%llu.%llu back to lru %p", fid, inode);
  } else if (force) {
    // Its holders still use the inode, so it is not put on lru_ here; the last Release does that.
    RemoveFromHash(inode);
  }
}

InodeRef InodeTab::FindOpen(const FidMsg& fid) {
  const std::lock_guard lock(mutex_);
  Inode* inode = Find(fid);
  if (inode == nullptr || inode->ref_ == 0) return nullptr;
  ++inode->ref_;
  return InodeRef(inode);
}

int InodeTab::Close(Inode* inode) {
  const int result = inode->FlushAll();
  // Not reached after an exception: an inode that may have buffers in flight must not be reused.
  Release(inode);
  return result;
}

// Runs as the deleter of InodeRef, so a std::exception must end here. The reference then stays
// counted, which keeps the inode from being reused.
void InodeTab::Drop(Inode* inode) noexcept {
  try {
    inode->DrainAll();
    Release(inode);
  } catch (const std::exception& failure) {
    TRACE(Err, "Close failed for fid %llu.%llu.%llu: %s", inode->primaryFid(), failure.what());
  }
}

void InodeTab::FlushOpenFiles() {
  std::unique_lock lock(mutex_);
  // Goes by index, since inodes added while the lock is released invalidate a deque's iterators,
  // though not references to its elements.
  for (size_t i = 0; i < inodes_.size(); ++i) {
    Inode& inode = inodes_[i];
    if (inode.ref_ == 0) continue;
    // The extra reference keeps the inode from being reused while the lock is released, and Drop
    // gives it back.
    ++inode.ref_;
    lock.unlock();
    Drop(&inode);
    lock.lock();
  }
}

void InodeTab::Release(Inode* inode) {
  const std::lock_guard lock(mutex_);
  // A caller of one of the faces can close a handle twice.
  if (inode->ref_ == 0) return;
  if (--inode->ref_ == 0) Retire(inode);
}

Inode* InodeTab::Find(const FidMsg& fid) const {
  const auto found = valid_.find(fid);
  return found != valid_.end() ? found->second : nullptr;
}

Inode* InodeTab::Create(const FidMsg& fid) {
  Inode* inode = LruPopHead();
  TRACE(Debug, "itab::upd  %llu.%llu.%llu create %p, #ino %lld", fid, inode, inodes_.size());
  if (inode->valid_) {
    TRACE(Debug, "itab::upd  %llu.%llu.%llu recycle %p, prev %llu.%llu.%llu", fid, inode,
          inode->primaryFid_);
    // Must come before Assign, which overwrites the FID under which the inode is hashed.
    RemoveFromHash(inode);
  }
  inode->Assign(fid);
  valid_.emplace(fid, inode);
  inode->valid_ = true;
  return inode;
}

Inode* InodeTab::LruPopHead() {
  const Inode* head = lru_.Front();
  // Inodes of no file are at the front, so testing the head is enough. A head that still caches a
  // file is taken only once there are 12288 inodes. If all of them are open, the list is empty and
  // the deque grows beyond that.
  if (head != nullptr && (!head->valid_ || inodes_.size() >= LruSz)) return lru_.PopFront();
  return &inodes_.emplace_back(client_);
}

void InodeTab::RemoveFromHash(Inode* inode) {
  valid_.erase(inode->primaryFid_);
  inode->valid_ = false;
  inode->ResetTable();
}

// Makes an inode without references the next to be reused.
void InodeTab::Retire(Inode* inode) {
  // After a forced invalidation the same FID may already lead to a newer inode, which a second
  // erase by FID would wrongly take out of the hash.
  if (inode->valid_) RemoveFromHash(inode);
  inode->lruLink_.Unlink();
  lru_.PushFront(inode);
}

}  // namespace tovi::fs
