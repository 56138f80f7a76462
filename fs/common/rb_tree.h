/*
 * Keeps entries in a std::map whose keys refer to byte copies made by the tree. Lookups turn a map
 * position into a value through ValueAt, with end() standing for no entry. Insertions pass through
 * Emplace and removals through Erase, which keep nodes, key bytes and memUsage_ in step; Release
 * gives the bytes back unless they lie in an arena.
 */
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <utility>

#include "fs/common/arena.h"
#include "fs/common/gtree.h"
#include "fs/common/scope_exit.h"
#include "fs/common/string_ref.h"

namespace tovi::fs {

// A GTree in a red-black tree.
//
// Used by one thread at a time.
template <typename T>
class RBTree final : public GTree<T> {
  using Nodes = std::pmr::map<StringRef, T, std::less<std::string_view>>;

 public:
  // The bytes of one entry without its key: three links, a colour, the key's reference, the value.
  static constexpr size_t kNodeSize = 4 * sizeof(void*) + sizeof(typename Nodes::value_type);

  class RBTreeIterator final : public GTree<T>::GTreeIterator {
   public:
    // Until TreeAssign, IsValid is false and Next and Prev return null, but the seeks need a tree.
    RBTreeIterator() = default;
    explicit RBTreeIterator(RBTree& tree) { TreeAssign(tree); }

    // Binds the cursor to `tree`, on no entry.
    void TreeAssign(RBTree& tree) {
      nodes_ = &tree.nodes_;
      node_ = nodes_->end();
    }

    void Begin(StringRef key) override { Seek(key); }
    void Seek(StringRef key) override { node_ = nodes_->find(key); }
    void NSeek(StringRef key) override { node_ = nodes_->lower_bound(key); }
    void MinSeek() override { node_ = nodes_->begin(); }
    void MaxSeek() override { node_ = Before(*nodes_, nodes_->end()); }

    T* Next() override {
      if (IsValid()) ++node_;
      return IsValid() ? &Value() : nullptr;
    }
    T* Prev() override {
      // Stepping back from the first entry leaves the cursor on none, and a further Next or Prev
      // keeps it there.
      if (IsValid()) node_ = Before(*nodes_, node_);
      return IsValid() ? &Value() : nullptr;
    }

    bool IsValid() const override { return nodes_ != nullptr && node_ != nodes_->end(); }
    StringRef Key() const override { return node_->first; }
    T& Value() const override { return node_->second; }

   private:
    Nodes* nodes_ = nullptr;
    typename Nodes::iterator node_;
  };

  // With an arena, which must outlive the tree, nodes and keys are taken from it for good.
  explicit RBTree(Arena* arena = nullptr) : arena_(arena), nodes_(ArenaOrHeap(arena)) {}
  RBTree(const RBTree&) = delete;
  RBTree& operator=(const RBTree&) = delete;
  // The map frees its own nodes but not the key bytes, which Clear releases.
  ~RBTree() override { Clear(); }

  // ValueAt repoints only this local `key`, not the caller's.
  T* Get(StringRef key) override { return ValueAt(nodes_.find(key), &key); }
  T* NGet(StringRef* key) override { return ValueAt(nodes_.lower_bound(*key), key); }
  // upper_bound finds the first key above `*key`, so the one before it is the greatest not above.
  // With keys b and d, c gives b, d gives d, and a gives null.
  T* PGet(StringRef* key) override {
    return ValueAt(Before(nodes_, nodes_.upper_bound(*key)), key);
  }
  StringRef Min() const override { return nodes_.empty() ? StringRef() : nodes_.begin()->first; }

  void Put(StringRef key, T value) override { Emplace(key, std::move(value)); }
  T& GetOrInsert(StringRef key) override { return Emplace(key); }

  void Remove(StringRef key) override {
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
    // One search serves both as the test for an equal key and as the hint for the insertion.
    Node node = nodes_.lower_bound(key);
    if (node != nodes_.end() && node->first == key) return node->second;

    StringRef copy;
    copy.CopyMem(key, arena_);
    memUsage_ += kNodeSize + copy.size();
    // If the node's allocation or T's constructor throws, a key copied to the heap is freed and
    // its count taken back.
    ScopeExit undo([&] { Release(copy); });
    node = nodes_.try_emplace(node, copy, std::forward<Args>(args)...);
    undo.Dismiss();
    return node->second;
  }

  void Erase(Node node) {
    // Saved first because the erase destroys the node that holds this reference; the bytes
    // themselves are released last.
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
