#pragma once

#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "fs/common/unique_fd.h"
#include "tests/cluster/control/channel.h"
#include "tests/cluster/server/home.h"
#include "tests/cluster/server/registry.h"
#include "tests/cluster/test_cluster.h"

namespace tovi::fs::test::server {

struct LaunchOptions {
  ClusterSetup setup;
  // The home of another cluster, to be shared.
  std::string join;
};

// The process that owns a cluster: it holds the ports, the home and the store, forks the servers,
// and obeys control commands. The servers die with it.
//
// It must stay single-threaded, so that it can fork at any time. Failures throw.
class Launcher {
 public:
  // Returns once every server listens.
  explicit Launcher(const LaunchOptions& options);
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher();

  const std::string& Home() const { return config_.home; }

  // Both obey commands meanwhile, and throw when a server dies or violations are left at the end.

  // Runs a program against the cluster, and returns its status as a shell would.
  int RunProgram(char* const* argv);
  void RunUntilClosed(int socket);

 private:
  void Configure(const ClusterSetup& setup);
  // Returns the pipe on which the server says that it listens.
  UniqueFd Fork(Node node);
  void Restart(Node node);
  void Stop(Node node);
  pid_t& PidOf(Node node) { return servers_[static_cast<size_t>(node)]; }

  // Waits for one event. False when it is that `socket` has closed.
  bool Attend(int socket);
  void CheckServers();
  void CheckViolations();
  void ObeyOneCommand();
  Registry::Answer Obey(const std::string& name, Record& arguments);

  std::optional<TemporaryHome> ownHome_;
  Config config_;
  Registry registry_;
  // In the shared heap, which goes as a whole.
  Cluster* cluster_ = nullptr;
  // Bound but never listening: they keep a port for its server while that is stopped.
  std::array<UniqueFd, kNumNodes> ports_;
  // 0 while stopped.
  std::array<pid_t, kNumNodes> servers_ = {};
  UniqueFd control_;
  UniqueFd childSignals_;
};

}  // namespace tovi::fs::test::server
