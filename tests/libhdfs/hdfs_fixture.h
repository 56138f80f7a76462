// The base of tests that use the C interface through libtovi.so against the test cluster.
//
// The library starts once for the process, with the first connection, so a test that needs other
// settings or another core-site.xml calls Start itself; CTest gives every test a process.

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hdfs.h"
#include "tests/cluster/test_cluster.h"

namespace tovi::fs::test {

// How the servers are reached: through shared memory, sockets, or sockets with wire security.
enum class Flavour { Local, Remote, Secure };

std::string FlavourName(const testing::TestParamInfo<Flavour>& info);

class HdfsTest : public testing::TestWithParam<Flavour> {
 protected:
  // Starts the cluster, writes core-site.xml if `coreSite` has properties, and connects.
  void Start(std::vector<std::pair<std::string, std::string>> coreSite = {});
  // The cluster alone: the test connects when it is ready.
  void StartCluster(std::vector<std::pair<std::string, std::string>> coreSite = {});
  void Connect();

  TestCluster& cluster() const { return *cluster_; }
  hdfsFS fs() const { return fs_; }

  // Through the C interface; each fails the test on an error.
  void WriteFile(std::string_view path, std::string_view data, int flags = O_WRONLY) const;
  std::string ReadFile(std::string_view path) const;

 private:
  std::unique_ptr<TestCluster> cluster_;
  hdfsFS fs_ = nullptr;
};

// Bytes that differ from one offset to the next.
std::string Pattern(size_t size, uint32_t seed);

}  // namespace tovi::fs::test
