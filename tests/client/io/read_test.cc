/*
 * Drives the client's reads, and some writes and advice, against a test cluster and checks both
 * the bytes returned and the requests the servers received. A typical test makes a file, scripts
 * faults for a procedure, reads, then inspects the recorded calls. Faults and recorded calls
 * belong to the cluster and outlive a single read, so a test that reads more than once calls
 * ForgetCalls or ClearFaults before counting again. Expected bytes are cut from the same string
 * the file was made with. The fixtures that open the file in SetUp also check in TearDown that the
 * shared page pool is complete.
 */
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/file_attr.h"
#include "fs/client/io/shmem.h"
#include "fs/client/location/container_hosts.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/security/encryption.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/sample_data.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

constexpr size_t kPage = 8192;

// Each test runs once per Reach: locally, where data passes through pool pages, and remotely,
// where it comes over the socket.
class ReadTest : public FileIoFixture, public testing::WithParamInterface<Reach> {
 protected:
  void SetUp() override {
    Start({.cluster = {.reach = GetParam()}});
    // Longer than 64 KB on purpose: the first 65,536 bytes are served under the file's primary
    // FID, while reads at 66,000 or 70,000 need the chunk map, which the stale-chunk test counts.
    contents_ = SampleNoise(200'000);
    cluster().MakeFile("/f", contents_);
    inode_ = Open("/f");
  }
  void TearDown() override {
    // Null when SetUp failed before opening the file. The close comes before the pool check, so
    // pages it should have returned are covered too.
    if (inode_) {
      EXPECT_EQ(client().Close(std::move(inode_)), 0);
    }
    // Whatever went wrong, the pages went back.
    EXPECT_TRUE(PoolIsWhole());
  }

  // The newer read procedure's requests since the last ForgetCalls, in order of arrival, so that
  // index 0 is the first try and index 1 the repeat.
  std::vector<Arrived<ReadFileRequest>> Reads() const {
    return cluster().Requests<ReadFileRequest>(FileReadMCProc);
  }

  std::string contents_;
  InodeRef inode_;
};

TEST_P(ReadTest, ABlockThatFailsItsChecksumIsFetchedOnceMore) {
  // The fault hits a single call, so the first reply is spoiled and the repeat arrives whole. The
  // position is 70,000 - 8 * 8192 = 4464.
  cluster().On(FileReadMCProc).Corrupt(70'000 % kPage);
  const ReadResult read = Read(*inode_, 66'000, 20'000);
  EXPECT_EQ(read.result, 20'000);
  EXPECT_TRUE(read.bytes == contents_.substr(66'000, 20'000));
  const auto reads = Reads();
  ASSERT_EQ(reads.size(), 2u);
  // The first request must leave the field unset, not merely false; only the repeat tells the
  // server why it is asking again.
  EXPECT_FALSE(reads[0].request.has_retryingoncrcfailure());
  EXPECT_TRUE(reads[1].request.retryingoncrcfailure());

  cluster().ForgetCalls();
  // Spoiling both tries uses up the one repeat: the error reaches the caller, and a count of
  // exactly two shows that no third request was sent. Without ForgetCalls the count would include
  // the two calls of the read above.
  cluster().On(FileReadMCProc).Times(2).Corrupt(5);
  EXPECT_EQ(Read(*inode_, 66'000, 20'000).result, -EIO);
  EXPECT_EQ(Reads().size(), 2u);
}

TEST_P(ReadTest, AStaleChunkIsLookedUpOnceMore) {
  cluster().On(FileReadMCProc).Fail(ESTALE);
  EXPECT_TRUE(Read(*inode_, 70'000, 1000).bytes == contents_.substr(70'000, 1000));
  // The map was fetched for the first try, and again for the second.
  EXPECT_EQ(cluster().Count(GetFidMapProc), 2u);
  EXPECT_EQ(Reads().size(), 2u);

  // With the repeat stale as well, the client stops and hands ESTALE to the caller instead of
  // looking the chunk up for ever.
  cluster().On(FileReadMCProc).Times(2).Fail(ESTALE);
  EXPECT_EQ(Read(*inode_, 70'000, 1000).result, -ESTALE);
  // A stream's own memory of the chunk is forgotten too.
  SecondaryFid sfid;
  std::string buffer(100, '\0');
  const iovec iov{buffer.data(), buffer.size()};
  ReadOutcome outcome;
  cluster().On(FileReadMCProc).Times(2).Fail(ESTALE);
  // Goes to ReadRPC directly, since this is where a caller can pass a SecondaryFid of its own and
  // look at it afterwards.
  EXPECT_EQ(
      client().ReadRPC(*inode_, {.startOff = 70'000, .iov = {&iov, 1}, .sfid = &sfid}, &outcome),
      -ESTALE);
  EXPECT_EQ(sfid.cid, 0u);
}

// A reply that does not fit the request, or the bytes that came with it, is refused. Where such
// bytes came on the socket, their length may be what is wrong, and the read is tried again as on a
// lost connection, until a soft mount gives up.
TEST_P(ReadTest, ADamagedReplyFailsTheRead) {
  const bool remote = GetParam() == Reach::Remote;
  // Builds a reply that claims success and 3000 bytes in one block. Status and checksum are kept
  // plausible, so that the block's length or its compressed flag is the only thing that can have
  // the reply refused.
  const auto reply = [&](uint32_t length, bool compressed) {
    ReadFileResponse message;
    message.set_status(0);
    message.set_count(3000);
    message.set_isremote(remote);
    ReadResponseBlockInfo* block = message.add_blockinfo();
    block->set_length(length);
    block->set_iscompressed(compressed);
    // That of zeros.
    block->set_crc(0);
    return message;
  };
  // Local replies carry no bytes on the socket, so only a remote one gets a body, as long as its
  // block claims.
  const auto data = [&](size_t length) { return remote ? std::string(length, '\0') : ""; };

  // A remote read repeats until the soft mount gives up and so ends in EAGAIN; a local one has no
  // socket stream to doubt and fails at once with EIO.
  const int notFitting = remote ? -EAGAIN : -EIO;
  ReadFileResponse longer;
  longer.set_count(1 << 20);
  // Claims 1,048,576 bytes for a request of 3000. The fault has to be Always: after a single bad
  // reply the remote retry would succeed and hide the refusal.
  cluster().On(FileReadMCProc).AfterEffect().Always().Amend(longer);
  EXPECT_EQ(Read(*inode_, 64 << 10, 3000).result, notFitting);
  cluster().ClearFaults();
  // Here the body agrees with its block, 9000 bytes each, but both exceed the 3000 asked for and
  // must not overrun the caller's buffer.
  cluster().On(FileReadMCProc).Always().Reply(reply(9000, false), data(9000));
  EXPECT_EQ(Read(*inode_, 64 << 10, 3000).result, notFitting);
  cluster().ClearFaults();
  // Zeros where a compressed block should be do not decompress.
  cluster().On(FileReadMCProc).Always().Reply(reply(3000, true), data(3000));
  // EIO for both reaches: the lengths agree this time, so there is no reason to suspect the
  // connection and try again.
  EXPECT_EQ(Read(*inode_, 64 << 10, 3000).result, -EIO);
  cluster().ClearFaults();
  // Only a remote reply has socket bytes to cut short. The check accepts any error, as long as a
  // short body is not passed off as data.
  if (remote) {
    cluster().On(FileReadMCProc).Always().Truncate(100);
    EXPECT_LT(Read(*inode_, 70'000, 3000).result, 0);
    cluster().ClearFaults();
  }
  // With the faults cleared the same open file must still be readable, so the refusals left no
  // lasting damage in the client.
  EXPECT_TRUE(Read(*inode_, 70'000, 3000).bytes == contents_.substr(70'000, 3000));
}

INSTANTIATE_TEST_SUITE_P(, ReadTest, testing::Values(Reach::Local, Reach::Remote),
                         [](const auto& info) {
                           return info.param == Reach::Local ? "Local" : "Remote";
                         });

class SecureReadTest : public FileIoFixture {
 protected:
  void SetUp() override {
    // Remote matters here: data exchanged through the local pool is not encrypted even on a secure
    // cluster.
    Start({.cluster = {.secure = true, .reach = Reach::Remote}});
    contents_ = SampleNoise(100'000);
    cluster().MakeFile("/f", contents_);
    inode_ = Open("/f");
  }
  void TearDown() override {
    EXPECT_EQ(client().Close(std::move(inode_)), 0);
    EXPECT_TRUE(PoolIsWhole());
  }

  std::string contents_;
  InodeRef inode_;
};

// Encrypted data damaged on the way fails to decrypt where plain data fails its checksum, and is
// fetched once more all the same.
TEST_F(SecureReadTest, DataDamagedOnTheWayIsFetchedOnceMore) {
  // The size of 3000 bytes once encrypted, which is what travels; blob - 1 is therefore the last
  // byte of the reply's data.
  const size_t blob = GetEncryptedSize(3000);
  // Each entry applies its damage to whatever script it is given, so the same fault can be
  // installed for one call or, through Times(2), for both tries.
  const std::vector<std::pair<std::string, std::function<void(const FaultScript&)>>> faults = {
      {"a bit under the checksum", [](const FaultScript& fault) { fault.Corrupt(5); }},
      {"a bit of the IV", [](const FaultScript& fault) { fault.Tamper(0); }},
      {"a bit of the data", [](const FaultScript& fault) { fault.Tamper(1000); }},
      {"a bit of the tag", [&](const FaultScript& fault) { fault.Tamper(blob - 1); }},
  };
  for (const auto& [name, install] : faults) {
    SCOPED_TRACE(name);
    install(cluster().On(FileReadMCProc));
    const ReadResult read = Read(*inode_, 70'000, 3000);
    EXPECT_EQ(read.result, 3000);
    EXPECT_TRUE(read.bytes == contents_.substr(70'000, 3000));
    const auto reads = cluster().Requests<ReadFileRequest>(FileReadMCProc);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_FALSE(reads[0].request.has_retryingoncrcfailure());
    EXPECT_TRUE(reads[1].request.retryingoncrcfailure());
    cluster().ForgetCalls();

    install(cluster().On(FileReadMCProc).Times(2));
    EXPECT_EQ(Read(*inode_, 70'000, 3000).result, -EIO);
    const std::vector<ArrivedCall> calls = cluster().Calls(FileReadMCProc);
    ASSERT_EQ(calls.size(), 2u);
    // The damaged reply still had its full encrypted length, so the failure came from its content
    // and not from a length that did not fit.
    EXPECT_EQ(calls[1].replyDataBytes, blob);
    cluster().ForgetCalls();
  }
}

// An encrypted length that does not fit the data that came may be wrong, or the data's: the read is
// tried again, as on a lost connection, and served.
TEST_F(SecureReadTest, AnEncryptedLengthThatDoesNotFitHasTheReadTriedAgain) {
  const size_t blob = GetEncryptedSize(3000);
  // One length far beyond the data that came, 1,048,576, and one a single byte short, so that both
  // directions of mismatch are covered.
  for (const size_t length : {size_t{1} << 20, blob - 1}) {
    SCOPED_TRACE(length);
    ReadFileResponse changes;
    changes.set_encryptedlength(length);
    // Only the first reply is altered; the second try sees the true length and can be served.
    cluster().On(FileReadMCProc).AfterEffect().Amend(changes);
    const ReadResult read = Read(*inode_, 70'000, 3000);
    EXPECT_EQ(read.result, 3000);
    EXPECT_TRUE(read.bytes == contents_.substr(70'000, 3000));
    const std::vector<ArrivedCall> calls = cluster().Calls(FileReadMCProc);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].replyDataBytes, blob);
    cluster().ForgetCalls();
  }
}

using HoleTest = FileIoFixture;

TEST_F(HoleTest, AHoleReadsAsZerosUpToTheEndOfTheFile) {
  Start();
  cluster().MakeFile("/f", std::string(70'000, 'a'), {.chunkSize = 1 << 20});
  // Longer, but with no more chunks.
  const uint64_t size = (2 << 20) + 5;
  // Writing nothing at an offset moves the end of the file without creating a chunk. The size
  // becomes 2,097,157, so everything past chunk 0 is a hole.
  cluster().WriteAt("/f", size, "");
  InodeRef inode = Open("/f");
  ASSERT_EQ(inode->fileSize(), size);

  // Asks for 3,145,728 bytes but gets 2,097,157 - 60,000 = 2,037,157: 10,000 of data, then zeros.
  // The two requests counted below split the data at 65,536, where the primary FID's part ends.
  const ReadResult read = Read(*inode, 60'000, 3 << 20);
  EXPECT_EQ(read.result, static_cast<int>(size - 60'000));
  EXPECT_TRUE(read.outcome.eof);
  EXPECT_TRUE(read.bytes == std::string(10'000, 'a') + std::string(read.result - 10'000, '\0'));
  // Only the chunk that holds data was read.
  EXPECT_EQ(cluster().Count(FileReadMCProc), 2u);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

using FailoverTest = FileIoFixture;

// The servers on other hosts never hear of the pool; the cluster would count that as a violation.
TEST_F(FailoverTest, ATryAtAServerOnAnotherHostSendsTheDataAlong) {
  Start({.cluster = {.reach = Reach::Mixed}});
  cluster().MakeFile("/f");
  InodeRef inode = Open("/f");
  const std::string bytes = SampleNoise(50'000);
  ASSERT_EQ(Write(*inode, 0, bytes), 50'000);
  EXPECT_TRUE(Read(*inode, 0, 50'000).bytes == bytes);
  // The first write and read ran with Fs0 up; stopping it now forces the later ones to another
  // host while the file stays open.
  cluster().Stop(Node::Fs0);
  ASSERT_EQ(Write(*inode, 50'000, bytes), 50'000);
  // Waits for the writes to finish, so that an error in a buffered write shows up here and the
  // requests examined below are complete.
  EXPECT_EQ(inode->FlushBuffers(0, /*wait=*/true), 0);
  EXPECT_TRUE(Read(*inode, 0, 100'000).bytes == bytes + bytes);
  EXPECT_EQ(client().Close(std::move(inode)), 0);

  std::vector<Node> readFrom;
  for (const auto& read : cluster().Requests<ReadFileRequest>(FileReadMCProc)) {
    readFrom.push_back(read.node);
    EXPECT_EQ(read.request.isremote(), read.node != Node::Fs0);
  }
  // Both kinds of server must appear, or the isremote checks in the loop would have tested only
  // one side. The same holds for the writes below.
  EXPECT_THAT(readFrom, testing::Contains(Node::Fs0));
  EXPECT_THAT(readFrom, testing::Contains(testing::Ne(Node::Fs0)));
  std::vector<Node> writtenTo;
  for (const auto& write : cluster().Requests<WriteFileRequest>(FileWriteMCProc)) {
    writtenTo.push_back(write.node);
    EXPECT_EQ(write.request.isremote(), write.node != Node::Fs0);
  }
  EXPECT_THAT(writtenTo, testing::Contains(Node::Fs0));
  EXPECT_THAT(writtenTo, testing::Contains(testing::Ne(Node::Fs0)));
}

TEST_F(HoleTest, TheServersOfAChunkAreNamedButThoseOfAHoleAreNot) {
  Start();
  cluster().MakeFile("/f", std::string(70'000, 'a'), {.chunkSize = 1 << 20});
  // Puts one byte at the start of chunk 2 and leaves chunk 1 a hole, which the assertion on
  // `chunks` confirms.
  cluster().WriteAt("/f", 2 << 20, "z");
  InodeRef inode = Open("/f");
  const std::map<uint64_t, FidMsg> chunks = cluster().ChunksOf("/f");
  ASSERT_FALSE(chunks.contains(1));

  ContainerHosts hosts;
  FidMsg fid;
  // The lookup goes by chunk, not by data: offset 2,097,252 lies past the one byte written, yet it
  // names chunk 2.
  ASSERT_EQ(client().GetFidMap(*inode, (2 << 20) + 100, &hosts, &fid), 0);
  // Protobuf messages have no equality operator, so their serialized forms are compared.
  EXPECT_EQ(fid.SerializeAsString(), chunks.at(2).SerializeAsString());
  EXPECT_EQ(hosts.replicas.size(), cluster().HoldersOf(fid.cid()).size());
  EXPECT_NE(hosts.master.port, 0);

  // `hosts` and `fid` still hold chunk 2's answer, so the checks that follow also prove that a
  // hole clears what was there.
  ASSERT_EQ(client().GetFidMap(*inode, (1 << 20) + 100, &hosts, &fid), 0);
  EXPECT_EQ(fid.cid(), 0u);
  EXPECT_TRUE(hosts.replicas.empty());
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

using UnopenedReadTest = FileIoFixture;

// Without the file's attributes there are no chunks, nor holes, to know of.
TEST_F(UnopenedReadTest, AReadByNameOpensTheFile) {
  Start();
  const std::string contents = SampleText(100'000);
  const FidMsg dir = cluster().MakeDir("/d");
  const FidMsg file = cluster().MakeFile("/d/f", contents, {.chunkSize = 64 << 10});
  std::string buffer(90'000, '\0');
  const iovec iov{buffer.data(), buffer.size()};
  ReadOutcome outcome;
  // Names the file by its directory's FID and its name. From 10,000 on, 90,000 bytes reach exactly
  // to the end of the file.
  EXPECT_EQ(client().ReadRPC(UnopenedFile{.fid = dir, .name = "f"},
                             {.startOff = 10'000, .iov = {&iov, 1}}, &outcome),
            90'000);
  EXPECT_TRUE(buffer == contents.substr(10'000));
  // The read hands back the file it opened, and the caller has to close it.
  ASSERT_TRUE(outcome.inode);
  EXPECT_EQ(outcome.inode->primaryFid().SerializeAsString(), file.SerializeAsString());
  EXPECT_EQ(outcome.inode->fileSize(), 100'000u);
  EXPECT_EQ(client().Close(std::move(outcome.inode)), 0);

  const auto reads = cluster().Requests<ReadFileRequest>(FileReadMCProc);
  // One request covers the whole range although it crosses chunk ends, and no chunk map was
  // fetched: the server resolved the name and found the chunks.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].request.needrespattrs());
  EXPECT_EQ(reads[0].request.filepath(), "f");
  EXPECT_EQ(reads[0].request.offset(), 10'000u);
  EXPECT_EQ(cluster().Count(GetFidMapProc), 0u);

  // A stale answer has no chunk to forget, and is asked once more.
  cluster().On(FileReadMCProc).Times(2).Fail(ESTALE);
  EXPECT_EQ(
      client().ReadRPC(UnopenedFile{.fid = file}, {.startOff = 0, .iov = {&iov, 1}}, &outcome),
      -ESTALE);
  EXPECT_FALSE(outcome.inode);
}

// The server finds the chunks itself, so every piece names its offset in the file.
TEST_F(UnopenedReadTest, AReadByFidBeyondTheFirstChunkGetsThoseBytes) {
  Start();
  const std::string contents = SampleNoise(400'000);
  const FidMsg file = cluster().MakeFile("/f", contents, {.chunkSize = 128 << 10});
  std::string buffer(350'000, '\0');
  const iovec iov{buffer.data(), buffer.size()};
  ReadOutcome outcome;
  // Bytes 20,000 to 370,000 run through chunks 0, 1 and 2, which end at 131,072, 262,144 and
  // 393,216. A piece sent with an offset relative to its chunk would return the wrong bytes.
  EXPECT_EQ(client().ReadRPC(UnopenedFile{.fid = file, .chunkSize = 128 << 10},
                             {.startOff = 20'000, .iov = {&iov, 1}}, &outcome),
            350'000);
  EXPECT_TRUE(buffer == contents.substr(20'000, 350'000));
  for (const auto& read : cluster().Requests<ReadFileRequest>(FileReadMCProc)) {
    EXPECT_EQ(read.request.fid().SerializeAsString(), file.SerializeAsString());
  }
  EXPECT_EQ(client().Close(std::move(outcome.inode)), 0);
}

TEST_F(UnopenedReadTest, AServerWithoutTheNewerProcedureIsReadWithTheOlder) {
  Start();
  cluster().MakeFile("/f", "abc");
  InodeRef inode = Open("/f");
  cluster().On(FileReadMCProc).Disable();
  EXPECT_EQ(Read(*inode, 0, 10).bytes, "abc");
  EXPECT_EQ(cluster().Count(FileReadProc), 1u);
  // The older request must not mention a compressor, a field the client sets only for the newer
  // procedure.
  EXPECT_FALSE(
      cluster().Requests<ReadFileRequest>(FileReadProc)[0].request.has_maxcompressortype());
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

using AdviceTest = FileIoFixture;

TEST_F(AdviceTest, EachPieceOfTheRangeIsAdvisedAtItsOwnServer) {
  Start();
  cluster().MakeFile("/f", "", {.chunkSize = 1 << 20});
  // Data in chunks 0 and 3 only; 1 and 2 are holes, for which no advice should be sent.
  cluster().WriteAt("/f", 0, std::string(70'000, 'a'));
  cluster().WriteAt("/f", 3 << 20, std::string(100, 'b'));
  InodeRef inode = Open("/f");
  struct Case {
    uint64_t start;
    uint64_t length;
    // Offset and count of each request.
    std::vector<std::pair<uint64_t, uint64_t>> sent;
  };
  const uint64_t size = (3 << 20) + 100;
  // The first range is split at 65,536, where the primary FID's part ends: 4096 + 6144 = 10,240.
  // In the second, a length of 0 means up to the end, and the offset 0 of its last request counts
  // from the start of chunk 3. A range that starts at the end of the file sends nothing and still
  // succeeds.
  const Case cases[] = {
      {60 << 10, 10 << 10, {{61'440, 4096}, {65'536, 6144}}},
      // To the end, past the holes of chunks 1 and 2.
      {(1 << 20) - 8, 0, {{(1 << 20) - 8, 8}, {0, 100}}},
      {size, 10, {}},
  };
  for (const Case& c : cases) {
    cluster().ForgetCalls();
    EXPECT_EQ(client().AdviseFile(*inode, ADVISE_FILE_DONTNEED, c.start, c.length), 0);
    std::vector<std::pair<uint64_t, uint64_t>> sent;
    for (const auto& advice : cluster().Requests<AdviseFileRequest>(AdviseFileProc)) {
      EXPECT_EQ(advice.request.type(), ADVISE_FILE_DONTNEED);
      sent.emplace_back(advice.request.offset(), advice.request.count());
    }
    EXPECT_EQ(sent, c.sent) << "from " << c.start;
  }

  // A failure is not retried, and does not stop the rest.
  cluster().ForgetCalls();
  cluster().On(AdviseFileProc).Fail(EIO);
  // The range makes two requests, as in the first case above. One fails, yet the call returns 0
  // and the count stays at two.
  EXPECT_EQ(client().AdviseFile(*inode, ADVISE_FILE_WILLNEED, 60 << 10, 10 << 10), 0);
  EXPECT_EQ(cluster().Count(AdviseFileProc), 2u);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

using LocalIoTest = FileIoFixture;

TEST_F(LocalIoTest, ALocalServerFillsTheCallersPoolPagesInPlace) {
  Start();
  const std::string contents = SampleNoise(5 * kPage + 100);
  cluster().MakeFile("/f", contents);
  InodeRef inode = Open("/f");

  std::vector<iovec> pages(5);
  ASSERT_TRUE(shmem->AllocIov(pages));
  ReadOutcome outcome;
  // From the middle of a page: only the first vector is short.
  pages[0].iov_len = kPage - 100;
  EXPECT_EQ(client().ReadRPC(*inode, {.startOff = 100, .iov = pages}, &outcome), 5 * kPage - 100);
  std::string read;
  for (const iovec& page : pages) read.append(static_cast<char*>(page.iov_base), page.iov_len);
  EXPECT_TRUE(read == contents.substr(100, 5 * kPage - 100));
  EXPECT_EQ(outcome.localBytes, 5 * kPage - 100);

  // Whole pages went to the server by their own numbers.
  const auto reads = cluster().Requests<ReadFileRequest>(FileReadMCProc);
  ASSERT_EQ(reads.size(), 1u);
  // Index 1 is the first whole page. Its number in the request being that of the caller's own page
  // shows that no other page was used in between.
  EXPECT_EQ(reads[0].request.shmindex(1), shmem->GetPageIndex(pages[1].iov_base));
  shmem->FreeIov(pages);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

// The file no longer compresses, but what was stored compressed stays so.
TEST_F(LocalIoTest, CompressedBlocksInTheCallersPoolPagesAreExpanded) {
  Start();
  const std::string contents = SampleText(4 * kPage);
  const FidMsg fid = cluster().MakeFile("/f", contents, {.codec = 2});
  TovClntFileAttr change;
  change.mask = CompressBit;
  change.canCompress = false;
  // Changed before the file is opened, so that the inode starts out with the new attribute.
  ASSERT_EQ(client().SetAttr(fid, change), 0);
  InodeRef inode = Open("/f");
  // These two checks set up the conflict under test: the attributes say uncompressed while the
  // stored block still uses codec 2. A reader that trusted the attribute would return compressed
  // bytes.
  ASSERT_FALSE(inode->iscompress());
  ASSERT_EQ(cluster().BlocksOf("/f").at(0).codec, 2u);

  std::vector<iovec> pages(4);
  ASSERT_TRUE(shmem->AllocIov(pages));
  ReadOutcome outcome;
  EXPECT_EQ(client().ReadRPC(*inode, {.startOff = 0, .iov = pages}, &outcome), 4 * kPage);
  std::string read;
  for (const iovec& page : pages) read.append(static_cast<char*>(page.iov_base), page.iov_len);
  EXPECT_TRUE(read == contents);
  const auto reads = cluster().Requests<ReadFileRequest>(FileReadMCProc);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].request.shmindex(0), shmem->GetPageIndex(pages[0].iov_base));
  shmem->FreeIov(pages);
  EXPECT_EQ(client().Close(std::move(inode)), 0);
}

TEST_F(LocalIoTest, WithThePoolUsedUpDataGoesOverTheSocket) {
  Start();
  cluster().MakeFile("/f");
  InodeRef inode = Open("/f");
  const std::string contents = SampleText(300'000);
  ASSERT_EQ(Write(*inode, 0, contents), 300'000);
  ASSERT_EQ(inode->FlushBuffers(0, /*wait=*/true), 0);
  EXPECT_TRUE(Read(*inode, 0, 300'000).bytes == contents);
  // The control case: with pages free, no call carries data on the socket in either direction.
  for (const ArrivedCall& call : cluster().Calls()) {
    EXPECT_EQ(call.dataBytes + call.replyDataBytes, 0u);
  }

  cluster().ForgetCalls();
  // Takes every page that is free, leaving the client none for the write and the read that follow.
  std::vector<iovec> all(shmem->NumFreePages());
  ASSERT_TRUE(shmem->AllocIov(all));
  ASSERT_EQ(Write(*inode, 1000, contents), 300'000);
  ASSERT_EQ(inode->FlushBuffers(0, /*wait=*/true), 0);
  EXPECT_TRUE(Read(*inode, 1000, 300'000).bytes == contents);
  uint64_t sent = 0;
  uint64_t received = 0;
  // Sums over the calls, since how the range is divided does not matter. Exactly 300,000 each way
  // means that each byte crossed the socket once.
  for (const ArrivedCall& call : cluster().Calls(FileWriteMCProc)) sent += call.dataBytes;
  for (const ArrivedCall& call : cluster().Calls(FileReadMCProc)) received += call.replyDataBytes;
  EXPECT_EQ(sent, 300'000u);
  EXPECT_EQ(received, 300'000u);
  shmem->FreeIov(all);

  EXPECT_EQ(client().Close(std::move(inode)), 0);
  // Polled rather than checked once, as pages may come back a little after the close returns.
  EXPECT_TRUE(Eventually(PoolIsWhole));
}

}  // namespace
}  // namespace tovi::fs::test
