#include "tests/cluster/test_cluster.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fs/common/scope_exit.h"
#include "tests/cluster/control/channel.h"

namespace tovi::fs::test {
namespace {

std::vector<std::string> CommandLine(const ClusterSetup& setup) {
  std::vector<std::string> words = {TOVI_TESTCLUSTER, "--fixture", "--name", setup.name};
  if (setup.secure) words.push_back("--secure");
  if (setup.reach == Reach::Remote) words.push_back("--remote");
  if (setup.reach == Reach::Mixed) words.push_back("--mixed");
  if (!setup.record) words.push_back("--no-record");
  if (setup.beside) words.insert(words.end(), {"--join", setup.beside->Home()});
  if (setup.fs0Port != 0) words.insert(words.end(), {"--fs0-port", ToText(setup.fs0Port)});
  return words;
}

pid_t Spawn(std::vector<std::string> words, int input) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const ScopeExit destroy([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);

  pid_t pid = 0;
  errno = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  Require(errno == 0, words[0]);
  return pid;
}

}  // namespace

// The process of tovi-testcluster. Its standard input is a socket, over which it says where its
// home is once the servers listen, and whose other end closing tells it to stop.
class TestCluster::Launcher {
 public:
  explicit Launcher(const ClusterSetup& setup) {
    int ends[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    lifeline_.Reset(ends[0]);
    const UniqueFd input(ends[1]);
    watcher_ = std::thread([this, pid = Spawn(CommandLine(setup), input.Get())] { Watch(pid); });
  }

  ~Launcher() {
    stopping_ = true;
    // Unlike a close, this is felt even when a forked child shares the socket.
    shutdown(lifeline_.Get(), SHUT_RDWR);
    watcher_.join();
  }

  std::string AwaitHome() const { return ReceiveControlMessage(lifeline_.Get()).head; }

 private:
  // A client would retry for ever against a cluster that is gone, so the test ends here.
  void Watch(pid_t pid) const {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
    if (status == 0 && stopping_) return;
    std::fflush(stdout);
    std::fputs("The test cluster has failed; see above.\n", stderr);
    std::abort();
  }

  UniqueFd lifeline_;
  std::atomic<bool> stopping_ = false;
  std::thread watcher_;
};

TestCluster::TestCluster(const ClusterSetup& setup)
    : ClusterControl({}, setup.name), launcher_(std::make_unique<Launcher>(setup)) {
  home_ = launcher_->AwaitHome();
  if (setup.beside) return;
  setenv("TOVI_HOME", home_.c_str(), 1);
  setenv("TOVI_TICKETFILE_LOCATION", TicketFile().c_str(), 1);
}

TestCluster::~TestCluster() = default;

std::string TestCluster::TicketFile() const { return home_ + kUserTicketFile; }

}  // namespace tovi::fs::test
