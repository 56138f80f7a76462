/*
 * Runs the client calls that work on a container or on a file without a name against a test
 * cluster. Each test checks what the caller gets back, and the first also reads the recorded
 * requests to see what was sent and what was refused before sending.
 */
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/client.h"
#include "fs/client/fid.h"
#include "fs/client/identity/credentials.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using ContainersTest = ClientFixture;

TEST_F(ContainersTest, ADanglingFileBelongsToTheGivenUser) {
  Start({.cluster = {.secure = true}});
  const FidMsg table = cluster().MakeDir("/table");
  CredentialsMsg creds;
  creds.set_uid(ProcessIdentity().uid);
  // The first group given becomes the group of the file, so the order of these two matters.
  creds.add_gids(4321);
  creds.add_gids(99);

  FidMsg loose;
  FidMsg owned;
  ASSERT_EQ(client().CreateDanglingWithTimeout(kRootContainer, nullptr, FSTRegSpill, creds, &loose),
            0);
  ASSERT_EQ(client().CreateDanglingWithTimeout(kRootContainer, &table, FSTRegSpill, creds, &owned),
            0);
  const AttrMsg attr = cluster().AttrOf(FidText(owned));
  EXPECT_EQ(attr.type(), FTRegular);
  EXPECT_EQ(attr.uid(), ProcessIdentity().uid);
  EXPECT_EQ(attr.gid(), 4321u);

  const auto requests =
      cluster().Requests<CreateDanglingWithTimeoutRequest>(CreateDanglingWithTimeoutProc);
  ASSERT_EQ(requests.size(), 2u);
  // A null parent is left out of the request rather than sent as an empty fid.
  EXPECT_FALSE(requests[0].request.has_parent());
  EXPECT_THAT(requests[1].request.parent(), IsFid(table));
  EXPECT_EQ(requests[1].request.deleteaftersecs(), 7200u);
  EXPECT_EQ(requests[1].request.fsubtype(), FSTRegSpill);

  // Without a group there is none to give the file, so the call fails in the client and the count
  // of requests stays at 2.
  creds.clear_gids();
  EXPECT_EQ(client().CreateDanglingWithTimeout(kRootContainer, nullptr, FSTRegSpill, creds, &loose),
            EINVAL);
  EXPECT_EQ(cluster().Count(CreateDanglingWithTimeoutProc), 2u);
}

TEST_F(ContainersTest, FindsTheRootAndTheSizeOfAContainer) {
  Start();
  FidMsg fid = cluster().MakeFile("/d/f", "data");
  // The fid is both input and output: the file's own goes in, and the root of its volume comes
  // out.
  ASSERT_EQ(client().GetRootInfo(&fid), 0);
  EXPECT_THAT(fid, IsFid(VolumeRootFid(kRootContainer)));

  // Starting at 1, which is no multiple of 8192, shows that the call wrote the size.
  uint64_t size = 1;
  ASSERT_EQ(client().GetNameContainerSize(fid, &size), 0);
  EXPECT_EQ(size % 8192, 0u);
  cluster().On(ContainerStatProc).Fail(EPERM);
  EXPECT_EQ(client().GetNameContainerSize(fid, &size), EPERM);
  // A failure sets the size to zero, so the earlier value does not survive in the caller's
  // variable.
  EXPECT_EQ(size, 0u);

  const int32_t cids[] = {static_cast<int32_t>(kRootContainer)};
  duda::ContainerLookupResponse found;
  ASSERT_EQ(client().getContainerInfo(cids, &found), 0);
  ASSERT_EQ(found.containers_size(), 1);
}

}  // namespace
}  // namespace tovi::fs::test
