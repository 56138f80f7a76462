#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/identity/credentials.h"
#include "fs/client/io/writequeue.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/sample_data.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

using WriteBehindTest = FileIoFixture;

TEST_F(WriteBehindTest, AFailedWriteShowsAtTheNextWriteTheFlushAndTheClose) {
  Start();
  cluster().MakeFile("/f");
  enum class Sent { InBackground, ByTheFlush };
  // Neither is worth another try.
  for (const auto& [err, sent] :
       {std::pair{ENOSPC, Sent::InBackground}, std::pair{ENOSPC, Sent::ByTheFlush},
        std::pair{EACCES, Sent::ByTheFlush}}) {
    SCOPED_TRACE(testing::Message() << "error " << err);
    InodeRef inode = Open("/f");
    cluster().On(FileWriteMCProc).Fail(err);
    ASSERT_EQ(Write(*inode, 0, "abc"), 3);
    if (sent == Sent::InBackground) {
      client().FlushBuffersNoWait(*inode);
      ASSERT_TRUE(Eventually([&] { return inode->WriteError() != 0; }));
      EXPECT_EQ(Write(*inode, 3, "def"), -err);
    }
    EXPECT_EQ(inode->FlushBuffers(0, /*wait=*/true), -err);
    EXPECT_EQ(Write(*inode, 6, "ghi"), -err);
    EXPECT_EQ(client().Close(std::move(inode)), -err);
    // Nothing after the failure was sent.
    EXPECT_EQ(cluster().Count(FileWriteMCProc), 1u);
    cluster().ForgetCalls();
  }
  EXPECT_TRUE(Eventually(PoolIsWhole));
  // The next opening starts afresh.
  InodeRef inode = Open("/f");
  EXPECT_EQ(Write(*inode, 0, "xyz"), 3);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  EXPECT_EQ(cluster().Read("/f"), "xyz");
}

TEST_F(WriteBehindTest, AWriteClearsTheSetIdBits) {
  Start();
  cluster().MakeFile("/f", "", {.mode = 06755});
  InodeRef inode = Open("/f");
  EXPECT_EQ(Write(*inode, 0, ""), 0);
  const auto changes = cluster().Requests<SetattrRequest>(SetattrSUProc);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].request.sattr().mode(), 0755u);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  EXPECT_EQ(cluster().Count(FileWriteMCProc), 0u);
}

TEST_F(WriteBehindTest, AStaleChunkIsLookedUpAndWrittenOnceMore) {
  Start();
  cluster().MakeFile("/f");
  InodeRef inode = Open("/f");
  const std::string bytes = SampleNoise(100'000);
  ASSERT_EQ(Write(*inode, 0, bytes), 100'000);
  ASSERT_EQ(inode->FlushBuffers(0, /*wait=*/true), 0);
  // The chunk has moved, and the client still knows the old FID.
  cluster().MoveChunk("/f", 0);
  cluster().ForgetCalls();
  ASSERT_EQ(Write(*inode, 70'000, bytes), 100'000);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  std::string expected = bytes.substr(0, 70'000) + bytes;
  EXPECT_TRUE(cluster().Read("/f") == expected);
  EXPECT_EQ(cluster().Count(GetFidMapProc) + cluster().Count(AllocateFidProc), 1u);

  cluster().On(FileWriteMCProc).Times(2).Fail(ESTALE);
  inode = Open("/f");
  ASSERT_EQ(Write(*inode, 0, "x"), 1);
  EXPECT_EQ(client().Close(std::move(inode)), -ESTALE);
  EXPECT_TRUE(Eventually(PoolIsWhole));
}

// A request names one user, whose rights the server checks.
TEST_F(WriteBehindTest, AnotherUsersWriteGoesInARequestOfItsOwn) {
  Start();
  cluster().MakeFile("/f", "", {.mode = 0666});
  InodeRef inode = Open("/f");
  ASSERT_EQ(Write(*inode, 0, std::string(8192, 'a')), 8192);
  std::thread([&] {
    const gid_t groups[] = {4321};
    SetThreadLocalUserInfo(4321, groups);
    EXPECT_EQ(Write(*inode, 8192, std::string(100, 'b')), 100);
    SetThreadLocalDefaultUserInfo();
  }).join();
  EXPECT_EQ(client().Close(std::move(inode)), 0);

  const std::vector<BlockState> blocks = cluster().BlocksOf("/f");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].writerUid, getuid());
  EXPECT_EQ(blocks[1].writerUid, 4321u);
  EXPECT_EQ(cluster().Count(FileWriteMCProc), 2u);
}

// A plain block takes a page of its own, while compressed ones share, so a buffer that holds few
// bytes may have few pages left.
TEST_F(WriteBehindTest, BlocksThatDoNotCompressStayWithinTheBuffersPages) {
  Start();
  cluster().MakeFile("/f", "", {.codec = 2});
  InodeRef inode = Open("/f");
  std::string expected(64 << 10, '\0');
  const auto append = [&](const std::string& bytes) {
    ASSERT_EQ(Write(*inode, expected.size(), bytes), static_cast<int>(bytes.size()));
    expected += bytes;
  };
  // Each cluster takes two pages and little more than one block on the wire.
  for (int i = 0; i < 7; ++i) {
    append(SampleNoise(8192, i));
    append(std::string(7 * 8192, 'a' + i));
  }
  append(SampleNoise(64 << 10, 99));
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  EXPECT_TRUE(cluster().Read("/f") == expected);

  for (const auto& write : cluster().Requests<WriteFileRequest>(FileWriteMCProc)) {
    int pages = 0;
    for (const WriteRequestBlockInfo& block : write.request.blockinfo()) {
      for (const ShmIovec& piece : block.shmiov()) pages += piece.base() % 8192 == 0;
    }
    EXPECT_LE(pages, 16);
  }
}

// Asked for no writer threads, the process gets one all the same.
TEST_F(WriteBehindTest, WithoutAggregationEachWriteIsSentAtOnce) {
  Start({.startup = {.memPoolSize = 2560, .aggregateWrites = false, .numWriterThreads = 0}});
  cluster().MakeFile("/f");
  InodeRef inode = Open("/f");
  ASSERT_EQ(Write(*inode, 0, "abc"), 3);
  ASSERT_EQ(Write(*inode, 3, "def"), 3);
  EXPECT_TRUE(Eventually([&] { return cluster().Read("/f") == "abcdef"; }));
  EXPECT_EQ(cluster().Count(FileWriteMCProc), 2u);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

// The older procedure knows no other codec than LZF.
TEST_F(WriteBehindTest, AServerWithoutTheNewerProcedureFailsWritesInOtherCodecs) {
  Start();
  cluster().MakeFile("/lzf", "", {.codec = 1});
  cluster().MakeFile("/lz4", "", {.codec = 2});
  cluster().On(FileWriteMCProc).Disable();
  const std::string text = SampleText(200'000);
  // A buffer made for the newer procedure cannot be sent at all.
  InodeRef lz4 = Open("/lz4");
  ASSERT_EQ(Write(*lz4, 0, text.substr(0, 1000)), 1000);
  EXPECT_EQ(client().Close(std::move(lz4)), -ENOSYS);
  // Once the server has refused it, buffers are made for the older one.
  InodeRef lzf = Open("/lzf");
  ASSERT_EQ(Write(*lzf, 0, text), 200'000);
  EXPECT_EQ(client().Close(std::move(lzf)), 0);
  EXPECT_EQ(cluster().Read("/lzf"), text);
  EXPECT_GT(cluster().Count(FileWriteProc), 0u);
}

TEST_F(WriteBehindTest, AFlushSendsTheOpenBufferThatReachesItsPosition) {
  Start();
  cluster().MakeFile("/f");
  InodeRef inode = Open("/f");
  ASSERT_EQ(Write(*inode, 0, std::string(100, 'a') + std::string(100, 'b')), 200);
  // The open buffer starts below the position and ends beyond it.
  EXPECT_EQ(inode->FlushBuffers(50, /*wait=*/true), 0);
  EXPECT_EQ(cluster().Read("/f"), std::string(100, 'a') + std::string(100, 'b'));
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

TEST_F(WriteBehindTest, TheLaterOfTwoOverlappingWritesWins) {
  Start();
  cluster().MakeFile("/f");
  InodeRef inode = Open("/f");
  // Held at the server, so that the second buffer is handed over while the first is in flight.
  cluster().On(FileWriteMCProc).Times(1).Stall();
  ASSERT_EQ(Write(*inode, 0, std::string(10'000, 'a')), 10'000);
  client().FlushBuffersNoWait(*inode);
  ASSERT_TRUE(Eventually([&] { return cluster().Count(FileWriteMCProc) == 1; }));
  ASSERT_EQ(Write(*inode, 5000, std::string(10'000, 'b')), 10'000);
  client().FlushBuffersNoWait(*inode);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cluster().Count(FileWriteMCProc), 1u);

  cluster().Release();
  EXPECT_EQ(inode->FlushBuffers(0, /*wait=*/true), 0);
  EXPECT_EQ(cluster().Read("/f"), std::string(5000, 'a') + std::string(10'000, 'b'));
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

TEST_F(WriteBehindTest, AStoppedMasterLosesNothing) {
  Start();
  cluster().MakeFile("/f", "", {.chunkSize = 1 << 20});
  InodeRef inode = Open("/f");
  const std::string before = SampleNoise(3 << 20, 1);
  const std::string after = SampleNoise(1 << 20, 2);
  ASSERT_EQ(Write(*inode, 0, before), 3 << 20);
  ASSERT_EQ(inode->FlushBuffers(0, /*wait=*/true), 0);

  // Stopped with buffers of its chunk still to be written, and more coming after.
  const uint32_t cid = cluster().ChunksOf("/f").at(1).cid();
  const Node master = cluster().HoldersOf(cid).at(0);
  ASSERT_EQ(Write(*inode, 1 << 20, std::string(500'000, 'x')), 500'000);
  cluster().Stop(master);
  ASSERT_EQ(Write(*inode, (1 << 20) + 400'000, after), 1 << 20);
  EXPECT_EQ(client().Close(std::move(inode)), 0);

  std::string expected = before;
  expected.replace(1 << 20, 500'000, std::string(500'000, 'x'));
  expected.replace((1 << 20) + 400'000, after.size(), after);
  EXPECT_TRUE(cluster().Read("/f") == expected);
  EXPECT_NE(cluster().HoldersOf(cid).at(0), master);
}

TEST_F(WriteBehindTest, WritersWaitWhileTheServerIsStalled) {
  Start();
  cluster().MakeFile("/f");
  cluster().On(FileWriteMCProc).Stall();
  InodeRef inode = Open("/f");
  const int limit = NumWBufToWaitBehind;
  // A buffer's pages and a margin fit so many times into the pool of 2560 pages.
  EXPECT_EQ(limit, 142);

  // Each write lies apart from the one before, and so makes a buffer of its own.
  std::atomic<int> written = 0;
  std::thread writer([&] {
    for (int i = 0; i < limit + 10; ++i) {
      EXPECT_EQ(Write(*inode, uint64_t(i) * 3, "ab"), 2);
      ++written;
    }
  });
  ASSERT_TRUE(Eventually([&] { return written == limit; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(written, limit);
  // Each buffer handed over kept one page of the pool, and the open one all of its own.
  EXPECT_GE(shmem->NumFreePages(), shmem->TotalPages() - limit - 16);

  cluster().Release();
  writer.join();
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  std::string expected;
  for (int i = 0; i < limit + 10; ++i) expected += std::string("ab\0", 3);
  expected.pop_back();
  EXPECT_EQ(cluster().Read("/f"), expected);
  EXPECT_TRUE(Eventually(PoolIsWhole));
}

TEST_F(WriteBehindTest, WritersWaitWhileTheQueueIsFull) {
  Start();
  cluster().On(FileWriteMCProc).Stall();
  constexpr int kFiles = 10;
  std::vector<InodeRef> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "/f" + std::to_string(i);
    cluster().MakeFile(path);
    files.push_back(Open(path));
  }

  // Spread over files, so that no file has enough to be held up by itself.
  constexpr int kPerFile = 120;
  std::atomic<int> written = 0;
  std::thread writer([&] {
    for (int i = 0; i < kPerFile; ++i) {
      for (InodeRef& file : files) {
        EXPECT_EQ(Write(*file, uint64_t(i) * 2, "a"), 1);
        ++written;
      }
    }
  });
  // The writer threads each hold a buffer at the server; the queue has room for more.
  ASSERT_TRUE(Eventually([&] { return written > WriteQueue::kLimit; }));
  std::this_thread::sleep_for(100ms);
  const int stuckAt = written;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(written, stuckAt);
  EXPECT_LT(stuckAt, kFiles * kPerFile);

  cluster().Release();
  writer.join();
  for (InodeRef& file : files) EXPECT_EQ(client().Close(std::move(file)), 0);
  EXPECT_EQ(cluster().Read("/f3").size(), kPerFile * 2u - 1);
}

// Threads write, read and flush their own parts of one file, which share blocks at their ends.
TEST_F(WriteBehindTest, ARandomRunAgreesWithACopyInMemory) {
  Start();
  cluster().MakeFile("/f", "", {.chunkSize = 256 << 10, .codec = 2});
  InodeRef inode = Open("/f");
  constexpr int kThreads = 4;
  constexpr size_t kPart = 300'001;
  constexpr int kOperations = 300;

  std::vector<std::string> parts(kThreads);
  std::vector<size_t> ends(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(2024 + t);
      const auto uniform = [&](size_t low, size_t high) {
        return std::uniform_int_distribution<size_t>(low, high)(random);
      };
      const uint64_t base = t * kPart;
      std::string& model = parts[t];
      model.assign(kPart, '\0');
      size_t& end = ends[t];
      for (int op = 0; op < kOperations; ++op) {
        const size_t choice = uniform(0, 9);
        if (choice < 6 || end == 0) {
          const size_t offset = uniform(0, kPart - 1);
          const size_t length = uniform(1, std::min<size_t>(70'000, kPart - offset));
          const std::string bytes =
              choice % 2 == 0 ? SampleText(length, op) : SampleNoise(length, op);
          ASSERT_EQ(Write(client(), *inode, base + offset, bytes, {uniform(1, 9000)}),
                    static_cast<int>(length));
          bytes.copy(&model[offset], length);
          end = std::max(end, offset + length);
        } else if (choice < 9) {
          const size_t offset = uniform(0, end - 1);
          const size_t length = uniform(1, end - offset);
          ASSERT_EQ(inode->FlushBuffers(base + offset + length, /*wait=*/true), 0);
          const ReadResult read = ReadWith(client(), *inode, base + offset, length, {8192});
          ASSERT_EQ(read.result, static_cast<int>(length)) << "at " << offset;
          ASSERT_TRUE(read.bytes == model.substr(offset, length)) << "at " << offset;
        } else {
          client().FlushBuffersNoWait(*inode);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(client().Close(std::move(inode)), 0);

  std::string whole;
  for (const std::string& part : parts) whole += part;
  size_t size = 0;
  for (int t = 0; t < kThreads; ++t) size = std::max(size, t * kPart + ends[t]);
  whole.resize(size);
  const auto reader = NewClient();
  InodeRef fresh = OpenWith(*reader, "/f");
  EXPECT_TRUE(ReadWith(*reader, *fresh, 0, size + 1).bytes == whole);
  EXPECT_EQ(reader->Close(std::move(fresh)), 0);
  EXPECT_TRUE(Eventually(PoolIsWhole));
}

}  // namespace
}  // namespace tovi::fs::test
