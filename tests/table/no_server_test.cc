// A table whose DUDAs and file servers have all stopped: what its puts and gets do until they are
// back. A Java process is hard-mounted; a C program is not, unless it asks.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "fs/common/arena.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/table/table_fixture.h"

namespace tovi::fs::test {
namespace {

// Against a plain and a secure cluster alike.
class NoServerLeft : public TableFixture, public testing::WithParamInterface<bool> {
 protected:
  // Opens /t with the row "k" buffered, then stops every server of the cluster.
  void OpenAndStopAll(bool hardMount) {
    Start({.cluster = {.secure = GetParam()}, .hardMount = hardMount});
    tables().Make("/t", {.families = {{.name = "f"}}});
    inode_ = Open("/t");
    ASSERT_EQ(table().puts().PutRow(MakeRow(recorder_, "k")), 0);
    for (const Node duda : kDudas) cluster().Stop(duda);
    for (const Node server : kFileServers) cluster().Stop(server);
  }

  // Restarts them all at the pause `when`, on whichever thread pauses.
  void RestartAllAt(int when) {
    clock().OnSleep([this, when](Duration) {
      if (++pauses_ != when) return;
      for (const Node duda : kDudas) cluster().Restart(duda);
      for (const Node server : kFileServers) cluster().Restart(server);
    });
  }

  int GetK() {
    GetRequest request;
    request.add_keys()->set_key("k");
    request.set_schemaversion(table().schema().schemaVersion());
    TabletEntry tablet;
    if (int err = table().tablets().GetTabletEntry("k", &tablet)) return err;
    GetResponse response;
    StringRef data;
    Arena arena;
    return tableClient().DBGetRPC(table(), tablet.fid_, &request, &response, &data, &arena);
  }

  Table& table() const { return Table::Of(*inode_); }

  InodeRef inode_;
  std::atomic<int> pauses_ = 0;
};

// Well past the tries of any call that gives up, and the pauses reach their longest.
constexpr int kPausesWhileStopped = 120;

TEST_P(NoServerLeft, AHardMountWaitsUntilTheServersAreBack) {
  OpenAndStopAll(/*hardMount=*/true);
  RestartAllAt(kPausesWhileStopped);

  EXPECT_EQ(table().puts().FlushPutBuffers(), 0);
  EXPECT_GE(pauses_, kPausesWhileStopped);
  EXPECT_THAT(recorder_.Reports(), testing::ElementsAre(testing::Pair("k", 0)));
  EXPECT_EQ(Stored("/t"), (std::map<std::string, std::string>{{"k", "v"}}));
  // The longest pause between two rounds of the DUDAs.
  std::vector<int> pauses = TakePauses();
  EXPECT_EQ(*std::max_element(pauses.begin(), pauses.end()), 90);

  for (const Node duda : kDudas) cluster().Stop(duda);
  for (const Node server : kFileServers) cluster().Stop(server);
  RestartAllAt(2 * kPausesWhileStopped);
  EXPECT_EQ(GetK(), 0);
  EXPECT_GE(pauses_, 2 * kPausesWhileStopped);
}

TEST_P(NoServerLeft, ASoftMountGivesUp) {
  OpenAndStopAll(/*hardMount=*/false);
  RestartAllAt(kPausesWhileStopped);

  // The server is dropped from the tablet's location, and no DUDA tells another.
  EXPECT_EQ(table().puts().FlushPutBuffers(), -ENOENT);
  EXPECT_THAT(recorder_.Reports(), testing::ElementsAre(testing::Pair("k", ENOENT)));
  EXPECT_EQ(GetK(), -ENOENT);
  EXPECT_LT(pauses_, 10);
}

INSTANTIATE_TEST_SUITE_P(, NoServerLeft, testing::Bool(), PlainOrSecure);

}  // namespace
}  // namespace tovi::fs::test
