#include "fs/table/tabletcache.h"

#include <cerrno>
#include <mutex>

#include "fs/client/fid.h"
#include "fs/common/trace/trace.h"
#include "fs/table/dbclient.h"
#include "fs/table/slow_ops.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Tabletcache, FS_CLIENT_FILECLIENT_CC_TABLETCACHE_CC);

bool SameTablet(const TabletEntry& a, const TabletEntry& b) {
  return a.startKey_ == b.startKey_ && a.endKey_ == b.endKey_ && FidEquals(a.fid_, b.fid_);
}

}  // namespace

// What all the caches of the process share.
struct TabletCache::Shared {
  std::mutex mutex;
  Lru lru;
};

TabletCache::Shared& TabletCache::TheShared() {
  // The writer threads may look tablets up until the process ends.
  static auto* shared = new Shared;
  return *shared;
}

TabletCache::~TabletCache() {
  const std::lock_guard lock(TheShared().mutex);
  RemoveAll(/*traced=*/false);
}

int TabletCache::GetTabletEntry(StringRef key, TabletEntry* output, bool isIncrBL) {
  const SteadyTime start = SteadyNow();
  if (!FindCached(key, isIncrBL, output)) {
    TabletEntry found;
    if (int err = table_.client().LookupTabletRPC(table_, key, &found, isIncrBL)) {
      TRACE(Err, "Failed to lookup tablet for table %s, key %s", table_.Name(), Printable(key));
      return err;
    }
    *output = found;
    AddTabletEntry(found);
  }
  if (const std::optional<int64_t> millis = SlowMillis(start)) {
    TRACE(Err, "GetTableEntry for table %s took %lld ms", table_.Name(), *millis);
  }
  return 0;
}

bool TabletCache::FindCached(StringRef key, bool isIncrBL, TabletEntry* output) {
  Shared& shared = TheShared();
  const std::lock_guard lock(shared.mutex);
  StringRef startKey;
  auto* range = tabletmap_.EntryLookup(key, &startKey);
  if (range == nullptr) {
    TRACE(Debug, "TabletCache GetTablet MISS search table %s, key %s", table_.Name(),
          Printable(key));
    return false;
  }

  const Lru::iterator entry = range->value;
  const TabletEntry& tablet = entry->tablet;
  // A bulk load needs the partitions, which an ordinary lookup did not fetch.
  if (entry->valid && (!isIncrBL || !tablet.partitionStartKeys_.empty())) {
    TRACE(Debug, "TabletCache GetTablet HIT VALID search table %s, key %s TE[%s,%s]", table_.Name(),
          Printable(key), Printable(tablet.startKey_), Printable(tablet.endKey_));
    shared.lru.splice(shared.lru.begin(), shared.lru, entry);
    *output = tablet;
    return true;
  }
  TRACE(Debug, "TabletCache GetTablet HIT INVALID search table %s, key %s TE[%s,%s]", table_.Name(),
        Printable(key), Printable(tablet.startKey_), Printable(tablet.endKey_));
  RemoveTabletEntry(entry);
  return false;
}

void TabletCache::AddTabletEntry(const TabletEntry& tablet) {
  Shared& shared = TheShared();
  const std::lock_guard lock(shared.mutex);
  if (auto* old = tabletmap_.Lookup(tablet.startKey_)) {
    const TabletEntry& cached = (*old)->tablet;
    TRACE(Debug, "TabletCache AddTablet tablename=%s, Old TE[%s,%s]", table_.Name(),
          Printable(cached.startKey_), Printable(cached.endKey_));
    const bool lacksPartitions =
        cached.partitionStartKeys_.empty() && !tablet.partitionStartKeys_.empty();
    if ((*old)->valid && SameTablet(cached, tablet) && !lacksPartitions) return;
  }
  // Whatever the new range overlaps is out of date.
  RemoveOverlapping(tablet.startKey_, tablet.endKey_);

  shared.lru.push_front({.cache = this, .tablet = tablet});
  const Lru::iterator entry = shared.lru.begin();
  if (tabletmap_.Insert(entry->tablet.startKey_, entry->tablet.endKey_, entry) != 0) {
    // Only an empty range, which LookupTabletRPC does not let through.
    shared.lru.erase(entry);
    return;
  }
  TRACE(Debug, "TabletCache AddTablet tablename=%s, TE[%s,%s]", table_.Name(),
        Printable(tablet.startKey_), Printable(tablet.endKey_));
  TRACE(Debug, "TabletCache LRU items = %lld", shared.lru.size());
  UpdateLRU();
}

void TabletCache::RemoveOverlapping(StringRef startKey, StringRef endKey) {
  RangeMap<Lru::iterator>::Iterator range(tabletmap_);
  for (range.Find(startKey); range.IsValid();) {
    const StringRef rangeStart = range.StartKey();
    if (!endKey.empty() && rangeStart.cmp(endKey) >= 0) break;
    const Lru::iterator entry = range.Data();
    range.Next();
    TraceRemoval(*entry);
    RemoveTabletEntry(entry);
  }
}

void TabletCache::RemoveTabletEntry(Lru::iterator entry) {
  tabletmap_.Remove(entry->tablet.startKey_, entry->tablet.endKey_);
  TheShared().lru.erase(entry);
  TRACE(Debug, "TabletCache LRU items = %lld", TheShared().lru.size());
}

void TabletCache::TraceRemoval(const Cached& entry) const {
  TRACE(Debug, "TabletCache removing name %s %llu.%llu.%llu %p\n", table_.Name(), entry.tablet.fid_,
        &entry);
}

void TabletCache::UpdateLRU() {
  Lru& lru = TheShared().lru;
  while (lru.size() > kMaxEntries) {
    const Lru::iterator victim = std::prev(lru.end());
    TRACE(Debug,
          "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet "
          "%llu.%llu.%llu",
          lru.size(), kMaxEntries + 1, victim->tablet.fid_);
    victim->cache->RemoveTabletEntry(victim);
  }
}

void TabletCache::InvalidateTabletEntry(const TabletEntry& tablet) {
  const std::lock_guard lock(TheShared().mutex);
  StringRef startKey;
  auto* range = tabletmap_.EntryLookup(tablet.startKey_, &startKey);
  if (range == nullptr || startKey != tablet.startKey_) return;
  Cached& cached = *range->value;
  // Whatever its range now, an entry of the same tablet is as stale: a split or a merge on the
  // server keeps a tablet's FID.
  if (!cached.valid || !FidEquals(cached.tablet.fid_, tablet.fid_)) return;
  TRACE(Debug, "TabletCache invalidate name %s %llu.%llu.%llu %p\n", table_.Name(), tablet.fid_,
        &cached);
  cached.valid = false;
}

int TabletCache::RefreshTabletEntry(StringRef key, TabletEntry* tablet, bool isIncrBL) {
  InvalidateTabletEntry(*tablet);
  return GetTabletEntry(key, tablet, isIncrBL);
}

void TabletCache::ClearTabletCache() {
  TRACE(Debug, "TabletCache clear %s", table_.Name());
  const std::lock_guard lock(TheShared().mutex);
  RemoveAll(/*traced=*/true);
}

void TabletCache::RemoveAll(bool traced) {
  RangeMap<Lru::iterator>::Iterator range(tabletmap_);
  for (range.FindFirst(); range.IsValid();) {
    const Lru::iterator entry = range.Data();
    range.Next();
    if (traced) TraceRemoval(*entry);
    RemoveTabletEntry(entry);
  }
}

}  // namespace tovi::fs
