#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "fs/common/arena.h"

namespace tovi::fs {

// A chained hash table that never resizes. Keys and values are stored as they are passed: with a
// std::string_view for a key, the owner keeps the text. Values stay where they are until removed.
//
// Used by one thread at a time; the const operations by any number.
template <typename K, typename V, typename Hasher = std::hash<K>, typename Equal = std::equal_to<K>>
class HashTable {
  struct Entry {
    K key;
    Entry* next;
    V value;
  };

 public:
  // A cursor over the entries: bucket by bucket, and newest first within one. The entry that it
  // is on may be removed before the next step.
  class Iterator {
   public:
    Iterator() = default;
    explicit Iterator(HashTable& table) { Init(table); }

    // Moves to the first entry of `table`.
    void Init(HashTable& table) {
      table_ = &table;
      nextBucket_ = 0;
      next_ = nullptr;
      Next();
    }

    void Next() {
      current_ = next_;
      while (current_ == nullptr && nextBucket_ < table_->buckets_.size()) {
        current_ = table_->buckets_[nextBucket_++];
      }
      next_ = current_ != nullptr ? current_->next : nullptr;
    }

    bool IsValid() const { return current_ != nullptr; }
    // Both need a valid cursor.
    const K& Key() const { return current_->key; }
    V& Value() const { return current_->value; }

   private:
    HashTable* table_ = nullptr;
    size_t nextBucket_ = 0;
    Entry* current_ = nullptr;
    Entry* next_ = nullptr;
  };

  // There is always at least one bucket. With an arena, which must outlive the table, buckets and
  // entries are taken from it for good.
  explicit HashTable(size_t numBuckets, Hasher hasher = {}, Equal equal = {},
                     Arena* arena = nullptr)
      : buckets_(std::max<size_t>(numBuckets, 1), ArenaOrHeap(arena)),
        hasher_(std::move(hasher)),
        equal_(std::move(equal)) {}
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;
  ~HashTable() {
    for (Entry*& head : buckets_) {
      while (head != nullptr) Unlink(head);
    }
  }

  // The bucket of `key`.
  size_t Hash(const K& key) const { return static_cast<size_t>(hasher_(key)) % buckets_.size(); }

  // Does not look for an equal key: the new entry hides an older one until it is removed.
  void Insert(K key, V value) {
    Entry*& head = buckets_[Hash(key)];
    head = buckets_.get_allocator().template new_object<Entry>(
        Entry{std::move(key), head, std::move(value)});
  }

  // The newest value of `key`, or null.
  const V* Lookup(const K& key) const {
    for (const Entry* entry = buckets_[Hash(key)]; entry != nullptr; entry = entry->next) {
      if (equal_(entry->key, key)) return &entry->value;
    }
    return nullptr;
  }
  V* Lookup(const K& key) { return const_cast<V*>(std::as_const(*this).Lookup(key)); }

  // Removes the newest entry of `key`, if there is one.
  void Remove(const K& key) {
    for (Entry** link = &buckets_[Hash(key)]; *link != nullptr; link = &(*link)->next) {
      if (equal_((*link)->key, key)) return Unlink(*link);
    }
  }

 private:
  void Unlink(Entry*& link) {
    buckets_.get_allocator().delete_object(std::exchange(link, link->next));
  }

  std::pmr::vector<Entry*> buckets_;
  [[no_unique_address]] Hasher hasher_;
  [[no_unique_address]] Equal equal_;
};

}  // namespace tovi::fs
