/*
 * Keeps container locations in a list ordered by use, with a map from container id to list node,
 * all under one mutex. A thread that finds no usable location gets the claim, looks the container
 * up without the mutex, and ends the claim with Fill or Abandon. One condition variable serves all
 * waiters, whether they need a particular container or room for a new one, so each checks its case
 * afresh on waking. A claimed entry is never destroyed, which is what lets Fill and Abandon rely
 * on finding it.
 */
#include "fs/client/location/container_table.h"

#include <algorithm>

#include "fs/client/process/settings.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

// For a location without a master, kReplica is served, kMasterOrCopy only if it is a snapshot or
// mirror, and any other route not at all.
bool Serves(const ContainerLocation& location, Route route) {
  if (route == Route::kReplica || location.master != nullptr) return true;
  // Such a copy may never have a master, and its replicas will do.
  return route == Route::kMasterOrCopy && location.isSnapOrMirror;
}

}  // namespace

bool ContainerTable::Entry::Expired() const {
  return valid && !noDelete && LocationExpired(addedTime);
}

// Leaves the claim and the pin as they are, and restarts the entry's age.
void ContainerTable::Entry::Set(const ContainerLocation& newLocation,
                                std::optional<std::string_view> newSrcCluster) {
  if (newSrcCluster) srcCluster = *newSrcCluster;
  location = newLocation;
  addedTime = NowSeconds();
  valid = true;
}

ContainerTable::Outcome ContainerTable::FindOrClaim(uint32_t cid, Route route,
                                                    ContainerLocation* location) {
  std::unique_lock lock(mutex_);
  // Looked up again after each wait, since the entry may have been destroyed while the lock was
  // released.
  while (Entry* entry = FindOrAdd(lock, cid)) {
    if (entry->Expired()) {
      TRACE(Debug, "cidcache entry for cid %llu has expired, refreshing", cid);
      // Only marked, not destroyed: the entry is about to be claimed or already is, and it keeps
      // its source cluster.
      entry->valid = false;
    }
    // A valid entry can fail here for want of a master. It stays valid, so readers still use it
    // while this thread asks or waits.
    if (entry->valid && Serves(entry->location, route)) {
      TRACE(Debug, "Found valid entry for cid %llu, numSer %lld", cid, entry->location.numServers);
      *location = entry->location;
      return Outcome::kFound;
    }
    if (!entry->claimed) {
      entry->claimed = true;
      return Outcome::kClaimed;
    }
    // If the lookup brings no master either, a waiting writer fails the test again and takes the
    // claim itself.
    claimEnded_.wait(lock);
  }
  return Outcome::kNoRoom;
}

void ContainerTable::Fill(uint32_t cid, const ContainerLocation& location) {
  const std::lock_guard lock(mutex_);
  Entry& entry = *byCid_.at(cid);
  entry.Set(location, std::nullopt);
  entry.claimed = false;
  claimEnded_.notify_all();
}

// The caller must not hold the claim on `cid`, or it would wait here for itself.
void ContainerTable::Store(uint32_t cid, const ContainerLocation& location,
                           std::optional<std::string_view> srcCluster) {
  std::unique_lock lock(mutex_);
  while (Entry* entry = FindOrAdd(lock, cid)) {
    if (!entry->claimed) return entry->Set(location, srcCluster);
    claimEnded_.wait(lock);
  }
}

void ContainerTable::Abandon(uint32_t cid) {
  const std::lock_guard lock(mutex_);
  Entry& entry = *byCid_.at(cid);
  entry.claimed = false;
  // The claim is cleared first because Invalidate spares claimed entries. A location that is still
  // valid, as after a writer's failed lookup, is kept.
  if (!entry.valid) Invalidate(entry);
  claimEnded_.notify_all();
}

// An entry whose first lookup is still running counts as absent.
std::optional<ContainerLocation> ContainerTable::Peek(uint32_t cid) {
  const std::lock_guard lock(mutex_);
  const Entry* entry = Lookup(cid);
  if (entry == nullptr || !entry->valid) return std::nullopt;
  return entry->location;
}

std::optional<std::string> ContainerTable::SourceCluster(uint32_t cid) {
  const std::lock_guard lock(mutex_);
  const Entry* entry = Lookup(cid);
  return entry != nullptr ? entry->srcCluster : std::nullopt;
}

// Age is counted while pinned too, so an old location can expire as soon as the pin is taken off.
void ContainerTable::SetPinned(uint32_t cid, bool pinned) {
  const std::lock_guard lock(mutex_);
  if (Entry* entry = Lookup(cid)) entry->noDelete = pinned;
}

bool ContainerTable::Remove(uint32_t cid) {
  const std::lock_guard lock(mutex_);
  Entry* entry = Lookup(cid);
  if (entry == nullptr) return true;
  if (entry->noDelete) return false;
  // If a lookup is running, the entry only turns invalid, and the coming Fill makes it valid
  // again.
  Invalidate(*entry);
  return true;
}

void ContainerTable::RemoveServer(uint32_t cid, RpcBinding* server, bool isUpdate) {
  const std::lock_guard lock(mutex_);
  Entry* entry = Lookup(cid);
  if (entry == nullptr || !entry->valid || entry->noDelete) return;

  ContainerLocation& location = entry->location;
  const auto first = location.server.begin();
  // Closes the gap and keeps the reading order: removing B from A, B, C leaves A, C and a count of
  // 2. An unknown server changes nothing.
  location.numServers = std::remove(first, first + location.numServers, server) - first;
  if (location.numServers == 0 || (isUpdate && server == location.master)) Invalidate(*entry);
}

// Makes the entry the most recently used. A new one is neither valid nor claimed, which the caller
// changes before it lets go of the lock. Null if there is no room and no lookup will make any.
ContainerTable::Entry* ContainerTable::FindOrAdd(std::unique_lock<std::mutex>& lock, uint32_t cid) {
  for (;;) {
    if (const auto found = byCid_.find(cid); found != byCid_.end()) {
      // Moves the node without copying it, so the iterators in the map stay valid.
      entries_.splice(entries_.end(), entries_, found->second);
      return &entries_.back();
    }
    if (entries_.size() < NumCacheEntries || EvictOldest()) break;
    // With no claim open, the entries are all pinned, and a wait would have nothing to end it.
    if (std::ranges::none_of(entries_, &Entry::claimed)) return nullptr;
    claimEnded_.wait(lock);
  }

  TRACE(Debug, "Created new entry for cid %llu", cid);
  const auto added = entries_.emplace(entries_.end());
  added->cid = cid;
  byCid_.emplace(cid, added);
  return &*added;
}

// Unlike FindOrAdd, leaves the order of use alone. The pointer is good only while the mutex is
// held.
ContainerTable::Entry* ContainerTable::Lookup(uint32_t cid) {
  const auto found = byCid_.find(cid);
  if (found == byCid_.end()) return nullptr;
  Entry& entry = *found->second;
  if (!entry.Expired()) return &entry;

  TRACE(Debug, "cidcache entry for cid %llu has expired, discarding", cid);
  Invalidate(entry);
  return nullptr;
}

bool ContainerTable::EvictOldest() {
  // With A claimed, B pinned and C free, in that order, C is the one to go.
  const auto oldest = std::ranges::find_if(
      entries_, [](const Entry& entry) { return !entry.claimed && !entry.noDelete; });
  if (oldest == entries_.end()) return false;
  Invalidate(*oldest);
  return true;
}

// Destroys the entry, unless a lookup is about to fill it.
void ContainerTable::Invalidate(Entry& entry) {
  entry.valid = false;
  if (entry.claimed) return;
  const auto found = byCid_.find(entry.cid);
  // The id was read before this, as `entry` is gone from here on.
  entries_.erase(found->second);
  byCid_.erase(found);
}

}  // namespace tovi::fs
