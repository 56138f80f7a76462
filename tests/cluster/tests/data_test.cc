/*
 * Sends raw read, write and chunk requests to a test cluster and checks the replies against what
 * the cluster itself says is stored. WriteOfAbc builds a correct three-byte write, a test bends
 * some part of it, and Write sends it. The reach and security of the cluster decide whether bytes
 * travel in the message, through shared memory or encrypted. A violation that a test provokes must
 * be taken from the cluster, or the process aborts.
 */
#include <sys/shm.h>

#include <functional>

#include <gmock/gmock.h>

#include "fs/security/encryption.h"
#include "fs/security/random.h"
#include "tests/cluster/tests/wire.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr uint64_t kBlock = 8192;
constexpr uint64_t kChunk = 128 << 10;

// The checksum of "abc", by its position modulo 4.
constexpr uint32_t kAbcChecksums[] = {0x636261, 0x63626100, 0x62610063, 0x61006362};

// The checksum is fixed here from the offset, so moving the request later by anything but a
// multiple of 4 makes it wrong.
WriteFileRequest WriteOfAbc(const FidMsg& fid, uint64_t offset) {
  WriteFileRequest request;
  *request.mutable_fid() = fid;
  request.set_offset(offset);
  request.set_count(3);
  request.set_isremote(true);
  request.set_compressortype(FCT_LZ4);
  request.add_blockinfo()->set_length(3);
  request.mutable_blockinfo(0)->set_crc(kAbcChecksums[offset % 4]);
  return request;
}

int Write(const Wire& wire, const WriteFileRequest& request, std::string data = "abc",
          Node node = Node::Fs0) {
  return wire.Call<WriteFileResponse>(node, FileWriteMCProc, request, data).Result();
}

TEST(Data, AChunkIsAWindowOnItsFile) {
  TestCluster cluster;
  const Wire wire(cluster);
  const FidMsg file = cluster.MakeFile("/f", "", {.chunkSize = kChunk});

  AllocateFidRequest allocate;
  *allocate.mutable_primaryfid() = file;
  allocate.set_chunkindex(2);
  const FidMsg chunk =
      wire.Call<AllocateFidResponse>(Node::Fs0, AllocateFidProc, allocate).reply.fid();
  // The offsets leave 0, 1, 2 and 3 modulo 4, which covers the four checksums. They must rise: the
  // file then ends with the latest "abc", so a read of 100 bytes returns just those three and
  // their checksum.
  for (uint64_t offset : {4, 9, 14, 19}) {
    ASSERT_EQ(Write(wire, WriteOfAbc(chunk, offset), "abc", Node::Fs2), 0);
    EXPECT_EQ(wire.Read(chunk, offset, 100).reply.blockinfo(0).crc(), kAbcChecksums[offset % 4]);
  }
  // A chunk's offsets count from its own start. Bytes 14 to 21 hold two writes, and the gap at 17
  // and 18 reads as zeros.
  EXPECT_EQ(cluster.Read("/f", 2 * kChunk + 14), std::string("abc\0\0abc", 8));

  GetFidMapRequest map;
  *map.mutable_primaryfid() = file;
  map.set_nchunks(4);
  const auto fids = wire.Call<GetFidMapResponse>(Node::Fs1, GetFidMapProc, map).reply.fid();
  // Four chunks are asked for, but the file ends in chunk 2. Chunk 1 was never written, so a fid
  // with container 0 holds its place.
  ASSERT_EQ(fids.size(), 3);
  EXPECT_EQ(fids[1].cid(), 0);
  EXPECT_EQ(FidText(fids[2]), FidText(chunk));

  const FidMsg moved = cluster.MoveChunk("/f", 2);
  EXPECT_EQ(wire.Read(chunk, 4, 3).Result(), ESTALE);
  EXPECT_EQ(wire.Read(moved, 4, 3).data, "abc");
}

TEST(Data, AFaultyWriteIsAViolationAndChangesNothing) {
  TestCluster cluster({.reach = Reach::Remote});
  const Wire wire(cluster);
  const FidMsg file = cluster.MakeFile("/f");

  // 65536 is a multiple of 4, so that write keeps a right checksum and fails for its range. At
  // kBlock - 1 the three bytes touch two blocks but bring one record.
  const std::pair<const char*, void (*)(WriteFileRequest&)> cases[] = {
      {"checksum", [](WriteFileRequest& r) { r.set_offset(1); }},
      {"leaves the part", [](WriteFileRequest& r) { r.set_offset(65536); }},
      {"one record for each", [](WriteFileRequest& r) { r.set_offset(kBlock - 1); }},
      {"does not fit its place", [](WriteFileRequest& r) { r.set_count(4); }},
      {"does not fit its place",
       [](WriteFileRequest& r) { r.mutable_blockinfo(0)->set_iscompressed(true); }},
      {"does not expand",
       [](WriteFileRequest& r) {
         // A compressed piece with a count of 3 is refused for its place. A whole block passes
         // that check, so the three bytes get as far as being expanded.
         r.set_count(kBlock);
         r.mutable_blockinfo(0)->set_iscompressed(true);
       }},
      {"do not agree", [](WriteFileRequest& r) { r.set_shmsegid(0); }},
      {"another host",
       [](WriteFileRequest& r) {
         r.set_shmsegid(0);
         r.set_isremote(false);
       }},
      {"names no user", [](WriteFileRequest& r) { r.mutable_creds(); }},
  };
  for (const auto& [complaint, spoil] : cases) {
    WriteFileRequest request = WriteOfAbc(file, 0);
    spoil(request);
    EXPECT_GT(Write(wire, request), 0) << complaint;
    EXPECT_THAT(cluster.TakeViolations(), ElementsAre(HasSubstr(complaint)));
  }
  EXPECT_EQ(cluster.Read("/f"), "");
}

TEST(Data, CompressedBlocksGoOnlyToReadersThatKnowTheCodec) {
  TestCluster cluster;
  const Wire wire(cluster);
  const FidMsg file = cluster.MakeFile("/f", std::string(kBlock, 'x'), {.codec = FCT_ZLIB});

  const auto compressed = wire.Read(file, 10, 5);
  EXPECT_EQ(compressed.reply.blockinfo(0).compressortype(), FCT_ZLIB);
  // Five bytes were asked for, but the whole stored block comes, for the reader to expand and cut.
  EXPECT_EQ(compressed.data.size(), cluster.BlocksOf("/f").at(0).storedBytes);

  ReadFileRequest old = Wire::RemoteRead(file, 10, 5);
  old.clear_maxcompressortype();
  EXPECT_EQ(wire.Call<ReadFileResponse>(Node::Fs0, FileReadProc, old).data, "xxxxx");

  // A write into part of a compressed block must keep the bytes around it. Afterwards the same
  // read gets plain bytes.
  ASSERT_EQ(Write(wire, WriteOfAbc(file, 11)), 0);
  EXPECT_EQ(wire.Read(file, 10, 5).data, "xabcx");
}

TEST(Data, LocalCallsGoThroughSharedMemory) {
  TestCluster cluster;
  const Wire wire(cluster);
  const FidMsg file = cluster.MakeFile("/f");
  const int segment = shmget(IPC_PRIVATE, 2 * kBlock, 0600);
  auto* pool = static_cast<char*>(shmat(segment, nullptr, 0));
  // Linux keeps a removed segment until the last detach and still lets others attach it by id, so
  // none is left behind when the process ends.
  ASSERT_EQ(shmctl(segment, IPC_RMID, nullptr), 0);

  std::string_view("abc").copy(pool + 7, 3);
  WriteFileRequest write = WriteOfAbc(file, 5);
  write.set_isremote(false);
  write.set_shmsegid(segment);
  ShmIovec* piece = write.mutable_blockinfo(0)->add_shmiov();
  piece->set_base(7);
  piece->set_len(3);
  ASSERT_EQ(Write(wire, write, ""), 0);

  ReadFileRequest read = Wire::RemoteRead(file, 5, 3);
  read.set_isremote(false);
  read.set_shmsegid(segment);
  // The read fills block 1 of the segment and keeps the offset inside the block, hence kBlock + 5
  // below. The fault turns "c" into "b", and the zeros of a new segment end the string.
  read.add_shmindex(1);
  cluster.On(FileReadMCProc).Corrupt(2);
  EXPECT_EQ(wire.Call<ReadFileResponse>(Node::Fs0, FileReadMCProc, read).data, "");
  EXPECT_STREQ(pool + kBlock + 5, "abb");
}

TEST(Data, ASecureClusterTakesAndGivesOnlyEncryptedData) {
  TestCluster cluster({.secure = true, .reach = Reach::Remote});
  const Wire wire(cluster);
  WriteFileRequest write = WriteOfAbc(cluster.MakeFile("/f"), 0);
  EXPECT_EQ(Write(wire, write), EACCES);
  EXPECT_THAT(cluster.TakeViolations(), ElementsAre(HasSubstr("plain text")));

  std::string blob(GetEncryptedSize(3), '\0');
  GenerateRandomKey(write.mutable_datakey());
  ASSERT_EQ(Encrypt(write.datakey(), AsBytes("abc"), AsWritableBytes(blob)), 0);
  // The count and checksum still describe the three plain bytes; this is the length of the
  // encrypted ones.
  write.set_encryptedlength(blob.size());
  ASSERT_EQ(Write(wire, write, blob), 0);

  const auto read = wire.Read(write.fid(), 0, 100);
  std::string plain(3, '\0');
  EXPECT_EQ(read.reply.encryptedlength(), read.data.size());
  ASSERT_EQ(Decrypt(read.reply.datakey(), AsBytes(read.data), AsWritableBytes(plain)), 0);
  EXPECT_EQ(plain, "abc");
}

TEST(Data, ATicketLetsItsUserActOnlyForItself) {
  TestCluster cluster({.secure = true});
  cluster.IssueTicket({.uid = 4242});
  const Wire wire(cluster);
  // Without wire security on the file, plain text is no violation even here, so the write gets as
  // far as the checks on its user.
  WriteFileRequest write = WriteOfAbc(cluster.MakeFile("/f", "", {.wireSecurity = false}), 0);
  EXPECT_EQ(Write(wire, write), EPERM);

  write.mutable_creds()->set_uid(4242);
  EXPECT_EQ(Write(wire, write), EACCES);
  EXPECT_EQ(cluster.Calls().back().ticketUid, 4242);
}

}  // namespace
}  // namespace tovi::fs::test
