/*
 * Checks how file attributes travel between TovClntFileAttr and the wire messages, and how the
 * client fetches, caches and changes them. The first two tests call the conversion functions
 * directly. The others run against a test cluster holding one file, once plain and once secure,
 * and compare the results with the requests the cluster has counted.
 */
#include <cerrno>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/fid.h"
#include "fs/client/file_attr.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

TEST(FileAttr, TakesOnlyWhatTheMessageHas) {
  TovClntFileAttr fattr;
  // Mode and atime are set beforehand and missing from the message, so they must come through
  // unchanged.
  fattr.mode = 0640;
  fattr.atime = 7;

  AttrMsg attr;
  attr.set_size(uint64_t{5} << 32);
  // The seconds lie above the signed 32-bit limit of 2147483647. With the 5559 units of 100
  // microseconds they become milliseconds, 4000000000 * 1000 + 555, and the last digit is cut off.
  attr.mutable_mtime()->set_sec(4'000'000'000);
  attr.mutable_mtime()->set_husec(5559);
  GetAttrFromMsg(attr, &fattr);

  EXPECT_TRUE(fattr.valid);
  EXPECT_EQ(fattr.fileSize, uint64_t{5} << 32);
  EXPECT_EQ(fattr.mtime, 4'000'000'000'555u);
  EXPECT_EQ(fattr.mode, 0640);
  EXPECT_EQ(fattr.atime, 7u);
  EXPECT_TRUE(fattr.canCompress);
}

// All the fields with a value of their own are filled in before the loop, so a field sent under
// the wrong bit shows up as a difference in the message.
TEST(FileAttr, EachMaskBitSetsItsOwnField) {
  TovClntFileAttr fattr;
  fattr.uid = 11;
  fattr.gid = 12;
  fattr.mode = 0750;
  fattr.mtime = 1'700'000'000'555;
  fattr.atime = 2'001;
  fattr.chunkSize = 1 << 16;
  fattr.compressorType = 2;
  fattr.fileSize = 99;
  fattr.replication = 5;

  const auto setTime = [](FileTimeMsg* time, uint32_t sec, uint32_t husec) {
    time->set_sec(sec);
    time->set_husec(husec);
  };
  // The order matters, because the loop checks each bit against its position. Two rows stand out:
  // ReplBit adds nothing to the message, and TruncateBit sends size 0 although fileSize is 99.
  const std::pair<BitMask, std::function<void(SetattrMsg&)>> cases[] = {
      {UserBit, [](SetattrMsg& m) { m.set_uid(11); }},
      {GroupBit, [](SetattrMsg& m) { m.set_gid(12); }},
      {MtimeBit, [&](SetattrMsg& m) { setTime(m.mutable_mtime(), 1'700'000'000, 5550); }},
      {AtimeBit, [&](SetattrMsg& m) { setTime(m.mutable_atime(), 2, 10); }},
      {ModeBit, [](SetattrMsg& m) { m.set_mode(0750); }},
      {ReplBit, [](SetattrMsg&) {}},
      {CompressBit, [](SetattrMsg& m) { m.set_cancompress(true); }},
      {ChunkSizeBit, [](SetattrMsg& m) { m.set_chunksize(1 << 16); }},
      {TruncateBit, [](SetattrMsg& m) { m.set_size64(0); }},
      {CompressorTypeBit, [](SetattrMsg& m) { m.set_compressortype(2); }},
      {ServerMtimeBit, [](SetattrMsg& m) { m.set_setservermtime(true); }},
      {ServerCtimeBit, [](SetattrMsg& m) { m.set_setserverctime(true); }},
      {WireSecureBit, [](SetattrMsg& m) { m.set_wiresecurityenabled(false); }},
  };
  // Java passes the bits by number.
  int number = 1;
  for (const auto& [bit, fill] : cases) {
    // exchange returns the current number and doubles it for the next row, so the bits must run 1,
    // 2, 4 and so on up to 4096.
    EXPECT_EQ(bit, std::exchange(number, number * 2));
    fattr.mask = bit;
    SetattrMsg actual, expected;
    fill(expected);
    EXPECT_EQ(FillSetattrMsg(fattr, &actual), 0);
    // Comparing the serialized messages covers each field at once, including ones that should not
    // be there.
    EXPECT_EQ(actual.SerializeAsString(), expected.SerializeAsString()) << "bit " << bit;
  }
}

class AttributesTest : public PlainAndSecure {
 protected:
  // The cluster must be running before the file can be made. The file goes in through the cluster
  // and not the client, so it adds no request to the counts.
  void SetUp() override {
    Start({.cluster = {.secure = GetParam()}});
    file_ = cluster().MakeFile("/f", "hello", {.mode = 0640, .chunkSize = 1 << 20, .codec = 2});
  }

  FidMsg file_;
};

TEST_P(AttributesTest, AreReadAndChanged) {
  TovClntFileAttr fattr;
  ASSERT_EQ(client().GetAttr(file_, &fattr), 0);
  EXPECT_EQ(fattr.fileType, FTRegular);
  EXPECT_EQ(fattr.fileSize, 5u);
  // The mask keeps the permission bits and drops the file type, which may be part of the mode.
  EXPECT_EQ(fattr.mode & 07777, 0640);
  EXPECT_EQ(fattr.chunkSize, 1u << 20);
  EXPECT_EQ(fattr.compressorType, 2);
  EXPECT_EQ(fattr.wireSecurityEnabled, GetParam());

  // Two changes go out in one request. fileSize still holds the 5 that GetAttr read, yet the file
  // ends up empty.
  fattr.mask = ModeBit | TruncateBit;
  fattr.mode = 0600;
  ASSERT_EQ(client().SetAttr(file_, fattr), 0);
  EXPECT_EQ(cluster().AttrOf("/f").mode() & 07777, 0600u);
  EXPECT_EQ(cluster().Read("/f"), "");

  const auto sent = cluster().Requests<SetattrRequest>(SetattrSUProc);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].request.node(), IsFid(file_));
  // The request asks for the new attributes in the answer, which lets the client renew its inode
  // without another GetAttr.
  EXPECT_TRUE(sent[0].request.needrespattrs());
  EXPECT_EQ(sent[0].uid, getuid());
}

TEST_P(AttributesTest, AreAnsweredFromTheInodeWhileFresh) {
  // Freshness is counted on the library's clock alone, however slow the machine.
  const auto held = clock().Hold();
  TovClntFileAttr fattr;
  ASSERT_EQ(client().GetAttr(file_, &fattr), 0);
  clock().Advance(1s);
  ASSERT_EQ(client().GetAttr(file_, &fattr), 0);
  EXPECT_EQ(cluster().Count(GetattrProc), 1u);
  // Four seconds after the first answer the attributes are too old and are fetched again, whereas
  // after one second they were not.
  clock().Advance(3s);
  ASSERT_EQ(client().GetAttr(file_, &fattr), 0);
  EXPECT_EQ(cluster().Count(GetattrProc), 2u);

  // A change keeps the inode to what the server answered; a failed one leaves it alone.
  fattr.mask = ModeBit;
  fattr.mode = 0600;
  ASSERT_EQ(client().SetAttr(file_, fattr), 0);
  cluster().On(SetattrSUProc).Fail(EACCES);
  fattr.mode = 0604;
  EXPECT_EQ(client().SetAttr(file_, fattr), EACCES);
  TovClntFileAttr cached;
  ASSERT_EQ(client().GetAttr(file_, &cached), 0);
  // 0600 comes from the change that succeeded; the refused 0604 must not reach the inode. The
  // count of 2 shows that no new request was needed to learn this.
  EXPECT_EQ(cached.mode & 07777, 0600);
  EXPECT_EQ(cluster().Count(GetattrProc), 2u);
}

TEST_P(AttributesTest, BadRequestsAreNotSent) {
  TovClntFileAttr fattr;
  EXPECT_EQ(client().GetAttr(file_, &fattr, "no such user"), EINVAL);

  // A mask bit whose field is not given is refused by the client itself, so the count of all
  // requests stays at 0.
  fattr.uid = fattr.gid = fattr.mode = TovClntFileAttr::kNotGiven;
  for (const BitMask bit : {UserBit, GroupBit, ModeBit}) {
    fattr.mask = bit;
    EXPECT_EQ(client().SetAttr(file_, fattr), EINVAL);
  }
  EXPECT_EQ(cluster().Count(), 0u);
}

TEST_P(AttributesTest, FailuresAreReported) {
  TovClntFileAttr fattr;
  // A failure with code 0 must not look like success, so it is reported as EPROTO.
  cluster().On(GetattrProc).Fail(0);
  EXPECT_EQ(client().GetAttr(file_, &fattr), EPROTO);
  // The sign is part of what is checked: an unknown container gives a negative error, a removed
  // file a positive one.
  EXPECT_EQ(client().GetAttr(ContainerFid(999'999), &fattr), -ENOENT);

  cluster().Remove("/f");
  EXPECT_EQ(client().GetAttr(file_, &fattr), ESTALE);
  EXPECT_FALSE(fattr.valid);
  // ServerMtimeBit needs no value from fattr, so the request is valid and the error can only come
  // from the missing file.
  fattr.mask = ServerMtimeBit;
  EXPECT_EQ(client().SetAttr(file_, fattr), ESTALE);
}

// Runs each test of the fixture twice, with GetParam() false for a plain cluster and true for a
// secure one.
INSTANTIATE_TEST_SUITE_P(, AttributesTest, testing::Bool(), PlainOrSecure);

}  // namespace
}  // namespace tovi::fs::test
