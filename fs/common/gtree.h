#pragma once

#include "fs/common/string_ref.h"

namespace tovi::fs {

// An ordered map from byte strings to values. It keeps its own copy of each key. The keys and
// values that it hands out stay where they are until their entry is removed.
template <typename T>
class GTree {
 public:
  // A cursor over the entries in key order. Only the removal of its own entry invalidates it.
  class GTreeIterator {
   public:
    virtual ~GTreeIterator() = default;

    // Each moves to an entry, or to none if there is no such entry. Begin and Seek want `key`
    // itself; NSeek takes the least key that is not below it.
    virtual void Begin(StringRef key) = 0;
    virtual void Seek(StringRef key) = 0;
    virtual void NSeek(StringRef key) = 0;
    virtual void MinSeek() = 0;
    virtual void MaxSeek() = 0;

    // Both return the value that they arrive at, or null off the end.
    virtual T* Next() = 0;
    virtual T* Prev() = 0;

    // Both need a valid cursor.
    virtual StringRef Key() const = 0;
    virtual T& Value() const = 0;
    virtual bool IsValid() const = 0;
  };

  virtual ~GTree() = default;

  // The value of `key`, or null.
  virtual T* Get(StringRef key) = 0;

  // The value of the least key not below `*key`, and of the greatest key not above it. Both point
  // `*key` at the key found, or return null and leave it.
  virtual T* NGet(StringRef* key) = 0;
  virtual T* PGet(StringRef* key) = 0;

  // The value of `key`, added value-initialised when absent.
  virtual T& GetOrInsert(StringRef key) = 0;

  // The least key; empty when there is none.
  virtual StringRef Min() const = 0;

  // Adds an entry, unless `key` is present: the first value stays.
  virtual void Put(StringRef key, T value) = 0;
  virtual void Remove(StringRef key) = 0;
};

}  // namespace tovi::fs
