// A server that is slow to answer has not lost the connection. When one call times out and is
// tried again, the calls sent after it go on waiting for their own replies, and each is carried
// out once. Only a connection that the server really closes makes the client send them again.

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/file_attr.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/client/io/file_io_fixture.h"
#include "tests/fixture/held_calls.h"

namespace tovi::fs::test {
namespace {

using testing::_;
using testing::AnyOf;
using testing::Each;
using testing::IsEmpty;
using testing::Pair;

constexpr int kRenames = 16;
constexpr int kUnlinks = 8;
constexpr int kWrites = 8;

std::string Numbered(const char* name, int i) { return name + std::to_string(i); }
std::string Contents(int i) { return "written by call " + std::to_string(i); }

class BusyFileServer : public FileIoFixture, public testing::WithParamInterface<HeldCallsCase> {};

TEST_P(BusyFileServer, EachCallIsCarriedOutOnceUnlessTheConnectionIsLost) {
  const HeldCallsCase& c = GetParam();
  // Writers enough for every write to be out at once.
  Start({.cluster = {.secure = c.secure, .reach = c.reach},
         .startup = {.memPoolSize = 2560, .numWriterThreads = kWrites + 4}});
  const FidMsg probe = cluster().MakeFile("/probe");
  const FidMsg dir = cluster().MakeDir("/d");
  // By name: those that move an entry away, and the writes.
  std::map<std::string, int> moved;
  std::map<std::string, int> written;
  std::map<std::string, std::string> writeNames;  // by FID
  std::vector<InodeRef> files;
  for (int i = 0; i < kRenames + kUnlinks; ++i) {
    const std::string name = i < kRenames ? Numbered("r", i) : Numbered("u", i - kRenames);
    cluster().MakeFile("/d/" + name);
    moved[name] = -1;
  }
  for (int i = 0; i < kWrites; ++i) {
    const std::string name = Numbered("w", i);
    writeNames[FidText(cluster().MakeFile("/d/" + name))] = name;
    written[name] = -1;
    files.push_back(Open("/d/" + name));
  }
  HeldCalls held(cluster(), client(), clock(), FileServerProgramId);
  const uint32_t connection = held.ConnectionId();

  HeldCalls::Script script{.drop = c.drop};
  script.probe = [&] {
    TovClntFileAttr fattr;
    fattr.mask = ModeBit;
    fattr.mode = 0600;
    // Sent again once its try has timed out or its connection is lost: either result will do.
    (void)client().SetAttr(probe, fattr);
  };
  for (int i = 0; i < kRenames; ++i) {
    script.burst.push_back([&, i] {
      moved[Numbered("r", i)] = client().Rename(dir, dir, Numbered("r", i), Numbered("s", i));
    });
  }
  for (int i = 0; i < kUnlinks; ++i) {
    script.burst.push_back(
        [&, i] { moved[Numbered("u", i)] = client().Unlink(dir, Numbered("u", i)); });
  }
  for (int i = 0; i < kWrites; ++i) {
    script.burst.push_back([&, i] {
      EXPECT_EQ(Write(*files[i], 0, Contents(i)), std::ssize(Contents(i)));
      written[Numbered("w", i)] = files[i]->FlushBuffers(0, /*wait=*/true);
    });
  }
  ASSERT_TRUE(held.Run(script));

  if (c.drop) {
    // A removal or rename that is sent again finds its own work done.
    EXPECT_THAT(moved, Each(Pair(_, AnyOf(0, ENOENT))));
  } else {
    EXPECT_THAT(moved, Each(Pair(_, 0)));
  }
  EXPECT_THAT(written, Each(Pair(_, 0)));

  std::vector<std::string> undone;
  for (int i = 0; i < kRenames; ++i) {
    if (cluster().Exists("/d/" + Numbered("r", i)) || !cluster().Exists("/d/" + Numbered("s", i))) {
      undone.push_back(Numbered("r", i));
    }
  }
  for (int i = 0; i < kUnlinks; ++i) {
    if (cluster().Exists("/d/" + Numbered("u", i))) undone.push_back(Numbered("u", i));
  }
  for (int i = 0; i < kWrites; ++i) {
    if (cluster().Read("/d/" + Numbered("w", i)) != Contents(i)) undone.push_back(Numbered("w", i));
  }
  EXPECT_THAT(undone, IsEmpty());

  // How often each call reached the server: once, or again after the connection was lost.
  std::map<std::string, int> seen;
  for (const auto& [name, result] : moved) seen[name] = 0;
  for (const auto& [name, result] : written) seen[name] = 0;
  for (const auto& rename : cluster().Requests<RenameRequest>(RenameProc)) {
    ++seen[rename.request.srcname()];
  }
  for (const auto& unlink : cluster().Requests<UnlinkRequest>(UnlinkProc)) {
    ++seen[unlink.request.name()];
  }
  for (const auto& write : cluster().Requests<WriteFileRequest>(FileWriteMCProc)) {
    ++seen[writeNames[FidText(write.request.fid())]];
  }
  EXPECT_THAT(seen, Each(Pair(_, c.drop ? 2 : 1)));
  // The probe was lost with the connection, or its try timed out before the answer.
  EXPECT_EQ(cluster().Count(SetattrSUProc), 2u);
  if (c.drop) {
    EXPECT_GT(held.ConnectionId(), connection);
  } else {
    EXPECT_EQ(held.ConnectionId(), connection);
  }
  for (InodeRef& file : files) EXPECT_EQ(client().Close(std::move(file)), 0);
}

INSTANTIATE_TEST_SUITE_P(, BusyFileServer, testing::ValuesIn(AllHeldCallsCases()),
                         HeldCallsCaseName);

}  // namespace
}  // namespace tovi::fs::test
