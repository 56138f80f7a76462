#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include "fs/common/hash_table.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {

class InodeTab;

// The path cache: the FIDs of the paths that were resolved, created or listed a moment ago.
//
// Paths start at the cluster's root and are compared as texts, less their trailing slashes. Callers
// must not record one whose last name is a symbolic link, because lookups that follow such a link
// and those that do not would share its entry.
//
// Thread-safe. Its lock comes before the inode table's.
class FidCache {
 public:
  static constexpr size_t kMaxEntries = 512;
  // In whole seconds, from when an entry was last recorded or found.
  static constexpr int64_t kLifetime = 3;

  // With `dontCache` nothing is ever recorded.
  FidCache(InodeTab& itab, bool dontCache);

  [[nodiscard]] bool GetFidFromCache(std::string_view path, FidMsg* fid);
  // A full cache drops the entry that was used least recently.
  void CreateFidCacheEntry(std::string_view path, const FidMsg& fid);
  // True, with the entry's FID, if it was still usable.
  bool DeleteFidCacheEntry(std::string_view path, FidMsg* fid);
  // For after a removal or a rename. Drops every path whose text begins with one of `prefixes`, so
  // "/a/b" takes "/a/bc" too, and the cached attributes of those that are not open.
  void PurgeFidCacheEntries(std::initializer_list<std::string_view> prefixes);

 private:
  struct FidEntry {
    std::string path;
    FidMsg fid;
    int64_t lastTouched = 0;
  };
  using Entries = std::list<FidEntry>;

  // Touches the entry of `key` and returns it, or else returns the end. A stale one is removed.
  Entries::iterator FindUsable(std::string_view key);
  void Remove(Entries::iterator entry);

  InodeTab& itab_;
  const bool dontCache_;

  std::mutex mutex_;
  // The most recently used comes first.
  Entries entries_;
  // Removed entries, kept so that a busy cache need not allocate them again.
  Entries spare_;
  // Keyed by each entry's own copy of its path.
  HashTable<std::string_view, Entries::iterator> byPath_{kMaxEntries + 1};
};

}  // namespace tovi::fs
