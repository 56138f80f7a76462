/*
 * Caches the root container of each volume and lets one thread at a time look a volume up. An
 * entry without a cid is a claim: FindOrClaim makes it, and Fill or Abandon ends it and wakes the
 * waiters, which then check the table again.
 */
#include "fs/client/location/volume_table.h"

#include "fs/client/process/settings.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(Cidcache, FS_CLIENT_FILECLIENT_CC_CIDCACHE_CC);

std::optional<uint32_t> VolumeTable::FindOrClaim(const VolumeKey& key) {
  std::unique_lock lock(mutex_);
  // The continue below runs the wait, which gives up the mutex until some claim ends.
  for (;; claimEnded_.wait(lock)) {
    const auto [at, added] = entries_.try_emplace(key);
    if (added) return std::nullopt;

    Entry& entry = at->second;
    if (!entry.cid) continue;
    if (LocationExpired(entry.addedTime)) {
      TRACE(Debug, "volcache entry for Volume %s srcCluster %s has expired, refreshing",
            key.volname, key.srcClusterName.value_or("null"));
      // Clearing the cid turns the expired entry into a claim held by this caller.
      entry.cid.reset();
    }
    return entry.cid;
  }
}

void VolumeTable::Fill(const VolumeKey& key, uint32_t cid) {
  // Without caching the entry goes away, so a waiter finds nothing and claims the lookup itself.
  if (dontCache_) return Abandon(key);

  const std::lock_guard lock(mutex_);
  // The claim must still be there, or at() throws.
  entries_.at(key) = {cid, NowSeconds()};
  claimEnded_.notify_all();
}

void VolumeTable::Abandon(const VolumeKey& key) {
  const std::lock_guard lock(mutex_);
  entries_.erase(key);
  claimEnded_.notify_all();
}

void VolumeTable::RemoveByName(std::string_view volname) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [volname](const auto& item) {
    return item.first.volname == volname && item.second.cid.has_value();
  });
}

void VolumeTable::RemoveByRoot(uint32_t cid) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [cid](const auto& item) { return item.second.cid == cid; });
}

}  // namespace tovi::fs
