/*
 * Finds the FID that holds a given byte of a file. GetFidForOffset tries the primary FID, then the
 * stream's own last answer, and then Lookup, which searches the cached group of four chunks under
 * the lock. On a miss Lookup marks the group as filling and releases the lock while Ask calls the
 * server, then has Publish store the answer. Other threads that miss on the group meanwhile wait
 * for that request. The Clear methods may run during it, and what they forget is left out of what
 * gets published.
 */
#include "fs/client/cache/fidmap.h"

#include <utility>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/io/file_io.h"
#include "fs/client/io/file_layout.h"
#include "fs/common/scope_exit.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(Fidmap, FS_CLIENT_FILECLIENT_CC_FIDMAP_CC);

Fidmap::Fid::Fid(const FidMsg& fid) : cid(fid.cid()), cinum(fid.cinum()), uniq(fid.uniq()) {}

size_t Fidmap::ComputeHash::operator()(const GroupId& id) const {
  // Leaves out cid, which equality still compares, so files that differ only there share a hash
  // but are not confused.
  return id.index + (id.pfid.cinum + id.pfid.uniq);
}

void Fidmap::FidEntry::Forget(Slots slots) {
  valid &= ~slots;
  forgotten |= slots;
}

int Fidmap::GetFidForOffset(const Inode& inode, uint64_t offset, bool isUpdate, FidMsg* fid,
                            SecondaryFid* sfid) {
  TRACE(Debug, "GetFidForOffset: File %s, Looking for fid at offset ", inode.Name());
  const uint64_t chunkSize = inode.chunkSize();
  if (IsInPrimaryFid(chunkSize, offset)) {
    TRACE(Debug, "GetFidForOffset: File %s, Copying from primaryFid for offset ", inode.Name());
    *fid = inode.primaryFid();
    return 0;
  }

  const uint64_t chunk = offset / chunkSize;
  // A stream's memory of a hole does not count: the chunk may have been written since.
  if (sfid != nullptr && sfid->chunkIdx == chunk && sfid->cid != 0) {
    TRACE(Debug, "GetFidForOffset: File %s, Copying from sfid for offset ", inode.Name());
    *fid = MakeFid(sfid->cid, sfid->cinum, sfid->uniq);
    return 0;
  }

  Fid found;
  if (const int err = Lookup(inode, offset, chunk, isUpdate, &found)) return err;
  *fid = MakeFid(found.cid, found.cinum, found.uniq);
  if (sfid != nullptr) *sfid = {chunk, found.cid, found.cinum, found.uniq};
  return 0;
}

int Fidmap::Lookup(const Inode& inode, uint64_t offset, uint64_t chunk, bool isUpdate, Fid* fid) {
  // Chunk 6 is slot 2 of group 1, as 6 / 4 = 1 and 6 % 4 = 2.
  const GroupId id{Fid(inode.primaryFid()), chunk / MaxFids};
  const size_t slot = chunk % MaxFids;
  // A cached hole answers a read, but a writer needs a chunk that exists, so under `isUpdate` a
  // slot with cid 0 is a miss and leads to AllocateFid.
  const auto isHit = [&](const FidEntry& entry) {
    return entry.valid[slot] && !(isUpdate && entry.fids[slot].cid == 0);
  };

  std::unique_lock lock(mutex_);
  // Each test looks the entry up again, because the filling thread erases it when its request
  // fails. A waiter then gets a new entry and makes the request itself.
  fillEnded_.wait(lock, [&] { return isHit(Entry(id)) || !Entry(id).filling; });
  FidEntry& entry = Entry(id);
  // Off the list, the entry cannot be recycled for another group while the lock is released below.
  // The reference stays good, since an unordered_map does not move its elements.
  entry.lruLink.Unlink();
  if (isHit(entry)) {
    TRACE(Debug, "GetFidForOffset: File %s, Found valid fid in cache for off %llu, idx %lld",
          inode.Name(), offset, chunk);
    *fid = entry.fids[slot];
    if (!entry.filling) lru_.PushBack(&entry);
    return 0;
  }

  entry.filling = true;
  entry.forgotten.reset();
  // After a failed request `filling` is still set, so the entry is erased and the waiters start
  // over. After Publish it is false, and they are merely woken.
  ScopeExit endFill([&] {
    if (!lock) lock.lock();
    if (entry.filling) entries_.erase(id);
    fillEnded_.notify_all();
  });
  lock.unlock();
  Answer answer;
  if (const int err = Ask(inode, offset, chunk, isUpdate, &answer)) return err;
  lock.lock();

  Publish(entry, answer, isUpdate);
  *fid = answer.fids[slot];
  return 0;
}

// A writer has its one chunk allocated; a reader fetches the whole group.
int Fidmap::Ask(const Inode& inode, uint64_t offset, uint64_t chunk, bool isUpdate,
                Answer* answer) {
  const size_t slot = chunk % MaxFids;
  std::array<FidMsg, MaxFids> fids;
  if (isUpdate) {
    TRACE(Debug, "GetFidForOffset: File %s, AllocateFid for %llu.%llu.%llu, off %llu, idx %lld",
          inode.Name(), inode.primaryFid(), offset, chunk);
    if (const int err = inode.client().AllocateFid(inode, chunk, &fids[slot])) return err;
    answer->given.set(slot);
  } else {
    TRACE(Debug, "GetFidForOffset: File %s, FetchFids for off %llu, idx %lld", inode.Name(), offset,
          chunk);
    size_t numFetched = 0;
    if (const int err = inode.client().FetchFidsForChunks(inode, chunk - slot, fids, &numFetched)) {
      return err;
    }
    // With numFetched 2, only slots 0 and 1 are given, so nothing is cached for slots 2 and 3 and
    // a later read of them asks again.
    for (size_t i = 0; i < numFetched; ++i) answer->given.set(i);
  }
  for (size_t i = 0; i < MaxFids; ++i) answer->fids[i] = Fid(fids[i]);
  return 0;
}

// A fetch replaces the group's valid slots, while an allocation adds its one slot to them. If slot
// 1 was forgotten during a fetch that gave all four, slots 0, 2 and 3 end up valid.
void Fidmap::Publish(FidEntry& entry, const Answer& answer, bool isUpdate) {
  for (size_t i = 0; i < MaxFids; ++i) {
    if (answer.given[i]) entry.fids[i] = answer.fids[i];
  }
  if (!isUpdate) entry.valid.reset();
  entry.valid = (entry.valid | answer.given) & ~entry.forgotten;
  entry.filling = false;
  lru_.PushBack(&entry);
}

// The group's entry, or else one without valid chunks that is not yet on the LRU list.
Fidmap::FidEntry& Fidmap::Entry(const GroupId& id) {
  if (const auto found = entries_.find(id); found != entries_.end()) return found->second;

  // The size is tested before the insertion, so the map reaches 4097 groups before one is
  // recycled. While all entries are filling, none is on the list and the map grows further.
  FidEntry* entry = entries_.size() > FidLruSz ? lru_.PopFront() : nullptr;
  if (entry != nullptr) {
    // Moving the node to its new key keeps the entry at the same address. Its valid slots describe
    // the former group, so they must be cleared.
    auto node = entries_.extract(entry->id);
    node.key() = id;
    entries_.insert(std::move(node));
    entry->valid.reset();
  } else {
    entry = &entries_[id];
  }
  entry->id = id;
  return *entry;
}

void Fidmap::ClearEntryForOffset(const Inode& inode, uint64_t offset) {
  const uint64_t chunkSize = inode.chunkSize();
  if (IsInPrimaryFid(chunkSize, offset)) return;
  const uint64_t chunk = offset / chunkSize;

  const std::lock_guard lock(mutex_);
  // Entry would add a group, or evict another, merely to forget a slot.
  const auto found = entries_.find({Fid(inode.primaryFid()), chunk / MaxFids});
  if (found == entries_.end()) return;
  TRACE(Debug, "ClearEntryForOffset: File %s, invalidating fid for offset %llu", inode.Name(),
        offset);
  found->second.Forget(Slots().set(chunk % MaxFids));
}

void Fidmap::ClearAllEntriesForFid(const FidMsg& primaryFid) {
  const Fid pfid(primaryFid);
  const std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    if (id.pfid == pfid) entry.Forget(Slots().set());
  }
}

}  // namespace tovi::fs
