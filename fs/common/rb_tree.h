#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <utility>

#include "fs/common/arena.h"
#include "fs/common/scope_exit.h"
#include "fs/common/string_ref.h"

namespace tovi::fs {

// An ordered map from byte strings to values, in a red-black tree. It keeps its own copy of each
// key. The keys and values that it hands out stay where they are until their entry is removed.
//
// Used by one thread at a time.
template <typename T>
class RBTree {
  using Nodes = std::pmr::map<StringRef, T, std::less<std::string_view>>;

 public:
  // The bytes of one entry without its key: three links, a colour, the key's reference, the value.
  static constexpr size_t kNodeSize = 4 * sizeof(void*) + sizeof(typename Nodes::value_type);

  // A cursor over the entries in key order. Only the removal of its own entry invalidates it.
  class RBTreeIterator {
   public:
    RBTreeIterator() = default;
    explicit RBTreeIterator(RBTree& tree) { TreeAssign(tree); }

    // Binds the cursor to `tree`, on no entry.
    void TreeAssign(RBTree& tree) {
      nodes_ = &tree.nodes_;
      node_ = nodes_->end();
    }

    // Each moves to an entry, or to none if there is no such entry. Begin and Seek want `key`
    // itself; NSeek takes the least key that is not below it.
    void Begin(StringRef key) { Seek(key); }
    void Seek(StringRef key) { node_ = nodes_->find(key); }
    void NSeek(StringRef key) { node_ = nodes_->lower_bound(key); }
    void MinSeek() { node_ = nodes_->begin(); }
    void MaxSeek() { node_ = Before(*nodes_, nodes_->end()); }

    // Both return the value that they arrive at, or null off the end.
    T* Next() {
      if (IsValid()) ++node_;
      return IsValid() ? &Value() : nullptr;
    }
    T* Prev() {
      if (IsValid()) node_ = Before(*nodes_, node_);
      return IsValid() ? &Value() : nullptr;
    }

    bool IsValid() const { return nodes_ != nullptr && node_ != nodes_->end(); }
    // Both need a valid cursor.
    StringRef Key() const { return node_->first; }
    T& Value() const { return node_->second; }

   private:
    Nodes* nodes_ = nullptr;
    typename Nodes::iterator node_;
  };

  // With an arena, which must outlive the tree, nodes and keys are taken from it for good.
  explicit RBTree(Arena* arena = nullptr) : arena_(arena), nodes_(ArenaOrHeap(arena)) {}
  RBTree(const RBTree&) = delete;
  RBTree& operator=(const RBTree&) = delete;
  ~RBTree() { Clear(); }

  // The value of `key`, or null.
  T* Get(StringRef key) { return ValueAt(nodes_.find(key), &key); }

  // The value of the least key not below `*key`, and of the greatest key not above it. Both point
  // `*key` at the key found, or return null and leave it.
  T* NGet(StringRef* key) { return ValueAt(nodes_.lower_bound(*key), key); }
  T* PGet(StringRef* key) { return ValueAt(Before(nodes_, nodes_.upper_bound(*key)), key); }

  // The least key; empty when there is none.
  StringRef Min() const { return nodes_.empty() ? StringRef() : nodes_.begin()->first; }

  // Adds an entry, unless `key` is present: the first value stays.
  void Put(StringRef key, T value) { Emplace(key, std::move(value)); }
  // The value of `key`, added value-initialised when absent.
  T& GetOrInsert(StringRef key) { return Emplace(key); }

  void Remove(StringRef key) {
    if (const auto node = nodes_.find(key); node != nodes_.end()) Erase(node);
  }
  void Clear() {
    while (!nodes_.empty()) Erase(nodes_.begin());
  }

  size_t Count() const { return nodes_.size(); }
  // The bytes held in nodes and keys. It never shrinks in an arena.
  size_t GetMemUsage() const { return memUsage_; }

 private:
  using Node = typename Nodes::iterator;

  static Node Before(Nodes& nodes, Node node) {
    return node == nodes.begin() ? nodes.end() : std::prev(node);
  }

  T* ValueAt(Node node, StringRef* key) {
    if (node == nodes_.end()) return nullptr;
    *key = node->first;
    return &node->second;
  }

  template <typename... Args>
  T& Emplace(StringRef key, Args&&... args) {
    Node node = nodes_.lower_bound(key);
    if (node != nodes_.end() && node->first == key) return node->second;

    StringRef copy;
    copy.CopyMem(key, arena_);
    memUsage_ += kNodeSize + copy.size();
    ScopeExit undo([&] { Release(copy); });
    node = nodes_.try_emplace(node, copy, std::forward<Args>(args)...);
    undo.Dismiss();
    return node->second;
  }

  void Erase(Node node) {
    const StringRef key = node->first;
    nodes_.erase(node);
    Release(key);
  }

  void Release(StringRef key) {
    if (arena_ != nullptr) return;
    memUsage_ -= kNodeSize + key.size();
    key.ReleaseMem();
  }

  Arena* const arena_;
  Nodes nodes_;
  size_t memUsage_ = 0;
};

}  // namespace tovi::fs
