#include "fs/client/cache/inode.h"

#include <sys/uio.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fs/client/cache/inode_tab.h"
#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// Counts how often a table has to forget what it learned from the servers.
struct CountingTable : InodeExtension {
  explicit CountingTable(Inode& /*inode*/) {}
  void ResetTable() override { ++resets; }
  void DrainPutBuffers() override {}
  int FlushPutBuffers() override { return 0; }

  static inline int resets = 0;
};

class InodeTest : public ClientFixture {
 protected:
  InodeRef FileOf(uint64_t chunkSize, uint64_t fileSize) const {
    TovClntFileAttr fattr;
    fattr.fileType = FTRegular;
    fattr.chunkSize = chunkSize;
    fattr.fileSize = fileSize;
    return client().itab().CreateOrUpdate(MakeFid(kRootContainer, ++lastInode_, 1),
                                          {.fattr = &fattr, .getRef = true});
  }

  mutable uint32_t lastInode_ = 1000;
};

TEST_F(InodeTest, CountsTheChunksThatARangeTouches) {
  Start();
  const struct {
    uint64_t chunkSize;
    uint64_t start;
    uint64_t len;
    bool usePrimaryFid;
    uint64_t expected;
  } cases[] = {
      {256 * kMiB, 0, kMiB, true, 2},
      {256 * kMiB, 0, kMiB, false, 1},
      {0, 5 * kMiB, kMiB, true, 1},
      // Twenty bytes across the end of the first chunk touch two.
      {kMiB, kMiB - 10, 20, false, 2},
      // The first 64 KiB are a piece of their own.
      {kMiB, 60 * kKiB, 10 * kKiB, true, 2},
      {kMiB, 60 * kKiB, 10 * kKiB, false, 1},
      {kMiB, 3 * kMiB, 0, false, 1},
      // Cut at the end of the file, which is 10 MiB long.
      {kMiB, 9 * kMiB + 1, 100 * kMiB, false, 1},
      {kMiB, 10 * kMiB, 100, false, 0},
      {64 * kKiB, 0, 10 * kMiB, true, 160},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(testing::Message() << each.chunkSize << " " << each.start << " " << each.len);
    const InodeRef file = FileOf(each.chunkSize, 10 * kMiB);
    EXPECT_EQ(file->NumChunks(each.start, each.len, each.usePrimaryFid), each.expected);
  }
}

TEST_F(InodeTest, KeepsItsBoundButNeverAnOpenFile) {
  Start();
  InodeTab& itab = client().itab();
  const InodeRef open = FileOf(kMiB, 1);
  TovClntFileAttr fattr;
  const auto fidOf = [](uint32_t cinum) { return MakeFid(kRootContainer, cinum, 2); };
  constexpr uint32_t kRemembered = InodeTab::LruSz + 10;
  // Attributes count as fresh for a few seconds, however slow the machine.
  const auto held = clock().Hold();
  for (uint32_t cinum = 1; cinum <= kRemembered; ++cinum) {
    itab.CreateOrUpdate(fidOf(cinum), {.fattr = &fattr, .touch = true});
  }

  // The open file takes one place, and only attributes that arrive count as a use.
  uint32_t kept = 0;
  for (uint32_t cinum = 1; cinum <= kRemembered; ++cinum) {
    kept += itab.FillFattrFromInodeCache(fidOf(cinum), nullptr) ? 1 : 0;
  }
  EXPECT_EQ(kept, InodeTab::LruSz - 1);
  EXPECT_FALSE(itab.FillFattrFromInodeCache(fidOf(1), nullptr));
  EXPECT_TRUE(itab.FillFattrFromInodeCache(fidOf(kRemembered), nullptr));
  EXPECT_NE(itab.FindOpen(open->primaryFid()), nullptr);
}

TEST_F(InodeTest, AFileForcedOutStaysOpenForItsHolders) {
  Start();
  InodeTab& itab = client().itab();
  InodeRef first = FileOf(kMiB, 1);
  const FidMsg fid = first->primaryFid();
  first->Extension<CountingTable>();
  clock().Advance(1h);
  EXPECT_TRUE(itab.FillFattrFromInodeCache(fid, nullptr));
  itab.Invalidate(fid, /*force=*/false);
  EXPECT_EQ(itab.FindOpen(fid).get(), first.get());
  EXPECT_EQ(CountingTable::resets, 0);

  itab.Invalidate(fid, /*force=*/true);
  EXPECT_EQ(CountingTable::resets, 1);
  EXPECT_EQ(itab.FindOpen(fid), nullptr);
  TovClntFileAttr fattr;
  InodeRef second = itab.CreateOrUpdate(fid, {.fattr = &fattr, .getRef = true});
  ASSERT_NE(second.get(), first.get());
  second->Extension<CountingTable>();

  // The last close of the first leaves the second where it is; that of the second takes the file
  // out of the cache.
  EXPECT_EQ(client().Close(std::move(first)), 0);
  EXPECT_EQ(itab.FindOpen(fid).get(), second.get());
  EXPECT_EQ(CountingTable::resets, 1);
  EXPECT_EQ(client().Close(std::move(second)), 0);
  EXPECT_EQ(CountingTable::resets, 2);
  EXPECT_FALSE(itab.FillFattrFromInodeCache(fid, nullptr));
}

TEST_F(InodeTest, OnlyATruncationShortensAFileBeingWritten) {
  Start();
  InodeRef file;
  TovClntFileAttr fattr;
  fattr.mode = 0644;
  ASSERT_EQ(client().Create(VolumeRootFid(kRootContainer), "f", fattr, &file), 0);
  std::string data(100, 'x');
  const iovec iov{data.data(), data.size()};
  ASSERT_EQ(client().WriteBuffered(*file, 0, {&iov, 1}), 100);

  // What the server says knows nothing of the buffered bytes.
  AttrMsg reply = cluster().AttrOf("/f");
  ASSERT_EQ(reply.size(), 0u);
  client().itab().CreateOrUpdate(file->primaryFid(), {.attrMsg = &reply, .touch = true});
  EXPECT_EQ(file->fileSize(), 100u);
  client().itab().CreateOrUpdate(file->primaryFid(),
                                 {.attrMsg = &reply, .touch = true, .truncated = true});
  EXPECT_EQ(file->fileSize(), 0u);
  EXPECT_EQ(client().Close(std::move(file)), 0);
}

}  // namespace
}  // namespace tovi::fs::test
