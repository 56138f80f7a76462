/*
 * Exercises StringRef ordering and the containers keyed by it or by plain integers: a red-black
 * tree, a hash table and a map of half-open ranges. The tests fill a small container and compare
 * lookups, cursor walks or counts with expected results, often from a table of cases. Memory is
 * part of what is checked: the tree and the hash table can draw on an Arena passed in by the
 * caller, which has to outlive them, and the tree must still destroy its values there.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fs/common/hash_table.h"
#include "fs/common/range_map.h"
#include "fs/common/rb_tree.h"
#include "fs/common/string_ref.h"
#include "tests/support/allocation_counter.h"

namespace tovi::fs {
namespace {

TEST(StringRefTest, OrdersByUnsignedBytesThenByLength) {
  const StringRef ascending[] = {{}, {"\0", 1}, "\x01", "ab", "abc", "abz", "\xff"};
  for (const StringRef& a : ascending) {
    // The position in the array is the expected order, so comparing addresses gives the sign that
    // cmp must return. Comparing signed bytes would put \xff before \x01, and stopping at a zero
    // byte would make the first two equal.
    for (const StringRef& b : ascending) EXPECT_EQ(a.cmp(b), (&a > &b) - (&a < &b));
  }
  // The end is exclusive, and an empty end means that there is no upper limit.
  EXPECT_TRUE(StringRef("b").InRange("b", "d"));
  EXPECT_FALSE(StringRef("d").InRange("b", "d"));
  EXPECT_FALSE(StringRef("a").InRange("b", ""));
  EXPECT_TRUE(StringRef("z").InRange("b", ""));
}

TEST(RBTreeTest, FindsAKeyOrItsNeighbours) {
  RBTree<int> tree;
  EXPECT_EQ(tree.Min(), "");
  std::string passing = "d";
  tree.Put(passing, 4);
  // Changing the string after Put shows that the tree holds its own copy of the key. A value made
  // by GetOrInsert starts at zero, so the tree ends up with b=2 and d=4.
  passing[0] = 'b';
  tree.GetOrInsert(passing) += 2;
  EXPECT_EQ(tree.Min(), "b");
  EXPECT_EQ(tree.Get("c"), nullptr);

  const struct {
    StringRef key, above, below;  // the key itself where there is no neighbour
  } kCases[] = {{"a", "b", "a"}, {"b", "b", "b"}, {"bb", "d", "b"}, {"e", "e", "d"}};
  for (const auto& [key, above, below] : kCases) {
    // NGet wants the nearest key at or above, PGet the nearest at or below, and both write the key
    // they find back. Without one they return null and leave the key alone, as PGet does for "a".
    StringRef found = key;
    EXPECT_EQ(tree.NGet(&found), tree.Get(above));
    EXPECT_EQ(found, above);
    found = key;
    EXPECT_EQ(tree.PGet(&found), tree.Get(below));
    EXPECT_EQ(found, below);
  }
  EXPECT_EQ(*tree.Get("b"), 2);
  EXPECT_EQ(*tree.Get("d"), 4);
}

TEST(RBTreeTest, ACursorWalksBothWaysAndOffEitherEnd) {
  RBTree<int> tree;
  RBTree<int>::RBTreeIterator cursor(tree);
  cursor.MaxSeek();
  EXPECT_FALSE(cursor.IsValid());
  for (const char* key : {"c", "", "e", "a"}) tree.Put(key, *key);

  std::string walked;
  for (cursor.MinSeek(); cursor.IsValid(); cursor.Next()) walked.append(cursor.Key()) += ',';
  for (cursor.MaxSeek(); cursor.IsValid(); cursor.Prev()) walked.append(cursor.Key()) += ',';
  // The empty key is an ordinary entry that sorts first, hence the leading comma and the two at
  // the end.
  EXPECT_EQ(walked, ",a,c,e,e,c,a,,");

  // Seek needs an exact match, so the cursor is now off the tree. NSeek settles for "c", and the
  // key inserted while it stands there must turn up in the next step.
  cursor.Seek("b");
  EXPECT_EQ(cursor.Prev(), nullptr);
  cursor.NSeek("b");
  tree.Put("d", 'd');
  EXPECT_EQ(*cursor.Next(), 'd');
}

TEST(RBTreeTest, KeepsTheFirstValueAndLeaksNothing) {
  Arena arena;
  for (Arena* source : {static_cast<Arena*>(nullptr), &arena}) {
    const auto first = std::make_shared<int>(), second = std::make_shared<int>();
    {
      using Tree = RBTree<std::shared_ptr<int>>;
      constexpr size_t kEntry = Tree::kNodeSize + 10;
      Tree tree(source);
      tree.Put("0123456789", first);
      tree.Put("0123456789", second);
      EXPECT_EQ(*tree.Get("0123456789"), first);
      EXPECT_EQ(tree.GetMemUsage(), kEntry);

      tree.Remove("absent");
      tree.Remove("0123456789");
      // An arena does not take back single entries, so the usage stays; on the heap it returns to
      // zero.
      EXPECT_EQ(tree.GetMemUsage(), source != nullptr ? kEntry : 0);
      tree.Put("left behind", first);
    }
    // The two locals are the remaining owners, so the tree has destroyed its copies, also the one
    // it still held at its end.
    EXPECT_EQ(first.use_count() + second.use_count(), 2);
  }
}

TEST(HashTableTest, TheNewestDuplicateHidesTheOlder) {
  HashTable<int, char> table(513);
  table.Insert(1, 'A');
  table.Insert(1, 'B');
  table.Insert(514, 'C');  // in the same bucket

  // 1027 is 2 * 513 + 1 and shares the bucket, but it was never inserted, so Remove has to compare
  // keys.
  table.Remove(1027);
  EXPECT_EQ(*table.Lookup(1), 'B');
  table.Remove(1);
  EXPECT_EQ(*table.Lookup(1), 'A');
  table.Remove(1);
  EXPECT_EQ(table.Lookup(1), nullptr);
  EXPECT_EQ(*table.Lookup(514), 'C');

  EXPECT_EQ((HashTable<StringRef, int>(0).Lookup("a table without buckets")), nullptr);
}

TEST(HashTableTest, AWalkMayRemoveItsCurrentEntry) {
  using Table = HashTable<int, int, int (*)(int)>;
  Table table(5, [](int key) { return key; });
  for (const int key : {4, 1, 6, 11, 9}) table.Insert(key, -key);

  std::vector<int> walked;
  for (Table::Iterator entry(table); entry.IsValid(); entry.Next()) {
    walked.push_back(-entry.Value());
    // Next runs after this removal and must not need the removed entry. With the newest first in a
    // bucket, bucket 1 yields 11, 6, 1 and bucket 4 yields 9, 4.
    table.Remove(entry.Key());
  }
  EXPECT_EQ(walked, (std::vector{11, 6, 1, 9, 4}));
  EXPECT_FALSE(Table::Iterator(table).IsValid());
}

TEST(ContainersTest, InAnArenaTheyLeaveTheHeapAlone) {
  Arena arena;
  // Whatever the arena takes from the heap for a first allocation is taken before the counting
  // starts.
  arena.Allocate(1);

  const test::AllocationCounter allocations;
  HashTable<int, int> table(7, {}, {}, &arena);
  table.Insert(1, 1);
  RBTree<int>(&arena).Put("key", 1);
  EXPECT_EQ(allocations.Count(), 0u);
}

TEST(RangeMapTest, RefusesARangeWithAnEndInAnother) {
  const struct {
    StringRef start, end;
    int result;
  } kCases[] = {
      {"d", "f", 0},      {"a", "b", 0},       {"", "a", 0},        {"d", "m", 0},
      {"a", "e", 0},  // a range wholly inside goes unnoticed
      {"b", "d", EEXIST}, {"bb", "e", EEXIST}, {"a", "bb", EEXIST}, {"e", "n", EEXIST},
      {"e", "", EEXIST},  {"x", "", EEXIST},   {"e", "e", EEXIST},  {"f", "e", EEXIST},
  };
  // Ranges may touch: d..m exactly fills the gap between b..d and the open range from m. An open
  // end collides with that range, and empty or reversed ranges get the same error.
  for (const auto& [start, end, result] : kCases) {
    RangeMap<int> map;
    ASSERT_EQ(map.Insert("b", "d", 1), 0);
    ASSERT_EQ(map.Insert("m", "", 2), 0);
    EXPECT_EQ(map.Insert(start, end, 3), result) << start << ".." << end;
    EXPECT_EQ(map.Count(), result == 0 ? 3u : 2u);
  }
}

TEST(RangeMapTest, FindsAndRemovesRanges) {
  RangeMap<std::string> map;
  ASSERT_EQ(map.Insert("b", "d", "first"), 0);
  ASSERT_EQ(map.Insert("f", "h", "second"), 0);
  RangeMap<std::string>::Iterator range(map);

  const struct {
    StringRef key, holder, atOrAbove;
  } kCases[] = {{"a", "", "b"}, {"b", "b", "b"}, {"bb", "b", "b"}, {"d", "", "f"}, {"h", "", ""}};
  for (const auto& [key, holder, atOrAbove] : kCases) {
    StringRef start;
    EXPECT_EQ(map.EntryLookup(key, &start) != nullptr, !holder.empty()) << key;
    EXPECT_EQ(start, holder);
    // Find stops at the range holding the key, or else at the next one above. As d is outside
    // b..d, it leads to f.
    range.Find(key);
    EXPECT_EQ(range.IsValid() ? range.StartKey() : "", atOrAbove);
  }
  range.FindLast();
  range.Prev();
  EXPECT_EQ(&range.Data(), map.Lookup("c"));

  EXPECT_FALSE(map.Remove("a", "d"));
  EXPECT_FALSE(map.Remove("b", "e"));
  EXPECT_TRUE(map.Remove("bb", "d"));
  ASSERT_EQ(map.Insert("h", "", "third"), 0);
  EXPECT_EQ(*map.Lookup("\xff"), "third");

  for (range.FindFirst(); range.IsValid();) {
    const StringRef start = range.StartKey(), end = range.EndKey();
    // Step on first, because the removal takes away the entry under the iterator.
    range.Next();
    EXPECT_TRUE(map.Remove(start, end));
  }
  EXPECT_EQ(map.Count(), 0u);
}

}  // namespace
}  // namespace tovi::fs
