/*
 * Keeps recently used paths in a list ordered by use, with a hash table that leads from a path to
 * its list node. Nodes move between the live and the spare list by splicing, which keeps their
 * addresses, so the iterators and path views in the table stay valid. Stale entries are dropped
 * when a lookup meets them, not by a timer. The public methods take the lock, and the private
 * helpers rely on it being held.
 */
#include "fs/client/cache/fidcache.h"

#include <algorithm>
#include <iterator>

#include "fs/client/cache/inode_tab.h"
#include "fs/client/fid.h"
#include "fs/client/path.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(Fidcache, FS_CLIENT_FILECLIENT_CC_FIDCACHE_CC);

FidCache::FidCache(InodeTab& itab, bool dontCache) : itab_(itab), dontCache_(dontCache) {}

bool FidCache::GetFidFromCache(std::string_view path, FidMsg* fid) {
  const std::lock_guard lock(mutex_);
  const auto entry = FindUsable(StripTrailingSlashes(path));
  if (entry == entries_.end()) return false;

  // FindUsable renews only the time stamp; this move is what protects the entry from eviction.
  entries_.splice(entries_.begin(), entries_, entry);
  *fid = entry->fid;
  return true;
}

void FidCache::CreateFidCacheEntry(std::string_view path, const FidMsg& fid) {
  if (dontCache_) return;
  const std::string_view key = StripTrailingSlashes(path);

  const std::lock_guard lock(mutex_);
  if (const auto old = FindUsable(key); old != entries_.end()) {
    // The lookup has already renewed the entry's time, so nothing is left to do.
    if (FidEquals(old->fid, fid)) return;
    Remove(old);
  }

  if (spare_.empty()) spare_.emplace_back();
  const auto entry = spare_.begin();
  entry->path = key;
  entry->fid = fid;
  entry->lastTouched = NowSeconds();
  // The table must view the node's own copy of the path, because key points into the caller's
  // text.
  byPath_.Insert(entry->path, entry);
  entries_.splice(entries_.begin(), spare_, entry);

  // Checked after the insertion, so the cache briefly holds 513 entries, for which the table is
  // sized. The new entry is at the front and cannot be the one dropped.
  if (entries_.size() > kMaxEntries) {
    const auto oldest = std::prev(entries_.end());
    TRACE(Debug, "LRU threshold crossed items = %llu limit = %llu ..removing fid (%llu, %llu)",
          entries_.size(), kMaxEntries + 1, oldest->fid.cid(), oldest->fid.cinum());
    Remove(oldest);
  }
}

bool FidCache::DeleteFidCacheEntry(std::string_view path, FidMsg* fid) {
  const std::lock_guard lock(mutex_);
  const auto entry = FindUsable(StripTrailingSlashes(path));
  if (entry == entries_.end()) return false;

  *fid = entry->fid;
  Remove(entry);
  return true;
}

void FidCache::PurgeFidCacheEntries(std::initializer_list<std::string_view> prefixes) {
  const std::lock_guard lock(mutex_);
  for (auto next = entries_.begin(); next != entries_.end();) {
    // Step on before Remove moves the node to the spare list, or the loop would continue there.
    const auto entry = next++;
    const auto covers = [&](std::string_view prefix) {
      return entry->path.starts_with(StripTrailingSlashes(prefix));
    };
    if (std::ranges::none_of(prefixes, covers)) continue;

    itab_.Invalidate(entry->fid, /*force=*/false);
    Remove(entry);
  }
}

FidCache::Entries::iterator FidCache::FindUsable(std::string_view key) {
  const Entries::iterator* found = byPath_.Lookup(key);
  if (found == nullptr) return entries_.end();

  const auto entry = *found;
  const int64_t now = NowSeconds();
  // An entry touched at second 100 is still found at 102 and is stale at 103.
  if (now >= entry->lastTouched + kLifetime) {
    Remove(entry);
    return entries_.end();
  }
  entry->lastTouched = now;
  return entry;
}

void FidCache::Remove(Entries::iterator entry) {
  // The key must leave the table before the node is reused, since reuse overwrites the path that
  // the key views.
  byPath_.Remove(entry->path);
  spare_.splice(spare_.begin(), entries_, entry);
}

}  // namespace tovi::fs
