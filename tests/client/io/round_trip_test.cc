#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/process/settings.h"
#include "fs/client/process/startup.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/security/clusterconf.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/sample_data.h"
#include "tests/support/temp_dir.h"

namespace tovi::fs::test {
namespace {

using testing::Contains;
using testing::Each;
using testing::Field;
using testing::Not;

constexpr uint64_t kChunk = 128 << 10;

struct Transport {
  const char* name;
  Reach reach;
  bool secure;
  // A FileCompressionType, or 0.
  uint32_t codec;
};

// Text, which compresses, and noise, which does not, in runs of varied lengths. Adds where the
// noise begins to `noise`.
std::string Mixed(size_t size, uint32_t seed, std::vector<size_t>* noise) {
  std::string bytes;
  for (size_t run = 0; bytes.size() < size; ++run) {
    const size_t length = std::min(size - bytes.size(), size_t{9000} + run * 7919 % 60000);
    if (run % 3 == 2) noise->push_back(bytes.size());
    bytes += run % 3 == 2 ? SampleNoise(length, seed + run) : SampleText(length, seed + run);
  }
  return bytes;
}

// What a process of its own, with nothing of the writer's in memory, reads of a file: started by
// ReadInFreshProcess, it reads READ_BACK_PATH and compares it with the file READ_BACK_EXPECTED.
TEST(FreshProcess, ReadsBackAFile) {
  const char* path = std::getenv("READ_BACK_PATH");
  const char* expectedFile = std::getenv("READ_BACK_EXPECTED");
  if (path == nullptr || expectedFile == nullptr) GTEST_SKIP() << "run by the round-trip tests";
  std::ifstream in(expectedFile, std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(in), {}};

  ASSERT_EQ(InitializeClient({.memPoolSize = 2560, .numWriterThreads = 1}), 0);
  DisableHardMount(true);
  std::vector<ClusterConfEntry> clusters;
  ASSERT_EQ(ReadClusterList(ClusterConfLocation(), &clusters), 0);
  const ClusterControl cluster = ClusterControl::Attach();
  int err = 0;
  const auto client = TovClient::GetClient(
      {.clusterName = cluster.Name(), .dudaIps = cluster.DudaAddresses()}, &err);
  ASSERT_EQ(err, 0);
  InodeRef inode;
  ASSERT_EQ(client->Open(path, &inode), 0);
  std::string bytes(expected.size() + 1, '\0');
  const iovec iov{bytes.data(), bytes.size()};
  ReadOutcome outcome;
  ASSERT_EQ(client->ReadRPC(*inode, {.iov = {&iov, 1}}, &outcome), std::ssize(expected));
  EXPECT_TRUE(outcome.eof);
  EXPECT_TRUE(bytes.substr(0, expected.size()) == expected);
  EXPECT_EQ(client->Close(std::move(inode)), 0);
  // A skipped test would pass too.
  if (!HasFailure()) std::ofstream(std::string(expectedFile) + ".read") << bytes.size();
}

// Whether that test passes in a new process.
bool ReadInFreshProcess(std::string_view path, const std::string& expected) {
  const TempDir dir;
  const std::string expectedFile = dir.Write("expected", expected);
  const std::string filter = "--gtest_filter=FreshProcess.ReadsBackAFile";
  const pid_t child = fork();
  if (child == 0) {
    setenv("READ_BACK_PATH", std::string(path).c_str(), 1);
    setenv("READ_BACK_EXPECTED", expectedFile.c_str(), 1);
    execl("/proc/self/exe", "client_test", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && !dir.Read("expected.read").empty();
}

// A file of five chunks: data from inside the first cluster to inside the second chunk, a chunk
// that is a hole, and data from inside the fourth chunk on to inside the fifth.
class RoundTripTest : public FileIoFixture, public testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    Start({.cluster = {.secure = GetParam().secure, .reach = GetParam().reach}});
    cluster().Tune({.keepData = true});
    EntrySetup setup{.chunkSize = kChunk};
    if (GetParam().codec != 0) setup.codec = GetParam().codec;
    cluster().MakeFile("/f", "", setup);

    std::vector<size_t> noise;
    const std::string first = Mixed(200'000, 1, &noise);
    const std::string second = Mixed(150'001, 2, &noise);
    model_.assign(3 * kChunk + 300 + second.size(), '\0');
    first.copy(&model_[5000], first.size());
    second.copy(&model_[3 * kChunk + 300], second.size());
    noise_ = model_.substr(5000 + noise.at(0) + 100, 64);
  }

  // Writes the data in calls and vectors of odd sizes, and closes the file.
  void WriteAll() {
    InodeRef inode = Open("/f");
    const std::vector<size_t> cuts = {3000, 8192, 5, 20000};
    for (const auto& [start, end] : {std::pair<uint64_t, uint64_t>{5000, 75'000},
                                     {75'000, 75'001},
                                     {75'001, 205'000},
                                     {3 * kChunk + 300, model_.size()}}) {
      const std::string_view bytes = std::string_view(model_).substr(start, end - start);
      ASSERT_EQ(Write(client(), *inode, start, bytes, cuts), static_cast<int>(bytes.size()));
    }
    ASSERT_EQ(client().Close(std::move(inode)), 0);
  }

  std::vector<Arrived<WriteFileRequest>> Writes() const {
    return cluster().Requests<WriteFileRequest>(FileWriteMCProc);
  }

  std::string model_;
  // A piece of the data that no codec shrinks, so that it travels as it is unless encrypted.
  std::string noise_;
};

TEST_P(RoundTripTest, AFreshClientReadsBackWhatWasWritten) {
  WriteAll();
  EXPECT_TRUE(cluster().Read("/f") == model_);
  EXPECT_FALSE(cluster().ChunksOf("/f").contains(2));
  EXPECT_TRUE(ReadInFreshProcess("/f", model_));

  // The server kept what the writer sent, under the writer's name and with the file's codec.
  const std::vector<BlockState> blocks = cluster().BlocksOf("/f");
  EXPECT_THAT(blocks, Each(Field(&BlockState::writerUid, getuid())));
  const uint32_t codec = GetParam().codec;
  EXPECT_THAT(blocks, Each(Field(&BlockState::codec, testing::AnyOf(0u, codec))));
  if (codec != 0) {
    EXPECT_THAT(blocks, Contains(Field(&BlockState::codec, codec)));
  }

  const auto reader = NewClient();
  InodeRef inode = OpenWith(*reader, "/f");
  struct Case {
    uint64_t offset;
    size_t length;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {0, model_.size() + 100, {8192}},
      {0, model_.size(), {1, 7000, 8193}},
      {65'530, 100, {}},              // the primary FID, then chunk 0
      {kChunk - 10, 20, {}},          // across a chunk's end
      {2 * kChunk + 5, 1000, {}},     // in the hole
      {200'000, 3 * kChunk, {4096}},  // across the hole
      {model_.size() - 3, 10, {}},    // over the end
      {model_.size() + 1, 10, {}},    // past it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.offset << " for " << c.length);
    const ReadResult read = ReadWith(*reader, *inode, c.offset, c.length, c.cuts);
    const std::string expected = c.offset < model_.size() ? model_.substr(c.offset, c.length) : "";
    ASSERT_EQ(read.result, static_cast<int>(expected.size()));
    EXPECT_TRUE(read.bytes == expected);
    EXPECT_EQ(read.outcome.eof, expected.size() < c.length);
    EXPECT_EQ(read.outcome.localBytes > 0,
              GetParam().reach == Reach::Local && !expected.empty() && c.offset != 2 * kChunk + 5);
  }
  EXPECT_EQ(reader->Close(std::move(inode)), 0);
}

TEST_P(RoundTripTest, DataTakesTheWayOfItsTransport) {
  WriteAll();
  const auto reader = NewClient();
  InodeRef inode = OpenWith(*reader, "/f");
  ASSERT_TRUE(ReadWith(*reader, *inode, 0, model_.size()).bytes == model_);

  const bool local = GetParam().reach == Reach::Local;
  for (const ArrivedCall& call : cluster().Calls(FileReadMCProc)) {
    EXPECT_EQ(call.replyDataBytes == 0, local);
    EXPECT_EQ(call.doNotTimeout, local);
  }
  bool noiseArrived = false;
  for (const auto& write : Writes()) {
    EXPECT_EQ(write.dataBytes == 0, local);
    EXPECT_EQ(write.doNotTimeout, local);
    EXPECT_EQ(write.request.isremote(), !local);
    EXPECT_EQ(write.request.has_datakey(), GetParam().secure && !local);
    EXPECT_LE(write.request.count(), 512u << 10);
    noiseArrived |= write.data.find(noise_) != std::string::npos;
  }
  // Without encryption the check above can see the data.
  EXPECT_EQ(noiseArrived, !GetParam().secure && !local);
  EXPECT_EQ(reader->Close(std::move(inode)), 0);
  EXPECT_TRUE(Eventually(PoolIsWhole));
}

using EncryptedWriteTest = FileIoFixture;

TEST_F(EncryptedWriteTest, EveryTryCarriesTheSameBlob) {
  Start({.cluster = {.secure = true, .reach = Reach::Remote}});
  cluster().Tune({.keepData = true});
  cluster().MakeFile("/f");
  cluster().On(FileWriteMCProc).Disconnect();
  InodeRef inode = Open("/f");
  const std::string bytes = SampleNoise(20'000);
  ASSERT_EQ(Write(*inode, 0, bytes), 20'000);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
  EXPECT_TRUE(cluster().Read("/f") == bytes);

  const auto writes = cluster().Requests<WriteFileRequest>(FileWriteMCProc);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].data, writes[1].data);
  EXPECT_EQ(writes[0].request.datakey().SerializeAsString(),
            writes[1].request.datakey().SerializeAsString());
  EXPECT_EQ(writes[0].request.encryptedlength(), writes[0].data.size());
  EXPECT_EQ(writes[0].data.find(bytes.substr(0, 64)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    , RoundTripTest,
    testing::Values(Transport{"LocalPlain", Reach::Local, false, 0},
                    Transport{"LocalLzf", Reach::Local, false, 1},
                    Transport{"LocalLz4", Reach::Local, false, 2},
                    Transport{"LocalZlib", Reach::Local, false, 3},
                    Transport{"RemotePlain", Reach::Remote, false, 0},
                    Transport{"RemoteLzf", Reach::Remote, false, 1},
                    Transport{"RemoteLz4", Reach::Remote, false, 2},
                    Transport{"RemoteZlib", Reach::Remote, false, 3},
                    Transport{"EncryptedPlain", Reach::Remote, true, 0},
                    Transport{"EncryptedLz4", Reach::Remote, true, 2},
                    // The pool is private to this host, so nothing needs encrypting.
                    Transport{"SecureLocalLz4", Reach::Local, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovi::fs::test
