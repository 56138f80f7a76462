// The test cluster as a fixture; README.md beside this file has the whole story.
//
//   TestCluster cluster({.secure = true, .reach = Reach::Remote});
//   cluster.MakeFile("/dir/f", "hello");
//   cluster.On(FileReadMCProc).Corrupt();
//   ... a client of cluster.Name(), at cluster.DudaAddresses() or through TOVI_HOME, reads ...
//   EXPECT_EQ(cluster.Count(FileReadMCProc), 2);
//
// Link the target tovi_test_cluster. It holds nothing of the client or the RPC runtime, so it can
// stand beside their static libraries or beside libtovi.so.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/cluster/cluster_control.h"

namespace tovi::fs::test {

enum class Reach {
  // Every server is at 127.0.0.1, so data goes through shared memory.
  Local,
  // At 127.0.0.2 and up, so data goes through sockets.
  Remote,
  // Only Fs0 is local.
  Mixed,
};

struct ClusterSetup {
  std::string name = "test";
  bool secure = false;
  Reach reach = Reach::Local;
  // See ClusterTuning::record.
  bool record = true;
  // Adds the cluster to the clusters file and ticket file of one that will outlive it.
  const ClusterControl* beside = nullptr;
  // For the key-value client, which knows only one port. 0 takes a free one.
  uint16_t fs0Port = 0;
};

// Starts a cluster, and stops it at the end of its scope or when the process dies. It points
// TOVI_HOME and TOVI_TICKETFILE_LOCATION at the cluster, so make it before the client starts.
//
// A server that crashes, a sanitizer's report in one, and violations that were not taken all abort
// the process.
class TestCluster : public ClusterControl {
 public:
  explicit TestCluster(const ClusterSetup& setup = {});
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;
  ~TestCluster();

  std::string TicketFile() const;

 private:
  class Launcher;
  const std::unique_ptr<Launcher> launcher_;
};

}  // namespace tovi::fs::test
