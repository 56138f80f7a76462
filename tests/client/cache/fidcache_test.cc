/*
 * Checks a cache from path text to FID by recording entries and looking them up again, with the
 * fixture's clock moved by hand. A FID is reduced to its inode number, and 0 stands for a miss, so
 * tests record nonzero numbers. The client has to be started before a cache is built, because the
 * constructor takes its inode table.
 */
#include "fs/client/cache/fidcache.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

class FidCacheTest : public ClientFixture {
 protected:
  void SetUp() override { Start(); }

  // The inode number of the entry, or 0 for a miss.
  uint32_t Find(std::string_view path) {
    FidMsg fid;
    return cache_->GetFidFromCache(path, &fid) ? fid.cinum() : 0;
  }
  void Record(std::string_view path, uint32_t cinum) {
    cache_->CreateFidCacheEntry(path, MakeFid(kRootContainer, cinum, 1));
  }

  std::unique_ptr<FidCache> cache_ = nullptr;
};

TEST_F(FidCacheTest, AnEntryLivesThreeSecondsFromItsLastUse) {
  cache_ = std::make_unique<FidCache>(client().itab(), false);
  Record("/a/b/", 7);
  EXPECT_EQ(Find("/a/b"), 7u);
  clock().Advance(2s);
  EXPECT_EQ(Find("/a/b///"), 7u);
  clock().Advance(2s);
  // This hit comes 4 seconds after the record but 2 after the last hit, so a hit must renew the
  // entry. At exactly 3 idle seconds it is gone.
  EXPECT_EQ(Find("/a/b"), 7u);
  clock().Advance(3s);
  EXPECT_EQ(Find("/a/b"), 0u);

  // Another FID replaces the entry; two texts of one path are two entries.
  Record("/a/b", 7);
  Record("/a/b", 8);
  EXPECT_EQ(Find("/a/b"), 8u);
  EXPECT_EQ(Find("//a/b"), 0u);
}

TEST_F(FidCacheTest, KeepsTheMostRecentlyUsed) {
  cache_ = std::make_unique<FidCache>(client().itab(), false);
  for (uint32_t i = 1; i <= FidCache::kMaxEntries; ++i) Record("/" + std::to_string(i), i);
  // Looking up "/1" makes "/2" the oldest, so "/2" is what "/new" pushes out.
  EXPECT_EQ(Find("/1"), 1u);
  Record("/new", 1000);
  EXPECT_EQ(Find("/2"), 0u);
  EXPECT_EQ(Find("/1"), 1u);
  EXPECT_EQ(Find("/3"), 3u);
  EXPECT_EQ(Find("/new"), 1000u);
}

TEST_F(FidCacheTest, APurgeTakesEveryPathThatBeginsSo) {
  cache_ = std::make_unique<FidCache>(client().itab(), false);
  Record("/a", 1);
  Record("/a/b", 2);
  Record("/a/b/c", 3);
  Record("/a/bc", 4);
  // The match is on text without the trailing slash, so the sibling "/a/bc" goes too.
  cache_->PurgeFidCacheEntries({"/a/b/"});
  EXPECT_EQ(Find("/a"), 1u);
  EXPECT_EQ(Find("/a/b") + Find("/a/b/c") + Find("/a/bc"), 0u);
  cache_->PurgeFidCacheEntries({""});
  EXPECT_EQ(Find("/a"), 0u);

  FidMsg fid;
  cache_ = std::make_unique<FidCache>(client().itab(), true);
  Record("/a", 1);
  EXPECT_EQ(Find("/a"), 0u);
  EXPECT_FALSE(cache_->DeleteFidCacheEntry("/a", &fid));
}

}  // namespace
}  // namespace tovi::fs::test
