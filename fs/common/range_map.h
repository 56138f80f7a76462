#pragma once

#include <cerrno>
#include <cstddef>
#include <utility>

#include "fs/common/rb_tree.h"
#include "fs/common/string_ref.h"

namespace tovi::fs {

// Maps key ranges [start, end) to values, and finds the range that holds a key. An empty end key
// is no bound.
//
// The map copies a start key but only refers to an end key: those bytes must stay for as long as
// the range is in the map. Used by one thread at a time.
template <typename T>
class RangeMap {
 public:
  struct RangeMapValue {
    StringRef endKey;
    T value;
  };

  // A cursor over the ranges in the order of their start keys. Only the removal of its own range
  // invalidates it, so a walk that removes ranges steps on first:
  //
  //   RangeMap<Tablet*>::Iterator range(map);
  //   for (range.Find(key); range.IsValid();) {
  //     const StringRef start = range.StartKey(), end = range.EndKey();
  //     range.Next();
  //     map.Remove(start, end);
  //   }
  class Iterator {
   public:
    // Starts on no range.
    explicit Iterator(RangeMap& map) : map_(&map), cursor_(map.tree_) {}

    void FindFirst() { cursor_.MinSeek(); }
    void FindLast() { cursor_.MaxSeek(); }
    // Moves to the range that holds `key`, or else to the first one above it.
    void Find(StringRef key) {
      StringRef startKey;
      cursor_.NSeek(map_->EntryLookup(key, &startKey) != nullptr ? startKey : key);
    }
    void Next() { cursor_.Next(); }
    void Prev() { cursor_.Prev(); }

    bool IsValid() const { return cursor_.IsValid(); }
    // These need a valid cursor.
    StringRef StartKey() const { return cursor_.Key(); }
    StringRef EndKey() const { return cursor_.Value().endKey; }
    T& Data() const { return cursor_.Value().value; }

   private:
    RangeMap* map_;
    typename RBTree<RangeMapValue>::RBTreeIterator cursor_;
  };

  // Returns 0, or EEXIST for a range that holds no key or that has either end in a present one.
  // A present range wholly inside a new, bounded one goes unnoticed, and hides the new one from
  // its own start key upwards.
  [[nodiscard]] int Insert(StringRef startKey, StringRef endKey, T value) {
    if (!startKey.InRange(startKey, endKey)) return EEXIST;
    if (EntryLookup(startKey) != nullptr || EndCollides(startKey, endKey)) return EEXIST;
    tree_.Put(startKey, {endKey, std::move(value)});
    return 0;
  }

  // Removes the last range that starts at or below `startKey`, if it ends exactly at `endKey`.
  bool Remove(StringRef startKey, StringRef endKey) {
    const RangeMapValue* range = tree_.PGet(&startKey);
    if (range == nullptr || range->endKey != endKey) return false;
    tree_.Remove(startKey);
    return true;
  }
  void Clear() { tree_.Clear(); }

  // The range that holds `key`, or null. `*startKey` is pointed at the map's copy of its start.
  RangeMapValue* EntryLookup(StringRef key, StringRef* startKey = nullptr) {
    StringRef start = key;
    RangeMapValue* range = tree_.PGet(&start);
    if (range == nullptr || !key.InRange({}, range->endKey)) return nullptr;
    if (startKey != nullptr) *startKey = start;
    return range;
  }

  // The value of the range that holds `key`, or null.
  T* Lookup(StringRef key) {
    RangeMapValue* range = EntryLookup(key);
    return range != nullptr ? &range->value : nullptr;
  }

  size_t Count() const { return tree_.Count(); }

 private:
  bool EndCollides(StringRef startKey, StringRef endKey) {
    if (endKey.empty()) return tree_.NGet(&startKey) != nullptr;
    // A range that starts at the end key is only a neighbour.
    StringRef otherStart;
    return EntryLookup(endKey, &otherStart) != nullptr && otherStart != endKey;
  }

  RBTree<RangeMapValue> tree_;
};

}  // namespace tovi::fs
