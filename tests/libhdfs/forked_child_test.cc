// The C++ entries of hdfs.h in a process forked from one that uses the library: each refuses at
// once with ENOTSUP, as the C entries do (fork_child.c).

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "hdfs.h"
#include "tests/libhdfs/hdfs_fixture.h"

namespace tovi::fs::test {
namespace {

using ForkedChildTest = HdfsTest;

TEST_P(ForkedChildTest, ConnectClusterAndGetTovClientSayWhyTheyRefuse) {
  Start();
  const std::string name = cluster().Name();
  ASSERT_NE(connectCluster(name.c_str()), nullptr);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    int wrong = 0;
    errno = 0;
    wrong += connectCluster(name.c_str()) != nullptr || errno != ENOTSUP;
    int err = 0;
    wrong += GetTovClient(name.c_str(), &err) != nullptr || err != ENOTSUP;
    // Before it looks at the name.
    err = 0;
    wrong += GetTovClient(nullptr, &err) != nullptr || err != ENOTSUP;
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // A failure in the parent says why, too.
  errno = 0;
  EXPECT_EQ(connectCluster("no-such-cluster"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(connectCluster(name.c_str()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, ForkedChildTest, testing::Values(Flavour::Local), FlavourName);

}  // namespace
}  // namespace tovi::fs::test
