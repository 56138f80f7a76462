/*
 * Checks that a cluster lives exactly as long as its owner, whether that is a command, a fixture
 * or a process that dies. Shell runs the launcher as a script would and returns its output and
 * exit status. The death tests build their cluster inside the dying statement, so that its
 * processes and watcher thread belong to the child.
 */
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "tests/cluster/tests/wire.h"
#include "tests/support/eventually.h"

namespace tovi::fs::test {
namespace {

struct Run {
  int status;
  std::string output;
};

// The script finds the program's path in $CLUSTER.
Run Shell(const std::string& script) {
  setenv("CLUSTER", TOVI_TESTCLUSTER, 1);
  FILE* pipe = popen(script.c_str(), "r");
  std::string output;
  // The loop ends when the last holder of the pipe's other end has closed it. An int keeps EOF
  // apart from the byte 0xff.
  for (int byte; (byte = std::fgetc(pipe)) != EOF;) output += static_cast<char>(byte);
  const int status = pclose(pipe);
  return {WEXITSTATUS(status), output};
}

// An orphan that has ended may never be reaped.
bool HasEnded(const std::string& pid) {
  std::string number, name, state;
  // A missing stat file fails the read and counts as ended, as does a zombie, state "Z".
  return !(std::ifstream("/proc/" + pid + "/stat") >> number >> name >> state) || state == "Z";
}

TEST(Lifetime, ACommandScriptsItsClusterAndDecidesTheStatus) {
  // The && chain reaches "exit 7" only if each step succeeds, and "!" demands that the count
  // fails. So status 7 vouches for the whole script.
  const auto run = Shell(R"($CLUSTER --secure --remote -- sh -c '
      test -s "$TOVI_TICKETFILE_LOCATION" &&
      $CLUSTER --control make-file path=/d/f data=a%20b%00 mode=0600 >/dev/null &&
      $CLUSTER --control read path=/d/f &&
      $CLUSTER --control fault proc=28.1 do=fail value=116 &&
      ! $CLUSTER --control count prog=28 2>/dev/null &&
      exit 7')");
  EXPECT_EQ(run.output, "data=a%20b%00\n");
  EXPECT_EQ(run.status, 7);
}

TEST(Lifetime, NothingOutlivesALauncherThatIsKilled) {
  const auto run = Shell(R"(exec $CLUSTER -- sh -c '
      echo $TOVI_HOME; $CLUSTER --control pid at=fs1; kill -KILL $PPID')");
  std::string home, pid;
  ASSERT_TRUE(std::istringstream(run.output) >> home >> pid);
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(home); }));
  // The output is "pid=" and a number. The size of the literal "pid" includes its final zero, so 4
  // characters are skipped.
  EXPECT_TRUE(Eventually([&] { return HasEnded(pid.substr(std::size("pid"))); }));
}

TEST(Lifetime, ASecondClusterSharesTheFilesOfTheFirst) {
  std::string home;
  {
    TestCluster first;
    // It is declared second and so stops first, as the cluster beside it must outlive it. It
    // leaves TOVI_HOME alone, which is why Attach() without a name still finds the first.
    TestCluster second({.name = "other", .secure = true, .beside = &first});
    home = first.Home();
    EXPECT_EQ(Wire(second).Mkdir("d").Result(), 0);
    EXPECT_EQ(Wire(first).Mkdir("d").Result(), 0);
    EXPECT_EQ(ClusterControl::Attach().Name(), first.Name());
    EXPECT_EQ(ClusterControl::Attach("other").Calls().at(0).ticketUid, getuid());
  }
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(LifetimeDeathTest, AServerThatCrashesEndsTheTest) {
  const auto crash = [] {
    TestCluster cluster;
    kill(cluster.Command("pid", Record().Set("at", Node::Duda1)).at(0).Take<pid_t>("pid"), SIGTERM);
    // The fixture's watcher thread aborts the process; returning here would stop the cluster in
    // the normal way.
    for (;;) pause();
  };
  EXPECT_DEATH(crash(), "duda1 died");
}

TEST(LifetimeDeathTest, AViolationThatWasNotTakenEndsTheTest) {
  const auto violate = [] {
    TestCluster cluster;
    // Bytes 65535 and 65536 lie on both sides of a boundary that one read may not cross. Nothing
    // takes the violation, so the end of the cluster's scope aborts.
    Wire(cluster).Read(cluster.MakeFile("/f"), 65535, 2);
  };
  EXPECT_DEATH(violate(), "28.122 at fs0: the range leaves");
}

}  // namespace
}  // namespace tovi::fs::test
