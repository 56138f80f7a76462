// Streams: writing, reading back, positions, the open flags, and write errors that reach the
// program.

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "hdfs.h"
#include "tests/cluster/test_cluster.h"
#include "tests/libhdfs/hdfs_fixture.h"

namespace tovi::fs::test {
namespace {

using StreamsTest = HdfsTest;

TEST_P(StreamsTest, WritesAndReadsBackAcrossPieces) {
  Start();
  // Over two pieces of 128 KiB, starting off a page boundary.
  const std::string data = Pattern(300 << 10, 7);
  hdfsFile out = hdfsOpenFile(fs(), "/dir/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(out, nullptr) << errno;
  EXPECT_EQ(out->type, OUTPUT_STREAM);
  // The data is 307200 bytes. The 4096 written here shift the second write, of 303104 bytes, so
  // that it begins within a piece and has to cross into the next ones.
  ASSERT_EQ(hdfsWrite(fs(), out, data.data(), 4096), 4096);
  ASSERT_EQ(hdfsWrite(fs(), out, data.data() + 4096, data.size() - 4096),
            static_cast<tSize>(data.size() - 4096));
  EXPECT_EQ(hdfsTell(fs(), out), static_cast<tOffset>(data.size()));
  EXPECT_EQ(hdfsWrite(fs(), out, data.data(), 0), 0);
  EXPECT_EQ(hdfsFlush(fs(), out), 0);
  ASSERT_EQ(hdfsCloseFile(fs(), out), 0);
  // The cluster's own copy is compared before the library reads the file, so a fault that writing
  // and reading share can't cancel itself out.
  EXPECT_EQ(cluster().Read("/dir/f"), data);

  hdfsFile in = hdfsOpenFile(fs(), "/dir/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->type, INPUT_STREAM);
  std::string back(data.size(), '\0');
  ASSERT_EQ(hdfsSeek(fs(), in, 4096), 0);
  EXPECT_EQ(hdfsAvailable(fs(), in), static_cast<int>(data.size() - 4096));
  // The buffer has room for 307200 bytes but only 303104 lie beyond the position, so the read
  // returns a short count. The next read, at the end, gives 0 and not -1.
  ASSERT_EQ(hdfsRead(fs(), in, back.data(), back.size()), static_cast<tSize>(data.size() - 4096));
  EXPECT_EQ(back.substr(0, data.size() - 4096), data.substr(4096));
  EXPECT_EQ(hdfsRead(fs(), in, back.data(), 10), 0);
  EXPECT_EQ(hdfsAvailable(fs(), in), 0);

  // A positional read leaves the position.
  std::string piece(100, '\0');
  EXPECT_EQ(hdfsPread(fs(), in, 1000, piece.data(), 100), 100);
  EXPECT_EQ(piece, data.substr(1000, 100));
  EXPECT_EQ(hdfsTell(fs(), in), static_cast<tOffset>(data.size()));

  // Beyond the end is a place like any other, with nothing to read.
  ASSERT_EQ(hdfsSeek(fs(), in, 1 << 30), 0);
  EXPECT_EQ(hdfsRead(fs(), in, back.data(), 10), 0);

  hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(hdfsFileGetReadStatistics(in, &stats), 0);
  // The read from 4096 counts 303104 bytes and the positional one 100, which makes 303204. The two
  // reads that found nothing add nothing.
  EXPECT_EQ(stats->totalBytesRead, data.size() - 4096 + 100);
  EXPECT_EQ(stats->totalShortCircuitBytesRead, 0u);
  EXPECT_EQ(stats->totalZeroCopyBytesRead, 0u);
  const int64_t remote = hdfsReadStatisticsGetRemoteBytesRead(stats);
  // In the Local flavour no byte counts as remote. In the other two the whole 303204 do.
  EXPECT_EQ(remote, GetParam() == Flavour::Local ? 0 : static_cast<int64_t>(stats->totalBytesRead));
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(hdfsCloseFile(fs(), in), 0);
}

TEST_P(StreamsTest, OpenFlagsDecideBetweenTruncatingAppendingAndReading) {
  Start();
  cluster().MakeFile("/f", "old contents");
  WriteFile("/f", "new");
  EXPECT_EQ(cluster().Read("/f"), "new");

  WriteFile("/f", "+more", O_WRONLY | O_APPEND);
  EXPECT_EQ(cluster().Read("/f"), "new+more");
  // Appending to a name that does not exist creates it, here together with its parent directory,
  // which nothing in the test has made.
  WriteFile("/missing/g", "first", O_WRONLY | O_APPEND);
  EXPECT_EQ(cluster().Read("/missing/g"), "first");

  // Reading and writing at once is reading.
  hdfsFile both = hdfsOpenFile(fs(), "/f", O_RDWR, 0, 0, 0);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->type, INPUT_STREAM);
  // errno is cleared first, so that an EINVAL found afterwards must come from this write and not
  // from an earlier call.
  errno = 0;
  EXPECT_EQ(hdfsWrite(fs(), both, "x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(hdfsFlush(fs(), both), -1);
  EXPECT_EQ(hdfsCloseFile(fs(), both), 0);

  // What is no regular file is neither truncated nor read.
  cluster().MakeDir("/d");
  // A directory gives EINVAL under each of the three flags, while a missing name gives ENOENT when
  // opened for reading. The program can tell the two cases apart.
  for (int flags : {O_WRONLY, O_WRONLY | O_APPEND, O_RDONLY}) {
    errno = 0;
    EXPECT_EQ(hdfsOpenFile(fs(), "/d", flags, 0, 0, 0), nullptr) << flags;
    EXPECT_EQ(errno, EINVAL) << flags;
  }
  EXPECT_TRUE(cluster().Exists("/d"));
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs(), "/nothing", O_RDONLY, 0, 0, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_P(StreamsTest, OpeningALinkForWritingTruncatesItsTarget) {
  Start();
  cluster().MakeFile("/target", "old contents");
  cluster().MakeSymlink("/link", "/target");
  WriteFile("/link", "new");
  EXPECT_EQ(cluster().Read("/target"), "new");
}

TEST_P(StreamsTest, AFailedTruncationFailsTheOpen) {
  Start();
  cluster().MakeFile("/f", "old contents");
  // The open of an existing file for writing truncates it through this call. When the server
  // refuses, the open must return null with the server's errno and leave the old contents in
  // place.
  cluster().On(SetattrSUProc).Always().Fail(EROFS);
  errno = 0;
  EXPECT_EQ(hdfsOpenFile(fs(), "/f", O_WRONLY, 0, 0, 0), nullptr);
  EXPECT_EQ(errno, EROFS);
  cluster().ClearFaults();
  EXPECT_EQ(cluster().Read("/f"), "old contents");
}

TEST_P(StreamsTest, BlockSizeIsAMultipleOf64KiB) {
  Start();
  struct Case {
    tSize blocksize;
    bool accepted;
  };
  // 196608 is 3 * 65536 and 0 asks for no particular size. 1000 is no multiple of 65536, and
  // -65536 is one but negative. The order matters: the first case creates the file, and the second
  // opens it again.
  for (const Case& c :
       {Case{196608, true}, Case{0, true}, Case{1000, false}, Case{-65536, false}}) {
    errno = 0;
    hdfsFile file = hdfsOpenFile(fs(), "/f", O_WRONLY, 0, 0, c.blocksize);
    EXPECT_EQ(file != nullptr, c.accepted) << c.blocksize;
    if (file == nullptr) {
      EXPECT_EQ(errno, EINVAL);
      continue;
    }
    EXPECT_EQ(hdfsCloseFile(fs(), file), 0);
  }
  hdfsFileInfo* info = hdfsGetPathInfo(fs(), "/f");
  ASSERT_NE(info, nullptr);
  // The size given at creation outlasts the later open with 0 and the two refused opens.
  EXPECT_EQ(info->mBlockSize, 196608);
  hdfsFreeFileInfo(info, 1);
}

TEST_P(StreamsTest, AServersNoSpaceReachesFlushAndClose) {
  Start();
  hdfsFile out = hdfsOpenFile(fs(), "/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(out, nullptr);
  // The faults are set after the open, so that the creation succeeds and only the writing of data
  // fails. Both write calls are covered, whichever the client uses.
  cluster().On(FileWriteMCProc).Always().Fail(ENOSPC);
  cluster().On(FileWriteProc).Always().Fail(ENOSPC);
  // Less than a buffer, which waits for the flush: accepted, and refused by the servers later.
  const std::string data = Pattern(1000, 3);
  EXPECT_EQ(hdfsWrite(fs(), out, data.data(), data.size()), static_cast<tSize>(data.size()));
  errno = 0;
  EXPECT_EQ(hdfsFlush(fs(), out), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The error stays with the file.
  errno = 0;
  EXPECT_EQ(hdfsWrite(fs(), out, data.data(), data.size()), -1);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  // The close reports the failure again, although the flush and the second write have already told
  // it. A program that checks nothing but the close still learns that its data was lost.
  EXPECT_EQ(hdfsCloseFile(fs(), out), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST_P(StreamsTest, RefusesBadArguments) {
  Start();
  hdfsFile out = hdfsOpenFile(fs(), "/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(out, nullptr);
  char buffer[8];
  // A record with a null stream pointer, typed as input, so that the read is refused for the
  // missing stream and not for the direction.
  hdfsFile_internal empty{nullptr, INPUT_STREAM, 0};
  // The calls run while this array is being built, in the order written, and the loop below only
  // compares their results. Opens return a pointer, so null is turned into -1 to fit the same
  // check.
  const struct {
    const char* what;
    int result;
  } cases[] = {
      {"open without fs", hdfsOpenFile(nullptr, "/f", O_RDONLY, 0, 0, 0) == nullptr ? -1 : 0},
      {"open of an empty path", hdfsOpenFile(fs(), "", O_RDONLY, 0, 0, 0) == nullptr ? -1 : 0},
      {"open of another scheme",
       hdfsOpenFile(fs(), "hdfs://h/f", O_RDONLY, 0, 0, 0) == nullptr ? -1 : 0},
      {"read without fs", hdfsRead(nullptr, out, buffer, 1)},
      {"read of a closed record", hdfsRead(fs(), &empty, buffer, 1)},
      {"read of an output stream", hdfsRead(fs(), out, buffer, 1)},
      {"write without buffer", hdfsWrite(fs(), out, nullptr, 1)},
      {"write of a negative length", hdfsWrite(fs(), out, buffer, -1)},
      {"write at a negative position", hdfsPwrite(fs(), out, -1, buffer, 1)},
      {"seek to a negative position", hdfsSeek(fs(), out, -1)},
      {"tell without file", static_cast<int>(hdfsTell(fs(), nullptr))},
      {"available without fs", hdfsAvailable(nullptr, out)},
      {"close without file", hdfsCloseFile(fs(), nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, -1) << c.what;
  errno = 0;
  EXPECT_EQ(hdfsPread(fs(), out, -1, buffer, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  // The close succeeds: unlike a server's write error, a refused argument does not stay with the
  // file.
  EXPECT_EQ(hdfsCloseFile(fs(), out), 0);
}

TEST_P(StreamsTest, PositionalWritesLeaveThePosition) {
  Start();
  hdfsFile out = hdfsOpenFile(fs(), "/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(hdfsWrite(fs(), out, "abcdef", 6), 6);
  // The two bytes replace "bc" at offsets 1 and 2, which were written just before with no flush
  // between. The later write has to win, and the position stays at 6.
  ASSERT_EQ(hdfsPwrite(fs(), out, 1, "XY", 2), 2);
  EXPECT_EQ(hdfsTell(fs(), out), 6);
  ASSERT_EQ(hdfsCloseFile(fs(), out), 0);
  EXPECT_EQ(ReadFile("/f"), "aXYdef");
}

TEST_P(StreamsTest, ACreationTellsTheSizeOfTheNamesContainer) {
  Start();
  // -1 is no valid size, so the value shows whether the call has set it: a creation must replace
  // it, and the open for reading below must leave it.
  tSize nameSize = -1;
  hdfsFile out = hdfsOpenFile2(fs(), "/f", O_WRONLY, 0, 0, 0, &nameSize);
  ASSERT_NE(out, nullptr);
  EXPECT_GE(nameSize, 0);
  EXPECT_EQ(hdfsCloseFile(fs(), out), 0);

  // Nothing is created for reading.
  nameSize = -1;
  hdfsFile in = hdfsOpenFile2(fs(), "/f", O_RDONLY, 0, 0, 0, &nameSize);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(nameSize, -1);
  EXPECT_EQ(hdfsCloseFile(fs(), in), 0);
}

// Sizes past 4 GiB neither wrap nor turn negative.
TEST_P(StreamsTest, AvailableIsWhatLiesBetweenThePositionAndTheEnd) {
  Start();
  constexpr tOffset k4GiB = tOffset{1} << 32;
  cluster().MakeFile("/big", "head");
  // Writing ten bytes at 4 GiB makes the file 4294967306 bytes long, with a gap after "head".
  cluster().WriteAt("/big", k4GiB, "0123456789");
  hdfsFile in = hdfsOpenFile(fs(), "/big", O_RDONLY, 0, 0, 0);
  ASSERT_NE(in, nullptr);
  // At position 0 the rest is 4 GiB + 10, which cut to 32 bits would be 10. At 4 GiB - INT_MAX it
  // is INT_MAX + 10, which would turn negative as an int. Both are capped at INT_MAX. At 20 bytes
  // past 4 GiB the position is beyond the end, and the answer is 0 and not -10.
  const struct {
    tOffset position;
    int available;
  } cases[] = {
      {0, INT_MAX}, {k4GiB - INT_MAX, INT_MAX}, {k4GiB, 10}, {k4GiB + 10, 0}, {k4GiB + 20, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(hdfsSeek(fs(), in, c.position), 0);
    EXPECT_EQ(hdfsAvailable(fs(), in), c.available) << c.position;
  }
  EXPECT_EQ(hdfsCloseFile(fs(), in), 0);
}

TEST_P(StreamsTest, AConfiguredChunkSizeNeedNotFitIn32Bits) {
  // 4295032832 bytes, a multiple of 64 KiB. Cut to 32 bits it would be 65536, itself an acceptable
  // size, so only comparing the stored value shows a loss.
  constexpr uint64_t kChunk = (uint64_t{1} << 32) + (64 << 10);
  Start({{"fs.tovi.block.size", std::to_string(kChunk)}});
  WriteFile("/f", "x");
  EXPECT_EQ(cluster().AttrOf("/f").chunksize(), kChunk);
}

INSTANTIATE_TEST_SUITE_P(, StreamsTest,
                         testing::Values(Flavour::Local, Flavour::Remote, Flavour::Secure),
                         FlavourName);

}  // namespace
}  // namespace tovi::fs::test
