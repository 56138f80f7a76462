/*
 * Checks how the client learns where a file's chunks after the first lie, and how it gets a place
 * for a new one. SetUp gives each test an open file "/f" of ten 64 KiB chunks of noise. The tests
 * count, delay or replace the answers to GetFidMapProc and AllocateFidProc, and compare what is
 * read with what was written.
 */
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/support/sample_data.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kChunk = 64 << 10;

class ChunkFidsTest : public FileIoFixture {
 protected:
  void SetUp() override {
    Start();
    contents_ = SampleNoise(10 * kChunk);
    cluster().MakeFile("/f", contents_, {.chunkSize = kChunk});
    inode_ = Open("/f");
  }
  void TearDown() override {
    // Empty if the test has closed the file itself by moving inode_ away.
    if (inode_) {
      EXPECT_EQ(client().Close(std::move(inode_)), 0);
    }
  }

  std::string contents_;
  InodeRef inode_;
};

TEST_F(ChunkFidsTest, ASequentialReaderAsksOnceForEachFourChunks) {
  EXPECT_TRUE(Read(*inode_, 0, contents_.size()).bytes == contents_);
  // Chunks 1 to 9; chunk 0 lies in the primary FID.
  EXPECT_EQ(cluster().Count(GetFidMapProc), 3u);
  // Nine chunks at four to a question make three questions; the second read adds none, because the
  // answers are remembered.
  EXPECT_TRUE(Read(*inode_, 0, contents_.size()).bytes == contents_);
  EXPECT_EQ(cluster().Count(GetFidMapProc), 3u);
}

TEST_F(ChunkFidsTest, ReadersOfOneGroupShareOneQuestion) {
  // Keeps the first question open long enough for the other reader to arrive while it is
  // unanswered.
  cluster().On(GetFidMapProc).Delay(100ms);
  std::thread other([&] {
    EXPECT_TRUE(Read(*inode_, 5 * kChunk, 10).bytes == contents_.substr(5 * kChunk, 10));
  });
  EXPECT_TRUE(Read(*inode_, 6 * kChunk, 10).bytes == contents_.substr(6 * kChunk, 10));
  other.join();
  EXPECT_EQ(cluster().Count(GetFidMapProc), 1u);
}

// A stream that found a hole must find the chunk that is written there later.
TEST_F(ChunkFidsTest, AStreamDoesNotRememberAHole) {
  cluster().MakeFile("/g", "", {.chunkSize = 1 << 20});
  // Only chunk 3 gets a byte, so chunk 1, read below, is a hole within the file's size.
  cluster().WriteAt("/g", 3 << 20, "z");
  InodeRef file = Open("/g");
  SecondaryFid sfid;
  std::string buffer(10, 'x');
  const iovec iov{buffer.data(), buffer.size()};
  ReadOutcome outcome;
  ASSERT_EQ(
      client().ReadRPC(*file, {.startOff = 1 << 20, .iov = {&iov, 1}, .sfid = &sfid}, &outcome),
      10);
  EXPECT_EQ(buffer, std::string(10, '\0'));

  ASSERT_EQ(Write(*file, 1 << 20, "written"), 7);
  // The chunk must exist on the server before the second read, which passes the same sfid as the
  // first.
  ASSERT_EQ(file->FlushBuffers(0, /*wait=*/true), 0);
  ASSERT_EQ(
      client().ReadRPC(*file, {.startOff = 1 << 20, .iov = {&iov, 1}, .sfid = &sfid}, &outcome),
      10);
  EXPECT_EQ(buffer, std::string("written\0\0\0", 10));
  EXPECT_NE(sfid.cid, 0u);
  EXPECT_EQ(client().Close(std::move(file)), 0);
}

// A chunk must not be written where nobody said it lies.
TEST_F(ChunkFidsTest, AnAllocationWithoutAFidFailsTheWrite) {
  cluster().MakeFile("/g", "", {.chunkSize = 1 << 20});
  InodeRef file = Open("/g");
  // The reply reports success but names no FID.
  AllocateFidResponse empty;
  empty.set_status(0);
  cluster().On(AllocateFidProc).Reply(empty);
  EXPECT_EQ(Write(*file, 2 << 20, "abc"), -EPROTO);
  EXPECT_EQ(cluster().Count(FileWriteMCProc), 0u);
  EXPECT_EQ(client().Close(std::move(file)), 0);
  // The next try asks again.
  inode_ = Open("/g");
  EXPECT_EQ(Write(*inode_, 2 << 20, "abc"), 3);
  EXPECT_EQ(client().Close(std::move(inode_)), 0);
  EXPECT_EQ(cluster().Read("/g", 2 << 20), "abc");
}

}  // namespace
}  // namespace tovi::fs::test
