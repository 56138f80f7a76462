#pragma once

#include <cstddef>
#include <list>

#include "fs/common/range_map.h"
#include "fs/common/string_ref.h"
#include "fs/table/tabletentry.h"

namespace tovi::fs {

class Table;

// Knows which tablet of one table holds a key, and asks the table server when it does not.
//
// Thread-safe. The tables of the process share one limit, and so one lock, which is not held while
// a lookup is on the wire.
class TabletCache {
 public:
  // With more tablets than this in the process, the least recently used one is forgotten.
  static constexpr size_t kMaxEntries = 512;

  explicit TabletCache(Table& table) : table_(table) {}
  TabletCache(const TabletCache&) = delete;
  TabletCache& operator=(const TabletCache&) = delete;
  // Without a word of the table, which a flush may outlive.
  ~TabletCache();

  // Finds the tablet that holds `key`; with `isIncrBL`, also its partitions. `output` is left as it
  // was when the lookup fails.
  [[nodiscard]] int GetTabletEntry(StringRef key, TabletEntry* output, bool isIncrBL = false);

  // For a tablet whose server answered ESTALE or ERANGE: the next lookup in its range asks again.
  // Does nothing if the cache has moved on to another tablet already.
  void InvalidateTabletEntry(const TabletEntry& tablet);

  // Invalidates `tablet`, then replaces it with the one that holds `key`, which may be the same.
  [[nodiscard]] int RefreshTabletEntry(StringRef key, TabletEntry* tablet, bool isIncrBL = false);

  void ClearTabletCache();

 private:
  struct Cached {
    TabletCache* cache;
    TabletEntry tablet;
    bool valid = true;
  };
  // Of the whole process, from the most recently used on.
  using Lru = std::list<Cached>;
  struct Shared;

  static Shared& TheShared();

  bool FindCached(StringRef key, bool isIncrBL, TabletEntry* output);
  void AddTabletEntry(const TabletEntry& tablet);

  // These need the lock.
  // Traced but from the destructor, which says nothing of the table.
  void RemoveAll(bool traced);
  void TraceRemoval(const Cached& entry) const;
  void RemoveOverlapping(StringRef startKey, StringRef endKey);
  void RemoveTabletEntry(Lru::iterator entry);
  static void UpdateLRU();

  Table& table_;
  // No two of the ranges overlap.
  RangeMap<Lru::iterator> tabletmap_;
};

}  // namespace tovi::fs
