/*
 * Checks when a process may act for another user. For a plain client this takes the environment
 * variable and a file named after the running user in conf/proxy, a directory that must be root's
 * with mode 0755; a secure client is allowed even without the variable. The fixture sets all this
 * up below a temporary TOVI_HOME, and the tests then take parts of it away and ask again. Two of
 * them are skipped unless run as root.
 */
#include "fs/client/identity/impersonation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fs/client/identity/user_names.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"

namespace tovi::fs::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 4242;

// A configuration that allows impersonation, provided that the test runs as root.
class ImpersonationTest : public testing::Test {
 protected:
  ImpersonationTest() {
    chmod(dir_.c_str(), 0755);
    setenv("TOVI_HOME", home_.Path().c_str(), 1);
    // Only its presence counts.
    setenv("TOVI_IMPERSONATION_ENABLED", "false", 1);
  }

  // Asks a new object each time, since an existing one may keep its answer for minutes.
  static bool Allowed() { return Impersonation(false).ImpersonationEnabled(); }

  // The order matters: each of these members is initialized from the one before it.
  TempDir home_;
  const std::filesystem::path file_ = home_.Write("conf/proxy/" + GetUserName(getuid()), "");
  const std::filesystem::path dir_ = file_.parent_path();
};

TEST_F(ImpersonationTest, IsDecidedForEachClient) {
  unsetenv("TOVI_IMPERSONATION_ENABLED");
  Impersonation plain(false);
  Impersonation secure(true);
  // A plain client made last must not change what the secure one was told.
  const Impersonation laterPlain(false);

  EXPECT_FALSE(plain.ImpersonationEnabled());
  EXPECT_FALSE(plain.PerformImpersonationCheck());
  EXPECT_TRUE(secure.ImpersonationEnabled());
  EXPECT_TRUE(secure.UserValidForOperation(kOtherUser, nullptr));
}

TEST_F(ImpersonationTest, NeedsADirectoryOwnedByRoot) {
  // Without root's rights the directory already belongs to another user, the one running the test.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), kOtherUser, 0), 0);
  }
  const TraceCapture trace;
  Impersonation impersonation(false);
  EXPECT_TRUE(trace.Contains("is not owned by root"));
  EXPECT_FALSE(impersonation.UserValidForOperation(kOtherUser, "other"));
  EXPECT_TRUE(impersonation.UserValidForOperation(getuid(), nullptr));
}

TEST_F(ImpersonationTest, RefusesWhatOthersCouldHaveSetUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a directory owned by root";
  const TraceCapture trace;
  ASSERT_TRUE(Allowed());

  chmod(dir_.c_str(), 0775);
  EXPECT_FALSE(Allowed());
  EXPECT_TRUE(trace.Contains("permissions are 0775 but should be 0755"));
  chmod(dir_.c_str(), 0755);

  // The link leads to what was accepted a moment ago, so its refusal shows that the link itself is
  // what counts. Each round ends with everything back in place for the next.
  for (const std::filesystem::path& path : {file_, dir_}) {
    const std::filesystem::path moved = home_.Path() / "moved";
    std::filesystem::rename(path, moved);
    EXPECT_FALSE(Allowed()) << "without " << path;
    std::filesystem::create_symlink(moved, path);
    EXPECT_FALSE(Allowed()) << "with a link as " << path;
    std::filesystem::remove(path);
    std::filesystem::rename(moved, path);
    EXPECT_TRUE(Allowed());
  }
}

TEST_F(ImpersonationTest, NoticesAWithdrawalWithinFiveMinutes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a directory owned by root";
  TestClock& clock = TestClock::Install();
  Impersonation impersonation(false);
  EXPECT_TRUE(impersonation.UserValidForOperation(kOtherUser, "other"));
  EXPECT_FALSE(impersonation.UserValidForOperation(kOtherUser, nullptr));

  std::filesystem::remove(file_);
  clock.Advance(200s);
  EXPECT_TRUE(impersonation.UserValidForOperation(kOtherUser, "other"));
  // At 200 seconds the earlier answer still holds; 200 + 101 = 301 is past the 300 of five
  // minutes, so the missing file is noticed.
  clock.Advance(101s);
  EXPECT_FALSE(impersonation.UserValidForOperation(kOtherUser, "other"));
}

}  // namespace
}  // namespace tovi::fs::test
