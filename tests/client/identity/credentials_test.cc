/*
 * Checks whose uid and groups a request carries: those of the calling thread's user if one is set,
 * and otherwise those of the process. Sent and NewFileOwner fill new messages through
 * AddCredentials, and so show what the current thread would send and to whom its new files would
 * belong. The fixture sets the process identity before each of its tests to uid 100, gid 11 and
 * groups 10 and 11. The last two tests go to the system instead, for the process's real groups and
 * for the names of users and groups.
 */
#include "fs/client/identity/credentials.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/identity/user_names.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

// The uid and then the groups that the calling thread's requests carry.
std::vector<uint32_t> Sent() {
  CredentialsMsg creds;
  // A group left from before, which AddCredentials must remove, or the lists that the tests expect
  // would begin with 12345.
  creds.add_gids(12345);
  AddCredentials(&creds);
  EXPECT_TRUE(AreCallerCredentials(creds));

  std::vector<uint32_t> ids{creds.uid()};
  ids.insert(ids.end(), creds.gids().begin(), creds.gids().end());
  return ids;
}

std::vector<uint32_t> NewFileOwner() {
  CredentialsMsg creds;
  SetattrMsg sattr;
  AddCredentials(&creds, &sattr);
  return {sattr.uid(), sattr.gid()};
}

CredentialsMsg CredentialsOf(uint32_t uid, uint32_t gid) {
  CredentialsMsg creds;
  creds.set_uid(uid);
  creds.add_gids(gid);
  return creds;
}

class CredentialsTest : public testing::Test {
 protected:
  void SetUp() override { SetProcessIdentity({100, 11, {10, 11}}); }
};

TEST_F(CredentialsTest, AreTheThreadsUserElseTheProcess) {
  EXPECT_THAT(Sent(), ElementsAre(100, 10, 11));
  EXPECT_THAT(NewFileOwner(), ElementsAre(100, 11));

  SetThreadLocalUserInfo(200, std::vector<gid_t>{21, 20});
  EXPECT_THAT(Sent(), ElementsAre(200, 21, 20));
  EXPECT_THAT(NewFileOwner(), ElementsAre(200, 21));
  // The uid and the first group agree, but group 20 is missing, so these are not the caller's.
  EXPECT_FALSE(AreCallerCredentials(CredentialsOf(200, 21)));
  std::jthread([] { EXPECT_THAT(Sent(), ElementsAre(100, 10, 11)); }).join();

  // Without groups of its own, the thread's user gives new files the process's gid, 11.
  SetThreadLocalUserInfo(200, {});
  EXPECT_THAT(NewFileOwner(), ElementsAre(200, 11));

  // Uid 100 is the process's own user, so requests carry the process's groups rather than 99,
  // which only ThreadIdentity still reports.
  SetThreadLocalUserInfo(100, std::vector<gid_t>{99});
  EXPECT_THAT(Sent(), ElementsAre(100, 10, 11));
  EXPECT_THAT(ThreadIdentity().groups, ElementsAre(99));

  SetThreadLocalDefaultUserInfo();
  SetProcessIdentity({101, 12, {12}});
  EXPECT_THAT(Sent(), ElementsAre(101, 12));
}

TEST_F(CredentialsTest, AScopeRestoresUserAndGroups) {
  {
    const ScopedIdentity writer(CredentialsOf(300, 30));
    EXPECT_THAT(Sent(), ElementsAre(300, 30));
  }
  EXPECT_THAT(Sent(), ElementsAre(100, 10, 11));

  SetThreadLocalUserInfo(200, std::vector<gid_t>{20});
  {
    // The uid is the same inside and outside, so a scope that compared only uids would leave group
    // 30 behind. Its end must also undo the change to 400 made within it.
    const ScopedIdentity sameUser(CredentialsOf(200, 30));
    EXPECT_THAT(Sent(), ElementsAre(200, 30));
    // As a callback into the host may do.
    SetThreadLocalUserInfo(400, {});
  }
  EXPECT_THAT(Sent(), ElementsAre(200, 20));
}

TEST_F(CredentialsTest, NeverMixTwoProcessIdentities) {
  // Uid 100 goes with two groups and uid 101 with one, so a uid paired with the other's groups
  // fails the count below. The jthread's destructor stops and joins the loop, also when an
  // assertion ends the test early.
  std::jthread clients([](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      SetProcessIdentity({101, 12, {12}});
      SetProcessIdentity({100, 11, {10, 11}});
    }
  });
  for (int i = 0; i < 20'000; ++i) {
    CredentialsMsg creds;
    AddCredentials(&creds);
    ASSERT_EQ(creds.gids_size(), creds.uid() == 100 ? 2 : 1);
  }
}

TEST_F(CredentialsTest, ANamedUserComesFromTheSystem) {
  SetThreadLocalUserInfo(200, {});
  CredentialsMsg creds;
  SetattrMsg sattr;
  ASSERT_EQ(AddCredentials(&creds, "root", &sattr), 0);
  EXPECT_TRUE(creds.has_uid() && sattr.has_uid() && sattr.has_gid());
  EXPECT_EQ(creds.uid(), 0u);
  ASSERT_FALSE(creds.gids().empty());
  EXPECT_EQ(creds.gids(0), 0u);

  // The message still holds root's credentials from the call above, and a failure must leave none
  // of them.
  EXPECT_EQ(AddCredentials(&creds, "no such user"), -1);
  EXPECT_EQ(creds.ByteSizeLong(), 0u);
}

TEST(SystemIdentity, HasTheEffectiveGroupFirstIfItWasMissing) {
  const gid_t groups[] = {10, 20};
  if (setgroups(std::size(groups), groups) != 0) GTEST_SKIP() << "needs the right to set groups";
  ASSERT_EQ(setegid(500), 0);
  ASSERT_EQ(InitCreds(), 0);
  // The missing 500 takes the first place and 10 moves to the end. Below, 20 is already among the
  // groups, so their order stays.
  EXPECT_THAT(ProcessIdentity().groups, ElementsAre(500, 20, 10));
  EXPECT_EQ(ProcessIdentity().gid, getgid());

  ASSERT_EQ(setegid(20), 0);
  ASSERT_EQ(InitCreds(), 0);
  EXPECT_THAT(ProcessIdentity().groups, ElementsAre(10, 20));
  ASSERT_EQ(setegid(getgid()), 0);
}

TEST(UserNames, TranslateBothWays) {
  EXPECT_EQ(GetUserName(0), "root");
  EXPECT_EQ(GetGroupName(0), "root");
  EXPECT_EQ(GetUserName(424242), "424242");
  EXPECT_EQ(GetGroupName(424242), "424242");

  uid_t uid = 1;
  gid_t gid = 1;
  EXPECT_EQ(GetUid("no such user", &uid), EINVAL);
  EXPECT_EQ(GetGid("no such group", &gid), EINVAL);
  EXPECT_EQ(GetUid("root", &uid), 0);
  EXPECT_EQ(GetGid("root", &gid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);
}

}  // namespace
}  // namespace tovi::fs::test
